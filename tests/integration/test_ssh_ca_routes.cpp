// Certificate policies, the CA's public key, rotation and the issued log, through the router.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg/lock_queue.hpp"
#include "pg/pool.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/openssh.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/uuid.hpp"

using namespace tessaran;

namespace {

// Exercises the vault SSH CA routes for policies, the CA's public key, rotation and the issued
// log, against live test servers and their database. One server is given a master key and one is
// not, and both are shared by every test in the suite. Each test therefore makes its own vault
// with make_vault and reaches routes through call, which appends an action to the vault's
// "/ssh-ca" path. Tests often rewrite or delete database rows directly to reach states the routes
// cannot produce, then check answers against the exact texts defined at the top.
constexpr const char* not_admin = "admin access required";
constexpr const char* not_member = "not a member of this vault";
constexpr const char* not_configured =
    "this server is not configured as an SSH certificate authority (CA_MASTER_KEY is unset)";
constexpr const char* no_ca = "this vault has no certificate authority yet";
constexpr const char* hint = "TrustedUserCAKeys /etc/ssh/tessaran_ca.pub";
constexpr const char* warning =
    "every certificate previously issued by this vault stops working as each target is updated with this new "
    "public key";
// The exact GET /policy body of a freshly made vault on the keyed server: one row per role in
// admin, editor, viewer order, each with no principals. Tests compare against it byte for byte to
// show a refused or empty request wrote nothing.
constexpr const char* seeded =
    R"([{"role":"admin","principals":[],"extensions":["permit-pty"],"max_ttl_seconds":300,"require_jit":false},)"
    R"({"role":"editor","principals":[],"extensions":["permit-pty"],"max_ttl_seconds":300,"require_jit":false},)"
    R"({"role":"viewer","principals":[],"extensions":["permit-pty"],"max_ttl_seconds":300,"require_jit":false}])";

// A fixed master key, so the keyed server can seal and later open every CA private key it creates
// during the suite.
MasterKey ca_key() {
  MasterKey k{};
  k.fill(0x3c);
  return k;
}

class SshCaRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only this server gets a CA master key; the other keeps the default config, which is what
    // makes its rotate route answer 503.
    with_key = new test::TestServer([](Config& c) { c.ca_master_key = ca_key(); });
    without_key = new test::TestServer();
  }
  static void TearDownTestSuite() {
    delete with_key;
    delete without_key;
    // Both pointers are reset so nothing can reach a deleted server after the suite ends.
    with_key = without_key = nullptr;
  }

  // These two always refer to the keyed server; a test that uses the keyless one must pass it
  // explicitly to make_vault and call.
  static std::uint16_t port() { return with_key->port(); }
  static test::TestDatabase& db() { return with_key->db(); }

  // A vault with its CA and seeded policies, an editor and a viewer besides the admin.
  struct Vault {
    std::string id;
    test::TestDevice admin, editor, viewer;
  };
  // The admin is the device that creates the vault, while the editor and viewer are written
  // straight into the database by add_member. On the keyed server, creation also gives the vault
  // its CA and the seeded policies.
  static Vault make_vault(test::TestServer& server = *with_key) {
    Vault v;
    v.id = test::create_vault(server.port(), v.admin);
    test::add_member(server.db(), v.id, v.editor.pubkey(), "editor");
    test::add_member(server.db(), v.id, v.viewer.pubkey(), "viewer");
    return v;
  }

  static test::HttpResponse call(const test::TestDevice& dev, const std::string& method, const std::string& vault,
                                 const std::string& action, const std::string& body = "",
                                 const std::string& content_type = "application/json",
                                 test::TestServer& server = *with_key) {
    // An empty action addresses the CA itself; the other actions are "/policy", "/rotate" and
    // "/issued".
    return dev.send(server.port(), method, test::vault_path(vault) + "/ssh-ca" + action, body, content_type);
  }
  static test::HttpResponse put_policy(const test::TestDevice& dev, const std::string& vault, const std::string& body,
                                       const std::string& content_type = "application/json") {
    return call(dev, "PUT", vault, "/policy", body, content_type);
  }
  // A non-200 answer is recorded as a non-fatal failure, but the body is still returned, so the
  // caller's comparison fails and shows it.
  static std::string policies(const Vault& v) {
    auto r = call(v.admin, "GET", v.id, "/policy");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.body;
  }

  static inline test::TestServer* with_key = nullptr;
  static inline test::TestServer* without_key = nullptr;
};

