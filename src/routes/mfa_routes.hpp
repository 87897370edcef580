#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth.hpp"
#include "config.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
class Transaction;
}  // namespace tessaran::pg

// The authenticator routes. The one-time-code and sealing library itself is tessaran::mfa (mfa.hpp).
namespace tessaran::routes::mfa {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::mfa";

inline constexpr const char* unavailable_text =
    "this server is not configured for approval MFA (MFA_MASTER_KEY is unset)";

struct CodeBody {
  std::string code;
};
TESSARAN_JSON_DESCRIBE(CodeBody, field("code", &CodeBody::code));

struct MfaStatus {
  bool enrolled = false;
  bool confirmed = false;
  bool required_for_approval = false;
  bool server_supports_mfa = false;
};
TESSARAN_JSON_DESCRIBE(MfaStatus, field("enrolled", &MfaStatus::enrolled), field("confirmed", &MfaStatus::confirmed),
                       field("required_for_approval", &MfaStatus::required_for_approval),
                       field("server_supports_mfa", &MfaStatus::server_supports_mfa));

struct EnrollOut {
  std::string secret;
  std::string uri;
};
TESSARAN_JSON_DESCRIBE(EnrollOut, field("secret", &EnrollOut::secret), field("uri", &EnrollOut::uri));

http::Response bad_request(std::string message);
http::Response forbidden(std::string message);
http::Response internal_error(const std::exception& e);
// 503: no MFA master key, or a secret that cannot be sealed or opened.
http::Response unavailable();


// The second factor of an approval, run after the admin check and before the request is read.
// Gives the matched time step (none when the vault needs no code) or the refusal to answer with.
// Writes nothing: after the approval itself was written, pass the step to consume_step.
using ApprovalCheck = std::variant<std::optional<std::int64_t>, http::Response>;
boost::asio::awaitable<ApprovalCheck> check_approval_mfa(pg::Pool& pool, const Config& config, const Uuid& vault_id,
                                                         std::string_view approver_pubkey,
                                                         const std::optional<std::string>& code);

// Records a used time step. The stored step only moves forward: true when this call stored it,
// false when an equal or later step was already stored (another request spent the code), the row
// is gone, or the database failed (logged here).
boost::asio::awaitable<bool> consume_step(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey,
                                          std::int64_t step);

// consume_step inside the caller's transaction, for a write that must stand or fall with the
// step: nothing when this call stored the step; else 403 "that one-time code is not valid" (the
// code was spent meanwhile) or, on a database error (logged here), 500. Either refusal leaves the
// transaction to be rolled back.
boost::asio::awaitable<std::optional<http::Response>> claim_step(pg::Transaction& tx, const Uuid& vault_id,
                                                                 std::string_view device_pubkey, std::int64_t step);

boost::asio::awaitable<http::Response> status(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                              Uuid vault_id);
boost::asio::awaitable<http::Response> enroll(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                              Uuid vault_id);
boost::asio::awaitable<http::Response> confirm(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                               Uuid vault_id, http::Json<CodeBody> body);
boost::asio::awaitable<http::Response> disable(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                               Uuid vault_id, http::Json<CodeBody> body);

}  // namespace tessaran::routes::mfa
