// Fleet session reports, the admins' list and termination requests.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/clock.hpp"

using namespace tessaran;

namespace {

// The exact error texts the server sends back; tests pass them to test::expect_answer together
// with the expected status.
const std::string not_member = "not a member of this vault";
const std::string not_admin = "admin access required";
const std::string needs_fields = "each reported session needs a session_id and protocol";
const std::string no_session = "no such open session in this vault";

// Serializing through Boost.JSON yields a quoted and escaped JSON string, so `quoted("mine two")`
// gives "\"mine two\"" and ids with special characters still form valid bodies.
std::string quoted(const std::string& s) { return boost::json::serialize(boost::json::string(s)); }

// Leaves out target_host, target_port and target_username, which the server then stores and lists
// as "", 0 and "".
std::string session(const std::string& id, const std::string& protocol = "ssh", std::int64_t started = 1000) {
  return R"({"session_id":)" + quoted(id) + R"(,"protocol":)" + quoted(protocol) + R"(,"started_at_ms":)" +
         std::to_string(started) + "}";
}

// Leaving `ended` unset drops the ended_session_ids key entirely, while an empty vector sends
// "[]". For example, `body({session("a")}, {{"a"}})` reports "a" and ends it in the same body.
std::string body(const std::vector<std::string>& sessions, const std::optional<std::vector<std::string>>& ended = {}) {
  std::string out = R"({"sessions":[)";
  // Puts a comma before every element except the first; the const char* joins sessions[i] because
  // the right-hand side is a std::string.
  for (std::size_t i = 0; i < sessions.size(); ++i) out += (i ? "," : "") + sessions[i];
  out += "]";
  if (ended) {
    out += R"(,"ended_session_ids":[)";
    for (std::size_t i = 0; i < ended->size(); ++i) out += (i ? "," : "") + quoted((*ended)[i]);
    out += "]";
  }
  return out + "}";
}

// The expected reply body to a report: the ids with a pending termination request, then how many
// reported sessions were accepted. It is compared byte for byte, so key order and the absence of
// spaces matter.
std::string terminate_answer(const std::vector<std::string>& ids, std::size_t accepted) {
  std::string out = R"({"terminate":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + quoted(ids[i]);
  return out + R"(],"accepted":)" + std::to_string(accepted) + "}";
}

// Restores the real clock however the test ends.
struct PinnedClock {
  explicit PinnedClock(util::SysTime t) { util::set_clock_for_tests(t); }
  // A default-constructed SysTime is the value that unpins the clock; doing it in the destructor
  // also covers an ASSERT that leaves the test early.
  ~PinnedClock() { util::set_clock_for_tests(util::SysTime{}); }
};

class FleetTest : public test::ServerSuite {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so this check keeps the
    // fixture from using a server or database that failed to start.
    if (HasFatalFailure()) return;
    // The creating device becomes the vault's admin, while `device` joins below as a viewer, the
    // role the report tests use to show that any member may report.
    vault = test::create_vault(port(), admin);
    ASSERT_FALSE(vault.empty());
    base = test::vault_path(vault);
    test::add_member(db(), vault, device.pubkey(), "viewer");
  }

  test::HttpResponse report(const test::TestDevice& d, const std::string& b, const std::string& in_base = "") {
    // An empty in_base means this fixture's vault; passing another vault's path reports into that
    // vault under the same device key.
    return d.send(port(), "POST", (in_base.empty() ? base : in_base) + "/fleet-sessions", b);
  }
  test::HttpResponse list(const test::TestDevice& d) { return d.send(port(), "GET", base + "/fleet-sessions"); }
  test::HttpResponse terminate(const test::TestDevice& d, const std::string& device_pubkey,
                               const std::string& session_id) {
    // The key and the session id are pasted into the path unescaped, so a caller that needs a
    // space passes "%20" itself.
    return d.send(port(), "POST", base + "/fleet-sessions/" + device_pubkey + "/" + session_id + "/terminate");
  }

