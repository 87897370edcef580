/*
 * Builds the Config from environment variables and returns the message of the first variable that
 * is wrong, checked in the order from_env reads them. Every read goes through env_raw, which
 * treats a value that is not UTF-8 as unset. Most settings then go through env_nonempty, which
 * trims Unicode white space and treats a blank value as unset. Keys and counts are parsed from
 * that trimmed text.
 */
#include "config.hpp"

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "util/hex.hpp"
#include "util/unicode.hpp"

namespace tessaran {
namespace {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // A value that is not valid UTF-8 is treated the same as an unset variable, so later code only
  // ever sees UTF-8 text.
  if (!util::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// "1" or "true" exactly; anything else, unset included, is off.
bool env_flag(const char* name) {
  auto v = env_raw(name);
  return v && (*v == "1" || *v == "true");
}

// Absent leaves the key unset; a present key must be 64 hex digits.
std::variant<std::optional<std::array<std::uint8_t, 32>>, std::string> read_key(const char* name) {
  auto value = env_nonempty(name);
  if (!value) return std::optional<std::array<std::uint8_t, 32>>{};
  std::string_view text = util::trim_unicode_whitespace(*value);
  // Both checks are needed: text that is not hex fails the first, and valid hex of any other
  // length fails the second, so only 64 digits decoding to 32 bytes pass.
  auto bytes = util::from_hex(text);
  if (!bytes) return std::string(name) + " is not valid hex";
  if (bytes->size() != 32) return std::string(name) + " must be 32 bytes (64 hex chars)";
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), bytes->data(), 32);
  return std::optional<std::array<std::uint8_t, 32>>(key);
}

// Unset or blank gives the default; otherwise decimal digits within [low, high].
std::variant<std::size_t, std::string> read_count(const char* name, std::size_t fallback, std::size_t low,
                                                  std::size_t high) {
  auto value = env_nonempty(name);
  if (!value) return fallback;
  std::size_t n = 0;
  // At most nine digits, so n stays below 10^9 and cannot overflow. Leading zeros are allowed, so
  // "0010" reads as 10, while "-5", "1e3" or ten digits all get the range message.
  bool ok = value->size() <= 9;
  for (char c : *value) {
    if (c < '0' || c > '9') ok = false;
    if (ok) n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!ok || n < low || n > high) return fmt::format("{} must be a whole number from {} to {}", name, low, high);
  return n;
}

}  // namespace

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_raw(name);
  if (!v) return std::nullopt;
  std::string_view t = util::trim_unicode_whitespace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::variant<Config, std::string> Config::from_env() {
  Config c;
  // Read with env_raw, not env_nonempty, so surrounding white space is kept and only an unset or
  // non-UTF-8 value is refused here.
  auto url = env_raw("DATABASE_URL");
  if (!url) return std::string("DATABASE_URL is not set — see .env.example");
  c.database_url = *url;
  c.bind_addr = env_nonempty("BIND_ADDR").value_or(default_bind_addr);
  c.require_paying_account = env_flag("REQUIRE_PAYING_ACCOUNT");
  c.resend_api_key = env_nonempty("RESEND_API_KEY");
  c.email_from = env_nonempty("EMAIL_FROM").value_or(default_email_from);

  auto ticket = read_key("TICKET_SIGNING_KEY");
  if (auto* err = std::get_if<std::string>(&ticket)) return *err;
  // An absent key leaves ticket_signing_key empty; a present one builds the key pair from its 32
  // bytes, once.
  if (auto& seed = std::get<0>(ticket)) {
    c.ticket_signing_key.emplace(*seed);
  }
  auto ca = read_key("CA_MASTER_KEY");
  if (auto* err = std::get_if<std::string>(&ca)) return *err;
  c.ca_master_key = std::get<0>(ca);
  auto mfa = read_key("MFA_MASTER_KEY");
  if (auto* err = std::get_if<std::string>(&mfa)) return *err;
  c.mfa_master_key = std::get<0>(mfa);

  c.resend_api_base = env_nonempty("RESEND_API_BASE").value_or(default_resend_api_base);
  while (!c.resend_api_base.empty() && c.resend_api_base.back() == '/') c.resend_api_base.pop_back();
  c.sso_allow_private_idp = env_flag("SSO_ALLOW_PRIVATE_IDP");
  c.ssl_cert_file = env_nonempty("SSL_CERT_FILE");
  c.ssl_cert_dir = env_nonempty("SSL_CERT_DIR");
  // The pool needs at least one connection, while the statement cache below may be 0.
  auto pool_size = read_count("DATABASE_MAX_CONNECTIONS", default_database_max_connections, 1,
                              max_database_max_connections);
  if (auto* err = std::get_if<std::string>(&pool_size)) return *err;
  c.database_max_connections = std::get<std::size_t>(pool_size);
  auto cache = read_count("DATABASE_STATEMENT_CACHE", default_database_statement_cache, 0,
                          max_database_statement_cache);
  if (auto* err = std::get_if<std::string>(&cache)) return *err;
  c.database_statement_cache = std::get<std::size_t>(cache);
  // Both memory settings are in MiB and must lie between their min and max constants.
  auto body_memory = read_count("REQUEST_BODY_MEMORY", default_request_body_memory, min_request_body_memory,
                                max_request_body_memory);
  if (auto* err = std::get_if<std::string>(&body_memory)) return *err;
  c.request_body_memory = std::get<std::size_t>(body_memory);
  auto response_memory =
      read_count("RESPONSE_MEMORY", default_response_memory, min_response_memory, max_response_memory);
  if (auto* err = std::get_if<std::string>(&response_memory)) return *err;
  c.response_memory = std::get<std::size_t>(response_memory);
  return c;
}

}  // namespace tessaran
