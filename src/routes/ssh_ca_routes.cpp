#include "routes/ssh_ca_routes.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "log.hpp"
#include "pg/lock_queue.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"
#include "routes/jit.hpp"
#include "routes/members.hpp"
#include "routes/posture.hpp"
#include "routes/sso.hpp"
#include "ssh_ca.hpp"
#include "util/blocking.hpp"
#include "util/debug_quote.hpp"
#include "util/unicode.hpp"

namespace tessaran::routes::ssh_ca {

// Inside this namespace a bare `ssh_ca` names the routes, so the library gets a name of its own.
namespace ca = tessaran::ssh_ca;

using boost::asio::awaitable;
using http::Response;

namespace {
constexpr access::Module module{target};
// The turn of the vault's CA row.
constexpr std::string_view ca_lock = "vault_ssh_ca";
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
      return bad_request("invalid principal " + util::debug_quoted(principal) +
                         " — principals must be non-empty and contain no whitespace or commas");
    }
  }
  if (lifetime < 1 || lifetime > max_lifetime_seconds)
    return bad_request("max_ttl_seconds must be between 1 and " + std::to_string(max_lifetime_seconds));
  return std::nullopt;
}

}  // namespace

std::string short_pubkey(std::string_view device_pubkey) { return std::string(device_pubkey.substr(0, 16)); }

// ---- Signing ----

