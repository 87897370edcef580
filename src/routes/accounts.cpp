/*
 * Signs devices in with an e-mailed code. request_code normalizes the address, keeps one row per
 * address holding the SHA-256 hex of a random six-digit code, its expiry and the requesting
 * device, and then mails the code. verify_code locks that row and checks the device, the attempt
 * count, the expiry and the hash. On success it deletes the code, finds or creates the account,
 * links the device and returns the account as JSON. status gives the same account info for a
 * device. Each handler runs its body through module.guard, so a database error becomes a logged
 * 500.
 */
#include "routes/accounts.hpp"

#include <openssl/crypto.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <chrono>

#include "email.hpp"
#include "log.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace tessaran::routes::accounts {

using boost::asio::awaitable;
using http::Response;

namespace {

// The label makes guarded database errors log as "accounts error", matching the string overload of
// internal_error.
constexpr access::Module module{target, "accounts error"};

constexpr auto code_lifetime = std::chrono::seconds(600);

// One pending code per address: a new request replaces the hash, device and expiry, and resets
// attempts to 0.
constexpr const char* upsert_code =
    "INSERT INTO login_codes (email, code_hash, device_pubkey, expires_at, attempts, created_at) "
    "VALUES ($1, $2, $3, $4, 0, now()) "
    "ON CONFLICT (email) DO UPDATE SET code_hash = EXCLUDED.code_hash, device_pubkey = EXCLUDED.device_pubkey, "
    "expires_at = EXCLUDED.expires_at, attempts = 0, created_at = now()";

}  // namespace