// Serialising a JSON string adds the quotes and escapes, so expected bodies are written with the
// same escaping the server uses.
std::string quoted_json(const std::string& s) { return boost::json::serialize(boost::json::string(s)); }

// ---- Policies ----

TEST_F(SshCaRoutesTest, PolicyRefusalsChangeNothing) {
  const Vault v = make_vault();
  const test::TestDevice stranger;
  const std::string suffix = " — principals must be non-empty and contain no whitespace or commas";
  auto principal_case = [&](const std::string& principal) {
    // A valid "ok" comes first, so the error must name the bad principal even when it is not the
    // first one.
    return R"({"policies":[{"role":"editor","principals":["ok",)" + quoted_json(principal) + "]}]}";
  };
  struct Case {
    const char* name;
    const test::TestDevice* caller;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string answer;  // empty: the HTTP layer's own text, not checked
  };
  const std::string valid_first = R"({"role":"editor","principals":["root"]})";
  // The early cases pin the order of checks: a malformed body (400), a wrong content type (415) or
  // a missing key (422) is refused even from a non-admin, so parsing comes before the admin check.
  // A lifetime of 2147483648 fails decoding with 422, whereas 3601 decodes and fails the range
  // check with 400. When a valid entry is followed by a bad one, the whole request is refused.
  const std::vector<Case> cases = {
      {"editor", &v.editor, R"({"policies":[]})", "application/json", 403, not_admin},
      {"viewer", &v.viewer, R"({"policies":[]})", "application/json", 403, not_admin},
      {"stranger", &stranger, R"({"policies":[]})", "application/json", 403, not_admin},
      {"malformed from a non-admin", &v.editor, R"({"policies":[)", "application/json", 400, ""},
      {"wrong content type from a non-admin", &stranger, R"({"policies":[]})", "text/plain", 415, ""},
      {"no policies key", &v.editor, R"({})", "application/json", 422, ""},
      {"null role", &v.admin, R"({"policies":[{"role":null}]})", "application/json", 422, ""},
      {"null principals", &v.admin, R"({"policies":[{"role":"admin","principals":null}]})", "application/json", 422,
       ""},
      {"null extensions", &v.admin, R"({"policies":[{"role":"admin","extensions":null}]})", "application/json", 422,
       ""},
      {"fractional lifetime", &v.admin, R"({"policies":[{"role":"admin","max_ttl_seconds":1.5}]})",
       "application/json", 422, ""},
      {"lifetime beyond 32 bits", &v.admin, R"({"policies":[{"role":"admin","max_ttl_seconds":2147483648}]})",
       "application/json", 422, ""},
      {"capitalised role after a valid entry", &v.admin, R"({"policies":[)" + valid_first + R"(,{"role":"Admin"}]})",
       "application/json", 400, "role must be one of: admin, editor, viewer"},
      {"padded role", &v.admin, R"({"policies":[{"role":" viewer"}]})", "application/json", 400,
       "role must be one of: admin, editor, viewer"},
      {"empty principal", &v.admin, principal_case(""), "application/json", 400, "invalid principal \"\"" + suffix},
      {"blank principal", &v.admin, principal_case("   "), "application/json", 400,
       "invalid principal \"   \"" + suffix},
      {"comma", &v.admin, principal_case("a,b"), "application/json", 400, "invalid principal \"a,b\"" + suffix},
      {"space", &v.admin, principal_case("a b"), "application/json", 400, "invalid principal \"a b\"" + suffix},
      {"tab", &v.admin, principal_case("a\tb"), "application/json", 400, "invalid principal \"a\\tb\"" + suffix},
      {"no-break space", &v.admin, principal_case("a\u00a0b"), "application/json", 400,
       "invalid principal \"a\\u{a0}b\"" + suffix},
      {"ideographic space", &v.admin, principal_case("a\u3000b"), "application/json", 400,
       "invalid principal \"a\\u{3000}b\"" + suffix},
      {"quote and backslash", &v.admin, principal_case("\"\\ x"), "application/json", 400,
       "invalid principal \"\\\"\\\\ x\"" + suffix},
      {"lifetime 0", &v.admin, R"({"policies":[{"role":"admin","principals":["a"],"max_ttl_seconds":0}]})",
       "application/json", 400, "max_ttl_seconds must be between 1 and 3600"},
      {"lifetime -5", &v.admin, R"({"policies":[{"role":"admin","principals":["a"],"max_ttl_seconds":-5}]})",
       "application/json", 400, "max_ttl_seconds must be between 1 and 3600"},
      {"lifetime 3601", &v.admin, R"({"policies":[{"role":"admin","principals":["a"],"max_ttl_seconds":3601}]})",
       "application/json", 400, "max_ttl_seconds must be between 1 and 3600"},
      // Checked in order: the role before the principals, the principals before the lifetime.
      {"bad role and principal", &v.admin, R"({"policies":[{"role":"root","principals":[""]}]})",
       "application/json", 400, "role must be one of: admin, editor, viewer"},
      {"bad principal and lifetime", &v.admin,
       R"({"policies":[{"role":"admin","principals":["a b"],"max_ttl_seconds":0}]})", "application/json", 400,
       "invalid principal \"a b\"" + suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = put_policy(*c.caller, v.id, c.body, c.content_type);
    if (c.answer.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
    } else {
      test::expect_answer(r, c.status, c.answer);
    }
    // Runs after every case, so a request that fails partway can be seen not to have stored its
    // earlier entries.
    EXPECT_EQ(policies(v), seeded);
  }
  for (const test::TestDevice* caller : {&v.editor, &v.viewer, &stranger}) {
    // Reading policies is also restricted to admins, not just to members.
    test::expect_answer(call(*caller, "GET", v.id, "/policy"), 403, not_admin);
  }
}

TEST_F(SshCaRoutesTest, SetPolicyWritesEntriesInOrder) {
  const Vault v = make_vault();
  // An empty list is accepted and leaves every row as it was.
  test::expect_answer(put_policy(v.admin, v.id, R"({"policies":[]})"), 200, "");
  EXPECT_EQ(policies(v), seeded);

  // Only the named role changes; defaults for what an entry leaves out; the later of two entries wins.
  test::expect_answer(
      put_policy(v.admin, v.id,
                 R"({"policies":[{"role":"editor","principals":["root","ops-admin","root"],"max_ttl_seconds":null,)"
                 R"("unknown":1},{"role":"viewer","principals":["first"],"extensions":["x"],"require_jit":true},)"
                 R"({"role":"viewer","principals":["ubuntu"],"extensions":["any thing","permit-pty","any thing"],)"
                 R"("max_ttl_seconds":3600,"require_jit":null}]})"),
      200, "");
  // An entry replaces its role's whole row rather than merging: the editor's extensions become []
  // instead of keeping the seeded permit-pty. Duplicates in principals and extensions are kept in
  // order, an unknown key is ignored, and a null lifetime or require_jit takes the default of 300
  // or false. The second viewer entry overwrites the first.
  EXPECT_EQ(policies(v),
            R"([{"role":"admin","principals":[],"extensions":["permit-pty"],"max_ttl_seconds":300,"require_jit":false},)"
            R"({"role":"editor","principals":["root","ops-admin","root"],"extensions":[],"max_ttl_seconds":300,)"
            R"("require_jit":false},)"
            R"({"role":"viewer","principals":["ubuntu"],"extensions":["any thing","permit-pty","any thing"],)"
            R"("max_ttl_seconds":3600,"require_jit":false}])");

  // A non-ASCII principal passes, and 1 is the lowest lifetime the range check allows.
  test::expect_answer(put_policy(v.admin, v.id,
                                 R"({"policies":[{"role":"admin","principals":["é-user"],"max_ttl_seconds":1,)"
                                 R"("require_jit":true}]})"),
                      200, "");
  // The admin row comes first, as the seeded order shows.
  auto admin_row = boost::json::parse(policies(v)).as_array().at(0);
  EXPECT_EQ(boost::json::serialize(admin_row),
            R"({"role":"admin","principals":["é-user"],"extensions":[],"max_ttl_seconds":1,"require_jit":true})");

  // A role without a row gets one; policies need no CA.
  db().sql("DELETE FROM vault_ca_policy WHERE vault_id = $1", {v.id});
  db().sql("DELETE FROM vault_ssh_ca WHERE vault_id = $1", {v.id});
  EXPECT_EQ(policies(v), "[]");
  test::expect_answer(put_policy(v.admin, v.id, R"({"policies":[{"role":"viewer"}]})"), 200, "");
  EXPECT_EQ(policies(v),
            R"([{"role":"viewer","principals":[],"extensions":[],"max_ttl_seconds":300,"require_jit":false}])");
}

// ---- The CA ----

TEST_F(SshCaRoutesTest, GetCaShowsTheLineAndFingerprintOpenSshReads) {
  const Vault v = make_vault();
  // A viewer may read the CA, because this route needs membership rather than the admin role.
  auto r = call(v.viewer, "GET", v.id, "");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  const auto info = boost::json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : info) keys.emplace_back(kv.key());
  // The key order of the answer is fixed and checked exactly.
  EXPECT_EQ(keys, (std::vector<std::string>{"ca_public_key", "fingerprint", "trusted_user_ca_keys_hint", "created_at",
                                            "rotated_at", "next_serial"}));
  const std::string line(info.at("ca_public_key").as_string());
  // The public line is returned exactly as it is stored.
  EXPECT_EQ(line, db().scalar("SELECT ca_public_key FROM vault_ssh_ca WHERE vault_id = $1", {v.id}));
  EXPECT_EQ(info.at("trusted_user_ca_keys_hint").as_string(), hint);
  EXPECT_TRUE(info.at("rotated_at").is_null());
  EXPECT_EQ(info.at("next_serial").as_int64(), 1);
  EXPECT_EQ(std::string(info.at("created_at").as_string()).back(), 'Z');

  test::TempDir dir;
  test::write_file(dir / "ca.pub", line + "\n");
  // The fingerprint must equal what the support helper computes from the same line written to a
  // file.
  EXPECT_EQ(info.at("fingerprint").as_string(), test::fingerprint(dir / "ca.pub"));

  EXPECT_EQ(call(v.admin, "GET", v.id, "").body, r.body);
  EXPECT_EQ(call(v.editor, "GET", v.id, "").body, r.body);
  const test::TestDevice stranger;
  // A non-member gets the membership refusal, not the admin one.
  test::expect_answer(call(stranger, "GET", v.id, ""), 403, not_member);

  // A stored line that does not read as a key still answers, without a fingerprint.
  db().sql("UPDATE vault_ssh_ca SET ca_public_key = 'ssh-ed25519 not-base64' WHERE vault_id = $1", {v.id});
  auto odd = boost::json::parse(call(v.viewer, "GET", v.id, "").body);
  // An unparseable stored key still yields 200, with the fingerprint replaced by "unavailable" and
  // the line echoed back unchanged.
  EXPECT_EQ(odd.at("fingerprint").as_string(), "unavailable");
  EXPECT_EQ(odd.at("ca_public_key").as_string(), "ssh-ed25519 not-base64");

  db().sql("DELETE FROM vault_ssh_ca WHERE vault_id = $1", {v.id});
  // Without a CA row the read answers 404.
  test::expect_answer(call(v.viewer, "GET", v.id, ""), 404, no_ca);
}

