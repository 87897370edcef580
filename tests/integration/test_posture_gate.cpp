// The posture gate and the verdict behind it, as functions against a real database.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "routes/posture.hpp"
#include "pinned_clock.hpp"
#include "support/db_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
namespace asio = boost::asio;
namespace posture = tessaran::routes::posture;

namespace {

using Texts = std::vector<std::string>;

// The no-fresh text is taken from the route itself. The other two are spelled out and matched
// exactly; when the report carries a detail, it is appended to them in parentheses.
const std::string no_fresh = posture::no_fresh_report_text;
const std::string off_text = "disk encryption is off on this device";
const std::string unconfirmed = "disk encryption could not be confirmed on this device";

// Builds the body the gate sends with a 403 under a block policy, e.g. refusal(no_fresh) ends with
// that text and a full stop.
std::string refusal(const std::string& reason) {
  return "This vault's device policy refuses this device: " + reason + ".";
}

// The os and version are fixed, since every case below varies only the disk-encryption value and
// its detail.
posture::Posture reported(const std::string& disk, const std::string& detail = "") {
  return posture::Posture{"linux", "6.1", disk, detail};
}

// What the gate handed back, flattened for comparison.
struct Outcome {
  // Empty (nullopt) when the gate answered with a response. Set, possibly to an empty list, when
  // the device was let through.
  std::optional<Texts> warnings;
  // Stays 0 and body stays empty when the gate let the device through.
  unsigned status = 0;
  std::string body;
};

// GateOutcome holds either the list of warnings or a finished response. Every response is checked
// here to be plain text, so each test gets that check without repeating it.
Outcome flatten(posture::GateOutcome outcome) {
  Outcome out;
  if (auto* warnings = std::get_if<Texts>(&outcome)) {
    out.warnings = *warnings;
  } else {
    auto& r = std::get<http::Response>(outcome);
    out.status = r.status;
    out.body = r.body;
    EXPECT_EQ(r.content_type, http::text_plain);
  }
  return out;
}

}  // namespace

