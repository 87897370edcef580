// The vault's identity-provider settings: the admins' save and read, and the public route that
// tells a client where to sign in.
#include <boost/json/object.hpp>

#include <chrono>
#include <set>
#include <string_view>

#include "http/client.hpp"
#include "oidc/cache.hpp"
#include "oidc/discovery.hpp"
#include "pg/lock_queue.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"
#include "routes/roles.hpp"
#include "routes/sso.hpp"
#include "util/debug_quote.hpp"
#include "util/unicode.hpp"

namespace tessaran::routes::sso {

using boost::asio::awaitable;
using http::Response;

namespace {

constexpr access::Module module{target};

constexpr const char* issuer_text =
    "The issuer must be an https:// URL (plain http is only allowed for localhost testing).";
constexpr const char* client_id_text = "Enter the client ID registered for Tessaran at the IdP.";
constexpr const char* session_hours_text = "The SSO session length must be between 1 and 168 hours.";
constexpr const char* default_role_text = "The default role can be editor or viewer, never admin.";
constexpr const char* refuses_everyone_text =
    "Requiring SSO with no group mapping and no default role would refuse everyone.";

// The line in which a vault's saves take turns to probe their provider, so that a vault has one
// probe in flight at most, and how long a save waits there: about two probes' worth.
constexpr std::string_view probe_line = "sso_probe";
constexpr auto probe_wait = std::chrono::seconds(30);

bool is_role(std::string_view role) { return role == "admin" || role == "editor" || role == "viewer"; }

// A plain http prefix alone would let "http://localhost.evil.example" or "http://localhost:80@evil.example/"
// through, so such an issuer must also parse, as the fetch will read it, to the loopback host itself.
bool issuer_allowed(std::string_view issuer) {
  if (issuer.starts_with("https://")) return true;
  if (!issuer.starts_with("http://localhost") && !issuer.starts_with("http://127.0.0.1")) return false;
  return http::client::is_loopback_http_url(issuer);
}

std::optional<Response> validate(const SsoConfig& c) {
  if (!issuer_allowed(util::trim_unicode_whitespace(c.issuer))) return bad_request(issuer_text);
  if (util::trim_unicode_whitespace(c.client_id).empty()) return bad_request(client_id_text);
  if (c.session_hours < 1 || c.session_hours > 168) return bad_request(session_hours_text);
  if (c.default_role && *c.default_role != "editor" && *c.default_role != "viewer") {
    return bad_request(default_role_text);
  }
  // Groups are stored trimmed, one row each: two that trim alike are the client's mistake.
  std::set<std::string_view> groups;
  for (const auto& [group, role] : c.role_map) {
    const std::string_view trimmed = util::trim_unicode_whitespace(group);
    if (trimmed.empty() || !is_role(role)) {
      return bad_request("Group mapping " + util::debug_quoted(group) + " → " + util::debug_quoted(role) +
                         " is not valid.");
    }
    if (!groups.insert(trimmed).second) {
      return bad_request("Group " + util::debug_quoted(trimmed) + " is mapped more than once.");
    }
  }
  if (!c.default_role && c.required && c.role_map.empty()) return bad_request(refuses_everyone_text);
  return std::nullopt;
}

constexpr const char* config_sql =
    "SELECT enabled, required, issuer, client_id, groups_claim, allowed_domains, session_hours, default_role "
    "FROM vault_sso_config WHERE vault_id = $1";
constexpr const char* role_map_sql = "SELECT idp_group, role FROM vault_sso_role_map WHERE vault_id = $1";

SsoConfig config_of(const pg::Result& rows, const pg::Result& map) {
  auto row = rows[0];
  SsoConfig c{
      row.get<bool>(0),
      row.get<bool>(1),
      row.get<std::string>(2),
      row.get<std::string>(3),
      row.get<std::string>(4),
      row.get<std::vector<std::string>>(5),
      row.get<std::int32_t>(6),
      row.get<std::optional<std::string>>(7),
      {},
  };
  for (auto entry : map) c.role_map[entry.get<std::string>(0)] = entry.get<std::string>(1);
  return c;
}

// On a session or in a transaction.
template <class Db>
awaitable<std::optional<SsoConfig>> read_config(Db& db, const Uuid& vault_id) {
  auto rows = co_await db.query(config_sql, vault_id);
  if (rows.empty()) co_return std::nullopt;
  auto map = co_await db.query(role_map_sql, vault_id);
  co_return config_of(rows, map);
}

}  // namespace

awaitable<std::optional<SsoConfig>> load_config(pg::Session& db, const Uuid& vault_id) {
  co_return co_await read_config(db, vault_id);
}

awaitable<std::optional<SsoConfig>> load_config(pg::Transaction& tx, const Uuid& vault_id) {
  co_return co_await read_config(tx, vault_id);
}

awaitable<Response> set_config(pg::Pool& pool, pg::LockQueue& locks, oidc::JwksCache& jwks,
                               const VerifiedDevice& device, Uuid vault_id, http::Json<SsoConfig> body) {
  const SsoConfig& req = *body;
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  if (auto refusal = validate(req)) co_return std::move(*refusal);
  if (req.enabled) {
    db.release();  // the probe waits on the provider
    // One probe of the vault at a time: a crowd of saves naming providers that never answer holds
    // one outgoing request, not one each.
    pg::LockQueue::Turn turn;
    try {
      turn = co_await locks.take(probe_line, vault_id, pg::LockQueue::Clock::now() + probe_wait);
    } catch (const pg::Error&) {
      co_return Response::text(503, std::string(oidc::busy_text));
    }
    // Only whether the provider answers matters here; sign-ins share the fetch and the set it stores.
    auto probe = co_await jwks.probe(req.issuer, util::to_string(vault_id));
    turn.release();
    if (!probe) co_return Response::text(oidc::failure_status(probe.error()), probe.error());
  }

  auto work = [&]() -> awaitable<Response> {
    const std::string issuer = oidc::issuer_base(req.issuer);
    const std::string client_id(util::trim_unicode_whitespace(req.client_id));
    const std::string groups_claim(util::trim_unicode_whitespace(req.groups_claim));
    // In the vault's governance turn, so that a sign-in resolving a role under it reads the role map
    // from before this save or from after it, never the one while it is written. The caller may have
    // lost the admin role while the provider was probed.
    db.release();
    auto held = co_await access::begin_governance(pool, locks, vault_id);
    auto& tx = held.tx;
    if ((co_await tx.query(admin_sql, vault_id, device.device_pubkey)).empty()) {
      co_await tx.rollback();
      co_return module.forbidden(access::admin_required_text);
    }
    co_await tx.execute(
        "INSERT INTO vault_sso_config (vault_id, enabled, required, issuer, client_id, groups_claim, "
        "allowed_domains, session_hours, default_role, updated_at, updated_by) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, now(), $10) "
        "ON CONFLICT (vault_id) DO UPDATE SET enabled = EXCLUDED.enabled, required = EXCLUDED.required, "
        "issuer = EXCLUDED.issuer, client_id = EXCLUDED.client_id, groups_claim = EXCLUDED.groups_claim, "
        "allowed_domains = EXCLUDED.allowed_domains, session_hours = EXCLUDED.session_hours, "
        "default_role = EXCLUDED.default_role, updated_at = now(), updated_by = EXCLUDED.updated_by",
        vault_id, req.enabled, req.required, issuer, client_id, groups_claim, req.allowed_domains, req.session_hours,
        req.default_role, device.device_pubkey);
    co_await tx.execute("DELETE FROM vault_sso_role_map WHERE vault_id = $1", vault_id);
    for (const auto& [group, role] : req.role_map) {
      co_await tx.execute("INSERT INTO vault_sso_role_map (vault_id, idp_group, role) VALUES ($1, $2, $3)", vault_id,
                          util::trim_unicode_whitespace(group), role);
    }
    co_await tx.commit();
    co_return Response::empty(204);
  };
  co_return co_await module.guard(work);
}

awaitable<Response> get_config(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    auto config = co_await load_config(db, vault_id);
    co_return Response::json(json::write(config));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> public_config(pg::Pool& pool, Uuid vault_id) {
  pg::Session db(pool);
  auto work = [&]() -> awaitable<Response> {
    auto config = co_await load_config(db, vault_id);
    if (!config || !config->enabled) co_return module.not_found(not_enabled_text);
    boost::json::object out;
    out["client_id"] = config->client_id;
    out["issuer"] = oidc::issuer_base(config->issuer);
    out["required"] = config->required;
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::sso

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<sso::get_config>();
template Invoker invoker<sso::set_config>();
template Invoker invoker<sso::public_config>();

}  // namespace tessaran::routes
