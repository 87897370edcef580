/*
 * Decides whether a vault's SSO requirement lets a device through, and forwards the module's error
 * answers to a file-local access::Module named by the SSO target. gate queries the pool directly
 * and skips the session lookup when SSO is not required. queue_gate and take_gate split the same
 * two statements across a caller's pipeline, so both statements are always queued and read.
 */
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

namespace {

constexpr const char* config_sql = "SELECT required FROM vault_sso_config WHERE vault_id = $1 AND enabled = true";
constexpr const char* session_sql =
    "SELECT 1 FROM sso_sessions WHERE vault_id = $1 AND device_pubkey = $2 AND expires_at > now()";

// The result is empty when the vault has no enabled configuration row, so such a vault is never
// gated; otherwise the single required column decides.
bool required(const pg::Result& config) { return !config.empty() && config[0].get<bool>(0); }

}  // namespace

awaitable<std::optional<Response>> gate(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey) {
  try {
    auto config = co_await pool.query(config_sql, vault_id);
    if (!required(config)) co_return std::nullopt;
    auto session = co_await pool.query(session_sql, vault_id, device_pubkey);
    if (!session.empty()) co_return std::nullopt;
    co_return forbidden(session_required_text);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

void queue_gate(pg::Pipeline& pipe, const Uuid& vault_id, std::string_view device_pubkey) {
  pipe.add(config_sql, vault_id);
  pipe.add(session_sql, vault_id, device_pubkey);
}

awaitable<std::optional<Response>> take_gate(pg::Pipeline& pipe) {
  try {
    // Results come back in queue_gate's add order, config first, so these two next calls must stay
    // in this order, and both are taken before judging.
    auto config = co_await pipe.next();
    auto session = co_await pipe.next();
    if (!required(config) || !session.empty()) co_return std::nullopt;
    co_return forbidden(session_required_text);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

}  // namespace tessaran::routes::sso
