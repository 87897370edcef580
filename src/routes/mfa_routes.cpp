/*
 * Serves the per-device authenticator (time-based one-time code) of a vault member and supplies
 * the second-factor check for approvals. Each route first requires membership, then runs its work
 * inside module.guard; enroll, confirm and disable also answer 503 when no MFA master key is
 * configured. Secrets are stored sealed under that key, and the database session is released
 * before sealing or opening runs on the blocking pool. Replays are refused because
 * member_mfa.last_used_step only ever moves forward: store_step and confirm's UPDATE both accept a
 * step only when it is greater than the stored one. check_approval_mfa only reads; consume_step or
 * claim_step records the step afterwards.
 */
#include "routes/mfa_routes.hpp"

#include "log.hpp"
#include "mfa.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"
#include "util/unicode.hpp"

namespace tessaran::routes::mfa {

// Inside this namespace a bare `mfa` names the routes, so the library gets a name of its own.
namespace totp = tessaran::mfa;

using boost::asio::awaitable;
using http::Response;

namespace {
// Shared by the answer helpers below and by every route's require_membership and guard calls.
constexpr access::Module module{target};
}  // namespace

Response bad_request(std::string message) { return module.bad_request(std::move(message)); }
Response forbidden(std::string message) { return module.forbidden(std::move(message)); }
Response internal_error(const std::exception& e) { return module.internal_error(e); }
// Builds its 503 directly with unavailable_text instead of going through module.
Response unavailable() { return Response::text(503, unavailable_text); }

namespace {

// One text for every refused or already spent code, whether it comes from an approval, claim_step
// or disable.
constexpr const char* code_refused = "that one-time code is not valid";

// Guarded so that two requests spending one code cannot both win, and a late write of an older
// step cannot make newer codes usable again.
constexpr const char* store_step =
    "UPDATE member_mfa SET last_used_step = $3 WHERE vault_id = $1 AND device_pubkey = $2 "
    "AND (last_used_step IS NULL OR last_used_step < $3)";
// Only logs; consume_step turns the failure into false and claim_step into a 500.
void log_store_failed(const pg::Error& e) { log::error(target, "could not record consumed MFA step: {}", e.what()); }

// Built by read_enrolment. confirmed only records whether confirmed_at is set. last_used_step is
// empty until a code has been accepted, and enroll resets it to NULL.
struct Enrolment {
  totp::SealedSecret sealed;
  bool confirmed = false;
  std::optional<std::int64_t> last_used_step;
};

// The caller's authenticator in the vault, if any. Throws pg::Error, also for a value that does not decode.
awaitable<std::optional<Enrolment>> read_enrolment(pg::Session& db, const Uuid& vault_id, std::string_view device) {
  auto r = co_await db.query(
      "SELECT secret_ct, secret_salt, secret_nonce, confirmed_at, last_used_step FROM member_mfa "
      "WHERE vault_id = $1 AND device_pubkey = $2",
      vault_id, device);
  if (r.empty()) co_return std::nullopt;
  Enrolment e;
  e.sealed.ct = r[0].get<Bytes>(0);
  e.sealed.salt = r[0].get<Bytes>(1);
  e.sealed.nonce = r[0].get<Bytes>(2);
  // Only the presence of the timestamp matters here; its value is never read.
  e.confirmed = r[0].get<std::optional<util::SysTime>>(3).has_value();
  e.last_used_step = r[0].get<std::optional<std::int64_t>>(4);
  co_return e;
}

// None when there is no row; otherwise whether it is confirmed.
awaitable<std::optional<bool>> read_confirmed(pg::Session& db, const Uuid& vault_id, std::string_view device) {
  // Three outcomes: no row gives nullopt, an unconfirmed row gives false, and a confirmed row
  // gives true.
  auto r = co_await db.query("SELECT confirmed_at FROM member_mfa WHERE vault_id = $1 AND device_pubkey = $2",
                             vault_id, device);
  if (r.empty()) co_return std::nullopt;
  co_return r[0].get<std::optional<util::SysTime>>(0).has_value();
}

awaitable<bool> approval_mfa_required(pg::Session& db, const Uuid& vault_id) {
  auto r = co_await db.query("SELECT require_approval_mfa FROM vault_access_policy WHERE vault_id = $1", vault_id);
  // A vault with no policy row is treated as not requiring MFA for approvals.
  if (r.empty()) co_return false;
  co_return r[0].get<bool>(0);
}

// An authenticator app shows the label; one that is blank would show nothing at all.
std::string uri_label(const std::optional<std::string>& stored) {
  // The stored label is returned untrimmed when it has any non-space character, so "  Team " stays
  // as it is, while a label of "   " or no vault row gives "vault".
  if (stored && !util::trim_unicode_whitespace(*stored).empty()) return *stored;
  return "vault";
}

}  // namespace


// The policy is read first, so a vault that does not require MFA succeeds with an empty step even
// on a server without a master key.
awaitable<ApprovalCheck> check_approval_mfa(pg::Pool& pool, const Config& config, const Uuid& vault_id,
                                            std::string_view approver_pubkey, const std::optional<std::string>& code) {
  pg::Session db(pool);
  std::optional<Enrolment> enrolment;
  // Only the database reads are inside the try; an error there becomes a 500 through
  // internal_error.
  try {
    if (!co_await approval_mfa_required(db, vault_id)) co_return std::optional<std::int64_t>{};
    if (!config.mfa_master_key) co_return unavailable();
    enrolment = co_await read_enrolment(db, vault_id, approver_pubkey);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
  // The enrolment checks come before the code check, so a device without a confirmed authenticator
  // gets 403 even when it sent no code.
  if (!enrolment) {
    co_return forbidden("this vault requires MFA to approve, and this device has no authenticator enrolled");
  }
  if (!enrolment->confirmed) {
    co_return forbidden("this device started enrolling an authenticator but never confirmed it");
  }
  if (!code) co_return bad_request("a one-time code is required to approve in this vault");

  const ByteView key(*config.mfa_master_key);
  // Only sealed is moved out; enrolment->last_used_step is still read by verify_code below.
  auto sealed = std::move(enrolment->sealed);
  // Everything the check needs from the database has been read by now, so the session can be let
  // go before the slow unsealing.
  db.release();  // opening runs on the blocking pool
  auto secret = co_await totp::open_secret_async(key, std::move(sealed));
  if (!secret) {
    log::error(target, "mfa secret unseal failed: {}", secret.error());
    co_return unavailable();
  }
  // Passing the stored step lets verify_code refuse a code at or before it; the matched step is
  // returned but not stored here.
  auto step = totp::verify_code(*secret, *code, enrolment->last_used_step);
  if (!step) co_return forbidden(code_refused);
  co_return step;
}

// Runs directly on the pool, outside any transaction, so the stored step stands even if the
// caller's later work fails.
awaitable<bool> consume_step(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey,
                             std::int64_t step) {
  try {
    co_return co_await pool.execute(store_step, vault_id, device_pubkey, step) > 0;
  } catch (const pg::Error& e) {
    log_store_failed(e);
    co_return false;
  }
}

awaitable<std::optional<Response>> claim_step(pg::Transaction& tx, const Uuid& vault_id,
                                              std::string_view device_pubkey, std::int64_t step) {
  try {
    // A row count of zero means the guard in store_step rejected the step, so another request
    // already spent this code or a later one.
    if (co_await tx.execute(store_step, vault_id, device_pubkey, step) > 0) co_return std::nullopt;
    co_return forbidden(code_refused);
  } catch (const pg::Error& e) {
    log_store_failed(e);
    // The error has already been logged by log_store_failed, so the response carries only a plain
    // 500 text.
    co_return Response::text(500, "internal error");
  }
}

// The status route works even without a master key and reports that through server_supports_mfa.
// For example, a row with a NULL confirmed_at gives enrolled true and confirmed false.
awaitable<Response> status(pg::Pool& pool, const VerifiedDevice& device, const Config& config, Uuid vault_id) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    MfaStatus out;
    auto confirmed = co_await read_confirmed(db, vault_id, device.device_pubkey);
    out.enrolled = confirmed.has_value();
    out.confirmed = confirmed.value_or(false);
    out.required_for_approval = co_await approval_mfa_required(db, vault_id);
    out.server_supports_mfa = config.mfa_master_key.has_value();
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

// The enroll route starts or restarts an enrolment. An unconfirmed row is overwritten with a fresh
// secret, but a confirmed one is never replaced.
awaitable<Response> enroll(pg::Pool& pool, const VerifiedDevice& device, const Config& config, Uuid vault_id) {
  constexpr const char* already_enrolled =
      "an authenticator is already enrolled — disable it first (which needs a current code)";
  pg::Session db(pool);
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  if (!config.mfa_master_key) co_return unavailable();

  auto work = [&]() -> awaitable<Response> {
    std::optional<std::string> stored_label;
    auto confirmed = co_await read_confirmed(db, vault_id, device.device_pubkey);
    // A confirmed authenticator must be disabled first, which needs a valid code; an unconfirmed
    // one is simply replaced below.
    if (confirmed.value_or(false)) co_return bad_request(already_enrolled);
    auto r = co_await db.query("SELECT label FROM vaults WHERE vault_id = $1", vault_id);
    if (!r.empty()) stored_label = r[0].get<std::string>(0);
    const std::string label = uri_label(stored_label);

    const std::string secret = totp::generate_secret();
    const ByteView key(*config.mfa_master_key);
    // The copy is sealed and moved away, while secret itself is still needed for the response.
    std::string plaintext = secret;
    db.release();  // sealing runs on the blocking pool
    auto sealed = co_await totp::seal_secret_async(key, std::move(plaintext));
    if (!sealed) {
      log::error(target, "mfa seal failed: {}", sealed.error());
      co_return unavailable();
    }

    // The WHERE keeps a confirmation that landed after the check above: such a row is not replaced.
    auto written = co_await db.execute(
        "INSERT INTO member_mfa (vault_id, device_pubkey, secret_ct, secret_salt, secret_nonce, confirmed_at, "
        "last_used_step) VALUES ($1, $2, $3, $4, $5, NULL, NULL) "
        "ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET secret_ct = EXCLUDED.secret_ct, "
        "secret_salt = EXCLUDED.secret_salt, secret_nonce = EXCLUDED.secret_nonce, confirmed_at = NULL, "
        "last_used_step = NULL WHERE member_mfa.confirmed_at IS NULL",
        vault_id, device.device_pubkey, sealed->ct, sealed->salt, sealed->nonce);
    // Zero rows written happens only when the conflicting row was already confirmed, because the
    // WHERE on the update skipped it.
    if (written == 0) co_return bad_request(already_enrolled);
    // The plain secret leaves the server only in this response, next to the provisioning URI built
    // from it and the label.
    co_return Response::json(json::write(EnrollOut{secret, totp::provisioning_uri(secret, label)}));
  };
  co_return co_await module.guard(work);
}

// The confirm route proves that the device's authenticator works. Its first valid code sets
// confirmed_at and records that code's step as used.
awaitable<Response> confirm(pg::Pool& pool, const VerifiedDevice& device, const Config& config, Uuid vault_id,
                            http::Json<CodeBody> body) {
  constexpr const char* code_not_valid = "that code is not valid — check your authenticator and try again";
  pg::Session db(pool);
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  if (!config.mfa_master_key) co_return unavailable();

  auto work = [&]() -> awaitable<Response> {
    std::optional<Enrolment> enrolment;
    enrolment = co_await read_enrolment(db, vault_id, device.device_pubkey);
    if (!enrolment) co_return bad_request("no enrollment in progress — start one first");
    if (enrolment->confirmed) co_return bad_request("this authenticator is already confirmed");

    const ByteView key(*config.mfa_master_key);
    auto sealed = std::move(enrolment->sealed);
    db.release();  // opening runs on the blocking pool
    auto secret = co_await totp::open_secret_async(key, std::move(sealed));
    if (!secret) co_return unavailable();
    // No earlier step is passed, because enroll writes NULL to last_used_step for every
    // unconfirmed row; the guarded UPDATE below still catches a race.
    auto step = totp::verify_code(*secret, body->code, std::nullopt);
    if (!step) co_return bad_request(code_not_valid);

    // No change: a concurrent request already stored this step or a later one, so the code is spent.
    auto changed = co_await db.execute(
        "UPDATE member_mfa SET confirmed_at = now(), last_used_step = $1 WHERE vault_id = $2 AND device_pubkey = $3 "
        "AND (last_used_step IS NULL OR last_used_step < $1)",
        *step, vault_id, device.device_pubkey);
    if (changed == 0) co_return bad_request(code_not_valid);
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

// The disable route drops the authenticator. An unconfirmed enrolment is deleted without a code,
// while a confirmed one needs a current, unspent code.
awaitable<Response> disable(pg::Pool& pool, const VerifiedDevice& device, const Config& config, Uuid vault_id,
                            http::Json<CodeBody> body) {
  constexpr const char* delete_sql = "DELETE FROM member_mfa WHERE vault_id = $1 AND device_pubkey = $2";
  pg::Session db(pool);
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey))
    co_return std::move(*refusal);
  if (!config.mfa_master_key) co_return unavailable();

  auto work = [&]() -> awaitable<Response> {
    std::optional<Enrolment> enrolment;
    enrolment = co_await read_enrolment(db, vault_id, device.device_pubkey);
    if (enrolment && !enrolment->confirmed) {
      co_await db.execute(delete_sql, vault_id, device.device_pubkey);
      co_return Response::empty(200);
    }
    // A missing row is reported only after the unconfirmed case, which returns earlier.
    if (!enrolment) co_return bad_request("no authenticator is enrolled for this device");

    const ByteView key(*config.mfa_master_key);
    auto sealed = std::move(enrolment->sealed);
    db.release();  // opening runs on the blocking pool
    auto secret = co_await totp::open_secret_async(key, std::move(sealed));
    if (!secret) co_return unavailable();
    // The stored step is passed so that an already spent code cannot disable. The matched step is
    // not recorded, because the row is deleted next.
    if (!totp::verify_code(*secret, body->code, enrolment->last_used_step)) co_return forbidden(code_refused);

    co_await db.execute(delete_sql, vault_id, device.device_pubkey);
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::mfa

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<mfa::status>();
template Invoker invoker<mfa::enroll>();
template Invoker invoker<mfa::confirm>();
template Invoker invoker<mfa::disable>();

}  // namespace tessaran::routes