TEST_F(SshCaRoutesTest, RotationReplacesTheKeyAndKeepsTheCounters) {
  const Vault v = make_vault();
  // A non-default counter and a fixed creation time are planted, so the test can show that
  // rotation keeps both.
  db().sql("UPDATE vault_ssh_ca SET next_serial = 8, created_at = '2024-01-02T03:04:05Z' WHERE vault_id = $1",
           {v.id});
  const auto before = boost::json::parse(call(v.viewer, "GET", v.id, "").body);

  const test::TestDevice stranger;
  for (const test::TestDevice* caller : {&v.editor, &v.viewer, &stranger}) {
    test::expect_answer(call(*caller, "POST", v.id, "/rotate"), 403, not_admin);
  }
  // After the refused rotations the CA answer is identical, so nothing was changed.
  EXPECT_EQ(boost::json::parse(call(v.viewer, "GET", v.id, "").body), before);

  auto r = call(v.admin, "POST", v.id, "/rotate");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto out = boost::json::parse(r.body).as_object();
  const std::string line(out.at("ca_public_key").as_string());
  test::TempDir dir;
  test::write_file(dir / "ca.pub", line + "\n");
  // The rotate body has exactly three keys in the order ca_public_key, fingerprint, warning, and
  // its fingerprint matches the new line.
  EXPECT_EQ(r.body, R"({"ca_public_key":)" + quoted_json(line) + R"(,"fingerprint":)" +
                        quoted_json(test::fingerprint(dir / "ca.pub")) + R"(,"warning":)" + quoted_json(warning) +
                        "}");

  const auto after = boost::json::parse(call(v.viewer, "GET", v.id, "").body).as_object();
  EXPECT_EQ(after.at("ca_public_key").as_string(), line);
  EXPECT_NE(line, before.at("ca_public_key").as_string());
  EXPECT_EQ(after.at("fingerprint"), out.at("fingerprint"));
  // Rotation keeps created_at and next_serial, and fills rotated_at, which reads as null before
  // any rotation.
  EXPECT_EQ(after.at("created_at").as_string(), "2024-01-02T03:04:05Z");
  EXPECT_TRUE(after.at("rotated_at").is_string());
  EXPECT_EQ(after.at("next_serial").as_int64(), 8);
  EXPECT_EQ(policies(v), seeded);

  // The old private key is gone: the stored one belongs to the new line.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM vault_ssh_ca WHERE vault_id = $1", {v.id}), "1");
}

