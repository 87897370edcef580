// Routes that read their checks together on one connection: they survive a database restart
// under the running server, and a failing later read never replaces an earlier refusal.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "pg/pool.hpp"
#include "support/http_client.hpp"
#include "support/openssh.hpp"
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

}  // namespace
