/*
 * Tests Config::from_env, which reads the process environment and returns either a Config or the
 * text of the first error it finds. The fixture clears every listed variable and then sets only
 * DATABASE_URL, so each case sees the fallbacks unless it calls setenv itself. TearDown clears the
 * variables again so they cannot reach later tests. The helpers error() and config() each call
 * from_env afresh, so every check sees the environment as it stands at that moment. The cases
 * cover defaults, whitespace trimming, flag spellings, hex key decoding, numeric ranges and which
 * error wins when several apply.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config.hpp"
#include "util/hex.hpp"

using namespace tessaran;

namespace {

// Every variable the cases touch; a variable left out of this list keeps whatever value the
// runner's environment gives it, and that value would then show up in the default checks.
const char* const all_vars[] = {"DATABASE_URL",       "BIND_ADDR",     "REQUIRE_PAYING_ACCOUNT", "RESEND_API_KEY",
                                "EMAIL_FROM",         "TICKET_SIGNING_KEY", "CA_MASTER_KEY",     "MFA_MASTER_KEY",
                                "RESEND_API_BASE",    "SSO_ALLOW_PRIVATE_IDP", "SSL_CERT_FILE",  "SSL_CERT_DIR",
                                "DATABASE_MAX_CONNECTIONS", "DATABASE_STATEMENT_CACHE", "REQUEST_BODY_MEMORY", "RESPONSE_MEMORY"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing before setting leaves only the one required variable present, so
    // DefaultsAndTrimming observes pure fallbacks.
    for (auto* v : all_vars) unsetenv(v);
    setenv("DATABASE_URL", "postgres://localhost/db", 1);
  }
  void TearDown() override {
    for (auto* v : all_vars) unsetenv(v);
  }
  // Yields the error text, or an empty string when from_env succeeded; comparing against "" is how
  // the cases assert that a value was accepted.
  static std::string error() {
    auto r = Config::from_env();
    auto* e = std::get_if<std::string>(&r);
    return e ? *e : "";
  }
  static Config config() {
    auto r = Config::from_env();
    // EXPECT_TRUE only records the failure and prints the error; when the result holds an error,
    // std::get then throws bad_variant_access, which gtest reports as a failure of the running
    // test.
    EXPECT_TRUE(std::holds_alternative<Config>(r)) << error();
    return std::get<Config>(r);
  }
};

// Exactly 64 hex characters, the only length the key variables accept; KeyDecoding derives its
// upper-case, short and long inputs from this value.
const std::string key64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

// DATABASE_URL is taken as given: the empty value and surrounding spaces are kept, unlike the
// trimmed variables below. A lone 0xff byte, which is not valid UTF-8, is reported exactly like an
// absent variable.
TEST_F(ConfigTest, DatabaseUrlTakenUnchanged) {
  unsetenv("DATABASE_URL");
  EXPECT_EQ(error(), "DATABASE_URL is not set — see .env.example");
  setenv("DATABASE_URL", "", 1);
  EXPECT_EQ(config().database_url, "");
  setenv("DATABASE_URL", "  postgres://x  ", 1);
  EXPECT_EQ(config().database_url, "  postgres://x  ");
  setenv("DATABASE_URL", "\xff", 1);
  EXPECT_EQ(error(), "DATABASE_URL is not set — see .env.example");
}

// With only DATABASE_URL set, every optional setting is absent and email_from still has a
// non-empty default. Trimming removes tabs, spaces and the ideographic space U+3000, and a value
// that trims to nothing counts as unset and falls back to its default.
TEST_F(ConfigTest, DefaultsAndTrimming) {
  Config c = config();
  EXPECT_EQ(c.bind_addr, "0.0.0.0:8787");
  EXPECT_FALSE(c.require_paying_account);
  EXPECT_FALSE(c.resend_api_key);
  EXPECT_FALSE(c.email_from.empty());
  EXPECT_FALSE(c.ticket_signing_key || c.ca_master_key || c.mfa_master_key);
  setenv("BIND_ADDR", " \t ", 1);
  EXPECT_EQ(config().bind_addr, "0.0.0.0:8787");
  setenv("BIND_ADDR", "  127.0.0.1:9000\u3000", 1);
  EXPECT_EQ(config().bind_addr, "127.0.0.1:9000");
  setenv("RESEND_API_KEY", "  re_123 ", 1);
  EXPECT_EQ(config().resend_api_key, "re_123");
  setenv("CA_MASTER_KEY", "   ", 1);
  EXPECT_FALSE(config().ca_master_key);
  // Uses c, taken before any SSL variable was set, so this checks the defaults rather than the
  // values set just below.
  EXPECT_FALSE(c.ssl_cert_file || c.ssl_cert_dir);
  setenv("SSL_CERT_FILE", " /etc/private/ca.pem ", 1);
  setenv("SSL_CERT_DIR", "/etc/private/certs", 1);
  EXPECT_EQ(config().ssl_cert_file, "/etc/private/ca.pem");
  EXPECT_EQ(config().ssl_cert_dir, "/etc/private/certs");
}

// Only the exact strings "1" and "true" enable a flag; other case, other words, empty and a
// leading space all read as false, and none of them is an error.
TEST_F(ConfigTest, Flags) {
  EXPECT_FALSE(config().sso_allow_private_idp);
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"true", true}, {"TRUE", false}, {"yes", false},
                                                {"0", false},  {"", false},    {" 1", false}};
  for (auto [value, expected] : cases) {
    setenv("REQUIRE_PAYING_ACCOUNT", value, 1);
    setenv("SSO_ALLOW_PRIVATE_IDP", value, 1);
    const Config c = config();
    EXPECT_EQ(c.require_paying_account, expected) << value;
    EXPECT_EQ(c.sso_allow_private_idp, expected) << value;
  }
}

// Each of the three key variables decodes the same way, and the error is the variable name
// followed by a fixed suffix. Upper-case hex and surrounding whitespace are accepted. An odd
// length such as 63 fails as invalid hex, while even wrong lengths such as 62 or 66 fail the size
// check.
TEST_F(ConfigTest, KeyDecoding) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  std::string upper = key64;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {key64, ""},
      {upper, ""},
      {"  " + key64 + "\n", ""},
      {key64.substr(0, 63), " is not valid hex"},
      {key64.substr(0, 62), " must be 32 bytes (64 hex chars)"},
      {key64 + "00", " must be 32 bytes (64 hex chars)"},
      {"zz" + key64.substr(2), " is not valid hex"},
  };
  for (const char* name : {"TICKET_SIGNING_KEY", "CA_MASTER_KEY", "MFA_MASTER_KEY"}) {
    for (const auto& c : cases) {
      setenv(name, c.value.c_str(), 1);
      EXPECT_EQ(error(), c.error.empty() ? "" : name + c.error) << name << " " << c.value;
    }
    // Cleared before the next name, because from_env reports only the first failure and a leftover
    // bad key would mask the next variable's result.
    unsetenv(name);
  }
  setenv("MFA_MASTER_KEY", key64.c_str(), 1);
  EXPECT_EQ(util::to_hex(*config().mfa_master_key), key64);
}

// The pool accepts 1 to 10000 and the statement cache 0 to 10000, so "0" is the one input where
// the two differ. Empty falls back to 10 and 100. Signs, exponents, a hex prefix and values beyond
// 64 bits are all refused.
TEST_F(ConfigTest, DatabasePoolCounts) {
  Config c = config();
  EXPECT_EQ(c.database_max_connections, 10u);
  EXPECT_EQ(c.database_statement_cache, 100u);
  struct Case {
    const char* value;
    std::size_t pool;   // 0: refused
    std::size_t cache;  // SIZE_MAX: refused
  };
  const std::size_t refused = SIZE_MAX;
  const Case cases[] = {{"1", 1, 1},        {" 64 ", 64, 64},   {"10000", 10000, 10000}, {"0", 0, 0},
                        {"10001", 0, refused}, {"-1", 0, refused}, {"+5", 0, refused},     {"1e3", 0, refused},
                        {"0x10", 0, refused},  {"99999999999999999999", 0, refused},       {"", 10, 100}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    setenv("DATABASE_MAX_CONNECTIONS", k.value, 1);
    if (k.pool == 0) {
      EXPECT_EQ(error(), "DATABASE_MAX_CONNECTIONS must be a whole number from 1 to 10000");
    } else {
      EXPECT_EQ(config().database_max_connections, k.pool);
    }
    // Cleared before the cache is tried so that a refused pool value cannot hide the cache result.
    unsetenv("DATABASE_MAX_CONNECTIONS");
    setenv("DATABASE_STATEMENT_CACHE", k.value, 1);
    if (k.cache == refused) {
      EXPECT_EQ(error(), "DATABASE_STATEMENT_CACHE must be a whole number from 0 to 10000");
    } else {
      EXPECT_EQ(config().database_statement_cache, k.cache);
    }
    unsetenv("DATABASE_STATEMENT_CACHE");
  }
}

// Both memory bounds read MiB with the same range.
TEST_F(ConfigTest, MemoryBoundsInMebibytes) {
  // A pointer to member lets one loop check both fields, each with its own variable name and
  // fallback (256 and 128).
  struct Bound {
    const char* name;
    std::size_t Config::*field;
    std::size_t fallback;
  };
  const Bound bounds[] = {{"REQUEST_BODY_MEMORY", &Config::request_body_memory, 256},
                          {"RESPONSE_MEMORY", &Config::response_memory, 128}};
  for (const auto& bound : bounds) {
    EXPECT_EQ(config().*bound.field, bound.fallback) << bound.name;
    const std::string refused = std::string(bound.name) + " must be a whole number from 4 to 65536";
    // A 0 in this table marks an input that must be refused; that works because 0 itself lies
    // outside the accepted range of 4 to 65536.
    const std::pair<const char*, std::size_t> cases[] = {
        {"4", 4},     {" 512 ", 512}, {"65536", 65536}, {"", bound.fallback}, {"0", 0}, {"3", 0},
        {"65537", 0}, {"-1", 0},      {"1.5", 0},       {"256M", 0},          {"99999999999999999999", 0},
    };
    for (const auto& [value, mebibytes] : cases) {
      setenv(bound.name, value, 1);
      if (mebibytes == 0) {
        EXPECT_EQ(error(), refused) << bound.name << "=" << value;
      } else {
        EXPECT_EQ(config().*bound.field, mebibytes) << bound.name << "=" << value;
      }
    }
    unsetenv(bound.name);
  }
}

// A missing DATABASE_URL outranks the bad MFA key, and among the keys TICKET_SIGNING_KEY is
// reported even though CA_MASTER_KEY and MFA_MASTER_KEY are bad too.
TEST_F(ConfigTest, FirstErrorWins) {
  unsetenv("DATABASE_URL");
  setenv("MFA_MASTER_KEY", "xx", 1);
  EXPECT_EQ(error(), "DATABASE_URL is not set — see .env.example");
  setenv("DATABASE_URL", "postgres://x", 1);
  setenv("TICKET_SIGNING_KEY", "xx", 1);
  setenv("CA_MASTER_KEY", "xx", 1);
  EXPECT_EQ(error(), "TICKET_SIGNING_KEY is not valid hex");
}

// The seed round-trips to the hex text, and the stored public key equals what
// util::ed25519_public_from_seed derives from that same seed.
TEST_F(ConfigTest, TicketKeyDerivesPublicKey) {
  setenv("TICKET_SIGNING_KEY", key64.c_str(), 1);
  Config c = config();
  ASSERT_TRUE(c.ticket_signing_key);
  EXPECT_EQ(util::to_hex(c.ticket_signing_key->seed()), key64);
  EXPECT_EQ(c.ticket_signing_key->public_key(), util::ed25519_public_from_seed(c.ticket_signing_key->seed()));
}
