// Routes that read their checks together on one connection: they survive a database restart
// under the running server, and a failing later read never replaces an earlier refusal. Bodies
// that come slowly: served while they keep a minimum rate, cut once they fall below it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "pg/pool.hpp"
#include "support/http_client.hpp"
#include "support/openssh.hpp"
#include "support/raw_client.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/crypto.hpp"
#include "util/uuid.hpp"

using namespace tessaran;

namespace {

constexpr const char* not_member = "not a member of this vault";

void configure(Config& c) {
  util::Ed25519Seed seed{};
  seed.fill(0x11);
  c.ticket_signing_key.emplace(seed);
  MasterKey ca{};
  ca.fill(0x5a);
  c.ca_master_key = ca;
}

// A vault with a record, a certificate authority and a policy for editors: every route below can
// answer 200 to its editor.
struct Fixture {
  std::string vault;
  std::string record = util::to_string(util::random_uuid());
  test::TestDevice admin, editor, outsider;
  std::string ssh_key;

  void make(std::uint16_t port, test::TestDatabase& db, const std::string& key_line) {
    vault = test::create_vault(port, admin);
    test::add_member(db, vault, editor.pubkey(), "editor");
    ssh_key = key_line;
    const std::string path = test::vault_path(vault);
    const std::string push = R"({"changes":[{"id":")" + record + R"(","record_type":"host","encrypted_blob_b64":"AAEC"}]})";
    EXPECT_EQ(admin.send(port, "POST", path + "/records", push).status, 200u);
    EXPECT_EQ(admin.send(port, "POST", path + "/ssh-ca/rotate").status, 200u);
    EXPECT_EQ(admin.send(port, "PUT", path + "/ssh-ca/policy", R"({"policies":[{"role":"editor","principals":["ops"]}]})")
                  .status,
              200u);
  }
};

struct Call {
  const char* name;
  const char* method;
  std::string target;
  std::string body;
};

std::vector<Call> editor_calls(const Fixture& f) {
  const std::string path = test::vault_path(f.vault);
  const std::string sign =
      "{\"host_id\":\"web-1\",\"public_key\":" + boost::json::serialize(boost::json::string(f.ssh_key)) + "}";
  return {
      {"pull", "GET", path + "/records", ""},
      {"push", "POST", path + "/records",
       R"({"changes":[{"id":")" + util::to_string(util::random_uuid()) + R"(","record_type":"host","encrypted_blob_b64":"AAEC"}]})"},
      {"ticket", "POST", path + "/records/" + f.record + "/broker-ticket", ""},
      {"share ticket", "POST", path + "/records/" + f.record + "/share-ticket", ""},
      {"certificate", "POST", path + "/ssh-ca/sign", sign},
      {"members", "GET", path + "/members", ""},
      {"posture", "GET", path + "/posture", ""},
      {"share links", "GET", path + "/share-links", ""},
      {"certificate authority", "GET", path + "/ssh-ca", ""},
  };
}

// ---- a restart of the database under the running server ----

class RestartTest : public test::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    cluster = new test::TempDir;
    if (!pg("start-fast")) {
      start_failure = "scripts/pg start-fast failed";
      return;
    }
    // This suite's own cluster, so that restarting it disturbs no other test.
    std::ifstream url_file(*cluster / "url");
    std::string url;
    std::getline(url_file, url);
    if (const char* shared = std::getenv("TEST_DATABASE_URL")) shared_url = shared;
    ::setenv("TEST_DATABASE_URL", url.c_str(), 1);
    start(configure);
    keys = new test::TempDir;
    key_line = new std::string(test::make_member_key(*keys, "member", {"-t", "ed25519"}));
  }
  static void TearDownTestSuite() {
    ServerSuite::TearDownTestSuite();
    if (cluster) pg("stop");
    // The suites after this one in the same process use the shared cluster again.
    if (shared_url) ::setenv("TEST_DATABASE_URL", shared_url->c_str(), 1);
    delete key_line;
    delete keys;
    delete cluster;
  }
  void SetUp() override {
    if (!start_failure.empty()) FAIL() << start_failure;
    ServerSuite::SetUp();
  }
  // The cluster's servers outlive the script, so its output goes to a file rather than a pipe.
  static bool pg(const std::string& command) {
    const std::string line = std::string(TESSARAN_SOURCE_DIR) + "/scripts/pg " + command + " " +
                             cluster->path.string() + " >>" + (*cluster / "pg.log") + " 2>&1";
    return std::system(line.c_str()) == 0;
  }
  static inline test::TempDir* cluster = nullptr;
  static inline test::TempDir* keys = nullptr;
  static inline std::string* key_line = nullptr;
  static inline std::string start_failure;
  static inline std::optional<std::string> shared_url;
};

TEST_F(RestartTest, TheNextRequestOfEachRouteSucceeds) {
  Fixture f;
  f.make(port(), db(), *key_line);
  // Every route once, and the pool filled with connections of the old server process.
  for (const Call& c : editor_calls(f)) {
    auto r = f.editor.send(port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200u) << c.name << " before the restart: " << r.body;
  }
  ASSERT_GT(server().pool().status().idle, 0u);

  ASSERT_TRUE(pg("stop"));
  ASSERT_TRUE(pg("start-fast"));

  for (const Call& c : editor_calls(f)) {
    auto r = f.editor.send(port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200u) << c.name << " after the restart: " << r.body;
  }
}