  // session_id, open or ended, terminate_requested, terminate_by of the device's rows, by id.
  std::vector<std::string> rows(const std::string& device_pubkey, const std::string& in_vault = "") {
    // coalesce turns a null terminate_by into "-", so a row with no request reads like "s2 open
    // false -". ORDER BY compares text, which puts "s10" before "s2".
    auto r = db().sql(
        "SELECT session_id || ' ' || CASE WHEN ended_at IS NULL THEN 'open' ELSE 'ended' END || ' ' || "
        "terminate_requested::text || ' ' || coalesce(terminate_by, '-') FROM fleet_sessions "
        "WHERE vault_id = $1 AND device_pubkey = $2 ORDER BY session_id",
        {in_vault.empty() ? vault : in_vault, device_pubkey});
    std::vector<std::string> out;
    for (auto& row : r) out.push_back(*row[0]);
    return out;
  }
  // Returns the session_id of each element of the listed JSON array, in the order the server sent
  // them.
  std::vector<std::string> listed_ids(const test::TestDevice& caller) {
    auto r = list(caller);
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> out;
    const auto parsed = boost::json::parse(r.body);
    for (const auto& s : parsed.as_array()) out.emplace_back(s.at("session_id").as_string());
    return out;
  }

  test::TestDevice admin, device;
  std::string vault, base;
};

}  // namespace

