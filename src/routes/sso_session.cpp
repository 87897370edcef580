// Sign-in with the vault's identity provider: the one-use nonce a device puts into its
// authorization request, the sign-in that consumes it, and the device's SSO session.
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>

#include "json/time.hpp"
#include "oidc/cache.hpp"
#include "oidc/claims.hpp"
#include "oidc/verify.hpp"
#include "pg/lock_queue.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"
#include "routes/roles.hpp"
#include "routes/sso.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace tessaran::routes::sso {

using boost::asio::awaitable;
using http::Response;

namespace {

// Every handler here runs its work through module.guard and takes its not-found answers from this
// module, built from the `target` in the included header.
constexpr access::Module module{target};

// Cap on unexpired nonces per device in one vault: issue_nonce purges expired rows, counts the
// rest, and answers 429 once the count reaches 5. A sixth request while five are live is therefore
// refused.
constexpr std::int64_t live_nonce_limit = 5;
// Lifetime of a nonce row, passed to make_interval as minutes. The answer's expires_in is a
// separate literal 600, which equals 10 × 60 only while both stay in step.
constexpr std::int32_t nonce_minutes = 10;
// Tokens longer than 16384 bytes are refused before their nonce is parsed, so an oversized token
// consumes no nonce row.
constexpr std::size_t max_id_token_bytes = 16384;

constexpr const char* bad_sealing_text = "sealing_pubkey must be a hex X25519 key";
constexpr const char* too_many_text =
    "too many sign-ins in progress for this device — finish or wait a few minutes";
constexpr const char* nonce_unknown_text =
    "This sign-in was not started from this device, or it expired or was already used — start again.";
constexpr const char* domain_text = "Your identity's email domain is not allowed in this vault.";
constexpr const char* no_role_text = "Your identity provider groups do not grant access to this vault.";
// Sent when the issuer or client id read under the governance lock differs from the one the token
// was verified against before the key fetch.
constexpr const char* provider_changed_text =
    "ID token rejected: the vault's identity provider changed during sign-in";
// Sent when a device that is not yet a member presents a nonce issued without a sealing key, since
// its pending join request has to store one.
constexpr const char* join_sealing_text =
    "to join, start the sign-in with this device's sealing key (sso/nonce sealing_pubkey)";

// An absent value becomes JSON null rather than a missing key, so the email key is present in
// every answer.
boost::json::value nullable(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// The role a member ends up with when its identity provider gives `resolved`: the vault's last
// non-recovery admin is never demoted this way. Run in the governance turn, where the count and
// the write that follows it cannot interleave with another demotion.
awaitable<std::string> effective_role(pg::Transaction& tx, const Uuid& vault_id, const std::string& stored,
                                      const std::string& resolved) {
  // Only a stored admin moving to a lower role needs the count; any other pair of roles takes the
  // resolved role unchanged.
  if (stored != "admin" || resolved == "admin") co_return resolved;
  auto admins = co_await tx.query(
      "SELECT count(*) AS n FROM vault_members WHERE vault_id = $1 AND role = 'admin' AND NOT is_recovery", vault_id);
  // The count includes this member, so n = 1 means it is the last one and it stays admin; with n =
  // 2 a demotion to editor goes through. Rows with is_recovery set are left out of the count.
  co_return admins[0].get<std::int64_t>(0) <= 1 ? std::string("admin") : resolved;
}

}  // namespace

// The nonce is a pure function of its four inputs, joined with '|' after a fixed prefix, hashed
// with SHA-256 and base64url-encoded. create_session rebuilds it from the consumed row, so
// changing any input yields a different nonce. An empty sealing key still leaves its separator in
// the input.
std::string device_nonce(std::string_view vault_id, std::string_view device_pubkey, std::string_view sealing_pubkey,
                         std::string_view server_random) {
  std::string input = "tessaran-sso|";
  input.append(vault_id).append("|").append(device_pubkey).append("|").append(sealing_pubkey).append("|");
  input.append(server_random);
  return util::base64url_encode(util::sha256(as_bytes(input)));
}

// Accepts exactly 64 hex digits, that is 32 bytes. An empty string fails, which is how
// create_session tells that a nonce was issued without a sealing key.
bool valid_sealing(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (util::hex_digit_value(c) < 0) return false;
  }
  return true;
}

