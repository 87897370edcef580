/*
 * Exercises the vault MFA routes (status, enroll, confirm, disable), together with the approval
 * check and step consumption that later routes call, against a per-test server backed by
 * PostgreSQL. The process clock is pinned to the middle of a 30-second TOTP step. Tests reach the
 * routes through signed device requests. They read member_mfa and vault_access_policy directly to
 * see what each call stored, and they compute codes locally from the returned base32 secret at an
 * explicit step. Coroutine helpers run route functions on the server's io context and block on a
 * future. A second SQL session holding a row lock forces one request to run behind a concurrent
 * confirmation.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "mfa.hpp"
#include "routes/mfa_routes.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/base32.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
namespace asio = boost::asio;
namespace mfa_routes = tessaran::routes::mfa;

namespace {

using namespace std::chrono_literals;

// Expected refusal bodies, compared byte for byte, so any change in a route's wording has to be
// mirrored here.
constexpr const char* unavailable = "this server is not configured for approval MFA (MFA_MASTER_KEY is unset)";
constexpr const char* not_member = "not a member of this vault";
constexpr const char* code_refused = "that one-time code is not valid";
constexpr const char* confirm_refused = "that code is not valid — check your authenticator and try again";
constexpr const char* already_enrolled =
    "an authenticator is already enrolled — disable it first (which needs a current code)";

// Every byte of the key is set to fill, so different fill values give keys that do not match; the
// server runs with 7, and 9 stands for a key the server does not have.
MasterKey key_of(std::uint8_t fill) {
  MasterKey k{};
  k.fill(fill);
  return k;
}

// Uses the step number passed in, not the clock, so a test can produce a past, current or future
// code at will. A secret that fails to decode records a failure and yields the empty string.
std::string code_for(const std::string& secret, std::int64_t step) {
  auto key = util::base32_decode(secret);
  EXPECT_TRUE(key) << secret;
  return key ? tessaran::mfa::hotp(*key, static_cast<std::uint64_t>(step)) : "";
}

// Boost.JSON escapes the code, so whitespace and control characters survive intact; for example "
// 123456\n" becomes {"code":" 123456\n"}.
std::string code_body(const std::string& code) {
  return "{\"code\":" + boost::json::serialize(boost::json::string(code)) + "}";
}

// Every test runs in the middle of a 30-second step, so the window of accepted codes is known.
class MfaRoutesTest : public ::testing::Test {
 protected:
  // Floors to whole seconds and divides by 30 to get the current step, then pins the clock inside
  // it; at 1000 s past the epoch, step is 33 and the clock is pinned at 33*30+15 = 1005 s.
  void SetUp() override {
    const auto real = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    step = real.time_since_epoch().count() / 30;
    pin(step);
  }
  // Hands the clock hook a default-constructed time, so the pin set here does not outlive the
  // test.
  void TearDown() override { util::set_clock_for_tests(util::SysTime{}); }

  // Pinning 15 s into step s keeps every code a half-step away from a boundary; calling it with
  // step+1 or step+2 moves time forward without sleeping.
  static void pin(std::int64_t s) { util::set_clock_for_tests(util::SysTime(std::chrono::seconds(s * 30 + 15))); }

  // Builds a fresh server whose Config carries the given master key; nullopt gives a server
  // without approval MFA. It must run before port(), db() or any request.
  void start(std::optional<MasterKey> key) {
    server = std::make_unique<test::TestServer>([key](Config& c) { c.mfa_master_key = key; });
  }
  std::uint16_t port() const { return server->port(); }
  test::TestDatabase& db() { return server->db(); }

  std::string create_vault(const test::TestDevice& admin, const std::string& label = "Ops") {
    return test::create_vault(port(), admin, label);
  }
  void add_member(const std::string& vault, const test::TestDevice& dev, const std::string& role = "editor") {
    test::add_member(db(), vault, dev.pubkey(), role);
  }
  // Upserts on vault_id, so a second call flips the flag on the existing policy row instead of
  // failing on the primary key.
  void require_codes(const std::string& vault, bool on) {
    db().sql("INSERT INTO vault_access_policy (vault_id, require_approval_mfa) VALUES ($1, $2) "
             "ON CONFLICT (vault_id) DO UPDATE SET require_approval_mfa = EXCLUDED.require_approval_mfa",
             {vault, on ? "true" : "false"});
  }

  // "status" becomes a GET on .../mfa and ignores the body; any other action is a POST to
  // .../mfa/<action> with the body.
  test::HttpResponse call(const test::TestDevice& dev, const std::string& vault, const std::string& action,
                          const std::string& body = "") {
    if (action == "status") return dev.send(port(), "GET", "/v1/vaults/" + vault + "/mfa");
    return dev.send(port(), "POST", "/v1/vaults/" + vault + "/mfa/" + action, body);
  }
  // Returns the base32 secret from a 200 response; otherwise it records a failure and returns
  // empty, and a later code_for on it fails too.
  std::string enroll(const test::TestDevice& dev, const std::string& vault) {
    auto r = call(dev, vault, "enroll");
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200) return {};
    return std::string(boost::json::parse(r.body).at("secret").as_string());
  }
  // Enrolled and confirmed with the code of `at`, which becomes the last used step.
  std::string enroll_confirmed(const test::TestDevice& dev, const std::string& vault, std::int64_t at) {
    const std::string secret = enroll(dev, vault);
    auto r = call(dev, vault, "confirm", code_body(code_for(secret, at)));
    EXPECT_EQ(r.status, 200u) << r.body;
    return secret;
  }

  // The column text is spliced into the query, so any SQL expression works. "no row" means the row
  // is absent, and nullopt means the value is SQL NULL; tests use the two to tell a deletion from
  // a NULL column.
  std::optional<std::string> stored(const std::string& column, const std::string& vault,
                                    const test::TestDevice& dev) {
    auto rows = db().sql("SELECT " + column + " FROM member_mfa WHERE vault_id = $1 AND device_pubkey = $2",
                         {vault, dev.pubkey()});
    if (rows.empty()) return "no row";
    return rows[0][0];
  }

  // The approval check as a later route runs it, as "pass", "step N" or "status body".
  std::string check(const std::string& vault, const test::TestDevice& dev, std::optional<std::string> code) {
    // The vault string is assumed to parse as a UUID. The check runs through co_spawn on the
    // server's io context, and the test thread blocks on the future.
    const Uuid id = *util::parse_uuid(vault);
    auto fut = asio::co_spawn(
        server->io(),
        [this, id, key = dev.pubkey(), code]() -> asio::awaitable<mfa_routes::ApprovalCheck> {
          co_return co_await mfa_routes::check_approval_mfa(server->pool(), server->config(), id, key, code);
        },
        asio::use_future);
    auto out = fut.get();
    // The optional<int64> alternative is a pass: empty means nothing to consume ("pass"), a value
    // is the step a caller would spend ("step N"). An http::Response is a refusal, rendered as
    // status and body.
    if (auto* s = std::get_if<std::optional<std::int64_t>>(&out)) return *s ? "step " + std::to_string(**s) : "pass";
    const auto& r = std::get<http::Response>(out);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    return std::to_string(r.status) + " " + r.body;
  }
  // Calls consume_step with no route in between and hands back the future, so several calls can be
  // in flight at once; the bool says whether this call recorded the step.
  std::future<bool> consume_async(const std::string& vault, const std::string& device, std::int64_t s) {
    const Uuid id = *util::parse_uuid(vault);
    return asio::co_spawn(
        server->io(),
        [this, id, device, s]() -> asio::awaitable<bool> {
          co_return co_await mfa_routes::consume_step(server->pool(), id, device, s);
        },
        asio::use_future);
  }
  bool consume(const std::string& vault, const test::TestDevice& dev, std::int64_t s) {
    return consume_async(vault, dev.pubkey(), s).get();
  }

  // Until a statement of the server waits for a row lock that the test holds.
  bool wait_for_lock_waiter() {
    // Polls every 10 ms for up to 2000 tries, about 20 s, for any session of this database waiting
    // on a Lock event, and returns false on timeout. It counts every such session, not only the
    // server's.
    for (int i = 0; i < 2000; ++i) {
      if (db().scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock'") != "0")
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The request, sent while another session holds the member's row with its confirmation at
  // `step`, which commits once the request waits on the lock; none when it never waited.
  std::optional<test::HttpResponse> behind_a_confirmation(const test::TestDevice& admin,
                                                         const std::function<test::HttpResponse()>& request) {
    // A separate synchronous session opens a transaction and updates the admin's row to confirmed
    // with last_used_step = step, holding that row lock uncommitted. The UPDATE matches on
    // device_pubkey alone, across every vault.
    test::SyncSession other(db().url());
    other.exec("BEGIN");
    other.exec("UPDATE member_mfa SET confirmed_at = now(), last_used_step = $1 WHERE device_pubkey = $2",
               {std::to_string(step), admin.pubkey()});
    // std::launch::async puts the request on another thread at once. A deferred launch would only
    // run at get(), after the commit, and the helper would never see a waiter.
    auto pending = std::async(std::launch::async, request);
    const bool waiting = wait_for_lock_waiter();
    // Commits whether or not a waiter was seen, so the request can always finish; without a seen
    // wait the interleaving is unproven and the result is dropped.
    other.exec("COMMIT");
    auto r = pending.get();
    if (!waiting) return std::nullopt;
    return r;
  }

  std::int64_t step = 0;
  std::unique_ptr<test::TestServer> server;
};

// Builds the exact key order and spacing the status route is expected to emit, so comparisons are
// plain string equality.
std::string status_json(bool enrolled, bool confirmed, bool required, bool supported) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"enrolled\":") + b(enrolled) + ",\"confirmed\":" + b(confirmed) +
         ",\"required_for_approval\":" + b(required) + ",\"server_supports_mfa\":" + b(supported) + "}";
}

// While an instance lives, log output is captured into text; the destructor detaches the capture
// before text goes away.
struct CapturedLog {
  CapturedLog() { log::capture_for_tests(&text); }
  ~CapturedLog() { log::capture_for_tests(nullptr); }
  std::string text;
};

}  // namespace

TEST_F(MfaRoutesTest, WithoutMasterKeyOnlyStatusAnswers) {
  start(std::nullopt);
  test::TestDevice admin, outsider;
  const std::string vault = create_vault(admin);
  ASSERT_FALSE(vault.empty());

  // The body reader refuses before the membership check.
  EXPECT_EQ(call(outsider, vault, "confirm", "{}").status, 422u);
  EXPECT_EQ(outsider.send(port(), "POST", "/v1/vaults/" + vault + "/mfa/disable", "x", "text/plain").status, 415u);

  // An outsider gets 403 on every action, status included, because each body carries a code and so
  // gets past the body reader.
  for (const char* action : {"status", "enroll", "confirm", "disable"}) {
    auto r = call(outsider, vault, action, code_body("123456"));
    EXPECT_EQ(r.status, 403u) << action;
    EXPECT_EQ(r.body, not_member) << action;
  }
  auto s = call(admin, vault, "status");
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_EQ(s.body, status_json(false, false, false, false));
  // A member gets 503 with a plain-text body on each action that needs the key, while status still
  // answers.
  for (const char* action : {"enroll", "confirm", "disable"}) {
    auto r = call(admin, vault, action, code_body("123456"));
    EXPECT_EQ(r.status, 503u) << action;
    EXPECT_EQ(r.body, unavailable) << action;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << action;
  }

  // Status still reads the row and the policy; disable still refuses with a row present.
  db().sql("INSERT INTO member_mfa (vault_id, device_pubkey, secret_ct, secret_salt, secret_nonce, confirmed_at, "
           "last_used_step) VALUES ($1, $2, '\\x00', '\\x00', '\\x00', now(), 1)",
           {vault, admin.pubkey()});
  require_codes(vault, true);
  EXPECT_EQ(call(admin, vault, "status").body, status_json(true, true, true, false));
  EXPECT_EQ(call(admin, vault, "disable", code_body("123456")).status, 503u);
  EXPECT_EQ(stored("last_used_step", vault, admin), "1");

  // The approval check needs the key only where the vault requires codes.
  EXPECT_EQ(check(vault, admin, "123456"), std::string("503 ") + unavailable);
  EXPECT_EQ(check(vault, outsider, std::nullopt), std::string("503 ") + unavailable);
  require_codes(vault, false);
  // With the flag off, even a string that is not a code passes; with no policy row at all the
  // check passes as well.
  EXPECT_EQ(check(vault, outsider, "not a code"), "pass");
  db().sql("DELETE FROM vault_access_policy WHERE vault_id = $1", {vault});
  EXPECT_EQ(check(vault, outsider, std::nullopt), "pass");
  EXPECT_EQ(call(admin, vault, "status").body, status_json(true, true, false, false));
}

TEST_F(MfaRoutesTest, EnrolConfirmAndReenrol) {
  start(key_of(7));
  test::TestDevice admin, editor;
  const std::string vault = create_vault(admin, "Ops Team é");
  ASSERT_FALSE(vault.empty());
  add_member(vault, editor);

  // The editor has no member_mfa row, so confirm has nothing to check the code against.
  EXPECT_EQ(call(editor, vault, "confirm", code_body("123456")).body, "no enrollment in progress — start one first");

  auto first = call(admin, vault, "enroll");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.content_type, "application/json");
  const auto out = boost::json::parse(first.body).as_object();
  // Exactly two fields come back, and the raw body must begin with the secret field.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(first.body.rfind("{\"secret\":", 0), 0u) << first.body;
  const std::string secret1(out.at("secret").as_string());
  // 32 base32 characters carry 32*5 = 160 bits.
  EXPECT_TRUE(std::regex_match(secret1, std::regex("[A-Z2-7]{32}"))) << secret1;
  // The vault label is percent-encoded as UTF-8 bytes: a space becomes %20 and é becomes %C3%A9.
  EXPECT_EQ(out.at("uri").as_string(), "otpauth://totp/Tessaran:Ops%20Team%20%C3%A9?secret=" + secret1 +
                                           "&issuer=Tessaran&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(call(admin, vault, "status").body, status_json(true, false, false, true));
  // The secret is stored sealed as ciphertext, salt and nonce of 48, 16 and 12 bytes; confirmed_at
  // and last_used_step stay NULL until a confirmation.
  auto row = db().sql("SELECT length(secret_ct), length(secret_salt), length(secret_nonce), confirmed_at, "
                      "last_used_step, created_at FROM member_mfa WHERE vault_id = $1 AND device_pubkey = $2",
                      {vault, admin.pubkey()});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "48");
  EXPECT_EQ(row[0][1], "16");
  EXPECT_EQ(row[0][2], "12");
  EXPECT_EQ(row[0][3], std::nullopt);
  EXPECT_EQ(row[0][4], std::nullopt);
  const auto created = row[0][5];

  // A second enrolment replaces the secret and keeps the row's creation time.
  const std::string secret2 = enroll(admin, vault);
  EXPECT_NE(secret2, secret1);
  EXPECT_EQ(stored("created_at", vault, admin), created);

  // A code from the replaced secret, a non-numeric code and the empty code all get the same 400
  // body and leave the row unconfirmed.
  for (const std::string& bad : {code_for(secret1, step), std::string("abc"), std::string("")}) {
    auto r = call(admin, vault, "confirm", code_body(bad));
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.body, confirm_refused) << bad;
  }
  EXPECT_EQ(stored("confirmed_at", vault, admin), std::nullopt);

  // Whitespace around the code is trimmed before it is checked.
  auto ok = call(admin, vault, "confirm", code_body(" " + code_for(secret2, step) + "\n"));
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(stored("last_used_step", vault, admin), std::to_string(step));
  EXPECT_NE(stored("confirmed_at", vault, admin), std::nullopt);
  EXPECT_EQ(call(admin, vault, "status").body, status_json(true, true, false, true));

  // Once the row is confirmed, confirm refuses even a code for a fresh step.
  auto again = call(admin, vault, "confirm", code_body(code_for(secret2, step + 1)));
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, "this authenticator is already confirmed");

  const auto ct = stored("encode(secret_ct, 'hex')", vault, admin);
  // Re-enrolling a confirmed authenticator is refused, and neither the ciphertext nor the last
  // used step moves.
  auto re = call(admin, vault, "enroll");
  EXPECT_EQ(re.status, 400u);
  EXPECT_EQ(re.body, already_enrolled);
  EXPECT_EQ(stored("encode(secret_ct, 'hex')", vault, admin), ct);
  EXPECT_EQ(stored("last_used_step", vault, admin), std::to_string(step));

  // Leaving the vault keeps the authenticator; coming back finds it as it was.
  db().sql("DELETE FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2", {vault, admin.pubkey()});
  for (const char* action : {"status", "enroll", "confirm", "disable"}) {
    EXPECT_EQ(call(admin, vault, action, code_body("")).body, not_member) << action;
  }
  add_member(vault, admin, "admin");
  EXPECT_EQ(call(admin, vault, "status").body, status_json(true, true, false, true));
  EXPECT_EQ(stored("encode(secret_ct, 'hex')", vault, admin), ct);

  // One vault's authenticator does not count in another.
  const std::string other = create_vault(admin);
  EXPECT_EQ(call(admin, other, "status").body, status_json(false, false, false, true));
}

TEST_F(MfaRoutesTest, ProvisioningUriLabel) {
  start(key_of(7));
  test::TestDevice admin;
  struct Case {
    std::string label, uri_label;
  };
  // Unreserved characters pass through. An empty or whitespace-only label, the ideographic space
  // U+3000 included, becomes "vault". Inner text keeps its spaces, percent-encoded rather than
  // trimmed, and ':' and '/' are encoded.
  const Case cases[] = {
      {"Prod-1.a_b~", "Prod-1.a_b~"},
      {"", "vault"},
      {"   ", "vault"},
      {"\t\u3000\n", "vault"},
      {" x ", "%20x%20"},
      {"a:b/c", "a%3Ab%2Fc"},
  };
  for (const auto& c : cases) {
    const std::string vault = create_vault(admin, c.label);
    auto r = call(admin, vault, "enroll");
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string uri(boost::json::parse(r.body).at("uri").as_string());
    // Only the part before '?' is compared; the query is covered by EnrolConfirmAndReenrol.
    EXPECT_EQ(uri.substr(0, uri.find('?')), "otpauth://totp/Tessaran:" + c.uri_label) << c.label;
  }
}

TEST_F(MfaRoutesTest, DisableAndStepReplay) {
  start(key_of(7));
  test::TestDevice admin;
  const std::string vault = create_vault(admin);
  ASSERT_FALSE(vault.empty());

  // With no row, disable refuses before looking at the code.
  auto none = call(admin, vault, "disable", code_body("123456"));
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(none.body, "no authenticator is enrolled for this device");

  // An unconfirmed enrolment goes with any code, the empty one included; a body without one is refused.
  enroll(admin, vault);
  // "{}" has no code field, so the body reader refuses with 422 before the route sees that any
  // code would do.
  EXPECT_EQ(call(admin, vault, "disable", "{}").status, 422u);
  EXPECT_EQ(call(admin, vault, "disable", code_body("")).status, 200u);
  EXPECT_EQ(stored("1", vault, admin), "no row");

  const std::string secret = enroll_confirmed(admin, vault, step);
  // Starts at "000000" and bumps the last digit until the code differs from those of step-1, step
  // and step+1; if step's code were "000000", wrong becomes "000001".
  std::string wrong = "000000";
  while (wrong == code_for(secret, step - 1) || wrong == code_for(secret, step) || wrong == code_for(secret, step + 1))
    wrong[5]++;
  // The step used at confirmation and every earlier one are spent.
  for (const std::string& bad : {wrong, code_for(secret, step), code_for(secret, step - 1), std::string("")}) {
    auto r = call(admin, vault, "disable", code_body(bad));
    EXPECT_EQ(r.status, 403u) << bad;
    EXPECT_EQ(r.body, code_refused) << bad;
  }
  // Refused attempts leave last_used_step where the confirmation put it.
  EXPECT_EQ(stored("last_used_step", vault, admin), std::to_string(step));

  // An approval spends the next step; the same code is then refused, the one after accepted.
  require_codes(vault, true);
  // Moves the clock one step on. The check names step+1 without spending it, and consume then
  // spends it, so the check and disable both refuse that code afterwards.
  pin(step + 1);
  EXPECT_EQ(check(vault, admin, code_for(secret, step + 1)), "step " + std::to_string(step + 1));
  EXPECT_TRUE(consume(vault, admin, step + 1));
  EXPECT_EQ(check(vault, admin, code_for(secret, step + 1)), std::string("403 ") + code_refused);
  EXPECT_EQ(call(admin, vault, "disable", code_body(code_for(secret, step + 1))).status, 403u);
  // After a further step, a fresh code disables and deletes the row; status still shows codes
  // required, because that comes from the policy row.
  pin(step + 2);
  auto off = call(admin, vault, "disable", code_body(code_for(secret, step + 2)));
  EXPECT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(off.body, "");
  EXPECT_EQ(stored("1", vault, admin), "no row");
  EXPECT_EQ(call(admin, vault, "status").body, status_json(false, false, true, true));
}

TEST_F(MfaRoutesTest, ApprovalCheckRefusalsInOrder) {
  start(key_of(7));
  test::TestDevice admin, bare, started;
  const std::string vault = create_vault(admin);
  ASSERT_FALSE(vault.empty());
  add_member(vault, bare, "admin");
  add_member(vault, started, "admin");
  // The admin confirmed at step-1, which is therefore spent, so the current step's code is the
  // first usable one; started holds an unconfirmed enrolment.
  const std::string secret = enroll_confirmed(admin, vault, step - 1);
  const std::string started_secret = enroll(started, vault);
  const std::string now_code = code_for(secret, step);

  // No policy row, or codes not required: nothing is looked at.
  EXPECT_EQ(check(vault, bare, "garbage"), "pass");
  require_codes(vault, false);
  EXPECT_EQ(check(vault, bare, std::nullopt), "pass");

  require_codes(vault, true);
  struct Case {
    const test::TestDevice* dev;
    std::optional<std::string> code;
    std::string expected;
  };
  const std::string no_authenticator =
      "403 this vault requires MFA to approve, and this device has no authenticator enrolled";
  const std::string unconfirmed = "403 this device started enrolling an authenticator but never confirmed it";
  // The order shows up in the cases: a missing or unconfirmed authenticator is reported before the
  // code is looked at, a missing code gives 400, and an empty, short or spent code gives 403.
  const Case cases[] = {
      {&bare, std::nullopt, no_authenticator},
      {&bare, now_code, no_authenticator},
      {&started, std::nullopt, unconfirmed},
      {&started, code_for(started_secret, step), unconfirmed},
      {&admin, std::nullopt, "400 a one-time code is required to approve in this vault"},
      {&admin, "", std::string("403 ") + code_refused},
      {&admin, "12345", std::string("403 ") + code_refused},
      {&admin, code_for(secret, step - 1), std::string("403 ") + code_refused},
      {&admin, "\t" + now_code + " ", "step " + std::to_string(step)},
      // The check alone spends nothing.
      {&admin, now_code, "step " + std::to_string(step)},
  };
  for (const auto& c : cases) EXPECT_EQ(check(vault, *c.dev, c.code), c.expected) << c.code.value_or("(none)");
  // After ten checks nothing is spent: the admin's step is still step-1, and the unconfirmed row
  // has none.
  EXPECT_EQ(stored("last_used_step", vault, admin), std::to_string(step - 1));
  EXPECT_EQ(stored("last_used_step", vault, started), std::nullopt);

  // Consuming step makes its code spent, while the code for step+1 is still accepted.
  EXPECT_TRUE(consume(vault, admin, step));
  EXPECT_EQ(check(vault, admin, now_code), std::string("403 ") + code_refused);
  EXPECT_EQ(check(vault, admin, code_for(secret, step + 1)), "step " + std::to_string(step + 1));

  // A damaged secret answers as a missing key, and only the check says why in the log.
  db().sql("UPDATE member_mfa SET secret_nonce = '\\x0102030405060708090a0b' WHERE device_pubkey = $1",
           {admin.pubkey()});
  // Log capture starts here and lasts to the end of the test.
  CapturedLog logs;
  EXPECT_EQ(check(vault, admin, code_for(secret, step + 1)), std::string("503 ") + unavailable);
  EXPECT_NE(logs.text.find("ERROR tessaran_cloud_server::routes::mfa: mfa secret unseal failed: stored MFA secret "
                           "nonce is malformed\n"),
            std::string::npos)
      << logs.text;
}

TEST_F(MfaRoutesTest, SecretSealedUnderAnotherKey) {
  start(key_of(7));
  test::TestDevice admin, pending_a, pending_b;
  const std::string vault = create_vault(admin);
  ASSERT_FALSE(vault.empty());
  add_member(vault, pending_a);
  add_member(vault, pending_b);
  require_codes(vault, true);

  // Seals a fresh secret under key 9 while the server runs under key 7, giving rows the server
  // cannot unseal.
  const std::string secret = tessaran::mfa::generate_secret();
  const MasterKey old_key = key_of(9);
  auto sealed = tessaran::mfa::seal_secret(old_key, secret);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // The sealed parts go in as hex and are decoded in SQL. A confirmed row gets now() and step-1,
  // and an unconfirmed one gets NULL in both columns through the CASE on $6.
  auto insert = [&](const test::TestDevice& dev, bool confirmed) {
    db().sql("INSERT INTO member_mfa (vault_id, device_pubkey, secret_ct, secret_salt, secret_nonce, confirmed_at, "
             "last_used_step) VALUES ($1, $2, decode($3, 'hex'), decode($4, 'hex'), decode($5, 'hex'), "
             "CASE WHEN $6::bigint IS NOT NULL THEN now() END, $6::bigint)",
             {vault, dev.pubkey(), util::to_hex(sealed->ct), util::to_hex(sealed->salt), util::to_hex(sealed->nonce),
              confirmed ? std::optional(std::to_string(step - 1)) : std::nullopt});
  };
  insert(admin, true);
  insert(pending_a, false);
  insert(pending_b, false);
  const std::string code = code_for(secret, step);

  CapturedLog logs;
  // Confirm and disable both answer 503 but log nothing; the log stays empty until the approval
  // check runs.
  auto c = call(pending_a, vault, "confirm", code_body(code));
  EXPECT_EQ(c.status, 503u);
  EXPECT_EQ(c.body, unavailable);
  auto d = call(admin, vault, "disable", code_body(code));
  EXPECT_EQ(d.status, 503u);
  EXPECT_EQ(d.body, unavailable);
  EXPECT_EQ(logs.text, "");
  // Enroll refuses on the confirmed row without needing to unseal it, and the last used step is
  // untouched.
  EXPECT_EQ(call(admin, vault, "enroll").body, already_enrolled);
  EXPECT_EQ(stored("last_used_step", vault, admin), std::to_string(step - 1));

  EXPECT_EQ(check(vault, admin, code), std::string("503 ") + unavailable);
  EXPECT_NE(logs.text.find("ERROR tessaran_cloud_server::routes::mfa: mfa secret unseal failed: MFA secret could not "
                           "be decrypted — MFA_MASTER_KEY does not match the one this enrollment was created under\n"),
            std::string::npos)
      << logs.text;

  // Unconfirmed enrolments under the old key can still be replaced or removed.
  const std::string fresh = enroll(pending_a, vault);
  // pending_a's row is replaced under the current key and confirms; pending_b's unconfirmed row is
  // deleted with the empty code, without any unsealing.
  EXPECT_EQ(call(pending_a, vault, "confirm", code_body(code_for(fresh, step))).status, 200u);
  EXPECT_EQ(call(pending_b, vault, "disable", code_body("")).status, 200u);
  EXPECT_EQ(stored("1", vault, pending_b), "no row");
}

TEST_F(MfaRoutesTest, ConsumedStepNeverMovesBack) {
  start(key_of(7));
  test::TestDevice admin, stranger;
  const std::string vault = create_vault(admin);
  ASSERT_FALSE(vault.empty());
  enroll_confirmed(admin, vault, step);

  // A step is recorded only when it is above last_used_step: step+1 after a confirmation at step
  // succeeds, step and a repeated step+1 fail, and a device with no row gets false.
  EXPECT_TRUE(consume(vault, admin, step + 1));
  EXPECT_FALSE(consume(vault, admin, step));
  EXPECT_FALSE(consume(vault, admin, step + 1));
  EXPECT_EQ(stored("last_used_step", vault, admin), std::to_string(step + 1));
  EXPECT_FALSE(consume(vault, stranger, step + 5));

  // Approvals spending one code at the same moment: exactly one records it.
  std::vector<std::future<bool>> racing;
  // All eight futures are started before any is awaited, so their updates overlap on the server.
  for (int i = 0; i < 8; ++i) racing.push_back(consume_async(vault, admin.pubkey(), step + 2));
  int won = 0;
  for (auto& f : racing) won += f.get() ? 1 : 0;
  EXPECT_EQ(won, 1);
  EXPECT_EQ(stored("last_used_step", vault, admin), std::to_string(step + 2));
}

TEST_F(MfaRoutesTest, ConfirmLosingToAConcurrentUseOfItsStepIsRefused) {
  start(key_of(7));
  test::TestDevice admin;
  const std::string vault = create_vault(admin);
  ASSERT_FALSE(vault.empty());
  const std::string secret = enroll(admin, vault);

  // Another request is storing this very step: the confirmation reads the row before that commits.
  const auto r = behind_a_confirmation(admin, [&] { return call(admin, vault, "confirm", code_body(code_for(secret, step))); });
  // Without an observed lock wait the interleaving never happened, so the test fails rather than
  // passing vacuously.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->body, confirm_refused);
  // The committed confirmation's step stands, and the refused request did not write over it.
  EXPECT_EQ(stored("last_used_step", vault, admin), std::to_string(step));
}

TEST_F(MfaRoutesTest, EnrolmentRacingAConfirmationKeepsIt) {
  start(key_of(7));
  test::TestDevice admin;
  const std::string vault = create_vault(admin);
  ASSERT_FALSE(vault.empty());
  const std::string secret = enroll(admin, vault);
  const auto ct = stored("encode(secret_ct, 'hex')", vault, admin);

  // The confirmation commits after the enrolment found the row unconfirmed.
  const auto r = behind_a_confirmation(admin, [&] { return call(admin, vault, "enroll"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->body, already_enrolled);
  EXPECT_NE(stored("confirmed_at", vault, admin), std::nullopt);
  EXPECT_EQ(stored("last_used_step", vault, admin), std::to_string(step));
  EXPECT_EQ(stored("encode(secret_ct, 'hex')", vault, admin), ct);
  // The confirmed secret is still the one in use.
  EXPECT_EQ(call(admin, vault, "disable", code_body(code_for(secret, step + 1))).status, 200u);
}
