#include "routes/sso.hpp"

#include "pg/pool.hpp"
#include "routes/access.hpp"

namespace tessaran::routes::sso {

using boost::asio::awaitable;
using http::Response;

namespace {

constexpr access::Module module{target};

}  // namespace

Response bad_request(std::string message) { return module.bad_request(std::move(message)); }
Response forbidden(std::string message) { return module.forbidden(std::move(message)); }
Response internal_error(const std::exception& e) { return module.internal_error(e); }

awaitable<std::optional<Response>> gate(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey) {
  try {
    auto config = co_await pool.query("SELECT required FROM vault_sso_config WHERE vault_id = $1 AND enabled = true",
                                      vault_id);
    if (config.empty() || !config[0].get<bool>(0)) co_return std::nullopt;
    auto session = co_await pool.query(
        "SELECT 1 FROM sso_sessions WHERE vault_id = $1 AND device_pubkey = $2 AND expires_at > now()", vault_id,
        device_pubkey);
    if (!session.empty()) co_return std::nullopt;
    co_return forbidden(session_required_text);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

}  // namespace tessaran::routes::sso