TEST_F(FleetTest, ReportStoresSessionsForAnyMember) {
  // Carries unknown keys ("extra", "other"), a negative start, an id and protocol made only of
  // spaces, and 9007199254740993, which is above 2^53. The checks below show that unknown keys are
  // ignored, only empty strings are refused, and the large number is stored exactly.
  auto r = report(device, R"({"sessions":[{"session_id":"s1","protocol":"ssh","target_host":"db.internal",)"
                          R"("target_port":2222,"target_username":"root","started_at_ms":-5,"extra":1},)"
                          R"({"session_id":"  ","protocol":" ","started_at_ms":9007199254740993}],"other":[]})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, terminate_answer({}, 2));
  auto stored = db().sql(
      "SELECT session_id, protocol, target_host, target_port::text, target_username, started_at_ms::text, "
      "(ended_at IS NULL)::text, terminate_requested::text, (last_seen_at > now() - interval '1 minute')::text "
      "FROM fleet_sessions WHERE vault_id = $1 AND device_pubkey = $2 ORDER BY session_id",
      {vault, device.pubkey()});
  ASSERT_EQ(stored.size(), 2u);
  using Row = std::vector<std::optional<std::string>>;
  // The "  " row sorts first because a space orders before 's'. The last column checks that
  // last_seen_at was set within the past minute.
  EXPECT_EQ(stored[0], (Row{"  ", " ", "", "0", "", "9007199254740993", "true", "false", "true"}));
  EXPECT_EQ(stored[1], (Row{"s1", "ssh", "db.internal", "2222", "root", "-5", "true", "false", "true"}));

  // A later report refreshes the details.
  EXPECT_EQ(report(device, body({session("s1", "mosh", 77)})).body, terminate_answer({}, 1));
  // The refresh sends no target_host, so "db.internal" is overwritten with "", which leaves two
  // spaces in "mosh  77".
  EXPECT_EQ(*db().scalar("SELECT protocol || ' ' || target_host || ' ' || started_at_ms FROM fleet_sessions "
                         "WHERE vault_id = $1 AND session_id = 's1'",
                         {vault}),
            "mosh  77");

  EXPECT_EQ(report(device, R"({"sessions":[]})").body, terminate_answer({}, 0));

  // A non-member is refused, but only after its body was read.
  test::TestDevice outsider;
  test::expect_answer(report(outsider, body({session("x")})), 403, not_member);
  // A body lacking "sessions" gets 422 and cut-off JSON gets 400 instead of the 403, which shows
  // the body is checked before membership.
  EXPECT_EQ(report(outsider, R"({"ended_session_ids":[]})").status, 422u);
  EXPECT_EQ(report(outsider, R"({"sessions":[)").status, 400u);
  EXPECT_TRUE(rows(outsider.pubkey()).empty());
}

TEST_F(FleetTest, ReportThatFailsPartWayKeepsWhatCameBefore) {
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::vector<std::string> stored;
  };
  // `stored` lists the rows left after the failure. Empty strings give 400 and keep the earlier
  // sessions of the array. Shape errors give 422 and store nothing: a missing field, a port one
  // past 2147483647, or a key given twice.
  const std::vector<Case> cases = {
      {"empty protocol third", body({session("a"), session("b"), session("c", ""), session("d")}, {{"a"}}), 400,
       {"a open false -", "b open false -"}},
      {"empty id first", body({session(""), session("e")}), 400, {}},
      {"protocol missing", R"({"sessions":[{"session_id":"f","started_at_ms":1},)" + session("g") + "]}",
       422, {}},
      {"port out of range", R"({"sessions":[{"session_id":"h","protocol":"ssh","started_at_ms":1,)"
                            R"("target_port":2147483648}]})",
       422, {}},
      {"start missing", R"({"sessions":[{"session_id":"h","protocol":"ssh"}]})", 422, {}},
      {"id given twice", R"({"sessions":[{"session_id":"h","session_id":"i","protocol":"ssh","started_at_ms":1}]})",
       422, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the vault's rows so that each case's expected list holds only what that case wrote.
    db().sql("DELETE FROM fleet_sessions WHERE vault_id = $1", {vault});
    auto r = report(device, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // `rfind("empty", 0) == 0` is a prefix test, so only the two empty-string cases must carry the
    // needs_fields text.
    if (c.status == 400 && c.name.rfind("empty", 0) == 0) test::expect_answer(r, 400, needs_fields);
    EXPECT_EQ(rows(device.pubkey()), c.stored);
  }
}

TEST_F(FleetTest, OnlyTheFirst200OfEachArrayCount) {
  std::vector<std::string> sessions;
  // Builds s0 to s200, which is 201 sessions, one past the limit. s200 is the one dropped, and the
  // warning names the device and both counts.
  for (int i = 0; i < 201; ++i) sessions.push_back(session("s" + std::to_string(i)));
  test::LogCapture capture;
  auto r = report(device, body(sessions));
  const std::string logs = capture.stop();
  EXPECT_EQ(r.body, terminate_answer({}, 200));
  EXPECT_EQ(rows(device.pubkey()).size(), 200u);
  EXPECT_EQ(*db().scalar("SELECT count(*) FROM fleet_sessions WHERE vault_id = $1 AND session_id = 's200'", {vault}),
            "0");
  EXPECT_NE(logs.find(" WARN tessaran_cloud_server::routes::fleet: device " + device.pubkey() +
                      " reported 201 sessions, truncated to 200\n"),
            std::string::npos)
      << logs;

  // 250 open sessions; 250 ended ids, last first: only the first 200 named end.
  std::vector<std::string> more;
  // s201 to s249 is 49 sessions, plus s200 makes 50, under the limit, so no "truncated" warning is
  // logged.
  for (int i = 201; i < 250; ++i) more.push_back(session("s" + std::to_string(i)));
  more.push_back(session("s200"));
  test::LogCapture quiet;
  EXPECT_EQ(report(device, body(more)).body, terminate_answer({}, 50));
  EXPECT_EQ(quiet.stop().find("truncated"), std::string::npos);
  std::vector<std::string> ended;
  // Lists 250 ids from s249 down to s0. Only the first 200, s249 down to s50, end their sessions,
  // which leaves s0 to s49 open.
  for (int i = 249; i >= 0; --i) ended.push_back("s" + std::to_string(i));
  EXPECT_EQ(report(device, body({}, ended)).body, terminate_answer({}, 0));
  auto open = db().sql("SELECT session_id FROM fleet_sessions WHERE vault_id = $1 AND ended_at IS NULL", {vault});
  std::vector<std::string> open_ids;
  for (auto& row : open) open_ids.push_back(*row[0]);
  // Both sides are sorted because the query has no ORDER BY; the sort is lexicographic on both, so
  // they compare equal.
  std::sort(open_ids.begin(), open_ids.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.push_back("s" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(open_ids, expected);
}

TEST_F(FleetTest, TerminationLifecycle) {
  test::TestDevice second_admin;
  test::add_member(db(), vault, second_admin.pubkey(), "admin");
  EXPECT_EQ(report(device, body({session("s1"), session("s2")})).status, 200u);

  test::expect_answer(terminate(admin, device.pubkey(), "s1"), 204, "");
  // The device learns of it in every report until it ends the session, named in the report or not.
  EXPECT_EQ(report(device, body({})).body, terminate_answer({"s1"}, 0));
  EXPECT_EQ(report(device, body({session("s2")})).body, terminate_answer({"s1"}, 1));
  // Asking again overwrites who asked.
  test::expect_answer(terminate(second_admin, device.pubkey(), "s1"), 204, "");
  EXPECT_EQ(rows(device.pubkey()),
            (std::vector<std::string>{"s1 open true " + second_admin.pubkey(), "s2 open false -"}));

  // "unknown" matches nothing and is ignored. Once s1 has ended, its request is no longer
  // returned.
  EXPECT_EQ(report(device, body({}, {{"s1", "unknown"}})).body, terminate_answer({}, 0));
  // Terminating an ended session answers 400, the same as terminating one that never existed.
  test::expect_answer(terminate(admin, device.pubkey(), "s1"), 400, no_session);
  // Reported again after its end, it is open again and keeps its request.
  EXPECT_EQ(report(device, body({session("s1")})).body, terminate_answer({"s1"}, 1));
  // Reported and ended in one body: ended.
  EXPECT_EQ(report(device, body({session("s1"), session("s3")}, {{"s1", "s3"}})).body, terminate_answer({}, 2));
  EXPECT_EQ(listed_ids(admin), std::vector<std::string>{"s2"});

  // An admin may ask for its own sessions; unknown ids and other letter case find nothing.
  EXPECT_EQ(report(admin, body({session("mine two")})).status, 200u);
  // The server decodes "%20", so this request reaches the session "mine two".
  test::expect_answer(terminate(admin, admin.pubkey(), "mine%20two"), 204, "");
  EXPECT_EQ(report(admin, body({})).body, terminate_answer({"mine two"}, 0));
  std::string upper = device.pubkey();
  // Casting to unsigned char keeps std::toupper defined for every byte. The refusals below show
  // that keys and ids are matched case-sensitively.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  test::expect_answer(terminate(admin, upper, "s2"), 400, no_session);
  test::expect_answer(terminate(admin, device.pubkey(), "S2"), 400, no_session);
  test::expect_answer(terminate(admin, device.pubkey(), "nope"), 400, no_session);
}

TEST_F(FleetTest, OnlyAdminsListAndTerminate) {
  EXPECT_EQ(report(device, body({session("s1")})).status, 200u);
  test::TestDevice editor, outsider;
  test::add_member(db(), vault, editor.pubkey(), "editor");
  for (const test::TestDevice* caller : {&device, &editor, &outsider}) {
    // The outsider gets not_admin rather than not_member on these routes, the same answer as the
    // viewer and the editor.
    test::expect_answer(list(*caller), 403, not_admin);
    test::expect_answer(terminate(*caller, device.pubkey(), "s1"), 403, not_admin);
  }
  EXPECT_EQ(rows(device.pubkey()), std::vector<std::string>{"s1 open false -"});
}

TEST_F(FleetTest, VaultsAndDevicesStayApart) {
  test::TestDevice other_device;
  test::add_member(db(), vault, other_device.pubkey(), "editor");
  // The same device and the same session id in another vault, whose admin is someone else.
  test::TestDevice other_admin;
  const std::string other_vault = test::create_vault(port(), other_admin);
  const std::string other_base = test::vault_path(other_vault);
  // `device` is now a member of both vaults and reports the same id "shared" in each.
  test::add_member(db(), other_vault, device.pubkey(), "editor");
  EXPECT_EQ(report(device, body({session("shared")}), other_base).status, 200u);
  EXPECT_EQ(report(device, body({session("shared")})).status, 200u);
  EXPECT_EQ(report(other_device, body({session("theirs")})).status, 200u);

  // Terminating in this vault touches only this vault's row; the other vault's is unreachable from here.
  test::expect_answer(terminate(admin, device.pubkey(), "shared"), 204, "");
  // The other vault's "shared" stays unrequested, and its reports return nothing.
  EXPECT_EQ(rows(device.pubkey(), other_vault), std::vector<std::string>{"shared open false -"});
  EXPECT_EQ(report(device, body({}), other_base).body, terminate_answer({}, 0));
  EXPECT_EQ(report(device, body({})).body, terminate_answer({"shared"}, 0));
  // Another device's request is not this device's business.
  EXPECT_EQ(report(other_device, body({})).body, terminate_answer({}, 0));

  // A session only in the other vault is not found through this vault's path.
  EXPECT_EQ(report(other_admin, body({session("only-there")}), other_base).status, 200u);
  test::expect_answer(terminate(admin, other_admin.pubkey(), "only-there"), 400, no_session);
  EXPECT_EQ(rows(other_admin.pubkey(), other_vault), std::vector<std::string>{"only-there open false -"});
  // Ending "theirs" by naming it from another device does nothing.
  EXPECT_EQ(report(device, body({}, {{"theirs"}})).status, 200u);
  EXPECT_EQ(rows(other_device.pubkey()), std::vector<std::string>{"theirs open false -"});

  auto ids = listed_ids(admin);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"shared", "theirs"}));
  // Being admin of one vault gives no access to another vault's list.
  test::expect_answer(other_admin.send(port(), "GET", base + "/fleet-sessions"), 403, not_admin);
}

TEST_F(FleetTest, ListHoldsOpenSessionsLatestStartFirstWithStaleness) {
  // "gone" is ended in the same report, so it never appears in the list.
  EXPECT_EQ(report(device, body({session("early", "ssh", 100), session("late", "rdp", 300), session("mid", "ssh", 200),
                                 session("gone", "ssh", 400)},
                                {{"gone"}}))
                .status,
            200u);
  // early is set one microsecond before mid and late, so the cases below can place the staleness
  // boundary between them.
  db().sql("UPDATE fleet_sessions SET last_seen_at = '2026-06-01 12:00:00+00' "
           "WHERE vault_id = $1 AND session_id = 'early'",
           {vault});
  db().sql("UPDATE fleet_sessions SET last_seen_at = '2026-06-01 12:00:00.000001+00' "
           "WHERE vault_id = $1 AND session_id IN ('mid', 'late')",
           {vault});
  db().sql("UPDATE fleet_sessions SET terminate_requested = true WHERE vault_id = $1 AND session_id = 'mid'", {vault});

  using namespace std::chrono;
  // The same instant as the timestamp written to early's last_seen_at above.
  const util::SysTime noon = sys_days{2026y / June / 1} + 12h;
  struct Case {
    util::SysTime now;
    bool early_stale;
    bool others_stale;
  };
  // From the cases, a session is stale once now is more than 150 s past last_seen_at. Exactly 150
  // s is not stale, 150 s plus 1 µs is. A clock set before last_seen_at is never stale.
  const std::vector<Case> cases = {
      {noon + 150s, false, false},
      {noon + 150s + 1us, true, false},
      {noon + 150s + 2us, true, true},
      {noon + 24h, true, true},
      {noon - 1h, false, false},
  };
  for (const Case& c : cases) {
    // A fresh pin for each case, released at the end of the iteration.
    PinnedClock pinned(c.now);
    auto r = list(admin);
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string k = device.pubkey();
    auto row = [&](const std::string& id, const std::string& protocol, int started, const std::string& seen,
                   bool stale, bool terminate) {
      // Keys appear in the server's order. Absent target fields come back as "", 0 and "".
      return R"({"session_id":")" + id + R"(","device_pubkey":")" + k + R"(","protocol":")" + protocol +
             R"(","target_host":"","target_port":0,"target_username":"","started_at_ms":)" + std::to_string(started) +
             R"(,"last_seen_at":")" + seen + R"(","stale":)" + (stale ? "true" : "false") +
             R"(,"terminate_requested":)" + (terminate ? "true" : "false") + "}";
    };
    // Sorted by started_at_ms, highest first: late (300), mid (200), early (100). Timestamps show
    // a fraction only when it is nonzero.
    EXPECT_EQ(r.body, "[" + row("late", "rdp", 300, "2026-06-01T12:00:00.000001Z", c.others_stale, false) + "," +
                          row("mid", "ssh", 200, "2026-06-01T12:00:00.000001Z", c.others_stale, true) + "," +
                          row("early", "ssh", 100, "2026-06-01T12:00:00Z", c.early_stale, false) + "]");
  }
  db().sql("UPDATE fleet_sessions SET ended_at = now() WHERE vault_id = $1", {vault});
  // Once every session has ended, the list is an empty array rather than an error.
  EXPECT_EQ(list(admin).body, "[]");
}
