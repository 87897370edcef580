#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "auth.hpp"
#include "config.hpp"
#include "http/extract.hpp"
#include "json/json.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
}

namespace tessaran::routes::vaults {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::vaults";

struct RecoveryMemberInput {
  std::string device_pubkey;
  std::string sealing_pubkey;
  boost::json::value wrapped_key;
};
TESSARAN_JSON_DESCRIBE(RecoveryMemberInput, field("device_pubkey", &RecoveryMemberInput::device_pubkey),
                       field("sealing_pubkey", &RecoveryMemberInput::sealing_pubkey),
                       field("wrapped_key", &RecoveryMemberInput::wrapped_key));

struct CreateVaultRequest {
  std::string label;
  std::string device_sealing_pubkey;
  std::string device_label;
  boost::json::value wrapped_key;
  std::optional<RecoveryMemberInput> recovery;
};
TESSARAN_JSON_DESCRIBE(CreateVaultRequest, field("label", &CreateVaultRequest::label),
                       field("device_sealing_pubkey", &CreateVaultRequest::device_sealing_pubkey),
                       defaulted("device_label", &CreateVaultRequest::device_label),
                       field("wrapped_key", &CreateVaultRequest::wrapped_key),
                       field("recovery", &CreateVaultRequest::recovery));

struct CreateVaultResponse {
  Uuid vault_id;
};
TESSARAN_JSON_DESCRIBE(CreateVaultResponse, field("vault_id", &CreateVaultResponse::vault_id));

http::Response internal_error(const std::exception& e);

boost::asio::awaitable<http::Response> create_vault(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                                    http::Json<CreateVaultRequest> body);
boost::asio::awaitable<http::Response> delete_vault(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);

}  // namespace tessaran::routes::vaults
