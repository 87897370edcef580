#pragma once
// Single sign-on: the gate that a vault requiring SSO puts before every credential, and the
// module's answers.
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
}

namespace tessaran::routes::sso {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::sso";

inline constexpr const char* session_required_text =
    "This vault requires signing in with your organisation's identity provider, and this device has no current SSO "
    "session — sign in with SSO and try again.";

http::Response bad_request(std::string message);
http::Response forbidden(std::string message);
// Logs "db error: {e}" under the SSO target; 500 "internal error".
http::Response internal_error(const std::exception& e);

// Nothing when the vault does not require SSO or the device has an unexpired SSO session; else the
// finished refusal (403) or failure (500) to answer with unchanged. The caller's role plays no part.
boost::asio::awaitable<std::optional<http::Response>> gate(pg::Pool& pool, const Uuid& vault_id,
                                                           std::string_view device_pubkey);

}  // namespace tessaran::routes::sso