awaitable<Response> issue_nonce(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                http::OptionalJson<NonceBody> body) {
  // A missing body or field gives an empty sealing key, which is stored and hashed as is; only a
  // non-empty key is checked.
  const std::string sealing = body.value && body.value->sealing_pubkey ? *body.value->sealing_pubkey : "";
  if (!sealing.empty() && !valid_sealing(sealing)) co_return bad_request(bad_sealing_text);

  pg::Session db(pool);
  auto work = [&]() -> awaitable<Response> {
    auto config = co_await load_config(db, vault_id);
    if (!config || !config->enabled) co_return module.not_found(not_enabled_text);
    // Expired rows of every vault and device are purged first, so the count below sees only live
    // nonces.
    co_await db.execute("DELETE FROM sso_nonces WHERE expires_at < now()");
    auto count = co_await db.query("SELECT count(*) AS n FROM sso_nonces WHERE vault_id = $1 AND device_pubkey = $2",
                                   vault_id, device.device_pubkey);
    if (count[0].get<std::int64_t>(0) >= live_nonce_limit) co_return Response::text(429, too_many_text);

    // 16 random bytes become 32 hex characters. They are stored beside the nonce so that
    // create_session can recompute it.
    const std::string server_random = util::to_hex(util::random_bytes(16));
    const std::string nonce = device_nonce(util::to_string(vault_id), device.device_pubkey, sealing, server_random);
    co_await db.execute(
        "INSERT INTO sso_nonces (nonce, vault_id, device_pubkey, sealing_pubkey, server_random, expires_at) "
        "VALUES ($1, $2, $3, $4, $5, now() + make_interval(mins => $6))",
        nonce, vault_id, device.device_pubkey, sealing, server_random, nonce_minutes);
    boost::json::object out;
    out["expires_in"] = 600;
    out["nonce"] = nonce;
    out["server_random"] = server_random;
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> create_session(pg::Pool& pool, pg::LockQueue& locks, oidc::JwksCache& jwks,
                                   const VerifiedDevice& device, Uuid vault_id, http::Json<SessionBody> body) {
  const SessionBody& req = *body;
  const std::string& token = req.id_token;
  const std::string& device_pubkey = device.device_pubkey;

  pg::Session db(pool);
  auto work = [&]() -> awaitable<Response> {
    auto config = co_await load_config(db, vault_id);
    if (!config || !config->enabled) co_return module.not_found(not_enabled_text);
    if (token.size() > max_id_token_bytes) co_return bad_request("ID token too large");
    // The nonce is read without checking the signature, only to find the row to consume.
    // verify_id_token later checks the signature and compares the nonce with `expected`.
    auto claimed = oidc::unverified_nonce(token);
    if (!claimed) co_return bad_request("ID token carries no nonce");

    // Consumed here whatever happens next: a sign-in that fails from now on starts again.
    auto consumed = co_await db.query(
        "DELETE FROM sso_nonces WHERE nonce = $1 AND vault_id = $2 AND device_pubkey = $3 AND expires_at > now() "
        "RETURNING server_random, sealing_pubkey",
        *claimed, vault_id, device_pubkey);
    // An empty result covers an unknown nonce, one from another vault or device, an expired one,
    // and one that an earlier sign-in already consumed.
    if (consumed.empty()) co_return forbidden(nonce_unknown_text);
    const std::string server_random = consumed[0].get<std::string>(0);
    const std::string sealing = consumed[0].get<std::string>(1);
    const std::string expected = device_nonce(util::to_string(vault_id), device_pubkey, sealing, server_random);

    db.release();  // the key set may have to be fetched from the provider
    // The callback returns false for a key set that wants_newer_keys judges too old for this
    // token; the vault id is passed to the cache with the issuer.
    auto keys = co_await jwks.jwks_for(
        config->issuer, [&token](const oidc::Jwks& set) { return !oidc::wants_newer_keys(token, set); },
        util::to_string(vault_id));
    // A key-set failure chooses its status through failure_status, and the error text becomes the
    // body.
    if (!keys) co_return Response::text(oidc::failure_status(keys.error()), keys.error());
    // Verification uses the provider read before the fetch. Matching `expected` ties the token to
    // the nonce this device was issued.
    auto verified = oidc::verify_id_token(token, **keys, config->issuer, config->client_id, expected);
    if (!verified) co_return forbidden(verified.error());
    const oidc::IdClaims& id = verified->id;

    // What the outcome rests on is read again in the vault's governance turn, under its row lock,
    // and written there with the session row: a role-map change or a removal that committed while
    // the key set was fetched is what this sign-in acts on, and it cannot undo either.
    auto held = co_await access::begin_governance(pool, locks, vault_id);
    auto& tx = held.tx;
    // Each refusal after begin_governance goes through refuse, so the transaction is rolled back
    // before the answer is returned.
    auto refuse = [&tx](Response answer) -> awaitable<Response> {
      co_await tx.rollback();
      co_return answer;
    };
    auto current = co_await load_config(tx, vault_id);
    if (!current || !current->enabled) co_return co_await refuse(module.not_found(not_enabled_text));
    // The token was verified for the provider read before the fetch; one saved since is another
    // party, whose say this token is not.
    if (current->issuer != config->issuer || current->client_id != config->client_id)
      co_return co_await refuse(forbidden(provider_changed_text));
    // The domain rule, groups claim, role map and default role all come from the config re-read
    // under the lock, not from the one read before the fetch.
    if (!oidc::domain_allowed(id.email, id.email_verified, current->allowed_domains))
      co_return co_await refuse(forbidden(domain_text));
    const std::vector<std::string> groups = oidc::extract_groups(verified->claims, current->groups_claim);
    const auto resolved = oidc::resolve_role(groups, current->role_map, current->default_role);
    // No role resolved from the groups, even through the default role, refuses the sign-in.
    if (!resolved) co_return co_await refuse(forbidden(no_role_text));

    std::string effective = *resolved;
    std::string status;
    // A row means the device is already a member, and column 0 holds its stored role.
    auto member = co_await tx.query(role_sql, vault_id, device_pubkey);
    if (!member.empty()) {
      const std::string stored = member[0].get<std::string>(0);
      effective = co_await effective_role(tx, vault_id, stored, *resolved);
      // The member row is written only when its role actually changes.
      if (effective != stored) {
        co_await tx.execute("UPDATE vault_members SET role = $3 WHERE vault_id = $1 AND device_pubkey = $2", vault_id,
                            device_pubkey, effective);
      }
      status = "member";
    } else {
      // A non-member's sign-in becomes a join request, which needs the sealing key bound into the
      // nonce.
      if (!valid_sealing(sealing)) co_return co_await refuse(bad_request(join_sealing_text));
      // A repeated sign-in by a non-member overwrites its earlier request instead of adding a row.
      // The raw ID token and the server random are kept with it, and a missing label is stored as
      // an empty string.
      co_await tx.execute(
          "INSERT INTO pending_join_requests (vault_id, device_pubkey, sealing_pubkey, label, requested_at, "
          "sso_role, sso_email, sso_id_token, sso_random) VALUES ($1, $2, $3, $4, now(), $5, $6, $7, $8) "
          "ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET sealing_pubkey = EXCLUDED.sealing_pubkey, "
          "label = EXCLUDED.label, requested_at = now(), sso_role = EXCLUDED.sso_role, "
          "sso_email = EXCLUDED.sso_email, sso_id_token = EXCLUDED.sso_id_token, sso_random = EXCLUDED.sso_random",
          vault_id, device_pubkey, sealing, req.label.value_or(""), *resolved, id.email, token, server_random);
      status = "pending";
    }

    // Whole microseconds, as the database keeps them, so the answer shows the stored instant.
    const util::SysTime expires_at = std::chrono::floor<std::chrono::microseconds>(util::now()) +
                                     std::chrono::hours(current->session_hours);
    // There is one session row per device and vault, replaced on each sign-in. A pending device
    // also gets one, carrying its resolved role.
    co_await tx.execute(
        "INSERT INTO sso_sessions (vault_id, device_pubkey, subject, email, idp_groups, role, authenticated_at, "
        "expires_at) VALUES ($1, $2, $3, $4, $5, $6, now(), $7) "
        "ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET subject = EXCLUDED.subject, email = EXCLUDED.email, "
        "idp_groups = EXCLUDED.idp_groups, role = EXCLUDED.role, authenticated_at = now(), "
        "expires_at = EXCLUDED.expires_at",
        vault_id, device_pubkey, id.sub, id.email, json::write(groups), effective, expires_at);
    co_await tx.commit();

    boost::json::object out;
    out["email"] = nullable(id.email);
    out["expires_at"] = json::format_time(expires_at);
    out["role"] = effective;
    out["status"] = status;
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> my_session(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await pool.query(
        "SELECT email, role, authenticated_at, expires_at, expires_at > now() AS live "
        "FROM sso_sessions WHERE vault_id = $1 AND device_pubkey = $2",
        vault_id, device.device_pubkey);
    // A device with no session gets the JSON literal null, not 404.
    if (rows.empty()) co_return Response::json("null");
    auto row = rows[0];
    boost::json::object out;
    out["authenticated_at"] = json::format_time(row.get<util::SysTime>(2));
    out["email"] = nullable(row.get<std::optional<std::string>>(0));
    out["expires_at"] = json::format_time(row.get<util::SysTime>(3));
    // live is judged by the database clock, so a session past expires_at is still returned, with
    // live false.
    out["live"] = row.get<bool>(4);
    out["role"] = row.get<std::string>(1);
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::sso

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<sso::issue_nonce>();
template Invoker invoker<sso::my_session>();
template Invoker invoker<sso::create_session>();

}  // namespace tessaran::routes