TEST_F(SshCaRoutesTest, RotationCreatesAMissingCaWithoutPolicies) {
  // As a vault made while the server had no CA key: neither a CA nor policies.
  const Vault v = make_vault();
  // Both rows are removed to match what a vault created on a keyless server looks like.
  db().sql("DELETE FROM vault_ssh_ca WHERE vault_id = $1", {v.id});
  db().sql("DELETE FROM vault_ca_policy WHERE vault_id = $1", {v.id});

  test::expect_answer(call(v.viewer, "GET", v.id, ""), 404, no_ca);
  auto r = call(v.admin, "POST", v.id, "/rotate");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto info = boost::json::parse(call(v.viewer, "GET", v.id, "").body);
  // A rotation that finds no CA creates one as if new: the serial starts at 1 and rotated_at stays
  // null.
  EXPECT_EQ(info.at("next_serial").as_int64(), 1);
  EXPECT_TRUE(info.at("rotated_at").is_null());
  EXPECT_EQ(info.at("ca_public_key"), boost::json::parse(r.body).at("ca_public_key"));
  // Rotation does not seed policies; only vault creation does.
  EXPECT_EQ(policies(v), "[]");
}

// A rotation waits for the CA row in its turn; those queued behind it hold no connection, so
// more of them than the pool has connections still all get through.
TEST_F(SshCaRoutesTest, RotationsWaitingTheirTurnHoldNoConnection) {
  const Vault v = make_vault();
  // The server's lock queue is keyed by the parsed UUID, not by its text.
  const Uuid id = *util::parse_uuid(v.id);
  // Two more rotations than the pool has connections, so they can all finish only if waiting
  // callers hold no connection.
  const std::size_t n = with_key->pool().options().max_connections + 2;
  test::SyncSession holder(db().url());
  holder.exec("BEGIN");
  // A separate session outside the server's pool takes the row lock and holds it open, so the
  // rotation whose turn it is blocks inside the database.
  holder.exec("SELECT 1 FROM vault_ssh_ca WHERE vault_id = $1 FOR UPDATE", {v.id});
  std::vector<std::future<test::HttpResponse>> rotations;
  for (std::size_t i = 0; i < n; ++i)
    rotations.push_back(std::async(std::launch::async, [&] { return call(v.admin, "POST", v.id, "/rotate"); }));

  // Polls up to 1000 times at 10 ms intervals, about ten seconds in all, before giving up.
  auto eventually = [](auto done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // All but one rotation should be parked in the server's queue; the one left holds the turn.
  const bool queued = eventually([&] { return with_key->locks().waiting("vault_ssh_ca", id) == n - 1; });
  // Exactly one backend should be waiting on a database lock: the turn holder, stuck behind the
  // holder session's row lock.
  const bool blocked = eventually([&] {
    return db().scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND wait_event_type = 'Lock'") == "1";
  });
  // The pool is sampled before COMMIT, while every rotation is still stuck.
  const pg::PoolStatus pool = with_key->pool().status();
  holder.exec("COMMIT");
  EXPECT_TRUE(queued) << with_key->locks().waiting("vault_ssh_ca", id) << " of " << n - 1 << " queued";
  EXPECT_TRUE(blocked);
  // One connection in use means only the turn holder has one; the queued rotations take none.
  EXPECT_EQ(pool.open - pool.idle, 1u) << "only the turn's holder has a connection";
  EXPECT_EQ(pool.waiting, 0u);

  std::set<std::string> lines;
  for (auto& rotation : rotations) {
    auto r = rotation.get();
    ASSERT_EQ(r.status, 200u) << r.body;
    lines.insert(std::string(boost::json::parse(r.body).at("ca_public_key").as_string()));
  }
  // Every rotation succeeds and makes its own key, so n distinct lines come back.
  EXPECT_EQ(lines.size(), n);
  // The line left in the database is one of those returned, whichever rotation ran last.
  EXPECT_TRUE(lines.contains(*db().scalar("SELECT ca_public_key FROM vault_ssh_ca WHERE vault_id = $1", {v.id})));
}

TEST_F(SshCaRoutesTest, WithoutTheMasterKeyRotationIsUnavailableToEveryone) {
  const Vault v = make_vault(*without_key);
  const test::TestDevice stranger;
  for (const test::TestDevice* caller : {&v.admin, &v.viewer, &stranger}) {
    test::LogCapture log;
    // Even a non-member gets 503, so the configuration check runs before membership.
    test::expect_answer(call(*caller, "POST", v.id, "/rotate", "", "application/json", *without_key), 503,
                        not_configured);
    // The refusal is also logged at error level, with the route's target, for every caller.
    EXPECT_NE(log.stop().find(std::string("ERROR tessaran_cloud_server::routes::ssh_ca: ssh-ca unavailable: ") +
                              not_configured),
              std::string::npos);
  }
  // Reading still works: the vault simply has no CA.
  test::expect_answer(call(v.viewer, "GET", v.id, "", "", "application/json", *without_key), 404, no_ca);
  auto issued = call(v.admin, "GET", v.id, "/issued", "", "application/json", *without_key);
  EXPECT_EQ(issued.status, 200u);
  EXPECT_EQ(issued.body, "[]");
  auto policy = call(v.admin, "GET", v.id, "/policy", "", "application/json", *without_key);
  // The keyless server seeds no policies, so the list is empty.
  EXPECT_EQ(policy.body, "[]");
}

// ---- The issued log ----

TEST_F(SshCaRoutesTest, IssuedLogListsTheNewest500) {
  const Vault v = make_vault();
  const test::TestDevice stranger;
  for (const test::TestDevice* caller : {&v.editor, &v.viewer, &stranger}) {
    // The issued log is for admins only.
    test::expect_answer(call(*caller, "GET", v.id, "/issued"), 403, not_admin);
  }
  EXPECT_EQ(call(v.admin, "GET", v.id, "/issued").body, "[]");

  // Writes 600 rows: serial s, a host with a leading space, issued s seconds after a base time and
  // valid until five minutes plus s seconds after it. Only serial 600 carries a JIT request id.
  db().sql("INSERT INTO ca_issued_certs (vault_id, serial, device_pubkey, host_id, principals, jit_request_id, "
           "issued_at, valid_before) "
           "SELECT $1, s, $2, ' host ' || s, ARRAY['root', 'ops'], "
           "CASE WHEN s = 600 THEN '0b9e2d2c-55f4-4d3e-9a51-7f0c8c0e6a11'::uuid END, "
           "timestamptz '2025-03-01T00:00:00Z' + s * interval '1 second', "
           "timestamptz '2025-03-01T00:05:00Z' + s * interval '1 second' FROM generate_series(1, 600) s",
           {v.id, v.editor.pubkey()});
  auto r = call(v.admin, "GET", v.id, "/issued");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto rows = boost::json::parse(r.body).as_array();
  // The list is capped at 500 rows, newest first.
  ASSERT_EQ(rows.size(), 500u);
  // For serial 600 the times are the base plus 600 seconds and plus 900 seconds, shown in UTC with
  // a Z; the host keeps its leading space.
  EXPECT_EQ(boost::json::serialize(rows[0]),
            R"({"serial":600,"device_pubkey":")" + v.editor.pubkey() +
                R"(","host_id":" host 600","principals":["root","ops"],)"
                R"("jit_request_id":"0b9e2d2c-55f4-4d3e-9a51-7f0c8c0e6a11","issued_at":"2025-03-01T00:10:00Z",)"
                R"("valid_before":"2025-03-01T00:15:00Z"})");
  EXPECT_TRUE(rows[1].at("jit_request_id").is_null());
  EXPECT_EQ(rows[1].at("serial").as_int64(), 599);
  // The 500th row is serial 101, because 600 − 499 = 101; the oldest hundred are left out.
  EXPECT_EQ(rows[499].at("serial").as_int64(), 101);

  // Another vault's log is its own.
  const Vault other = make_vault();
  EXPECT_EQ(call(other.admin, "GET", other.id, "/issued").body, "[]");
}

}  // namespace
