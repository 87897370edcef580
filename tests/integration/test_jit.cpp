/*
 * Integration tests drive the just-in-time access routes of a running test server over HTTP and
 * check the results both in the responses and directly in the jit_requests, member_mfa and
 * vault_access_policy tables. The JitTest fixture shares one server across the suite, started with
 * an MFA master key, and pins the server clock in each test so that one-time codes can be computed
 * for a known 30-second step. Helpers create vaults and members through routes or direct SQL,
 * enrol authenticators, and call the exported jit functions on the server's io context so they can
 * be compared with the routes. Concurrency tests hold a row lock from a separate session, wait
 * until the server's statements queue behind it in pg_stat_activity, then release it and check
 * which call won. A last test starts its own server without the master key.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mfa.hpp"
#include "pg/pool.hpp"
#include "routes/jit.hpp"
#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/base32.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
namespace asio = boost::asio;
namespace jit = tessaran::routes::jit;

namespace {

using namespace std::chrono_literals;

// Refusal bodies are these bare texts (the racing tests compare them with the whole body), so any
// change of wording in the routes must be mirrored here.
constexpr const char* not_member = "not a member of this vault";
constexpr const char* not_admin = "admin access required";
constexpr const char* no_request = "no such request";
// Deny and approve word a lost race differently ("was not" against "was no longer"), and
// ApprovalRacingDenial tells the two routes apart by exactly that.
constexpr const char* deny_not_pending = "request was not pending — it may already have been decided";
constexpr const char* approve_not_pending = "request was no longer pending — it may already have been decided";
constexpr const char* nothing_to_revoke = "no active grant to revoke for this request";
constexpr const char* code_refused = "that one-time code is not valid";
constexpr const char* code_required = "a one-time code is required to approve in this vault";
constexpr const char* no_authenticator =
    "this vault requires MFA to approve, and this device has no authenticator enrolled";
constexpr const char* unconfirmed = "this device started enrolling an authenticator but never confirmed it";
constexpr const char* unavailable = "this server is not configured for approval MFA (MFA_MASTER_KEY is unset)";
constexpr const char* enrol_first = "enrol an authenticator on this device before requiring MFA for approvals";
constexpr const char* cannot_require =
    "this server cannot hold MFA enrollments (MFA_MASTER_KEY is unset), so approval MFA cannot be required";
constexpr const char* bad_posture = "posture_disk_encryption must be off, warn or block";
// Body of GET access-policy for a vault with no policy row, byte for byte including key order;
// AccessPolicy also expects json::write of the loaded defaults to equal it.
constexpr const char* default_policy =
    R"({"require_ticket":false,"require_approval_mfa":false,"require_jit_for_broker":false,"posture_disk_encryption":"off"})";

// Serialises through Boost.JSON, so quotes, backslashes and control characters in the value come
// out escaped.
std::string quoted(const std::string& s) { return boost::json::serialize(boost::json::string(s)); }

// `minutes` is spliced unquoted so tests can send out-of-range or fractional numbers, and `extra`
// is appended raw, so it must begin with a comma; e.g. create_body("web", "5",
// ",\"ticket\":\"x\"") gives {"host_id":"web","requested_minutes":5,"ticket":"x"}.
std::string create_body(const std::string& host, const std::string& minutes = "30", const std::string& extra = "") {
  return "{\"host_id\":" + quoted(host) + ",\"requested_minutes\":" + minutes + extra + "}";
}

// Body for the MFA confirm route; approvals take their code under totp_code instead, built by the
// next helper.
std::string code_body(const std::string& code) { return "{\"code\":" + quoted(code) + "}"; }
std::string totp_body(const std::string& code) { return "{\"totp_code\":" + quoted(code) + "}"; }

// One server for the suite; every test pins the clock to the middle of a 30-second step.
class JitTest : public test::ServerSuite {
 protected:
  // Starts the shared server once; the master key is set to a fixed non-empty value so the server
  // can hold MFA enrolments, unlike the server of JitWithoutMfaKey.
  static void SetUpTestSuite() {
    start([](Config& c) {
      MasterKey k{};
      k.fill(9);
      c.mfa_master_key = k;
    });
  }
  // Reads real time once and pins the server's clock 15 seconds into the current 30-second step;
  // since the pinned clock does not move, every code built from `step` keeps matching the server
  // for the whole test.
  void SetUp() override {
    ServerSuite::SetUp();
    // If the base setup failed fatally, the clock is left alone; gtest still runs TearDown
    // afterwards.
    if (HasFatalFailure()) return;
    const auto real = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Whole 30-second steps since the epoch: e.g. 1000000012 s gives step 33333333, and the clock
    // is pinned at 33333333 × 30 + 15 = 1000000005 s.
    step = real.time_since_epoch().count() / 30;
    util::set_clock_for_tests(util::SysTime(std::chrono::seconds(step * 30 + 15)));
  }
  // Hands the clock a default-constructed time point so the pinned time of one test does not carry
  // into the next.
  void TearDown() override { util::set_clock_for_tests(util::SysTime{}); }

  // The vault's path prefix.
  static std::string vault(const test::TestDevice& admin, const test::TestDevice* recovery = nullptr) {
    // Creates vault "v" through the route with `admin` as creator and an optional recovery device,
    // and returns its /v1/vaults/<id> prefix.
    return test::vault_path(test::create_vault(port(), admin, "v", recovery));
  }
  // Strips the 11-character "/v1/vaults/" prefix to leave the vault id; JitWithoutMfaKey does the
  // same with substr(11).
  static std::string id_of(const std::string& base) { return base.substr(std::string("/v1/vaults/").size()); }
  // Adds the member straight in the database rather than through any route.
  static void member(const std::string& base, const test::TestDevice& dev, const std::string& role) {
    test::add_member(db(), id_of(base), dev.pubkey(), role);
  }

  // The body is sent with the JSON content type unless `type` says otherwise, which the 415 cases
  // use.
  static test::HttpResponse send(const test::TestDevice& dev, const std::string& method, const std::string& target,
                                 const std::string& body = "", const std::string& type = "application/json") {
    return dev.send(port(), method, target, body, type);
  }
  // A new request through the route; its id.
  static std::string request(const test::TestDevice& dev, const std::string& base, const std::string& body) {
    // A failed creation is recorded as a test failure and yields an empty id, so later lookups by
    // that id simply find nothing instead of throwing on a missing key.
    auto r = send(dev, "POST", base + "/jit-requests", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200) return {};
    return std::string(boost::json::parse(r.body).at("request_id").as_string());
  }
  static test::HttpResponse approve(const test::TestDevice& dev, const std::string& base, const std::string& id,
                                    const std::string& body = "{}") {
    return send(dev, "POST", base + "/jit-requests/" + id + "/approve", body);
  }
  // A row written straight into the table; `ends` is an SQL expression.
  static std::string grant(const std::string& base, const std::string& host, const test::TestDevice& dev,
                           const std::string& status, const std::string& ends) {
    // Bypasses the create and approve routes to reach states they cannot set directly, such as an
    // approved grant that has already ended. `ends` is pasted into the SQL text, so callers pass
    // expressions such as now() - interval '1 second' or NULL; vault, host, key and status are
    // bound parameters. approver_pubkey stays NULL.
    return *db().scalar("INSERT INTO jit_requests (request_id, vault_id, host_id, requester_pubkey, "
                        "requested_minutes, status, grant_starts_at, grant_ends_at) "
                        "VALUES (gen_random_uuid(), $1, $2, $3, 30, $4, now(), " +
                            ends + ") RETURNING request_id",
                        {id_of(base), host, dev.pubkey(), status});
  }
  static std::optional<std::string> column(const std::string& id, const std::string& expr) {
    // `expr` is pasted into the select list, letting tests fetch several columns joined with || as
    // one string; yields nullopt when no row matches the id.
    return db().scalar("SELECT " + expr + " FROM jit_requests WHERE request_id = $1", {id});
  }

  // An authenticator enrolled and confirmed with the code of step-1, which becomes its last used step.
  std::string authenticator(const test::TestDevice& dev, const std::string& base) {
    // Enrols, then confirms with the previous step's code: afterwards the server holds step - 1 as
    // spent, so a code for `step` is fresh while the code for step - 1 is refused as already used.
    auto r = send(dev, "POST", base + "/mfa/enroll");
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200) return {};
    const std::string secret(boost::json::parse(r.body).at("secret").as_string());
    auto c = send(dev, "POST", base + "/mfa/confirm", code_body(code(secret, step - 1)));
    EXPECT_EQ(c.status, 200u) << c.body;
    return secret;
  }
  // HOTP of the decoded secret at counter `s`; with `s` a 30-second step number this is the
  // time-based code for that step. A secret that fails to decode fails the test and yields an
  // empty code.
  static std::string code(const std::string& secret, std::int64_t s) {
    auto key = util::base32_decode(secret);
    EXPECT_TRUE(key);
    return key ? tessaran::mfa::hotp(*key, static_cast<std::uint64_t>(s)) : "";
  }
  static std::optional<std::string> last_step(const std::string& base, const test::TestDevice& dev) {
    // nullopt when the device has no enrolment row in that vault; otherwise the highest step the
    // server has marked spent.
    return db().scalar("SELECT last_used_step FROM member_mfa WHERE vault_id = $1 AND device_pubkey = $2",
                       {id_of(base), dev.pubkey()});
  }
  static void require_codes(const std::string& base) {
    // Upserts the policy instead of calling the PUT route, which would demand a confirmed
    // authenticator of the caller; other policy columns of an existing row are kept.
    db().sql("INSERT INTO vault_access_policy (vault_id, require_approval_mfa) VALUES ($1, true) "
             "ON CONFLICT (vault_id) DO UPDATE SET require_approval_mfa = true",
             {id_of(base)});
  }

  // Until `n` statements of the server wait for a lock that the test holds.
  static bool lock_waiters(int n) {
    // Polls up to 2000 times at 10 ms, about 20 seconds, counting sessions of the test database
    // that wait on any lock; returns false on timeout. Callers assert the result only after
    // releasing their lock, so the queued requests can finish either way.
    for (int i = 0; i < 2000; ++i) {
      if (std::stoi(*db().scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                 "AND wait_event_type = 'Lock'")) >= n)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static std::future<test::HttpResponse> later(const test::TestDevice& dev, const std::string& target,
                                               const std::string& body) {
    // Runs the POST on its own thread so it can block on a database lock while the test thread
    // holds that lock; `dev` is captured by reference and must outlive the future, while target
    // and body are copied.
    return std::async(std::launch::async, [&dev, target, body] { return send(dev, "POST", target, body); });
  }

  static std::optional<jit::ActiveGrant> find(const std::string& base, const std::string& host,
                                              const test::TestDevice& dev) {
    // The vault id comes from a route-created prefix, so it parses; the coroutine runs on the
    // server's io context and the test thread blocks on its future, giving what the routes' own
    // lookup returns for this vault, host and requester.
    const Uuid id = *util::parse_uuid(id_of(base));
    auto fut = asio::co_spawn(
        server().io(),
        [id, host, key = dev.pubkey()]() -> asio::awaitable<std::optional<jit::ActiveGrant>> {
          co_return co_await jit::find_active_grant(server().pool(), id, host, key);
        },
        asio::use_future);
    return fut.get();
  }

  // Current 30-second step as pinned by SetUp; codes and last_used_step values in the tests are
  // written relative to it.
  std::int64_t step = 0;
};

// One refused call: who sends what, and the status and exact body expected back.
struct Refusal {
  const char* what;
  const test::TestDevice* who;
  std::string method;
  std::string target;
  std::string body;
  unsigned status;
  std::string text;  // empty: the HTTP layer's own wording, which is not fixed
  // Overridden with text/plain by the cases that check the 415 refusal.
  std::string type = "application/json";
};

// Each case pins which check wins when several fail: e.g. an outsider posting "{}" gets 422, so
// the body is validated before membership, and the content type is checked before the body is
// parsed.
TEST_F(JitTest, RefusalsInTheirOrder) {
  test::TestDevice admin, editor, outsider, other_admin;
  const std::string v = vault(admin);
  const std::string v2 = vault(other_admin);
  member(v, editor, "editor");
  member(v2, editor, "editor");
  db().sql("INSERT INTO vault_access_policy (vault_id, require_ticket) VALUES ($1, true)", {id_of(v2)});
  const std::string pending = request(editor, v, create_body("web"));
  // Direct rows cover the states the routes cannot reach at once: approved and still running,
  // denied, revoked, and approved but ended a second ago.
  const std::string approved = grant(v, "web", editor, "approved", "now() + interval '1 hour'");
  const std::string denied = grant(v, "web", editor, "denied", "NULL");
  const std::string revoked = grant(v, "web", editor, "revoked", "now()");
  const std::string ended = grant(v, "web", editor, "approved", "now() - interval '1 second'");
  // A request in the second vault, which requires a ticket; its id must be treated as unknown when
  // used under the first vault.
  const std::string elsewhere = request(editor, v2, create_body("web", "30", R"(,"ticket":"CHG-1")"));
  const std::string unknown = util::to_string(util::random_uuid());
  const std::string rq = v + "/jit-requests";
  // One byte over the 128-byte limit that CreateClampsMinutesAndReadsBack shows passing.
  const std::string long_ticket(129, 'x');
  // 43 × 3 = 129 bytes; the case pads it with spaces that trimming removes, so the refusal shows
  // that the limit counts bytes, not characters.
  std::string wide_ticket;
  for (int i = 0; i < 43; ++i) wide_ticket += "\xE2\x82\xAC";  // 43 three-byte characters

  // Deny of an unknown or foreign id answers 400 not-pending rather than 404, revoke answers 400
  // for every state without a running grant, a status filter given twice is 400, and minutes of
  // 3000000000 exceed the 32-bit range (largest 2147483647) and are refused at parsing with 422
  // even for an outsider.
  const std::vector<Refusal> cases = {
      {"create: body before membership", &outsider, "POST", rq, "{}", 422, ""},
      {"create: content type", &outsider, "POST", rq, create_body("web"), 415, "", "text/plain"},
      {"create: not JSON", &outsider, "POST", rq, "{", 400, ""},
      {"create: minutes beyond 32 bits", &editor, "POST", rq, create_body("web", "3000000000"), 422, ""},
      {"create: fractional minutes", &editor, "POST", rq, create_body("web", "2.5"), 422, ""},
      {"create: outsider", &outsider, "POST", rq, create_body("web"), 403, not_member},
      {"create: empty host", &editor, "POST", rq, create_body(""), 400, "host_id is required"},
      {"create: ticket of 129 bytes", &editor, "POST", rq, create_body("web", "30", ",\"ticket\":\"" + long_ticket + "\""),
       400, "ticket reference is too long"},
      {"create: ticket of 43 wide characters", &editor, "POST", rq,
       create_body("web", "30", ",\"ticket\":\"  " + wide_ticket + " \""), 400, "ticket reference is too long"},
      {"create: blank ticket where one is required", &editor, "POST", v2 + "/jit-requests",
       create_body("web", "30", R"(,"ticket":" \t ")"), 400,
       "this vault requires a ticket or change reference on every access request"},
      {"list: outsider", &outsider, "GET", rq, "", 403, not_admin},
      {"list: editor", &editor, "GET", rq, "", 403, not_admin},
      {"list: status given twice", &admin, "GET", rq + "?status=a&status=b", "", 400, ""},
      {"get: not a uuid", &admin, "GET", rq + "/not-a-uuid", "", 400, ""},
      {"get: outsider", &outsider, "GET", rq + "/" + pending, "", 403, not_member},
      {"get: unknown", &editor, "GET", rq + "/" + unknown, "", 404, no_request},
      {"get: another vault's", &editor, "GET", rq + "/" + elsewhere, "", 404, no_request},
      {"deny: content type", &outsider, "POST", rq + "/" + pending + "/deny", "x", 415, "", "text/plain"},
      {"deny: editor", &editor, "POST", rq + "/" + pending + "/deny", "{}", 403, not_admin},
      {"deny: unknown", &admin, "POST", rq + "/" + unknown + "/deny", "{}", 400, deny_not_pending},
      {"deny: another vault's", &admin, "POST", rq + "/" + elsewhere + "/deny", "{}", 400, deny_not_pending},
      {"deny: approved", &admin, "POST", rq + "/" + approved + "/deny", "{}", 400, deny_not_pending},
      {"deny: denied", &admin, "POST", rq + "/" + denied + "/deny", "{}", 400, deny_not_pending},
      {"revoke: editor", &editor, "POST", rq + "/" + approved + "/revoke", "", 403, not_admin},
      {"revoke: pending", &admin, "POST", rq + "/" + pending + "/revoke", "", 400, nothing_to_revoke},
      {"revoke: denied", &admin, "POST", rq + "/" + denied + "/revoke", "", 400, nothing_to_revoke},
      {"revoke: revoked", &admin, "POST", rq + "/" + revoked + "/revoke", "", 400, nothing_to_revoke},
      {"revoke: ended", &admin, "POST", rq + "/" + ended + "/revoke", "", 400, nothing_to_revoke},
      {"revoke: unknown", &admin, "POST", rq + "/" + unknown + "/revoke", "", 400, nothing_to_revoke},
      {"active: outsider", &outsider, "GET", v + "/jit-active/web", "", 403, not_member},
      {"approve: note null", &outsider, "POST", rq + "/" + pending + "/approve", R"({"note":null})", 422, ""},
      {"approve: minutes beyond 32 bits", &outsider, "POST", rq + "/" + pending + "/approve",
       R"({"minutes":3000000000})", 422, ""},
      {"approve: fractional minutes", &admin, "POST", rq + "/" + pending + "/approve", R"({"minutes":2.5})", 422, ""},
      {"approve: content type", &admin, "POST", rq + "/" + pending + "/approve", "{}", 415, "", "text/plain"},
      {"approve: editor", &editor, "POST", rq + "/" + pending + "/approve", "{}", 403, not_admin},
      {"approve: unknown", &admin, "POST", rq + "/" + unknown + "/approve", "{}", 404, no_request},
      {"approve: another vault's", &admin, "POST", rq + "/" + elsewhere + "/approve", "{}", 404, no_request},
      {"approve: approved", &admin, "POST", rq + "/" + approved + "/approve", "{}", 400,
       "request is already 'approved', not pending"},
      {"approve: denied", &admin, "POST", rq + "/" + denied + "/approve", "{}", 400,
       "request is already 'denied', not pending"},
      {"approve: revoked", &admin, "POST", rq + "/" + revoked + "/approve", "{}", 400,
       "request is already 'revoked', not pending"},
      {"policy: outsider reads", &outsider, "GET", v + "/access-policy", "", 403, not_member},
      {"policy: body before admin check", &outsider, "PUT", v + "/access-policy", R"({"require_ticket":true})", 422,
       ""},
      {"policy: switch of the wrong type", &outsider, "PUT", v + "/access-policy",
       R"({"require_ticket":1,"require_approval_mfa":false})", 422, ""},
      {"policy: editor sets", &editor, "PUT", v + "/access-policy",
       R"({"require_ticket":true,"require_approval_mfa":false})", 403, not_admin},
      {"policy: empty posture", &admin, "PUT", v + "/access-policy",
       R"({"require_ticket":true,"require_approval_mfa":true,"posture_disk_encryption":""})", 400, bad_posture},
      {"policy: posture in other case", &admin, "PUT", v + "/access-policy",
       R"({"require_ticket":true,"require_approval_mfa":false,"posture_disk_encryption":"Warn"})", 400, bad_posture},
      {"policy: approval codes without an authenticator", &admin, "PUT", v + "/access-policy",
       R"({"require_ticket":true,"require_approval_mfa":true})", 400, enrol_first},
      {"readiness: editor", &editor, "GET", v + "/access-policy/readiness", "", 403, not_admin},
      {"readiness: outsider", &outsider, "GET", v + "/access-policy/readiness", "", 403, not_admin},
  };
  // Count taken before the cases, so any row written by a refused call shows up afterwards.
  const auto before = db().scalar("SELECT count(*) FROM jit_requests");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send(*c.who, c.method, c.target, c.body, c.type);
    // An empty text means only the status is compared, because the HTTP layer's own wording is not
    // fixed.
    if (c.text.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
    } else {
      test::expect_answer(r, c.status, c.text);
    }
  }
  // Nothing that was refused wrote anything.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM jit_requests"), before);
  // The refused deny, revoke and approve calls left both rows in their states.
  EXPECT_EQ(column(pending, "status"), "pending");
  EXPECT_EQ(column(approved, "status"), "approved");
  // Neither the refused PUTs nor the reads created a policy row for the first vault.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM vault_access_policy WHERE vault_id = $1", {id_of(v)}), "0");
}

// Requested minutes are clamped to 1..480 on create, including both 32-bit extremes: e.g. 481 is
// stored as 480 and -5 as 1.
TEST_F(JitTest, CreateClampsMinutesAndReadsBack) {
  test::TestDevice admin, viewer;
  const std::string v = vault(admin);
  member(v, viewer, "viewer");
  const struct {
    std::string minutes;
    std::string stored;
  } clamps[] = {{"0", "1"}, {"-5", "1"}, {"1", "1"}, {"480", "480"}, {"481", "480"}, {"2147483647", "480"},
                {"-2147483648", "1"}};
  for (const auto& c : clamps) {
    const std::string id = request(viewer, v, create_body("web", c.minutes));
    EXPECT_EQ(column(id, "requested_minutes"), c.stored) << c.minutes;
  }

  // 128 bytes after trimming pass; the host is kept exactly, a lone space too.
  const std::string ticket(128, 't');
  // Host " " is kept exactly as sent and the reason keeps its spaces, while the ticket is trimmed
  // before the 128-byte limit applies.
  auto r = send(viewer, "POST", v + "/jit-requests",
                R"({"host_id":" ","reason":" why ","ticket":"  )" + ticket + R"( ","requested_minutes":45})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  const auto created = boost::json::parse(r.body).as_object();
  ASSERT_EQ(created.size(), 1u);
  const std::string id(created.at("request_id").as_string());
  // The create response holds request_id and nothing else.
  EXPECT_EQ(r.body, "{\"request_id\":\"" + id + "\"}");

  auto g = send(admin, "GET", v + "/jit-requests/" + id);
  ASSERT_EQ(g.status, 200u) << g.body;
  const std::string at(boost::json::parse(g.body).at("created_at").as_string());
  // Timestamps are written in UTC with a trailing Z.
  EXPECT_EQ(at.back(), 'Z');
  // The exact body fixes the key order and the values of an undecided request: approver and grant
  // times null, decision_note empty and is_active false.
  EXPECT_EQ(g.body, "{\"request_id\":\"" + id + "\",\"host_id\":\" \",\"requester_pubkey\":\"" + viewer.pubkey() +
                        "\",\"reason\":\" why \",\"ticket\":\"" + ticket +
                        "\",\"requested_minutes\":45,\"status\":\"pending\",\"approver_pubkey\":null,"
                        "\"decision_note\":\"\",\"grant_starts_at\":null,\"grant_ends_at\":null,\"created_at\":\"" +
                        at + "\",\"is_active\":false}");
  // Any member reads any request of the vault.
  EXPECT_EQ(send(viewer, "GET", v + "/jit-requests/" + id).body, g.body);
  // A ticket given means the policy is not asked.
  db().sql("INSERT INTO vault_access_policy (vault_id, require_ticket) VALUES ($1, true)", {id_of(v)});
  // A given ticket is stored with its surrounding spaces trimmed.
  EXPECT_EQ(column(request(viewer, v, create_body("web", "5", R"(,"ticket":" INC-7 ")")), "ticket"), "INC-7");
  db().sql("UPDATE vault_access_policy SET require_ticket = false WHERE vault_id = $1", {id_of(v)});
  // With tickets not required, a ticket of spaces alone is accepted and stored empty.
  EXPECT_EQ(column(request(viewer, v, create_body("web", "5", R"(,"ticket":"   ")")), "ticket"), "");
}

// Statuses and creation times are rewritten directly so the expected order does not follow
// insertion order: "b" is newest, then "c", then "a".
TEST_F(JitTest, ListFiltersByStatusNewestFirst) {
  test::TestDevice admin, editor;
  const std::string v = vault(admin);
  member(v, editor, "editor");
  const std::string oldest = request(editor, v, create_body("a"));
  const std::string newest = request(editor, v, create_body("b"));
  const std::string middle = request(editor, v, create_body("c"));
  db().sql("UPDATE jit_requests SET created_at = '2026-01-01T00:00:00Z' WHERE request_id = $1", {oldest});
  db().sql("UPDATE jit_requests SET created_at = '2026-01-03T00:00:00Z', status = 'approved' WHERE request_id = $1",
           {newest});
  db().sql("UPDATE jit_requests SET created_at = '2026-01-02T00:00:00Z', status = 'denied' WHERE request_id = $1",
           {middle});
  // Another vault's requests never show.
  test::TestDevice stranger;
  // A request in a stranger's vault, which must be absent from every listing below.
  request(stranger, vault(stranger), create_body("a"));

  // The status filter matches exactly and case-sensitively; an empty, unknown or differently cased
  // value gives an empty list rather than an error.
  const struct {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {newest, middle, oldest}}, {"?status=pending", {oldest}}, {"?status=approved", {newest}},
      {"?status=denied", {middle}},   {"?status=", {}},              {"?status=expired", {}},
      {"?status=Pending", {}},
  };
  for (const auto& c : cases) {
    auto r = send(admin, "GET", v + "/jit-requests" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << r.body;
    std::vector<std::string> ids;
    const auto rows = boost::json::parse(r.body);
    for (const auto& item : rows.as_array())
      ids.emplace_back(item.at("request_id").as_string());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  auto all = send(admin, "GET", v + "/jit-requests");
  // On the raw body, the list opens with the newest request and request_id as its first key.
  EXPECT_EQ(all.body.rfind("[{\"request_id\":\"" + newest + "\",", 0), 0u) << all.body;
}

// Compares the jit-active route with find_active_grant: a grant counts only if approved, requested
// by the asking device, for the exact host, and not yet ended.
TEST_F(JitTest, ActiveGrantRule) {
  test::TestDevice admin, dev;
  const std::string v = vault(admin);
  member(v, dev, "editor");
  const std::string soon = "now() + interval '5 minutes'";
  const std::string later = "now() + interval '10 minutes'";
  grant(v, "ended", dev, "approved", "now() - interval '1 second'");
  grant(v, "revoked", dev, "revoked", later);
  grant(v, "pending", dev, "pending", "NULL");
  grant(v, "other-device", admin, "approved", later);
  grant(v, "other-host", dev, "approved", later);
  // Two running grants for one host: `longest` ends later but is made the older request, so
  // getting it back shows the rule prefers the latest end over the newest request.
  const std::string longest = grant(v, "several", dev, "approved", later);
  grant(v, "several", dev, "approved", soon);
  db().sql("UPDATE jit_requests SET created_at = now() - interval '1 hour' WHERE request_id = $1", {longest});
  // A host holding a space, a slash and non-ASCII bytes; the path sends it percent-encoded, and
  // the route must decode it before the lookup.
  const std::string decoded = grant(v, "db 1/\xC3\xA9", dev, "approved", soon);

  // "other-hos" and "OTHER-HOST" show that host matching is exact, with no prefix match and no
  // case folding.
  const struct {
    std::string host;  // as sent in the path
    std::string text;  // as the rule sees it
    std::optional<std::string> found;
  } cases[] = {
      {"ended", "ended", std::nullopt},
      {"revoked", "revoked", std::nullopt},
      {"pending", "pending", std::nullopt},
      {"other-device", "other-device", std::nullopt},
      {"other-hos", "other-hos", std::nullopt},
      {"OTHER-HOST", "OTHER-HOST", std::nullopt},
      {"several", "several", longest},
      {"db%201%2F%C3%A9", "db 1/\xC3\xA9", decoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = send(dev, "GET", v + "/jit-active/" + c.host);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The direct call takes the decoded host, so route and exported function are checked against
    // each other for every case.
    auto found = find(v, c.text, dev);
    if (!c.found) {
      EXPECT_EQ(r.body, R"({"has_active_grant":false,"request":null})");
      EXPECT_FALSE(found);
      continue;
    }
    const auto out = boost::json::parse(r.body).as_object();
    EXPECT_TRUE(out.at("has_active_grant").as_bool());
    const auto& req = out.at("request").as_object();
    EXPECT_EQ(req.at("request_id").as_string(), *c.found);
    EXPECT_TRUE(req.at("is_active").as_bool());
    ASSERT_TRUE(found);
    EXPECT_EQ(util::to_string(found->request_id), *c.found);
    // The route writes grant_ends_at with the same json::format_time applied to the returned
    // struct.
    EXPECT_EQ(json::format_time(found->grant_ends_at), req.at("grant_ends_at").as_string());
  }
  // The admin's own grant is found for the admin only; the request's keys come sorted.
  auto own = send(admin, "GET", v + "/jit-active/other-device");
  // Keys in alphabetical order; each is searched from where the previous one was found, so a key
  // out of order is not found and fails.
  const std::string keys[] = {"approver_pubkey", "created_at",        "decision_note",    "grant_ends_at",
                              "grant_starts_at", "host_id",           "is_active",        "reason",
                              "request_id",      "requested_minutes", "requester_pubkey", "status",
                              "ticket"};
  std::size_t at = 0;
  for (const auto& k : keys) {
    const auto pos = own.body.find("\"" + k + "\":", at);
    EXPECT_NE(pos, std::string::npos) << k << " in " << own.body;
    at = pos;
  }
  // approver_pubkey is null because the row was inserted directly rather than approved through the
  // route.
  EXPECT_EQ(own.body.rfind(R"({"has_active_grant":true,"request":{"approver_pubkey":null,)", 0), 0u) << own.body;
}

// A grant ending exactly at now() counts as ended, so the rule's comparison of grant_ends_at with
// now() is strict.
TEST_F(JitTest, GrantEndingNowIsNotActive) {
  test::TestDevice admin;
  const std::string v = vault(admin);
  const std::string sql = jit::active_grant_sql("request_id");
  // One transaction keeps the database's now() still.
  test::SyncSession s(db().url());
  s.exec("BEGIN");
  // The exported SQL is prepared with the vault uuid, host and requester key as its three
  // parameters.
  s.exec("PREPARE lookup(uuid, text, text) AS " + sql);
  const std::string args = "('" + id_of(v) + "', 'h', '" + admin.pubkey() + "')";
  s.exec("INSERT INTO jit_requests (request_id, vault_id, host_id, requester_pubkey, requested_minutes, status, "
         "grant_ends_at) VALUES (gen_random_uuid(), '" + id_of(v) + "', 'h', '" + admin.pubkey() +
         "', 5, 'approved', now())");
  EXPECT_TRUE(s.exec("EXECUTE lookup" + args).empty());
  // One microsecond past now() is enough for the grant to be found.
  s.exec("UPDATE jit_requests SET grant_ends_at = now() + interval '1 microsecond' WHERE host_id = 'h'");
  EXPECT_EQ(s.exec("EXECUTE lookup" + args).size(), 1u);
  // Rolling back leaves no row behind for the other tests.
  s.exec("ROLLBACK");
}

// is_active in a request body is judged on the server's own clock, not the database's: with the
// clock set just before, at and just after the end, only strictly before counts, and a revoked
// request is never active.
TEST_F(JitTest, IsActiveIsStrictlyLaterOnTheServerClock) {
  test::TestDevice admin;
  const std::string v = vault(admin);
  const std::string approved = grant(v, "h", admin, "approved", "'2100-01-01T00:00:00Z'");
  const std::string revoked = grant(v, "h", admin, "revoked", "'2100-01-01T00:00:00Z'");
  const util::SysTime end = std::chrono::sys_days{std::chrono::year{2100} / 1 / 1};
  const struct {
    util::SysTime now;
    bool approved_active;
  } cases[] = {{end - 1us, true}, {end, false}, {end + 1us, false}};
  for (const auto& c : cases) {
    util::set_clock_for_tests(c.now);
    // Each clock setting is checked against both the approved and the revoked row.
    for (const auto& [id, active] : {std::pair{approved, c.approved_active}, std::pair{revoked, false}}) {
      auto r = send(admin, "GET", v + "/jit-requests/" + id);
      ASSERT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(boost::json::parse(r.body).at("is_active").as_bool(), active) << json::format_time(c.now) << " " << id;
    }
  }
}

// Deny stores the reason verbatim as decision_note, with the denier as approver and a decision
// time; revoke ends the grant at about now while keeping approver and note.
TEST_F(JitTest, DenyAndRevoke) {
  test::TestDevice admin, editor;
  const std::string v = vault(admin);
  member(v, editor, "editor");
  const std::string a = request(editor, v, create_body("web"));
  const std::string b = request(editor, v, create_body("web"));

  // The reason is stored with its leading and trailing spaces.
  test::expect_answer(send(admin, "POST", v + "/jit-requests/" + a + "/deny", R"({"reason":"  not now "})"), 200, "");
  EXPECT_EQ(column(a, "status || '|' || approver_pubkey || '|' || decision_note || '|' || (decided_at IS NOT NULL)"),
            "denied|" + admin.pubkey() + "|  not now |true");
  // A decided request cannot be denied again.
  test::expect_answer(send(admin, "POST", v + "/jit-requests/" + a + "/deny", "{}"), 400, deny_not_pending);

  // Approved with a note so that the revoke below can be shown to keep it.
  ASSERT_EQ(approve(admin, v, b, R"({"note":"ok"})").status, 200u);
  auto active = send(editor, "GET", v + "/jit-requests/" + b);
  EXPECT_TRUE(boost::json::parse(active.body).at("is_active").as_bool());
  test::expect_answer(send(admin, "POST", v + "/jit-requests/" + b + "/revoke"), 200, "");
  // grant_ends_at has moved to at most now and lies within the last minute.
  EXPECT_EQ(column(b, "status || '|' || approver_pubkey || '|' || decision_note || '|' || "
                      "(grant_ends_at <= now() AND grant_ends_at > now() - interval '1 minute')"),
            "revoked|" + admin.pubkey() + "|ok|true");
  auto after = boost::json::parse(send(editor, "GET", v + "/jit-requests/" + b).body);
  EXPECT_FALSE(after.at("is_active").as_bool());
  EXPECT_EQ(after.at("status").as_string(), "revoked");
  test::expect_answer(send(admin, "POST", v + "/jit-requests/" + b + "/revoke"), 400, nothing_to_revoke);
  // After the revoke the host has no active grant left for the requester.
  EXPECT_EQ(send(editor, "GET", v + "/jit-active/web").body, R"({"has_active_grant":false,"request":null})");
}

// Approval minutes: absent or null keep the requested 30, other values are clamped to 1..480, the
// note is stored untrimmed, and a totp_code is ignored while codes are not required.
TEST_F(JitTest, ApprovalChoosesAndClampsMinutes) {
  test::TestDevice admin;
  const std::string v = vault(admin);
  const struct {
    std::string body;
    std::string minutes;
    std::string note;
  } cases[] = {
      {"{}", "30", ""},
      {R"({"minutes":null,"note":"  keep spaces "})", "30", "  keep spaces "},
      {R"({"minutes":0})", "1", ""},
      {R"({"minutes":-10})", "1", ""},
      {R"({"minutes":1})", "1", ""},
      {R"({"minutes":480})", "480", ""},
      {R"({"minutes":481})", "480", ""},
      {R"({"minutes":2147483647})", "480", ""},
      {R"({"minutes":90,"totp_code":"not even digits"})", "90", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string id = request(admin, v, create_body("web", "30"));
    test::expect_answer(approve(admin, v, id, c.body), 200, "");
    // Approving one's own request is allowed; the window comes from one database now().
    EXPECT_EQ(column(id, "status || '|' || approver_pubkey || '|' || requested_minutes || '|' || "
                         "extract(epoch FROM grant_ends_at - grant_starts_at)::bigint / 60 || '|' || "
                         "(decided_at = grant_starts_at) || '|' || decision_note"),
              "approved|" + admin.pubkey() + "|30|" + c.minutes + "|true|" + c.note);
  }
  // Approval without codes touches no authenticator.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM member_mfa WHERE vault_id = $1", {id_of(v)}), "0");
}

// Codes are switched on only by an admin with a confirmed authenticator; then every approval
// spends one code, judged against the admin's last used step.
TEST_F(JitTest, ApprovalWithCodes) {
  test::TestDevice admin, second, editor;
  const std::string v = vault(admin);
  member(v, second, "admin");
  member(v, editor, "editor");
  const std::string r1 = request(editor, v, create_body("web"));
  const std::string r2 = request(editor, v, create_body("web"));
  const std::string r3 = request(editor, v, create_body("web"));
  const std::string put = v + "/access-policy";
  const std::string on = R"({"require_ticket":false,"require_approval_mfa":true})";

  // Requiring codes needs the caller's own confirmed authenticator.
  test::expect_answer(send(admin, "PUT", put, on), 400, enrol_first);
  // An enrolment that is not yet confirmed does not satisfy the policy check either.
  ASSERT_EQ(send(admin, "POST", v + "/mfa/enroll").status, 200u);
  test::expect_answer(send(admin, "PUT", put, on), 400, enrol_first);
  const std::string secret = authenticator(admin, v);
  // Confirmed now, so the policy is accepted.
  test::expect_answer(send(admin, "PUT", put, on), 200, "");
  // Turning the policy on spent no code; step - 1 from the confirmation is still the last used
  // step.
  EXPECT_EQ(last_step(v, admin), std::to_string(step - 1));

  const std::string unknown = util::to_string(util::random_uuid());
  // Walks the code checks in order; stored_after tracks the admin's last used step. A refused code
  // or an unknown request leaves it at step - 1, and a winning approval raises it to its code's
  // step. A code of step + 1 is accepted while step + 2 is outside the window, a code at or below
  // the spent step is refused, surrounding whitespace is trimmed, and substr(1) drops one digit to
  // make a five-digit code.
  const struct {
    const char* what;
    const test::TestDevice* who;
    std::string id;
    std::string body;
    unsigned status;
    std::string text;
    std::int64_t stored_after;  // admin's last used step, relative to `step`
  } steps[] = {
      {"no authenticator", &second, r1, "{}", 403, no_authenticator, -1},
      {"no code", &admin, r1, "{}", 400, code_required, -1},
      {"null code", &admin, r1, R"({"totp_code":null})", 400, code_required, -1},
      {"empty code", &admin, r1, totp_body(""), 403, code_refused, -1},
      {"five digits", &admin, r1, totp_body(code(secret, step).substr(1)), 403, code_refused, -1},
      {"code of a step outside the window", &admin, r1, totp_body(code(secret, step + 2)), 403, code_refused, -1},
      {"code already used", &admin, r1, totp_body(code(secret, step - 1)), 403, code_refused, -1},
      {"valid code, unknown request", &admin, unknown, totp_body(code(secret, step)), 404, no_request, -1},
      {"same code, real request", &admin, r1, totp_body(" " + code(secret, step) + "\t"), 200, "", 0},
      {"same code again", &admin, r2, totp_body(code(secret, step)), 403, code_refused, 0},
      {"next step's code", &admin, r2, totp_body(code(secret, step + 1)), 200, "", 1},
      {"approved request, spent code", &admin, r1, totp_body(code(secret, step + 1)), 403, code_refused, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    test::expect_answer(approve(*s.who, v, s.id, s.body), s.status, s.text);
    // Checked after every call, so a refused call that spent a step would show here.
    EXPECT_EQ(last_step(v, admin), std::to_string(step + s.stored_after));
  }
  EXPECT_EQ(column(r1, "status"), "approved");
  EXPECT_EQ(column(r2, "status"), "approved");

  // A refusal after the code check leaves the step as it was.
  util::set_clock_for_tests(util::SysTime(std::chrono::seconds((step + 1) * 30 + 15)));
  test::expect_answer(approve(admin, v, r1, totp_body(code(secret, step + 2))), 400,
                      "request is already 'approved', not pending");
  EXPECT_EQ(last_step(v, admin), std::to_string(step + 1));

  // An unconfirmed enrolment is named as such; turning codes off needs no code.
  ASSERT_EQ(send(second, "POST", v + "/mfa/enroll").status, 200u);
  // second has enrolled but not confirmed, and the refusal names the unconfirmed enrolment.
  test::expect_answer(approve(second, v, r3, "{}"), 403, unconfirmed);
  // Turning codes off is allowed to an admin without a confirmed authenticator.
  test::expect_answer(send(second, "PUT", put, R"({"require_ticket":false,"require_approval_mfa":false})"), 200, "");
  // With codes off, even a non-numeric code is ignored.
  test::expect_answer(approve(second, v, r3, totp_body("garbage")), 200, "");
  EXPECT_EQ(last_step(v, admin), std::to_string(step + 1));
}

// Any member reads the policy; PUT needs require_ticket and require_approval_mfa, keeps stored
// values for fields omitted or null, ignores unknown fields, and records who changed it.
TEST_F(JitTest, AccessPolicy) {
  test::TestDevice admin, editor;
  const std::string v = vault(admin);
  member(v, editor, "editor");
  const std::string p = v + "/access-policy";
  auto g = send(editor, "GET", p);
  EXPECT_EQ(g.status, 200u);
  EXPECT_EQ(g.content_type, "application/json");
  EXPECT_EQ(g.body, default_policy);

  // The third and fourth bodies omit or null the broker and posture fields, and the values stored
  // by the second body stay.
  const struct {
    std::string body;
    std::string stored;  // require_ticket|require_approval_mfa|require_jit_for_broker|posture
  } puts[] = {
      {R"({"require_ticket":true,"require_approval_mfa":false})", "true|false|false|off"},
      {R"({"require_ticket":false,"require_approval_mfa":false,"require_jit_for_broker":true,"posture_disk_encryption":"block"})",
       "false|false|true|block"},
      {R"({"require_ticket":true,"require_approval_mfa":false})", "true|false|true|block"},
      {R"({"require_ticket":true,"require_approval_mfa":false,"require_jit_for_broker":null,"posture_disk_encryption":null})",
       "true|false|true|block"},
      {R"({"require_ticket":true,"require_approval_mfa":false,"posture_disk_encryption":"warn","extra":1})",
       "true|false|true|warn"},
      {R"({"require_ticket":false,"require_approval_mfa":false,"require_jit_for_broker":false,"posture_disk_encryption":"off"})",
       "false|false|false|off"},
  };
  for (const auto& c : puts) {
    SCOPED_TRACE(c.body);
    test::expect_answer(send(admin, "PUT", p, c.body), 200, "");
    EXPECT_EQ(db().scalar("SELECT require_ticket || '|' || require_approval_mfa || '|' || require_jit_for_broker || "
                          "'|' || posture_disk_encryption FROM vault_access_policy WHERE vault_id = $1",
                          {id_of(v)}),
              c.stored);
  }
  // The writer's key and a recent update time are stored with the row.
  EXPECT_EQ(db().scalar("SELECT updated_by || '|' || (updated_at > now() - interval '1 minute') FROM "
                        "vault_access_policy WHERE vault_id = $1",
                        {id_of(v)}),
            admin.pubkey() + "|true");
  // A direct update shows that GET reads the row itself.
  db().sql("UPDATE vault_access_policy SET require_ticket = true, require_jit_for_broker = true, "
           "posture_disk_encryption = 'warn' WHERE vault_id = $1",
           {id_of(v)});
  EXPECT_EQ(send(editor, "GET", p).body,
            R"({"require_ticket":true,"require_approval_mfa":false,"require_jit_for_broker":true,"posture_disk_encryption":"warn"})");

  // The exported loader sees the same row, and the defaults without one.
  auto load = [](const std::string& base) {
    const Uuid id = *util::parse_uuid(id_of(base));
    return asio::co_spawn(
               server().io(),
               [id]() -> asio::awaitable<jit::AccessPolicy> {
                 co_return co_await jit::load_access_policy(server().pool(), id);
               },
               asio::use_future)
        .get();
  };
  // The loader's result written with json::write equals the route's body byte for byte.
  EXPECT_EQ(json::write(load(v)), send(editor, "GET", p).body);
  test::TestDevice other;
  // A fresh vault without a policy row loads the defaults.
  EXPECT_EQ(json::write(load(vault(other))), default_policy);
}

// Readiness counts the vault's admins and those with a confirmed authenticator: admin, recovery,
// second and third make 4, and only admin counts with MFA, since third never confirmed and editor
// is not an admin. self_enrolled is about the caller.
TEST_F(JitTest, ApprovalReadiness) {
  test::TestDevice admin, recovery, second, third, editor;
  const std::string v = vault(admin, &recovery);
  member(v, second, "admin");
  member(v, third, "admin");
  member(v, editor, "editor");
  authenticator(admin, v);
  authenticator(editor, v);
  ASSERT_EQ(send(third, "POST", v + "/mfa/enroll").status, 200u);  // never confirmed

  const struct {
    const test::TestDevice* who;
    std::string body;
  } cases[] = {
      {&admin, R"({"admin_count":4,"admins_with_mfa":1,"admins_without_mfa":3,"self_enrolled":true})"},
      {&third, R"({"admin_count":4,"admins_with_mfa":1,"admins_without_mfa":3,"self_enrolled":false})"},
      {&recovery, R"({"admin_count":4,"admins_with_mfa":1,"admins_without_mfa":3,"self_enrolled":false})"},
  };
  // The recovery device reads readiness too, getting the same counts.
  for (const auto& c : cases) {
    auto r = send(*c.who, "GET", v + "/access-policy/readiness");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.body);
  }
}

// Two admins approve one request while its row is held: one wins, the other finds it decided.
TEST_F(JitTest, RacingApprovalsOfOneRequest) {
  // Holds the request's row with FOR UPDATE from a separate session so both approvals block on it;
  // the test waits for 2 lock waiters, then commits.
  test::TestDevice admin, second, editor;
  const std::string v = vault(admin);
  member(v, second, "admin");
  member(v, editor, "editor");
  const std::string id = request(editor, v, create_body("web"));
  const std::string target = v + "/jit-requests/" + id + "/approve";

  test::SyncSession hold(db().url());
  hold.exec("BEGIN");
  hold.exec("SELECT 1 FROM jit_requests WHERE request_id = '" + id + "' FOR UPDATE");
  auto first = later(admin, target, R"({"minutes":10})");
  auto other = later(second, target, R"({"minutes":20})");
  // Kept and asserted only after COMMIT, so the blocked threads are always released first.
  const bool waiting = lock_waiters(2);
  hold.exec("COMMIT");
  const auto a = first.get();
  const auto b = other.get();
  ASSERT_TRUE(waiting);

  // Exactly one approval succeeds; either not-pending wording is accepted from the other, as it
  // may be refused at either of two checks.
  ASSERT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << " / " << b.body;
  const auto& loser = a.status == 200 ? b : a;
  EXPECT_EQ(loser.status, 400u);
  EXPECT_TRUE(loser.body == approve_not_pending || loser.body == "request is already 'approved', not pending")
      << loser.body;
  const bool first_won = a.status == 200;
  // The stored minutes, 10 or 20, show whose approval was kept.
  EXPECT_EQ(column(id, "approver_pubkey || '|' || extract(epoch FROM grant_ends_at - grant_starts_at)::bigint / 60"),
            first_won ? admin.pubkey() + "|10" : second.pubkey() + "|20");
}

// Approval and denial queued behind a held row, in both orders: the first decides, the second is refused.
TEST_F(JitTest, ApprovalRacingDenial) {
  // Waits for the first call to queue before sending the second, so the first in the lock queue
  // decides and the second is refused in its own route's wording.
  test::TestDevice admin, editor;
  const std::string v = vault(admin);
  member(v, editor, "editor");
  for (const bool deny_first : {true, false}) {
    SCOPED_TRACE(deny_first ? "deny first" : "approve first");
    const std::string id = request(editor, v, create_body("web"));
    const std::string base = v + "/jit-requests/" + id;
    test::SyncSession hold(db().url());
    hold.exec("BEGIN");
    hold.exec("SELECT 1 FROM jit_requests WHERE request_id = '" + id + "' FOR UPDATE");
    auto first = later(admin, base + (deny_first ? "/deny" : "/approve"), "{}");
    const bool one = lock_waiters(1);
    auto second = later(admin, base + (deny_first ? "/approve" : "/deny"), "{}");
    const bool two = lock_waiters(2);
    hold.exec("COMMIT");
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(one && two);
    test::expect_answer(a, 200, "");
    test::expect_answer(b, 400, deny_first ? approve_not_pending : deny_not_pending);
    EXPECT_EQ(column(id, "status"), deny_first ? "denied" : "approved");
  }
}

// Two approvals spend codes at the same moment, queued behind the held authenticator row: the
// first claims its step; the second, with the same or an older step, is refused and undone.
TEST_F(JitTest, RacingApprovalsSpendingCodes) {
  test::TestDevice admin, editor;
  const std::string v = vault(admin);
  member(v, editor, "editor");
  const std::string secret = authenticator(admin, v);
  // Codes are required through a direct upsert.
  require_codes(v);
  const struct {
    const char* what;
    std::int64_t first;
    std::int64_t second;
  } cases[] = {{"one code", 0, 0}, {"older code after a newer one", 1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the spent step to step - 2 in each case, so codes of step - 1 through step + 1 all
    // start fresh.
    db().sql("UPDATE member_mfa SET last_used_step = $1 WHERE device_pubkey = $2",
             {std::to_string(step - 2), admin.pubkey()});
    const std::string x = request(editor, v, create_body("web"));
    const std::string y = request(editor, v, create_body("web"));
    test::SyncSession hold(db().url());
    hold.exec("BEGIN");
    // Holds the authenticator row so both approvals block where they read or record the step.
    hold.exec("SELECT 1 FROM member_mfa WHERE device_pubkey = '" + admin.pubkey() + "' FOR UPDATE");
    auto first = later(admin, v + "/jit-requests/" + x + "/approve", totp_body(code(secret, step + c.first)));
    const bool one = lock_waiters(1);
    auto second = later(admin, v + "/jit-requests/" + y + "/approve", totp_body(code(secret, step + c.second)));
    const bool two = lock_waiters(2);
    hold.exec("COMMIT");
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(one && two);
    test::expect_answer(a, 200, "");
    test::expect_answer(b, 403, code_refused);
    EXPECT_EQ(column(x, "status"), "approved");
    // The refused approval leaves y pending, with no approver and no grant.
    EXPECT_EQ(column(y, "status || '|' || (approver_pubkey IS NULL) || '|' || (grant_ends_at IS NULL)"),
              "pending|true|true");
    EXPECT_EQ(last_step(v, admin), std::to_string(step + c.first));
  }
}

// A failed write of either half undoes the approval and leaves the code usable.
TEST_F(JitTest, FailedWritesUndoTheApproval) {
  // A trigger that raises on update makes each table's write fail in turn; either failure must
  // answer 500 and leave both the request and the spent step as they were.
  test::TestDevice admin, editor;
  const std::string v = vault(admin);
  member(v, editor, "editor");
  const std::string secret = authenticator(admin, v);
  require_codes(v);
  const std::string id = request(editor, v, create_body("web"));
  db().sql("CREATE FUNCTION jit_test_fail() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE EXCEPTION 'injected failure'; END $$");
  const struct {
    std::string table;
    std::string line;
  } cases[] = {
      {"member_mfa", " tessaran_cloud_server::routes::mfa: could not record consumed MFA step: "},
      {"jit_requests", " tessaran_cloud_server::routes::jit: db error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Created on one table per case, so the other table's write could succeed on its own and must
    // still leave no trace.
    db().sql("CREATE TRIGGER jit_test_fail BEFORE UPDATE ON " + c.table +
             " FOR EACH ROW EXECUTE FUNCTION jit_test_fail()");
    test::LogCapture log;
    test::expect_answer(approve(admin, v, id, totp_body(code(secret, step))), 500, "internal error");
    const std::string lines = log.stop();
    // Dropped before the checks, so the next case and the final approval run without it.
    db().sql("DROP TRIGGER jit_test_fail ON " + c.table);
    // The server logs the failure at ERROR under the module of the failing write, with the
    // database's message.
    EXPECT_NE(lines.find("ERROR" + c.line), std::string::npos) << lines;
    EXPECT_NE(lines.find("injected failure"), std::string::npos) << lines;
    EXPECT_EQ(column(id, "status"), "pending");
    EXPECT_EQ(last_step(v, admin), std::to_string(step - 1));
  }
  db().sql("DROP FUNCTION jit_test_fail()");
  // With the function gone, the code of step is still unspent and approves the same request.
  test::expect_answer(approve(admin, v, id, totp_body(code(secret, step))), 200, "");
  EXPECT_EQ(last_step(v, admin), std::to_string(step));
}

// With all but one of the server's connections taken, every route still answers: none holds a
// connection while it takes another, nor while the approval's code is checked.
TEST_F(JitTest, EveryRouteGetsByOnOneConnection) {
  // Takes all but one of the pool's connections inside the server's io context, e.g. 4 of 5; every
  // call below then has only the fifth.
  test::TestDevice admin, editor;
  const std::string v = vault(admin);
  member(v, editor, "editor");
  const std::string secret = authenticator(admin, v);
  const std::string to_deny = request(editor, v, create_body("web"));
  const std::string to_approve = request(editor, v, create_body("web"));
  ASSERT_FALSE(to_approve.empty());

  auto& pool = server().pool();
  auto held = asio::co_spawn(
                  server().io(),
                  [&pool]() -> asio::awaitable<std::vector<pg::PooledConnection>> {
                    std::vector<pg::PooledConnection> out;
                    while (out.size() + 1 < pool.options().max_connections) out.push_back(co_await pool.acquire());
                    co_return out;
                  },
                  asio::use_future)
                  .get();
  // Gives the connections back on the server's io context when the test exits, including through a
  // failed ASSERT.
  struct GiveBack {
    std::vector<pg::PooledConnection>& held;
    ~GiveBack() {
      asio::co_spawn(
          server().io(), [this]() -> asio::awaitable<void> { held.clear(); co_return; }, asio::use_future)
          .get();
    }
  } give_back{held};

  const std::string rq = v + "/jit-requests/";
  // The first call turns codes on, so the later approval must check a code while on the one
  // connection; the revoke runs last to end that grant.
  const struct {
    const test::TestDevice* who;
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
  } calls[] = {
      {&admin, "PUT", v + "/access-policy", R"({"require_ticket":false,"require_approval_mfa":true})", 200},
      {&editor, "GET", v + "/access-policy", "", 200},
      {&admin, "GET", v + "/access-policy/readiness", "", 200},
      {&editor, "POST", v + "/jit-requests", create_body("db"), 200},
      {&admin, "GET", v + "/jit-requests", "", 200},
      {&admin, "GET", v + "/jit-requests?status=pending", "", 200},
      {&editor, "GET", rq + to_deny, "", 200},
      {&admin, "POST", rq + to_deny + "/deny", "{}", 200},
      {&admin, "POST", rq + to_approve + "/approve", totp_body(code(secret, step)), 200},
      {&editor, "GET", v + "/jit-active/web", "", 200},
      {&admin, "POST", rq + to_approve + "/revoke", "", 200},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = send(*c.who, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(column(to_approve, "status"), "revoked");
  // The approval spent the code of step.
  EXPECT_EQ(last_step(v, admin), std::to_string(step));
}

// Without the MFA master key: approvals where codes are required, and requiring them.
TEST(JitWithoutMfaKey, ApprovalAndPolicy) {
  // A separate server with the master key cleared.
  test::TestServer server([](Config& c) { c.mfa_master_key.reset(); });
  test::TestDevice admin, editor;
  const std::string v = test::vault_path(test::create_vault(server.port(), admin));
  // 11 is the length of "/v1/vaults/", leaving the vault id.
  test::add_member(server.db(), v.substr(11), editor.pubkey(), "editor");
  auto send = [&](const test::TestDevice& dev, const std::string& method, const std::string& target,
                  const std::string& body = "") { return dev.send(server.port(), method, target, body); };
  auto r = send(editor, "POST", v + "/jit-requests", create_body("web"));
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id(boost::json::parse(r.body).at("request_id").as_string());
  const std::string unknown = util::to_string(util::random_uuid());

  // Posture is validated before the key: a bad posture gets its own refusal even though codes
  // cannot be required.
  test::expect_answer(send(admin, "PUT", v + "/access-policy",
                           R"({"require_ticket":false,"require_approval_mfa":true,"posture_disk_encryption":"x"})"),
                      400, bad_posture);
  test::expect_answer(send(admin, "PUT", v + "/access-policy", R"({"require_ticket":false,"require_approval_mfa":true})"),
                      400, cannot_require);
  // Without codes required the key is not needed.
  test::expect_answer(send(admin, "POST", v + "/jit-requests/" + id + "/approve", "{}"), 200, "");

  // Forces codes on directly, since the route refuses it without the key.
  server.db().sql("INSERT INTO vault_access_policy (vault_id, require_approval_mfa) VALUES ($1, true)",
                  {v.substr(11)});
  const std::string next(
      boost::json::parse(send(editor, "POST", v + "/jit-requests", create_body("web")).body).at("request_id").as_string());
  // Where codes are required, approval answers 503 before the request is looked up, so an unknown
  // id gets it too.
  for (const std::string& target : {next, unknown}) {
    test::expect_answer(send(admin, "POST", v + "/jit-requests/" + target + "/approve", "{}"), 503, unavailable);
  }
  // The admin check still comes before the key check.
  test::expect_answer(send(editor, "POST", v + "/jit-requests/" + next + "/approve", "{}"), 403, not_admin);
  test::expect_answer(send(admin, "PUT", v + "/access-policy", R"({"require_ticket":false,"require_approval_mfa":false})"),
                      200, "");
  // Readiness answers without the key: the one admin counts as without MFA.
  EXPECT_EQ(send(admin, "GET", v + "/access-policy/readiness").body,
            R"({"admin_count":1,"admins_with_mfa":0,"admins_without_mfa":1,"self_enrolled":false})");
}

}  // namespace
