#include "routes/ssh_ca_routes.hpp"

#include <unicode/utf8.h>

#include <map>

#include "log.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/members.hpp"
#include "ssh_ca.hpp"
#include "util/unicode.hpp"

namespace tessaran::routes::ssh_ca {

// Inside this namespace a bare `ssh_ca` names the routes, so the library gets a name of its own.
namespace ca = tessaran::ssh_ca;

using boost::asio::awaitable;
using http::Response;

namespace {
constexpr access::Module module{target};
}  // namespace

Response bad_request(std::string message) { return module.bad_request(std::move(message)); }
Response forbidden(std::string message) { return module.forbidden(std::move(message)); }
Response internal_error(const std::exception& e) { return module.internal_error(e); }

Response ca_unavailable(std::string message) {
  log::error(target, "ssh-ca unavailable: {}", message);
  return Response::text(503, std::move(message));
}

namespace {

// Not empty, and neither a comma nor any white space anywhere: sshd splits principal lists on both.
bool valid_principal(std::string_view principal) {
  if (principal.empty()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(principal.data());
  const auto length = static_cast<std::int32_t>(principal.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 cp;
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0 || cp == ',' || util::is_unicode_whitespace(static_cast<char32_t>(cp))) return false;
  }
  return true;
}

// The refusal for the first entry field that breaks a rule, if any.
std::optional<Response> check_entry(const PolicyEntry& entry, std::int32_t lifetime) {
  if (auto bad_role = members::validate_role(entry.role); std::holds_alternative<Response>(bad_role))
    return std::get<Response>(std::move(bad_role));
  for (const std::string& principal : entry.principals) {
    if (!valid_principal(principal)) {
      return bad_request("invalid principal " + ca::quoted(principal) +
                         " — principals must be non-empty and contain no whitespace or commas");
    }
  }
  if (lifetime < 1 || lifetime > max_lifetime_seconds)
    return bad_request("max_ttl_seconds must be between 1 and " + std::to_string(max_lifetime_seconds));
  return std::nullopt;
}

}  // namespace

// ---- Policies ----

awaitable<Response> get_policy(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  if (auto refusal = co_await access::require_admin(module, pool, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await pool.query(
        "SELECT role, principals, extensions, max_ttl_seconds, require_jit FROM vault_ca_policy "
        "WHERE vault_id = $1 ORDER BY role ASC",
        vault_id);
    std::vector<PolicyOut> out;
    out.reserve(rows.size());
    for (auto row : rows) {
      out.push_back(PolicyOut{row.get<std::string>(0), row.get<std::vector<std::string>>(1),
                              row.get<std::vector<std::string>>(2), row.get<std::int32_t>(3), row.get<bool>(4)});
    }
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> set_policy(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                               http::Json<SetPolicyRequest> body) {
  if (auto refusal = co_await access::require_admin(module, pool, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    // All or nothing: a refusal part-way leaves the transaction to roll back the entries before it.
    auto tx = co_await pool.begin();
    for (const PolicyEntry& entry : body->policies) {
      const std::int32_t lifetime = entry.max_ttl_seconds.value_or(300);
      if (auto refusal = check_entry(entry, lifetime)) co_return std::move(*refusal);
      co_await tx.execute(
          "INSERT INTO vault_ca_policy (vault_id, role, principals, extensions, max_ttl_seconds, require_jit) "
          "VALUES ($1, $2, $3, $4, $5, $6) "
          "ON CONFLICT (vault_id, role) DO UPDATE SET principals = EXCLUDED.principals, "
          "extensions = EXCLUDED.extensions, max_ttl_seconds = EXCLUDED.max_ttl_seconds, "
          "require_jit = EXCLUDED.require_jit",
          vault_id, entry.role, entry.principals, entry.extensions, lifetime, entry.require_jit.value_or(false));
    }
    co_await tx.commit();
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

// ---- The CA and its log ----

awaitable<Response> get_ca(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  auto role = co_await access::require_member(module, pool, vault_id, device.device_pubkey);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await pool.query(
        "SELECT ca_public_key, created_at, rotated_at, next_serial FROM vault_ssh_ca WHERE vault_id = $1", vault_id);
    if (rows.empty()) co_return module.not_found("this vault has no certificate authority yet");
    auto row = rows[0];
    std::string line = row.get<std::string>(0);
    std::string fingerprint = ca::fingerprint(line);
    co_return Response::json(json::write(CaInfo{std::move(line), std::move(fingerprint), trusted_user_ca_keys_hint,
                                                row.get<util::SysTime>(1),
                                                row.get<std::optional<util::SysTime>>(2),
                                                row.get<std::int64_t>(3)}));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> rotate(pg::Pool& pool, const VerifiedDevice& device, const Config& config, Uuid vault_id) {
  if (!config.ca_master_key) co_return ca_unavailable(not_configured_text);
  if (auto refusal = co_await access::require_admin(module, pool, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  auto fresh = co_await ca::generate_ca_key_async(*config.ca_master_key);
  if (!fresh) co_return ca_unavailable(fresh.error());
  auto work = [&]() -> awaitable<Response> {
    // One statement, so it queues behind (or ahead of) a signing request's serial update on the same
    // row: a certificate is always signed by the key its serial was taken with.
    co_await pool.execute(
        "INSERT INTO vault_ssh_ca (vault_id, ca_public_key, ca_private_enc, ca_private_salt, ca_private_nonce) "
        "VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (vault_id) DO UPDATE SET ca_public_key = EXCLUDED.ca_public_key, "
        "ca_private_enc = EXCLUDED.ca_private_enc, ca_private_salt = EXCLUDED.ca_private_salt, "
        "ca_private_nonce = EXCLUDED.ca_private_nonce, rotated_at = now()",
        vault_id, fresh->public_key, fresh->wrapped.enc, fresh->wrapped.salt, fresh->wrapped.nonce);
    const std::map<std::string, std::string> out{
        {"ca_public_key", fresh->public_key},
        {"fingerprint", ca::fingerprint(fresh->public_key)},
        {"warning", rotation_warning},
    };
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> list_issued(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  if (auto refusal = co_await access::require_admin(module, pool, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await pool.query(
        "SELECT serial, device_pubkey, host_id, principals, jit_request_id, issued_at, valid_before "
        "FROM ca_issued_certs WHERE vault_id = $1 ORDER BY issued_at DESC LIMIT 500",
        vault_id);
    std::vector<IssuedOut> out;
    out.reserve(rows.size());
    for (auto row : rows) {
      out.push_back(IssuedOut{row.get<std::int64_t>(0), row.get<std::string>(1), row.get<std::string>(2),
                              row.get<std::vector<std::string>>(3), row.get<std::optional<Uuid>>(4),
                              row.get<util::SysTime>(5), row.get<util::SysTime>(6)});
    }
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::ssh_ca
