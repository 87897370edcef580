#pragma once
// Single sign-on: the vault's identity-provider settings, sign-in nonces, sign-in and SSO sessions,
// the gate that a vault requiring SSO puts before every credential, and the module's answers.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.hpp"
#include "config.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
class LockQueue;
class Pipeline;
class Session;
class Transaction;
}
namespace tessaran::http::client {
class Client;
}
namespace tessaran::oidc {
class JwksCache;
}

namespace tessaran::routes::sso {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::sso";

inline constexpr const char* session_required_text =
    "This vault requires signing in with your organisation's identity provider, and this device has no current SSO "
    "session — sign in with SSO and try again.";

inline constexpr const char* default_groups_claim = "groups";

// A vault's identity-provider settings: the save's body, the admin read's answer, what sign-in acts on.
struct SsoConfig {
  bool enabled = false;
  bool required = false;
  std::string issuer;
  std::string client_id;
  std::string groups_claim = default_groups_claim;
  std::vector<std::string> allowed_domains;
  std::int32_t session_hours = 12;
  std::optional<std::string> default_role;
  std::map<std::string, std::string> role_map;  // identity-provider group to vault role
};
TESSARAN_JSON_DESCRIBE(SsoConfig, field("enabled", &SsoConfig::enabled), field("required", &SsoConfig::required),
                       field("issuer", &SsoConfig::issuer), field("client_id", &SsoConfig::client_id),
                       defaulted("groups_claim", &SsoConfig::groups_claim),
                       defaulted("allowed_domains", &SsoConfig::allowed_domains),
                       defaulted("session_hours", &SsoConfig::session_hours),
                       field("default_role", &SsoConfig::default_role), defaulted("role_map", &SsoConfig::role_map));

struct NonceBody {
  std::optional<std::string> sealing_pubkey;
};
TESSARAN_JSON_DESCRIBE(NonceBody, field("sealing_pubkey", &NonceBody::sealing_pubkey));

struct SessionBody {
  std::string id_token;
  std::optional<std::string> label;
};
TESSARAN_JSON_DESCRIBE(SessionBody, field("id_token", &SessionBody::id_token), field("label", &SessionBody::label));

inline constexpr const char* not_enabled_text = "SSO is not enabled for this vault";

http::Response bad_request(std::string message);
http::Response forbidden(std::string message);
// Logs "db error: {e}" under the SSO target; 500 "internal error".
http::Response internal_error(const std::exception& e);

// Nothing when the vault does not require SSO or the device has an unexpired SSO session; else the
// finished refusal (403) or failure (500) to answer with unchanged. The caller's role plays no part.
boost::asio::awaitable<std::optional<http::Response>> gate(pg::Pool& pool, const Uuid& vault_id,
                                                           std::string_view device_pubkey);
// The same gate read in a handler's pipeline: queue_gate adds its statements, take_gate takes
// their results in the pipeline's order and judges them.
void queue_gate(pg::Pipeline& pipe, const Uuid& vault_id, std::string_view device_pubkey);
boost::asio::awaitable<std::optional<http::Response>> take_gate(pg::Pipeline& pipe);

// The vault's configuration with its role map, none without a configuration row, whether enabled or not.
// Throws pg::Error, also for a stored value that does not decode.
boost::asio::awaitable<std::optional<SsoConfig>> load_config(pg::Session& db, const Uuid& vault_id);
boost::asio::awaitable<std::optional<SsoConfig>> load_config(pg::Transaction& tx, const Uuid& vault_id);

// The sign-in nonce: unpadded base64url of SHA-256 over
// "tessaran-sso|{vault_id}|{device_pubkey}|{sealing_pubkey}|{server_random}".
std::string device_nonce(std::string_view vault_id, std::string_view device_pubkey, std::string_view sealing_pubkey,
                         std::string_view server_random);
// 64 ASCII hex digits, either case.
bool valid_sealing(std::string_view key);

boost::asio::awaitable<http::Response> set_config(pg::Pool& pool, pg::LockQueue& locks, oidc::JwksCache& jwks,
                                                  const VerifiedDevice& device, Uuid vault_id,
                                                  http::Json<SsoConfig> body);
boost::asio::awaitable<http::Response> get_config(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);
boost::asio::awaitable<http::Response> public_config(pg::Pool& pool, Uuid vault_id);

boost::asio::awaitable<http::Response> issue_nonce(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                   http::OptionalJson<NonceBody> body);

boost::asio::awaitable<http::Response> create_session(pg::Pool& pool, pg::LockQueue& locks, oidc::JwksCache& jwks,
                                                      const VerifiedDevice& device, Uuid vault_id,
                                                      http::Json<SessionBody> body);
boost::asio::awaitable<http::Response> my_session(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);

}  // namespace tessaran::routes::sso
