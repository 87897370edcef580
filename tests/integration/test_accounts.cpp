/*
 * Integration tests of e-mail sign-in. A request for a code stores a hashed six-digit code, tied
 * to the requesting device's key, under the normalised address, and posts an e-mail to a fake mail
 * server. Verifying a code checks it against that row, deletes the row and links the device to the
 * single account for the address. Pure cases pin verify_login_code, format_code and
 * normalize_email. Fixture tests start a server pointed at the fake, pin the clock, capture the
 * log and read rows directly. Others fill the outgoing-request slots to show that e-mails have
 * their own capacity and get a 503 when even that stays full.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "log.hpp"
#include "http/client.hpp"
#include "routes/accounts.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_idp.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "util/blocking.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

using namespace tessaran;
namespace asio = boost::asio;
using routes::accounts::format_code;
using routes::accounts::normalize_email;
using routes::accounts::verify_login_code;

namespace {

const std::string api_key = "re_test_5f2c9a1d7e";
const std::string sender = "Tessaran Test <login@mail.test>";
// Tests search the captured log for this prefix plus the expected message, so the level, target
// and wording are all checked.
const std::string log_prefix = "ERROR tessaran_cloud_server::routes::accounts: accounts error: ";

std::string upper(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7f valid for toupper; only ASCII letters change.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Restores the real clock however the test ends.
struct PinnedClock {
  explicit PinnedClock(std::int64_t unix_ms) { set(unix_ms); }
  // Runs even when an ASSERT ends the test early, so the next test does not inherit the pinned
  // time.
  ~PinnedClock() { util::set_clock_for_tests(util::SysTime{}); }
  void set(std::int64_t unix_ms) { util::set_clock_for_tests(util::SysTime(std::chrono::milliseconds(unix_ms))); }
};

// Log lines of the server under test; the capture ends with the object.
struct CapturedLog {
  std::string text;
  CapturedLog() { log::capture_for_tests(&text); }
  // The destructor body detaches the capture before the text member is destroyed, so the log never
  // writes into a freed string.
  ~CapturedLog() { log::capture_for_tests(nullptr); }
};

class AccountsTest : public ::testing::Test {
 protected:
  // adjust runs after the mail settings, so a test can override or unset them. start must come
  // before port() or db(), which dereference server.
  void start(std::function<void(Config&)> adjust = {}) {
    server = std::make_unique<test::TestServer>([&](Config& c) {
      c.resend_api_key = api_key;
      c.email_from = sender;
      c.resend_api_base = mail.base_url();
      if (adjust) adjust(c);
    });
  }

  std::uint16_t port() const { return server->port(); }
  test::TestDatabase& db() { return server->db(); }

  test::HttpResponse request_code(const std::string& email, const std::string& device_pubkey) {
    const std::string body = json::write(routes::accounts::RequestCodeBody{email, device_pubkey});
    return test::http_request(port(), "POST", "/v1/account/request-code", {{"Content-Type", "application/json"}},
                              body);
  }
  test::HttpResponse verify(const test::TestDevice& dev, const std::string& email, const std::string& code) {
    const std::string body = json::write(routes::accounts::VerifyCodeBody{email, code});
    return dev.send(port(), "POST", "/v1/account/verify-code", body);
  }
  test::HttpResponse status(const test::TestDevice& dev) { return dev.send(port(), "GET", "/v1/account/status"); }

  // The code of the last e-mail the stand-in received.
  std::string last_code() {
    auto sent = mail.requests();
    if (sent.empty()) throw std::runtime_error("no e-mail was sent");
    // Reads the "text" field of the newest e-mail; at() throws if it is missing, and that fails
    // the test.
    const auto text = boost::json::parse(sent.back().body).at("text").as_string();
    const std::string lead = "Your Tessaran sign-in code is: ";
    const std::string_view t(text.data(), text.size());
    // Exactly six characters after the lead are taken, so the rest of the message does not matter.
    if (t.substr(0, lead.size()) != lead || t.size() < lead.size() + 6) throw std::runtime_error("no code in e-mail");
    return std::string(t.substr(lead.size(), 6));
  }
  // A code request that succeeds; its code.
  std::string code_for(const std::string& email, const std::string& device_pubkey) {
    auto r = request_code(email, device_pubkey);
    if (r.status != 200) throw std::runtime_error("request-code answered " + std::to_string(r.status) + ": " + r.body);
    return last_code();
  }
  std::string attempts(const std::string& email) {
    // A missing row reads as "NULL", so tests can compare it like any other value.
    return db().scalar("SELECT attempts FROM login_codes WHERE email = $1", {email}).value_or("NULL");
  }

  test::FakeHttpServer mail;
  std::unique_ptr<test::TestServer> server;
};

// Another six-digit code than `code`.
std::string other_code(const std::string& code, int step) {
  // Wraps modulo 1,000,000: code "999999" with step 1 gives "000000". Steps of 1 to 20 never reach
  // the code itself.
  return format_code(static_cast<std::uint32_t>((std::stoi(code) + step) % 1000000));
}

TEST(LoginCodeRules, VerifyLoginCode) {
  const std::string hash = util::sha256_hex("004217");
  const std::int64_t expiry = 1'900'000'000'000;
  struct Case {
    std::string code;
    std::int32_t attempts;
    std::int64_t now;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"004217", 0, expiry - 1, std::nullopt},
      {"004217", 4, expiry, std::nullopt},  // the very millisecond of the expiry is in time
      {"004217", 0, expiry + 1, "code expired — request a new code"},
      {"004218", 0, expiry, "incorrect code"},
      {"004217 ", 0, expiry, "incorrect code"},
      {"4217", 0, expiry, "incorrect code"},
      {"004217", 5, expiry, "too many attempts — request a new code"},
      {"004218", 5, expiry + 1, "too many attempts — request a new code"},
      {"004218", 4, expiry + 1, "code expired — request a new code"},
  };
  // The table fixes the order of checks: five or more attempts wins over expiry, and expiry wins
  // over a wrong code. Four attempts still allow a try, the expiry millisecond itself is in time,
  // and the code must match exactly ("4217" and a trailing space fail).
  for (const auto& c : cases) {
    EXPECT_EQ(verify_login_code(hash, c.code, expiry, c.attempts, c.now), c.expected)
        << "code '" << c.code << "' attempts " << c.attempts << " now " << c.now;
  }
  // The stored hash is compared as text: upper-case hex is another text.
  EXPECT_EQ(verify_login_code(upper(hash), "004217", expiry, 0, expiry), "incorrect code");
}

TEST(LoginCodeRules, CodesAndAddresses) {
  // Codes are zero-padded to six digits.
  EXPECT_EQ(format_code(42), "000042");
  EXPECT_EQ(format_code(0), "000000");
  EXPECT_EQ(format_code(999999), "999999");
  // Addresses are trimmed of Unicode white space at both ends and lower-cased with full case
  // mapping; inner blanks stay, and an empty address stays empty.
  const std::pair<std::string, std::string> addresses[] = {
      {"  Alice@Example.COM\t\n", "alice@example.com"},
      {"\u3000\u00a0Bob@X\u2028\u205f", "bob@x"},  // Unicode white space, not only ASCII
      {"A B@C", "a b@c"},
      {"\u0130\u00c9@\u00dc.de", "i\u0307\u00e9@\u00fc.de"},  // full mapping: I with dot above becomes two code points
      {"\u1e9e@x", "\u00df@x"},
      {"\u200bZ@x", "\u200bz@x"},  // a zero-width space is not white space
      {"", ""},
  };
  for (const auto& [in, out] : addresses) EXPECT_EQ(normalize_email(in), out) << in;
}

TEST_F(AccountsTest, LoginEmailIsTheExactRequest) {
  start();
  // The clock is pinned so the stored expiry can be compared to the exact millisecond.
  const std::int64_t t = 1'893'456'000'123;
  PinnedClock clock(t);
  test::TestDevice dev;

  auto r = request_code(" \u3000\u00dcn\u00efcode.\u0130@Example.COM\u2003", dev.pubkey());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "");
  const std::string address = "\u00fcn\u00efcode.i\u0307@example.com";

  const auto sent = mail.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& e = sent[0];
  const std::string code = last_code();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.target, "/emails");
  EXPECT_EQ(e.header("Authorization"), "Bearer " + api_key);
  EXPECT_EQ(e.header("Content-Type"), "application/json");
  // Compared byte for byte, so key order, the escaped newlines and the normalised recipient are
  // all part of what is sent.
  EXPECT_EQ(e.body, R"({"from":"Tessaran Test <login@mail.test>","subject":"Your Tessaran sign-in code",)"
                    R"("text":"Your Tessaran sign-in code is: )" +
                        code +
                        R"(\n\nThis code expires in 10 minutes. If you didn't request this, you can ignore this )"
                        R"(email.","to":[")" +
                        address + R"("]})");

  auto row = db().sql(
      "SELECT code_hash, device_pubkey, attempts, floor(extract(epoch FROM expires_at) * 1000)::bigint "
      "FROM login_codes WHERE email = $1",
      {address});
  ASSERT_EQ(row.size(), 1u);
  // Only the SHA-256 hex of the code is stored, attempts start at 0, and the expiry is t + 600,000
  // ms, the ten minutes the e-mail promises.
  EXPECT_EQ(row[0][0], util::sha256_hex(code));
  EXPECT_EQ(row[0][1], dev.pubkey());
  EXPECT_EQ(row[0][2], "0");
  EXPECT_EQ(row[0][3], std::to_string(t + 600'000));

  // Other capitals and blanks find the same code.
  auto v = verify(dev, "\u00dcN\u00cfCODE.\u0130@EXAMPLE.com ", code);
  ASSERT_EQ(v.status, 200u) << v.body;
  EXPECT_EQ(v.content_type, "application/json");
  const auto account_id = db().scalar("SELECT account_id FROM accounts WHERE email = $1", {address});
  ASSERT_TRUE(account_id);
  EXPECT_EQ(v.body, R"({"account_id":")" + *account_id + R"(","email":")" + address + R"(","paying_tier":false})");
  // A successful verify deletes the code row, so the same code gets the 400 "no code" answer
  // below.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM login_codes"), "0");
  EXPECT_EQ(status(dev).body, v.body);

  auto again = verify(dev, address, code);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, "no code was requested for this email — request one first");
  // Verifying never sends another e-mail.
  EXPECT_EQ(mail.request_count(), 1u);
}

TEST_F(AccountsTest, EmailServiceAnswers) {
  start();
  test::TestDevice dev;
  // A redirect counts as a failure and is not followed: the expected log has an empty body, and
  // the mail server sees one request.
  test::FakeResponse redirect = test::reply(302);
  redirect.headers = {{"Location", mail.base_url() + "/moved"}};
  struct Case {
    test::FakeResponse answer;
    std::string logged;  // empty: the e-mail counts as sent
  } cases[] = {
      {test::reply(401, "invalid key", "text/plain"), "Resend API returned 401 Unauthorized: invalid key"},
      {test::reply(422, R"({"message":"bad"})"), R"(Resend API returned 422 Unprocessable Entity: {"message":"bad"})"},
      {test::reply(503, "\xff\xfeoops"), "Resend API returned 503 Service Unavailable: \ufffd\ufffdoops"},
      {redirect, "Resend API returned 302 Found: "},
      {test::reply(200, R"({"id":"x"})"), ""},
      {test::reply(202, std::string(200000, 'x')), ""},
  };
  // Any 2xx counts as sent, even with a 200,000-byte body. Any other status logs its code, reason
  // and body, with bytes that are not UTF-8 shown as U+FFFD, and the client gets a plain 500.
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    mail.clear();
    mail.respond(c.answer);
    CapturedLog captured;
    auto r = request_code("carol@example.com", dev.pubkey());
    const std::string code = last_code();
    EXPECT_EQ(mail.request_count(), 1u);  // no redirect followed, no retry
    if (c.logged.empty()) {
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(captured.text, "");
    } else {
      EXPECT_EQ(r.status, 500u);
      EXPECT_EQ(r.body, "internal error");
      EXPECT_NE(captured.text.find(log_prefix + c.logged + "\n"), std::string::npos) << captured.text;
    }
    // Neither the API key nor the code ever reaches the log.
    EXPECT_EQ(captured.text.find(api_key), std::string::npos);
    EXPECT_EQ(captured.text.find(code), std::string::npos);
    // The new code is pending either way.
    EXPECT_EQ(db().scalar("SELECT code_hash FROM login_codes WHERE email = 'carol@example.com'"),
              util::sha256_hex(code));
  }
  // Each request replaced the pending code, so the newest one, from the 202 case, still verifies
  // after all the failed sends.
  const std::string code = last_code();
  EXPECT_EQ(verify(dev, "carol@example.com", code).status, 200u);
}

TEST_F(AccountsTest, TransportFailuresKeepTheCode) {
  struct Case {
    bool drop;
    std::string base;  // empty: the stand-in
    std::string logged;
  } cases[] = {
      {true, "", "Server returned nothing"},
      {false, "ftp://127.0.0.1:" + std::to_string(mail.port()), "Unsupported protocol"},
  };
  // Each case starts and resets its own server, so the ftp base URL applies only to its run. A
  // dropped connection reaches the mail server once, while the ftp scheme is refused before any
  // connection is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    mail.clear();
    test::FakeResponse answer;
    answer.drop_connection = c.drop;
    mail.respond(answer);
    start([&](Config& config) {
      if (!c.base.empty()) config.resend_api_base = c.base;
    });
    test::TestDevice dev;
    CapturedLog captured;
    auto r = request_code("dave@example.com", dev.pubkey());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "internal error");
    EXPECT_NE(captured.text.find(log_prefix + c.logged), std::string::npos) << captured.text;
    EXPECT_EQ(captured.text.find(api_key), std::string::npos);
    EXPECT_EQ(mail.request_count(), c.drop ? 1u : 0u);
    // The code row is written before sending, so a failed transport leaves it in place.
    EXPECT_EQ(db().scalar("SELECT device_pubkey FROM login_codes WHERE email = 'dave@example.com'"), dev.pubkey());
    server.reset();
  }
}

// Outgoing requests held by peers that never answer until the end: every general slot, and more
// waiting in line, as identity-provider fetches against issuers that hang would hold them.
struct HeldProviderRequests {
  HeldProviderRequests() {
    util::Slots& slots = util::outgoing_slots();
    // peers times per_destination requests fill every general slot; the two extra per peer queue
    // behind them.
    const std::size_t peers = slots.count() / slots.per_destination();
    for (std::size_t p = 0; p < peers; ++p) {
      hung.push_back(std::make_unique<test::FakeHttpServer>());
      test::FakeResponse held = test::reply(200);
      held.hold = gate;
      hung.back()->respond(held);
      for (std::size_t i = 0; i < slots.per_destination() + 2; ++i)
        replies.push_back(asio::co_spawn(io, client.get(hung.back()->base_url(), patient), asio::use_future));
    }
    runner = std::thread([this] { io.run(); });
    // Waits up to 3000 × 10 ms = 30 s for the slots to fill; the test then asserts that they did.
    for (int i = 0; i < 3000 && slots.in_use() < slots.count(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Order matters: opening the gate lets the held replies finish, waiting on them empties the
  // queue, and only then does dropping the guard let io.run return so join can complete.
  ~HeldProviderRequests() {
    gate->open();
    for (auto& f : replies) f.wait();
    guard.reset();
    runner.join();
  }
  const http::client::Client client;
  const http::client::Limits patient{std::chrono::seconds(30), std::chrono::seconds(30), 1024, 0, {}};
  std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();
  std::vector<std::unique_ptr<test::FakeHttpServer>> hung;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::future<http::client::Reply>> replies;
  std::thread runner;
};

TEST_F(AccountsTest, ALoginCodeGoesOutWhileProviderRequestsHoldEveryOtherSlot) {
  start();
  HeldProviderRequests held;
  // Preconditions: every general slot is busy and others are queued, so a prompt send shows
  // e-mails draw on separate slots.
  ASSERT_EQ(util::outgoing_slots().in_use(), util::outgoing_slots().count());
  ASSERT_GT(util::outgoing_slots().waiting(), 0u);
  test::TestDevice dev;
  const auto start = std::chrono::steady_clock::now();
  auto r = request_code("frank@example.com", dev.pubkey());
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("login code sent in %lld ms while provider requests held every general slot\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(mail.request_count(), 1u);
}

// When the e-mail service's own slots stay taken for as long as an e-mail may wait, the server
// says it is the one that is busy; the code is stored all the same.
TEST_F(AccountsTest, AnEMailThatWaitsOutTheLineAnswers503) {
  start();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  util::Slots& slots = util::email_slots();
  std::vector<util::Slots::Held> taken;
  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Every e-mail slot is held with a 60 s deadline, longer than the 15,000 ms wait the server
  // allows an e-mail.
  for (std::size_t i = 0; i < slots.count(); ++i)
    taken.push_back(asio::co_spawn(io, slots.take("mail:443", far), asio::use_future).get());
  ASSERT_EQ(slots.in_use(), slots.count());
  test::TestDevice dev;
  CapturedLog captured;
  auto r = request_code("grace@example.com", dev.pubkey());
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "the server has too many outgoing requests in flight; try again later");
  EXPECT_NE(captured.text.find("WARN tessaran_cloud_server::routes::accounts: accounts error: the server has too many "
                               "outgoing requests in flight: waited 15000 ms for a turn\n"),
            std::string::npos)
      << captured.text;
  // No connection reached the mail server, yet the code row was still written.
  EXPECT_EQ(mail.connection_count(), 0u);
  EXPECT_EQ(db().scalar("SELECT device_pubkey FROM login_codes WHERE email = 'grace@example.com'"), dev.pubkey());
  // Releasing the held slots lets the next request through.
  taken.clear();
  EXPECT_EQ(request_code("grace@example.com", dev.pubkey()).status, 200u);
  guard.reset();
  runner.join();
}

TEST_F(AccountsTest, UnsetKeyFailsAfterStoringTheCode) {
  start([](Config& c) { c.resend_api_key.reset(); });
  test::TestDevice dev;
  // An earlier row with 3 attempts and another device. The new request replaces the device, resets
  // attempts to 0 and moves the expiry to about ten minutes, all before failing on the missing
  // key.
  db().sql(
      "INSERT INTO login_codes (email, code_hash, device_pubkey, expires_at, attempts) "
      "VALUES ('erin@example.com', $1, 'earlier-device', now() + interval '5 minutes', 3)",
      {util::sha256_hex("123456")});
  CapturedLog captured;
  auto r = request_code("Erin@Example.com", dev.pubkey());
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "internal error");
  EXPECT_NE(captured.text.find(log_prefix + "RESEND_API_KEY is not set — cannot send login codes\n"),
            std::string::npos)
      << captured.text;
  EXPECT_EQ(mail.request_count(), 0u);
  auto row = db().sql(
      "SELECT device_pubkey, attempts, expires_at > now() + interval '9 minutes' FROM login_codes "
      "WHERE email = 'erin@example.com'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], dev.pubkey());
  EXPECT_EQ(row[0][1], "0");
  // "t" is how Postgres prints true as text.
  EXPECT_EQ(row[0][2], "t");
}

TEST_F(AccountsTest, RequestValidation) {
  start();
  test::TestDevice dev;
  const std::pair<std::string, std::string> refused[] = {
      {"", dev.pubkey()}, {" \u00a0\t\u3000", dev.pubkey()}, {"frank.example.com", dev.pubkey()}, {"f@x", ""}};
  for (const auto& [email, key] : refused) {
    auto r = request_code(email, key);
    EXPECT_EQ(r.status, 400u) << email;
    EXPECT_EQ(r.body, "a valid email and device_pubkey are required");
  }
  EXPECT_EQ(db().scalar("SELECT count(*) FROM login_codes"), "0");
  EXPECT_EQ(mail.request_count(), 0u);

  // Nothing more is checked: one at sign is an address, one blank is a device key.
  auto r = request_code(" @ ", " ");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(db().scalar("SELECT device_pubkey FROM login_codes WHERE email = '@'"), " ");
}

TEST_F(AccountsTest, BodiesTheExtractorRefuses) {
  start();
  test::TestDevice dev;
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
  } cases[] = {
      {"text/plain", R"({"email":"a@b","device_pubkey":"k"})", 415},
      {"application/json", R"({"email":"a@b"})", 422},
      {"application/json", R"({"email":"a@b","device_pubkey":7})", 422},
      {"application/json", R"({"email":"a@b","email":"c@d","device_pubkey":"k"})", 422},
      {"application/json", R"({"email":"a@b",)", 400},
      {"application/json", std::string(2097153, ' '), 413},
  };
  // 415 for the wrong content type; 422 for a missing, mistyped or duplicated field; 400 for
  // broken JSON; 413 for 2,097,153 bytes, one byte over 2 MiB.
  for (const auto& c : cases) {
    auto r = test::http_request(port(), "POST", "/v1/account/request-code", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
  }
  EXPECT_EQ(mail.request_count(), 0u);
  // The array form of the body is the same request.
  auto r = test::http_request(port(), "POST", "/v1/account/request-code", {{"Content-Type", "application/json"}},
                              json::write(std::vector<std::string>{"Oscar@Example.com", dev.pubkey()}));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(db().scalar("SELECT device_pubkey FROM login_codes WHERE email = 'oscar@example.com'"), dev.pubkey());
}

TEST_F(AccountsTest, FiveWrongCodesLockUntilANewRequest) {
  start();
  test::TestDevice dev;
  const std::string email = "grace@example.com";
  const std::string code = code_for(email, dev.pubkey());
  // The code itself is not trimmed, so a trailing blank or newline is a wrong code like the three
  // other values.
  const std::string wrong_codes[] = {code + " ", code + "\n", other_code(code, 1), other_code(code, 2),
                                     other_code(code, 3)};
  for (const std::string& wrong : wrong_codes) {
    auto r = verify(dev, email, wrong);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, "incorrect code");
  }
  // Five failures count 5, and each refusal while locked still counts, reaching 7.
  EXPECT_EQ(attempts(email), "5");
  for (int i = 0; i < 2; ++i) {
    auto r = verify(dev, email, code);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, "too many attempts — request a new code");
  }
  EXPECT_EQ(attempts(email), "7");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM accounts"), "0");

  const std::string fresh = code_for(email, dev.pubkey());
  EXPECT_EQ(attempts(email), "0");
  // The new code can equal the old one by chance, so the old code is only checked when it differs.
  if (fresh != code) {
    EXPECT_EQ(verify(dev, email, code).body, "incorrect code");
  }
  auto ok = verify(dev, email, fresh);
  EXPECT_EQ(ok.status, 200u) << ok.body;
}

TEST_F(AccountsTest, OnlyTheRequestingDeviceMayVerify) {
  start();
  test::TestDevice a, b;
  const std::string email = "heidi@example.com";
  const std::string mismatch = "this code was requested by a different device";

  std::string code = code_for(email, a.pubkey());
  auto r = verify(b, email, code);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, mismatch);
  // A device mismatch is refused without counting an attempt.
  EXPECT_EQ(attempts(email), "0");

  // Keys are compared as sent: the same key in capitals is another device.
  code = code_for(email, upper(a.pubkey()));
  EXPECT_EQ(verify(a, email, code).body, mismatch);
  EXPECT_EQ(attempts(email), "0");

  // A later request by another device takes the code over.
  code_for(email, a.pubkey());
  code = code_for(email, b.pubkey());
  EXPECT_EQ(verify(a, email, code).body, mismatch);
  r = verify(b, email, code);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(status(a).body, "null");
}

TEST_F(AccountsTest, ExpiredCode) {
  start();
  const std::int64_t t = 1'893'456'000'000;
  PinnedClock clock(t);
  test::TestDevice dev;
  const std::string email = "ivan@example.com";
  const std::string code = code_for(email, dev.pubkey());

  // At t + 600,000 ms the code is still in time, so a wrong code counts attempt 1. At +600,001 the
  // expired try counts attempt 2, three more reach 5, and the next try reports too many attempts.
  clock.set(t + 600'000);
  EXPECT_EQ(verify(dev, email, other_code(code, 1)).body, "incorrect code");  // still in time
  clock.set(t + 600'001);
  auto r = verify(dev, email, code);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "code expired — request a new code");
  EXPECT_EQ(attempts(email), "2");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verify(dev, email, code).body, "code expired — request a new code");
  EXPECT_EQ(verify(dev, email, code).body, "too many attempts — request a new code");

  const std::string fresh = code_for(email, dev.pubkey());
  EXPECT_EQ(verify(dev, email, fresh).status, 200u);
}

TEST_F(AccountsTest, OneAccountPerAddressAcrossDevices) {
  start();
  test::TestDevice a, b;
  auto first = verify(a, "Judy@Example.com", code_for("Judy@Example.com", a.pubkey()));
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto info = boost::json::parse(first.body).as_object();
  const std::string account_id(info.at("account_id").as_string());
  EXPECT_EQ(info.at("email").as_string(), "judy@example.com");
  EXPECT_EQ(info.at("paying_tier").as_bool(), false);

  // The flag is set straight in the database; the second device, linked to the same account, then
  // reads it as true.
  db().sql("UPDATE accounts SET paying_tier = true WHERE account_id = $1", {account_id});
  auto second = verify(b, " judy@EXAMPLE.COM", code_for("JUDY@example.com ", b.pubkey()));
  ASSERT_EQ(second.status, 200u) << second.body;
  const std::string expected =
      R"({"account_id":")" + account_id + R"(","email":"judy@example.com","paying_tier":true})";
  EXPECT_EQ(second.body, expected);
  EXPECT_EQ(status(a).body, expected);
  EXPECT_EQ(status(b).body, expected);

  // Verifying again changes nothing but the code.
  EXPECT_EQ(verify(a, "judy@example.com", code_for("judy@example.com", a.pubkey())).body, expected);
  // One account for the address, with both devices linked to it.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM accounts"), "1");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM account_devices WHERE account_id = $1", {account_id}), "2");
}

TEST_F(AccountsTest, StatusBeforeAndAfterLinking) {
  start();
  test::TestDevice dev;
  auto none = status(dev);
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.content_type, "application/json");
  EXPECT_EQ(none.body, "null");

  auto one = verify(dev, "kim@example.com", code_for("kim@example.com", dev.pubkey()));
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(status(dev).body, one.body);

  auto two = verify(dev, "lee@example.com", code_for("lee@example.com", dev.pubkey()));
  ASSERT_EQ(two.status, 200u) << two.body;
  EXPECT_NE(one.body, two.body);
  const std::string now = status(dev).body;
  // The device is linked to two accounts, and status may return either one.
  EXPECT_TRUE(now == one.body || now == two.body) << now;
  EXPECT_EQ(db().scalar("SELECT count(*) FROM account_devices WHERE device_pubkey = $1", {dev.pubkey()}), "2");
}

TEST_F(AccountsTest, ConcurrentWrongCodesWeighAtMostFive) {
  start();
  test::TestDevice dev;
  const std::string email = "mallory@example.com";
  const std::string code = code_for(email, dev.pubkey());

  constexpr int n = 20;
  // The latch releases all 20 threads together, so the wrong codes race.
  std::latch go(n);
  std::vector<std::string> answers(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const std::string wrong = other_code(code, i + 1);
      go.arrive_and_wait();
      auto r = verify(dev, email, wrong);
      answers[i] = std::to_string(r.status) + " " + r.body;
    });
  }
  for (auto& t : threads) t.join();
  int incorrect = 0, locked = 0;
  for (const auto& a : answers) {
    if (a == "401 incorrect code") {
      ++incorrect;
    } else if (a == "401 too many attempts — request a new code") {
      ++locked;
    } else {
      ADD_FAILURE() << a;
    }
  }
  // Exactly five of the 20 racing tries are judged, yet all 20 are counted, so the check and the
  // increment cannot interleave.
  EXPECT_EQ(incorrect, 5);
  EXPECT_EQ(locked, n - 5);
  EXPECT_EQ(attempts(email), std::to_string(n));
  // Once locked, even the right code is refused.
  EXPECT_EQ(verify(dev, email, code).body, "too many attempts — request a new code");
}

TEST_F(AccountsTest, ConcurrentRightCodesUseTheCodeOnce) {
  start();
  test::TestDevice dev;
  const std::string email = "niaj@example.com";
  const std::string code = code_for(email, dev.pubkey());

  constexpr int n = 10;
  std::latch go(n);
  std::vector<test::HttpResponse> answers(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = verify(dev, email, code);
    });
  }
  for (auto& t : threads) t.join();
  int accepted = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++accepted;
    } else {
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(a.body, "no code was requested for this email — request one first");
    }
  }
  // Only one verify succeeds; the others find the row already deleted and get 400, and a single
  // device link exists.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM account_devices"), "1");
}

}  // namespace