std::string normalize_email(std::string_view email) {
  // Trims Unicode whitespace, then lowercases with the root locale so the result does not depend
  // on the process's locale. Addresses that differ only in case or surrounding blanks therefore
  // map to the same row.
  const std::string_view trimmed = util::trim_unicode_whitespace(email);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Zero-padded to six digits: 42 gives "000042".
std::string format_code(std::uint32_t n) { return fmt::format("{:06}", n); }

std::optional<std::string_view> verify_login_code(std::string_view code_hash, std::string_view code,
                                                  std::int64_t expires_at_ms, std::int32_t attempts,
                                                  std::int64_t now_ms) {
  // The checks run in this order, so a code past its attempts or its expiry is refused even when
  // it is correct. Expiry is strict, so now_ms equal to expires_at_ms still passes.
  if (attempts >= max_attempts) return "too many attempts — request a new code";
  if (now_ms > expires_at_ms) return "code expired — request a new code";
  const std::string submitted = util::sha256_hex(code);
  // Length first, then every byte without an early exit, so the time tells nothing of the hash.
  if (submitted.size() != code_hash.size() || CRYPTO_memcmp(submitted.data(), code_hash.data(), submitted.size()) != 0)
    return "incorrect code";
  return std::nullopt;
}

Response internal_error(std::string_view error) {
  log::error(target, "accounts error: {}", error);
  return Response::text(500, "internal error");
}

Response internal_error(const std::exception& e) { return module.internal_error(e); }

awaitable<Response> request_code(pg::Pool& pool, const Config& config, http::Json<RequestCodeBody> body) {
  const std::string address = normalize_email(body->email);
  // The only checks are a non-empty address containing '@' and a non-empty device key.
  if (address.empty() || address.find('@') == std::string::npos || body->device_pubkey.empty()) {
    co_return Response::text(400, "a valid email and device_pubkey are required");
  }
  const std::string code = format_code(util::random_below(1'000'000));
  const std::string code_hash = util::sha256_hex(code);
  const util::SysTime expires_at = util::now() + code_lifetime;
  auto work = [&]() -> awaitable<Response> {
    // The row is written before the mail is sent, so any code that reaches the user has a row to
    // match.
    co_await pool.execute(upsert_code, address, code_hash, body->device_pubkey, expires_at);
    // The stored code stays pending whatever happens to the e-mail.
    std::optional<email::SendFailure> failure = co_await email::send_login_code_email(config, address, code);
    if (failure && failure->server_busy) {
      // The server's own overload, not the e-mail service's failure: worth a retry.
      log::warn(target, "accounts error: {}", failure->message);
      co_return Response::text(503, std::string(http::client::busy_text));
    }
    // Any other mail failure is logged and answered 500 through the string overload.
    if (failure) co_return internal_error(failure->message);
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

awaitable<Response> verify_code(pg::Pool& pool, const VerifiedDevice& device, http::Json<VerifyCodeBody> body) {
  const std::string address = normalize_email(body->email);
  pg::Session db(pool);
  auto work = [&]() -> awaitable<Response> {
    // The row stays locked until this submission has counted its attempt or used the code, so
    // submissions that arrive together are weighed one after another: never more than the allowed
    // number of wrong codes, and a code is used once.
    auto tx = co_await db.begin();
    auto found = co_await tx.query(
        "SELECT code_hash, device_pubkey, expires_at, attempts FROM login_codes WHERE email = $1 FOR UPDATE", address);
    if (found.empty()) {
      co_await tx.rollback();
      co_return Response::text(400, "no code was requested for this email — request one first");
    }
    const auto code_hash = found[0].get<std::string>(0);
    const auto requested_by = found[0].get<std::string>(1);
    const auto expires_at = found[0].get<util::SysTime>(2);
    const auto attempts = found[0].get<std::int32_t>(3);
    // A code requested by another device is refused without counting an attempt against it.
    if (requested_by != device.device_pubkey) {
      co_await tx.rollback();
      co_return Response::text(401, "this code was requested by a different device");
    }

    const auto refusal = verify_login_code(code_hash, body->code, util::unix_ms(expires_at), attempts, util::now_unix_ms());
    if (refusal) {
      try {
        // The commit releases the row lock taken by FOR UPDATE, so the next submission sees the
        // raised count.
        co_await tx.execute("UPDATE login_codes SET attempts = attempts + 1 WHERE email = $1", address);
        co_await tx.commit();
      } catch (const pg::Error&) {
        // The refusal stands whether or not the attempt could be counted.
      }
      co_return Response::text(401, std::string(*refusal));
    }

    // The delete is in the same transaction as the account writes, so the code is used up only if
    // all of them commit.
    co_await tx.execute("DELETE FROM login_codes WHERE email = $1", address);
    const Uuid fresh_id = util::random_uuid();
    // DO UPDATE rather than DO NOTHING makes RETURNING give the existing account's id when the
    // address already has one; fresh_id is kept only for a new account.
    auto account = co_await tx.query(
        "INSERT INTO accounts (account_id, email) VALUES ($1, $2) "
        "ON CONFLICT (email) DO UPDATE SET email = EXCLUDED.email RETURNING account_id",
        fresh_id, address);
    if (account.size() != 1) throw pg::Error("account upsert returned no row");
    const Uuid account_id = account[0].get<Uuid>(0);
    co_await tx.execute(
        "INSERT INTO account_devices (account_id, device_pubkey) VALUES ($1, $2) "
        "ON CONFLICT (account_id, device_pubkey) DO NOTHING",
        account_id, device.device_pubkey);
    // The tier is read back here because the upsert returns only the id, and an existing account
    // keeps its stored tier.
    auto tier = co_await tx.query("SELECT paying_tier FROM accounts WHERE account_id = $1", account_id);
    if (tier.size() != 1) throw pg::Error("account vanished before its tier was read");
    const bool paying_tier = tier[0].get<bool>(0);
    co_await tx.commit();
    const AccountInfo info{account_id, address, paying_tier};
    co_return Response::json(json::write(info));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> status(pg::Pool& pool, const VerifiedDevice& device) {
  auto work = [&]() -> awaitable<Response> {
    auto r = co_await pool.query(
        "SELECT a.account_id, a.email, a.paying_tier FROM accounts a "
        "JOIN account_devices d ON d.account_id = a.account_id WHERE d.device_pubkey = $1 LIMIT 1",
        device.device_pubkey);
    // LIMIT 1 picks one account if the device is linked to several; a device with no link is
    // answered with the JSON literal null.
    if (r.empty()) co_return Response::json("null");
    const AccountInfo info{r[0].get<Uuid>(0), r[0].get<std::string>(1), r[0].get<bool>(2)};
    co_return Response::json(json::write(info));
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::accounts

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<accounts::verify_code>();
template Invoker invoker<accounts::status>();
template Invoker invoker<accounts::request_code>();

}  // namespace tessaran::routes