// Under block the reasons land in blocked, and under warn in warned; no case expects both lists
// filled. Policy text is matched exactly, so "Warn" and the empty string act like off.
TEST(PostureEvaluate, JudgesByPolicyFreshnessAndEncryption) {
  struct Case {
    std::string policy;
    std::optional<posture::Posture> posture;
    std::optional<std::int64_t> age;
    Texts blocked;
    Texts warned;
  };
  // A missing report or a missing age both count as no fresh report. Age 900 is fresh and 901 is
  // stale, and a negative age (a report from the future) is fresh. A stale report is judged only
  // as stale, whatever its encryption value. Only exact "on" passes, so "ON", "", "sideways" and
  // "unknown" are unconfirmed. The detail is trimmed, non-ASCII spacing included, and a blank
  // detail adds nothing.
  const std::vector<Case> cases = {
      {"off", std::nullopt, std::nullopt, {}, {}},
      {"off", reported("off"), 0, {}, {}},
      {"Warn", reported("off"), 0, {}, {}},
      {"", reported("off"), 0, {}, {}},
      {"warn", std::nullopt, std::nullopt, {}, {no_fresh}},
      {"block", std::nullopt, std::nullopt, {no_fresh}, {}},
      {"block", reported("on"), std::nullopt, {no_fresh}, {}},
      {"block", std::nullopt, 0, {no_fresh}, {}},
      {"warn", reported("on"), 900, {}, {}},
      {"warn", reported("on"), 901, {}, {no_fresh}},
      {"block", reported("on", "detail"), 901, {no_fresh}, {}},
      {"block", reported("on"), -5, {}, {}},
      {"block", reported("ON"), 0, {unconfirmed}, {}},
      {"warn", reported("off"), 0, {}, {off_text}},
      {"block", reported("off", "  FileVault is off \t"), 0, {off_text + " (FileVault is off)"}, {}},
      {"warn", reported("unknown", "\xE2\x80\x83no tool\xC2\xA0"), 0, {}, {unconfirmed + " (no tool)"}},
      {"warn", reported("", "   "), 0, {}, {unconfirmed}},
      {"block", reported("sideways"), 12, {unconfirmed}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The index is shown on failure because several cases share a policy.
    SCOPED_TRACE("case " + std::to_string(i) + ", policy " + c.policy);
    auto v = posture::evaluate(c.policy, c.posture, c.age);
    EXPECT_EQ(v.blocked, c.blocked);
    EXPECT_EQ(v.warned, c.warned);
  }
}

// Known string fields are copied as they are: " x " keeps its spaces, and trimming happens only in
// evaluate. Unknown keys are ignored even when they are not strings, and missing keys become empty
// strings.
TEST(PostureRead, AcceptsOnlyObjectsOfStrings) {
  auto full = posture::read_posture(R"({"os":"macOS","os_version":"14","disk_encryption":"on",)"
                                    R"("disk_encryption_detail":" x ","extra":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->os, "macOS");
  EXPECT_EQ(full->os_version, "14");
  EXPECT_EQ(full->disk_encryption, "on");
  EXPECT_EQ(full->disk_encryption_detail, " x ");
  auto empty = posture::read_posture(" {} \n");
  ASSERT_TRUE(empty);
  // The writer emits all four fields in this order even when they are empty. Surrounding
  // whitespace on the input is accepted, as the " {} \n" read shows.
  EXPECT_EQ(json::write(*empty), R"({"os":"","os_version":"","disk_encryption":"","disk_encryption_detail":""})");

  // Rejected inputs are: empty text, any top-level value that is not an object, null or a number
  // in a known field, a repeated key, text after the object, and an object that is never closed.
  for (const char* bad : {"", "7", "\"on\"", "null", R"(["a","b","on",""])", R"({"os":null})", R"({"os":1})",
                          R"({"disk_encryption":"on","disk_encryption":"off"})", R"({"disk_encryption":"on"} x)",
                          R"({"disk_encryption":"on")"}) {
    EXPECT_FALSE(posture::read_posture(bad)) << bad;
  }
}

// Reports are dated against the time stored in pinned_clock.clock. That makes their ages exact
// whole or fractional seconds, not dependent on when the test runs.
class PostureGateTest : public test::PinnedClockVaultTest {
 protected:
  // Deleting first leaves at most one policy row per call. With nullopt no row remains, which the
  // gate treats as off. The ticket and MFA flags are set false so only the posture setting varies.
  void set_policy(const std::optional<std::string>& policy) {
    sql("DELETE FROM vault_access_policy WHERE vault_id = '" + vault_text + "'");
    if (policy) {
      sql("INSERT INTO vault_access_policy (vault_id, require_ticket, require_approval_mfa, posture_disk_encryption) "
          "VALUES ('" + vault_text + "', false, false, '" + *policy + "')");
    }
  }
  // A stored report (a JSON text) made `age` seconds before the pinned database clock.
  void set_report(const std::string& device, const std::optional<std::string>& stored, const std::string& age = "0") {
    // Replaces any earlier report for this device. A nullopt report leaves the device with none.
    sql("DELETE FROM device_posture WHERE vault_id = '" + vault_text + "' AND device_pubkey = '" + device + "'");
    if (stored) {
      // The age is spliced into an interval literal, so fractional and negative values such as
      // "900.4" or "-3600" work.
      sql("INSERT INTO device_posture (vault_id, device_pubkey, posture, reported_at) VALUES ('" + vault_text +
          "', '" + device + "', '" + *stored + "', (SELECT t FROM pinned_clock.clock) - interval '" + age +
          " seconds')");
    }
  }

  // gate uses the pinned pool. gate_on lets a test pass another pool, such as one aimed at a port
  // where nothing listens.
  Outcome gate(const std::string& device) { return gate_on(*pinned, device); }
  Outcome gate_on(pg::Pool& p, const std::string& device) {
    // run drives the coroutine to completion and hands back what posture::gate produced.
    return flatten(run([&]() -> asio::awaitable<posture::GateOutcome> {
      co_return co_await posture::gate(p, vault, device);
    }));
  }
};

// Every policy state, from no row through off, warn and block, is crossed with every report. The
// expected outcome follows three rules. No row, off, or a passing report gives an empty warning
// list. Warn gives the reason as the single warning. Block gives a 403 with the refusal body.
TEST_F(PostureGateTest, OutcomeForEachPolicyAndReport) {
  struct Report {
    std::string name;
    std::optional<std::string> stored;
    std::string age;
    std::optional<std::string> reason;  // none: the device passes
  };
  // A stored text that is not a valid posture object, such as 42 or a non-string field, counts as
  // an unconfirmed report, not a missing one. Rounding puts 900.4 s at 900 (fresh) and 900.5 s at
  // 901 (stale).
  const std::vector<Report> reports = {
      {"none", std::nullopt, "0", no_fresh},
      {"on", R"({"os":"","os_version":"","disk_encryption":"on","disk_encryption_detail":""})", "0", std::nullopt},
      {"off with detail",
       R"({"os":"","os_version":"","disk_encryption":"off","disk_encryption_detail":"  BitLocker suspended  "})", "0",
       off_text + " (BitLocker suspended)"},
      {"unknown", R"({"os":"","os_version":"","disk_encryption":"unknown","disk_encryption_detail":""})", "0",
       unconfirmed},
      {"a number", "42", "0", unconfirmed},
      {"a field not a string", R"({"disk_encryption":true})", "0", unconfirmed},
      {"on, 900 s old", R"({"disk_encryption":"on"})", "900", std::nullopt},
      {"off, 900 s old", R"({"disk_encryption":"off"})", "900", off_text},
      {"on, 901 s old", R"({"disk_encryption":"on"})", "901", no_fresh},
      // The age is rounded to whole seconds.
      {"on, 900.4 s old", R"({"disk_encryption":"on"})", "900.4", std::nullopt},
      {"on, 900.5 s old", R"({"disk_encryption":"on"})", "900.5", no_fresh},
      {"on, reported in the future", R"({"disk_encryption":"on"})", "-3600", std::nullopt},
      {"off with detail, 901 s old", R"({"disk_encryption":"off","disk_encryption_detail":"x"})", "901", no_fresh},
  };
  const std::string device = "device-a";
  for (const std::optional<std::string>& policy :
       {std::optional<std::string>(), std::optional<std::string>("off"), std::optional<std::string>("warn"),
        std::optional<std::string>("block")}) {
    set_policy(policy);
    for (const Report& r : reports) {
      SCOPED_TRACE("policy " + policy.value_or("(no row)") + ", report " + r.name);
      // The report is replaced per iteration, so no earlier report leaks into the next one.
      set_report(device, r.stored, r.age);
      const Outcome got = gate(device);
      if (!policy || *policy == "off" || !r.reason) {
        EXPECT_EQ(got.warnings, Texts{}) << got.status << " " << got.body;
      } else if (*policy == "warn") {
        EXPECT_EQ(got.warnings, Texts{*r.reason}) << got.status << " " << got.body;
      } else {
        // Under block with a reason, no warning list comes back, only the response.
        EXPECT_FALSE(got.warnings);
        EXPECT_EQ(got.status, 403u);
        EXPECT_EQ(got.body, refusal(*r.reason));
      }
    }
  }
}

// Only a report with this vault and exactly this device key counts. The key is compared
// case-sensitively, so "DEVICE-A" is refused although "device-a" passes.
TEST_F(PostureGateTest, OnlyTheCallersOwnReportCounts) {
  set_policy("block");
  set_report("device-a", R"({"disk_encryption":"on"})");
  EXPECT_EQ(gate("device-a").warnings, Texts{});
  // Another device, the same key in other letter case, another vault's report: none is this device's.
  const Outcome other = gate("device-b");
  EXPECT_EQ(other.status, 403u);
  EXPECT_EQ(other.body, refusal(no_fresh));
  EXPECT_EQ(gate("DEVICE-A").body, refusal(no_fresh));
  // A second vault is created only to hold device-c's report; the gate, asked about the fixture's
  // vault, still finds none.
  const std::string elsewhere = util::to_string(util::random_uuid());
  sql("INSERT INTO vaults (vault_id) VALUES ('" + elsewhere + "')");
  sql("INSERT INTO device_posture (vault_id, device_pubkey, posture) VALUES ('" + elsewhere +
      "', 'device-c', '{\"disk_encryption\":\"on\"}')");
  EXPECT_EQ(gate("device-c").body, refusal(no_fresh));
}

// Renaming the table makes every query on it fail. Under off the gate still passes, which shows it
// never touches device_posture. Under warn the same failure becomes a 500 with a fixed body and an
// ERROR line carrying the route's log target.
TEST_F(PostureGateTest, PolicyOffNeverReadsReportsAndFailuresAnswer500) {
  set_policy("off");
  sql("ALTER TABLE device_posture RENAME TO device_posture_away");
  EXPECT_EQ(gate("device-a").warnings, Texts{});
  set_policy("warn");
  test::LogCapture capture;
  const Outcome failed = gate("device-a");
  const std::string logs = capture.stop();
  // The table is restored right after the call, so the database is whole again before any
  // expectation runs.
  sql("ALTER TABLE device_posture_away RENAME TO device_posture");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "internal error");
  EXPECT_NE(logs.find("ERROR tessaran_cloud_server::routes::posture: db error: "), std::string::npos) << logs;
}

// The probe acceptor binds port 0 to obtain a free port and closes at the end of the braces, so
// nothing listens there. The pool aimed at it cannot connect, and the gate reports that as the
// same 500 and log line.
TEST_F(PostureGateTest, DatabaseGoneAnswers500WithTheLogLine) {
  int port = 0;
  {
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto gone = pg::Pool::create(io.get_executor(), "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/x");
  test::LogCapture capture;
  const Outcome got = gate_on(*gone, "device-a");
  const std::string logs = capture.stop();
  EXPECT_EQ(got.status, 500u);
  EXPECT_EQ(got.body, "internal error");
  EXPECT_NE(logs.find("ERROR tessaran_cloud_server::routes::posture: db error: "), std::string::npos) << logs;
}

// With no policy row load_policy yields "off". Otherwise it yields the stored text unchanged.
TEST_F(PostureGateTest, LoadPolicyReadsTheStoredText) {
  auto load = [&] {
    return run([&]() -> asio::awaitable<std::string> { co_return co_await posture::load_policy(pool(), vault); });
  };
  set_policy(std::nullopt);
  EXPECT_EQ(load(), "off");
  for (const char* p : {"off", "warn", "block"}) {
    set_policy(p);
    EXPECT_EQ(load(), p);
  }
}