// ---- a failing later read behind a refusal ----

class LaterFailureTest : public test::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    start(configure);
    keys = new test::TempDir;
    key_line = new std::string(test::make_member_key(*keys, "member", {"-t", "ed25519"}));
  }
  static void TearDownTestSuite() {
    delete key_line;
    delete keys;
    ServerSuite::TearDownTestSuite();
  }
  static inline test::TempDir* keys = nullptr;
  static inline std::string* key_line = nullptr;
};

TEST_F(LaterFailureTest, TheMemberCheckDecidesBeforeAFailedRead) {
  Fixture f;
  f.make(port(), db(), *key_line);
  // Reads that come after the member check in each route now fail: the records' visibility and
  // the single sign-on settings.
  db().sql("ALTER TABLE record_restrictions RENAME TO record_restrictions_gone");
  db().sql("ALTER TABLE vault_sso_config RENAME TO vault_sso_config_gone");
  struct Restore {
    ~Restore() {
      test::ServerSuite::db().sql("ALTER TABLE record_restrictions_gone RENAME TO record_restrictions");
      test::ServerSuite::db().sql("ALTER TABLE vault_sso_config_gone RENAME TO vault_sso_config");
    }
  } restore;

  for (const char* name : {"pull", "ticket", "share ticket", "certificate"}) {
    const auto calls = editor_calls(f);
    const Call& c = *std::find_if(calls.begin(), calls.end(), [&](const Call& call) { return call.name == std::string(name); });
    auto refused = f.outsider.send(port(), c.method, c.target, c.body);
    test::expect_answer(refused, 403, not_member);
    EXPECT_EQ(refused.status, 403u) << name;
    // A member gets past the check, to the read that fails.
    auto failed = f.editor.send(port(), c.method, c.target, c.body);
    EXPECT_EQ(failed.status, 500u) << name << ": " << failed.body;
    EXPECT_EQ(failed.body, "internal error") << name;
  }
}

// ---- request bodies at the server's own socket limits ----

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SlowBodyTest : public test::ServerSuite {};

// Both at once, since each takes the better part of a minute: a byte every 10 s keeps clear of the
// stall deadline but not of the minimum rate, while a 2 MiB push at 50 KiB/s stays far ahead of it.
TEST_F(SlowBodyTest, ATrickledBodyIsCutAndATwoMebibytePushOverASlowLinkIsServed) {
  test::TestDevice admin;
  const std::string vault = test::create_vault(port(), admin);
  ASSERT_FALSE(vault.empty());
  const std::string path = test::vault_path(vault);

  // 64 records of 24 KiB each, just under the 2 MiB bound of a signed body.
  std::string body = R"({"changes":[)";
  const std::string blob(32596, 'A');
  for (int i = 0; i < 64; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":")" + util::to_string(util::random_uuid()) + R"(","record_type":"host","encrypted_blob_b64":")" +
            blob + "\"}";
  }
  body += "]}";
  ASSERT_LE(body.size(), 2097152u);
  ASSERT_GT(body.size(), 2090000u);

  Clock::duration trickle_lasted{};
  bool trickle_cut = false;
  std::string trickle_answer;
  std::thread trickle([&] {
    test::RawClient client(port());
    const auto started = Clock::now();
    client.send("POST " + path + "/join-requests HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                "Content-Length: 100000\r\n\r\n");
    while (Clock::now() - started < 90s && !trickle_cut) {
      trickle_cut = !client.send(" ") || client.read_until_closed(10s);
    }
    trickle_lasted = Clock::now() - started;
    trickle_answer = client.received;
  });

  std::string head = test::signed_head(admin, "POST", path + "/records", body);
  head.insert(head.size() - 2, "Connection: close\r\n");
  test::RawClient slow(port());
  EXPECT_TRUE(slow.send(head));
  const auto started = Clock::now();
  constexpr std::size_t slice = 5120;  // every 100 ms: 50 KiB a second
  for (std::size_t at = 0, i = 0; at < body.size(); at += slice, ++i) {
    std::this_thread::sleep_until(started + i * 100ms);
    if (!slow.send(std::string_view(body).substr(at, slice))) {
      ADD_FAILURE() << "cut after " << at << " bytes";
      break;
    }
  }
  EXPECT_TRUE(slow.read_until_closed(60s));
  EXPECT_EQ(slow.received.substr(0, slow.received.find("\r\n")), "HTTP/1.1 200 OK") << slow.received.substr(0, 300);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM records WHERE vault_id = $1", {vault}), "64");

  trickle.join();
  EXPECT_TRUE(trickle_cut) << "a trickled body held its connection for 90 s";
  // Cut once its first 30 s have brought less than 15,000 bytes, with room for a loaded machine.
  EXPECT_GE(trickle_lasted, 29s);
  EXPECT_LT(trickle_lasted, 45s);
  EXPECT_EQ(trickle_answer.substr(0, trickle_answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(trickle_answer.find("\r\n\r\nFailed to buffer the request body"), std::string::npos) << trickle_answer;
}

}  // namespace