namespace {

constexpr std::int64_t default_lifetime_seconds = 300;
// Certificates are valid from a minute before they are issued, for clocks that lag a little.
constexpr std::int64_t backdate_seconds = 60;

// What the request asks for (300 by default) within the role's ceiling and the hard one; a request
// for zero or less gets one second rather than a refusal.
std::int64_t lifetime_of(std::optional<std::int64_t> requested_ttl, std::int32_t max_ttl_seconds) {
  const std::int64_t requested = requested_ttl.value_or(default_lifetime_seconds);
  if (requested <= 0) return 1;
  return std::min({requested, std::int64_t{std::max(max_ttl_seconds, 1)}, std::int64_t{max_lifetime_seconds}});
}

std::int64_t unix_seconds(util::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The outcome of the job that opens the CA key and signs with it, off the I/O threads.
struct Minted {
  enum class Failure { none, unseal, mint } failure = Failure::none;
  std::string text;  // the certificate line, or why there is none
};

}  // namespace

awaitable<Response> sign(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device, const Config& config,
                         Uuid vault_id, http::Json<SignRequest> body) {
  if (!config.ca_master_key) co_return ca_unavailable(not_configured_text);
  const SignRequest& req = *body;
  const std::string_view public_key = util::trim_unicode_whitespace(req.public_key);
  if (public_key.empty()) co_return bad_request("public_key is required");
  if (util::trim_unicode_whitespace(req.host_id).empty()) co_return bad_request("host_id is required");

  // The checks' reads need nothing from each other's answers (the policy finds the caller's role
  // itself), so they go out as one pipeline; their answers are judged in the checks' order.
  pg::Session db(pool);
  std::optional<pg::Pipeline> opened;
  try {
    opened.emplace(co_await db.pipeline());
  } catch (const pg::Error& e) {
    co_return module.internal_error(e);
  }
  pg::Pipeline& pipe = *opened;
  access::queue_member(pipe, vault_id, device.device_pubkey);
  posture::queue_gate(pipe, vault_id, device.device_pubkey);
  sso::queue_gate(pipe, vault_id, device.device_pubkey);
  pipe.add("SELECT principals, extensions, max_ttl_seconds, require_jit FROM vault_ca_policy "
           "WHERE vault_id = $1 AND role = (SELECT role FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2)",
           vault_id, device.device_pubkey);
  pipe.sync();
  auto settled = [&pipe](Response answer) -> awaitable<Response> {
    co_await pipe.settle();
    co_return answer;
  };

  auto member = co_await access::take_member(module, pipe);
  if (auto* refusal = std::get_if<Response>(&member)) co_return co_await settled(std::move(*refusal));
  const std::string role = std::get<access::Role>(member).text;

  auto posture_outcome = co_await posture::take_gate(pipe);
  if (auto* refusal = std::get_if<Response>(&posture_outcome)) co_return co_await settled(std::move(*refusal));
  const auto warnings = std::get<std::vector<std::string>>(std::move(posture_outcome));
  if (auto refusal = co_await sso::take_gate(pipe)) co_return co_await settled(std::move(*refusal));

  auto work = [&]() -> awaitable<Response> {
    auto policy = co_await pipe.next();
    co_await pipe.finish();
    if (policy.empty())
      co_return forbidden("no certificate policy is configured for the '" + role + "' role in this vault");
    ca::MintRequest mint;
    mint.principals = policy[0].get<std::vector<std::string>>(0);
    mint.extensions = policy[0].get<std::vector<std::string>>(1);
    const auto max_ttl_seconds = policy[0].get<std::int32_t>(2);
    const bool require_jit = policy[0].get<bool>(3);
    if (mint.principals.empty())
      co_return forbidden("the '" + role + "' role is not permitted to be issued SSH certificates in this vault");

    std::optional<jit::ActiveGrant> grant;
    if (require_jit) {
      grant = co_await jit::find_active_grant(db, vault_id, req.host_id, device.device_pubkey);
      if (!grant)
        co_return forbidden(
            "this host requires an approved just-in-time access grant, and this device does not currently hold one");
    }
    // No connection is held past the checks: what follows may wait its turn for the vault's CA.
    db.release();

    const std::int64_t now = unix_seconds(util::now());
    std::int64_t valid_before = now + lifetime_of(req.requested_ttl_seconds, max_ttl_seconds);
    if (grant) {
      const std::int64_t grant_end = unix_seconds(grant->grant_ends_at);
      if (grant_end <= now)
        co_return forbidden("the access grant for this host has too little time left to issue a certificate");
      valid_before = std::min(valid_before, grant_end);
    }

    // The serial and the sealed key come from one row version: a rotation falls wholly before or after.
    // Signings and rotations of one vault wait for that row in its turn, without a connection.
    auto held = co_await pg::acquire_in_turn(pool, locks, ca_lock, vault_id);
    auto ca_row = co_await held.conn.query(
        "UPDATE vault_ssh_ca SET next_serial = next_serial + 1 WHERE vault_id = $1 "
        "RETURNING next_serial - 1 AS serial, ca_private_enc, ca_private_salt, ca_private_nonce",
        vault_id);
    held.conn = {};
    held.turn.release();
    if (ca_row.empty()) {
      co_return module.not_found(
          "this vault has no certificate authority yet — an admin must enable it (POST .../ssh-ca/rotate)");
    }
    // From here on the serial is spent, whatever happens.
    const auto serial = ca_row[0].get<std::int64_t>(0);
    if (serial < 0) co_return Response::text(500, "internal error");
    const ca::WrappedCaKey wrapped{ca_row[0].get<Bytes>(1), ca_row[0].get<Bytes>(2), ca_row[0].get<Bytes>(3)};

    mint.public_key = std::string(public_key);
    mint.key_id = "tessaran device=" + short_pubkey(device.device_pubkey) + " host=" + req.host_id;
    if (grant) mint.key_id += " jit=" + util::to_string(grant->request_id);
    mint.serial = static_cast<std::uint64_t>(serial);
    mint.valid_after = static_cast<std::uint64_t>(std::max<std::int64_t>(now - backdate_seconds, 0));
    mint.valid_before = static_cast<std::uint64_t>(std::max<std::int64_t>(valid_before, 0));

    // The opened key lives only inside the job, on the blocking pool, and is wiped with it.
    const auto& master_key = *config.ca_master_key;
    auto job = [&master_key, &wrapped, &mint] {
      auto key = ca::unwrap_ca_key(master_key, wrapped);
      if (!key) return Minted{Minted::Failure::unseal, key.error()};
      auto certificate = ca::mint_certificate(*key, mint);
      if (!certificate) return Minted{Minted::Failure::mint, certificate.error()};
      return Minted{Minted::Failure::none, std::move(*certificate)};
    };
    Minted minted = co_await util::run_blocking(job);
    if (minted.failure == Minted::Failure::unseal) co_return ca_unavailable(std::move(minted.text));
    if (minted.failure == Minted::Failure::mint) co_return bad_request(std::move(minted.text));

    using Seconds = std::chrono::seconds;
    if (valid_before > std::chrono::duration_cast<Seconds>(util::SysTime::duration::max()).count() ||
        valid_before < std::chrono::duration_cast<Seconds>(util::SysTime::duration::min()).count()) {
      co_return ca_unavailable("computed an unrepresentable certificate expiry");
    }
    const util::SysTime expiry{Seconds(valid_before)};
    std::optional<Uuid> jit_request_id;
    if (grant) jit_request_id = grant->request_id;
    co_await db.execute(
        "INSERT INTO ca_issued_certs (vault_id, serial, device_pubkey, host_id, principals, jit_request_id, "
        "valid_before) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        vault_id, serial, device.device_pubkey, req.host_id, mint.principals, jit_request_id, expiry);

    std::string out = json::write(SignResponse{std::move(minted.text), mint.serial, mint.principals, valid_before});
    if (!warnings.empty()) {
      out.pop_back();
      out += ",\"posture_warnings\":";
      json::write_to(out, warnings);
      out += '}';
    }
    co_return Response::json(std::move(out));
  };
  co_return co_await module.guard(work);
}

// ---- Policies ----

awaitable<Response> get_policy(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await db.query(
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
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    // All or nothing: a refusal part-way leaves the transaction to roll back the entries before it.
    auto tx = co_await db.begin();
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
  pg::Session db(pool);
  auto role = co_await access::require_member(module, db, vault_id, device.device_pubkey);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await db.query(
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

awaitable<Response> rotate(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device, const Config& config,
                           Uuid vault_id) {
  if (!config.ca_master_key) co_return ca_unavailable(not_configured_text);
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  // Generating and sealing the key runs on the blocking pool, and the write waits its turn.
  db.release();
  auto fresh = co_await ca::generate_ca_key_async(*config.ca_master_key);
  if (!fresh) co_return ca_unavailable(fresh.error());
  auto work = [&]() -> awaitable<Response> {
    // One statement, so it queues behind (or ahead of) a signing request's serial update on the same
    // row: a certificate is always signed by the key its serial was taken with.
    auto held = co_await pg::acquire_in_turn(pool, locks, ca_lock, vault_id);
    co_await held.conn.execute(
        "INSERT INTO vault_ssh_ca (vault_id, ca_public_key, ca_private_enc, ca_private_salt, ca_private_nonce) "
        "VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (vault_id) DO UPDATE SET ca_public_key = EXCLUDED.ca_public_key, "
        "ca_private_enc = EXCLUDED.ca_private_enc, ca_private_salt = EXCLUDED.ca_private_salt, "
        "ca_private_nonce = EXCLUDED.ca_private_nonce, rotated_at = now()",
        vault_id, fresh->public_key, fresh->wrapped.enc, fresh->wrapped.salt, fresh->wrapped.nonce);
    held.conn = {};
    held.turn.release();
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
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await db.query(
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

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<ssh_ca::sign>();
template Invoker invoker<ssh_ca::get_policy>();
template Invoker invoker<ssh_ca::set_policy>();
template Invoker invoker<ssh_ca::get_ca>();
template Invoker invoker<ssh_ca::rotate>();
template Invoker invoker<ssh_ca::list_issued>();

}  // namespace tessaran::routes
