// The SSO gate as a function against a real database.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "routes/sso.hpp"
#include "pinned_clock.hpp"
#include "support/db_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
namespace asio = boost::asio;
namespace sso = tessaran::routes::sso;

namespace {

// This is the exact body of every 403. Tests compare the whole "403 " + body string, so a change
// to the gate's wording must be made here as well.
const std::string refusal =
    "This vault requires signing in with your organisation's identity provider, and this device has no current SSO "
    "session — sign in with SSO and try again.";

// Gate tests on a pinned clock. `vault`, `vault_text`, `pinned`, `sql` and `run` come from the
// base fixture, and each `sql` string is run as given.
class SsoGateTest : public test::PinnedClockVaultTest {
 protected:
  void configure(bool enabled, bool required) {
    // Upsert keyed on vault_id. A later call for the same vault only changes enabled and required,
    // and issuer and client_id keep their first values.
    sql("INSERT INTO vault_sso_config (vault_id, enabled, required, issuer, client_id) VALUES ('" + vault_text +
        "', " + (enabled ? "true" : "false") + ", " + (required ? "true" : "false") +
        ", 'https://idp.test', 'client') ON CONFLICT (vault_id) DO UPDATE SET enabled = EXCLUDED.enabled, "
        "required = EXCLUDED.required");
  }
  // A session of the device ending at `expires_at` (an SQL expression; `t` is the pinned clock).
  void session(const std::string& device, const std::string& expires_at) {
    // Selecting from pinned_clock.clock binds `t` to the pinned time. The conflict key (vault_id,
    // device_pubkey) keeps one session per device per vault, so a later call replaces its expiry.
    sql("INSERT INTO sso_sessions (vault_id, device_pubkey, subject, role, authenticated_at, expires_at) SELECT '" +
        vault_text + "', '" + device + "', 'subject', 'viewer', t, " + expires_at +
        " FROM pinned_clock.clock "
        "ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET expires_at = EXCLUDED.expires_at");
  }

  // Empty: passed; else "status body".
  std::string gate(const std::string& device) { return gate_on(*pinned, device); }
  std::string gate_on(pg::Pool& p, const std::string& device) {
    // Drives the gate coroutine to completion. An empty optional means the request may go on.
    auto r = run([&]() -> asio::awaitable<std::optional<http::Response>> {
      co_return co_await sso::gate(p, vault, device);
    });
    if (!r) return {};
    // Any refusal, whether a 403 or a 500, must be plain text.
    EXPECT_EQ(r->content_type, http::text_plain);
    return std::to_string(r->status) + " " + r->body;
  }
};

}  // namespace

TEST_F(SsoGateTest, PassesWhereSsoIsNotRequired) {
  EXPECT_EQ(gate("device-a"), "");  // no configuration
  // Without a required, enabled configuration the sessions table is never read.
  sql("ALTER TABLE sso_sessions RENAME TO sso_sessions_away");
  // Covers the three combinations other than enabled and required both true. With the table
  // renamed, any read of it would fail and answer 500 rather than "".
  for (auto [enabled, required] : {std::pair{false, false}, std::pair{false, true}, std::pair{true, false}}) {
    configure(enabled, required);
    EXPECT_EQ(gate("device-a"), "") << enabled << required;
  }
  sql("ALTER TABLE sso_sessions_away RENAME TO sso_sessions");
}

TEST_F(SsoGateTest, RequiredSsoNeedsAnUnexpiredSessionOfThisDevice) {
  configure(true, true);
  struct Case {
    std::string name;
    std::optional<std::string> expires_at;
    bool passes;
  };
  // `t` is the pinned time. A session ending exactly at `t` already counts as expired, so passing
  // needs expires_at strictly later, and one microsecond past `t` is enough.
  const std::vector<Case> cases = {
      {"no session", std::nullopt, false},
      {"ended a second ago", "t - interval '1 second'", false},
      {"ends exactly now", "t", false},
      {"ends a microsecond later", "t + interval '1 microsecond'", true},
      {"ends in ten minutes", "t + interval '10 minutes'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each case so that a session left by an earlier case cannot make this one
    // pass.
    sql("DELETE FROM sso_sessions WHERE vault_id = '" + vault_text + "'");
    if (c.expires_at) session("device-a", *c.expires_at);
    EXPECT_EQ(gate("device-a"), c.passes ? "" : "403 " + refusal);
  }
}

TEST_F(SsoGateTest, SessionsCountOnlyForTheirDeviceAndVault) {
  configure(true, true);
  session("device-b", "t + interval '1 hour'");
  EXPECT_EQ(gate("device-a"), "403 " + refusal);
  // Device keys are compared exactly, so an upper-cased key does not match.
  EXPECT_EQ(gate("DEVICE-B"), "403 " + refusal);
  EXPECT_EQ(gate("device-b"), "");

  // A session in another vault does not carry over.
  const std::string other = util::to_string(util::random_uuid());
  sql("INSERT INTO vaults (vault_id) VALUES ('" + other + "')");
  // The far-future expiry and admin role mean only the vault mismatch can cause the refusal.
  sql("INSERT INTO sso_sessions (vault_id, device_pubkey, subject, role, authenticated_at, expires_at) VALUES ('" +
      other + "', 'device-c', 's', 'admin', now(), '9999-01-01')");
  EXPECT_EQ(gate("device-c"), "403 " + refusal);
}

TEST_F(SsoGateTest, AdminsAreRefusedLikeAnyoneElse) {
  configure(true, true);
  sql("INSERT INTO devices (device_pubkey) VALUES ('admin-device')");
  // The device is an admin member of this vault but has no SSO session, and the role earns no
  // exemption.
  sql("INSERT INTO vault_members (vault_id, device_pubkey, role, wrapped_key, added_by) VALUES ('" + vault_text +
      "', 'admin-device', 'admin', '{}', 'admin-device')");
  EXPECT_EQ(gate("admin-device"), "403 " + refusal);
}

TEST_F(SsoGateTest, DatabaseFailuresAnswer500WithTheLogLine) {
  int port = 0;
  {
    // Binds an ephemeral port and closes it when the scope ends, leaving a port with no listener,
    // so every connection the pool makes there is refused.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto gone = pg::Pool::create(io.get_executor(), "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/x");
  {
    test::LogCapture capture;
    // With no reachable database, the first read, of the configuration, already fails.
    EXPECT_EQ(gate_on(*gone, "device-a"), "500 internal error");
    const std::string logs = capture.stop();
    EXPECT_NE(logs.find("ERROR tessaran_cloud_server::routes::sso: db error: "), std::string::npos) << logs;
  }
  // The second read failing.
  configure(true, true);
  // Here the configuration read succeeds, and the session read then fails on the missing table.
  sql("ALTER TABLE sso_sessions RENAME TO sso_sessions_away");
  test::LogCapture capture;
  const std::string got = gate("device-a");
  const std::string logs = capture.stop();
  sql("ALTER TABLE sso_sessions_away RENAME TO sso_sessions");
  EXPECT_EQ(got, "500 internal error");
  EXPECT_NE(logs.find("ERROR tessaran_cloud_server::routes::sso: db error: "), std::string::npos) << logs;
}
