/*
 * Integration tests for creating and deleting vaults over HTTP. Each test builds its own
 * TestServer, sends requests from TestDevice instances, and reads the server's database back with
 * raw SQL through server.db(). Creations mostly go through create_with_body, which checks the
 * one-field JSON answer and returns the new id. Rows are then compared with the request through
 * count and same_json. Lambdas passed to TestServer switch on the CA master key or the
 * paying-account gate, and one test stalls the shared blocking pool to watch the connection pool
 * while creations wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log.hpp"
#include "pg/pool.hpp"
#include "ssh_ca.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/blocking.hpp"
#include "util/hex.hpp"
#include "util/uuid.hpp"

using namespace tessaran;

namespace {

using test::Params;

using test::LogCapture;

// Builds an object-form creation body with a fixed sealing key, device label and wrapped key.
// extra is pasted just before the closing brace, so it must start with a comma, as recovery_json's
// output does. The wrapped key is sent as {"b":1,"a":[1,2]}, which lets the tests check that the
// stored value compares equal as JSON rather than as text.
std::string create_body(const std::string& label, const std::string& extra = "") {
  return R"({"label":")" + label + R"(","device_sealing_pubkey":"seal-1","device_label":"laptop",)" +
         R"("wrapped_key":{"b":1,"a":[1,2]})" + extra + "}";
}

// Returns a fragment with a leading comma for create_body's extra argument. It adds a recovery
// member whose device key is key, with fixed sealing key seal-r and the plain string r-key as its
// wrapped key.
std::string recovery_json(const std::string& key) {
  return R"(,"recovery":{"device_pubkey":")" + key + R"(","sealing_pubkey":"seal-r","wrapped_key":"r-key"})";
}

// The new vault's id, or an empty text when the creation did not answer 200.
std::string create_with_body(std::uint16_t port, const test::TestDevice& dev, const std::string& body) {
  auto r = dev.send(port, "POST", "/v1/vaults", body);
  EXPECT_EQ(r.status, 200u) << r.body;
  // Returning here keeps the JSON parse below from running on an error body; callers treat the
  // empty result as failure.
  if (r.status != 200) return {};
  EXPECT_EQ(r.content_type, "application/json");
  auto v = boost::json::parse(r.body);
  // The answer must hold vault_id and no other field.
  EXPECT_EQ(v.as_object().size(), 1u) << r.body;
  std::string id(v.at("vault_id").as_string());
  auto parsed = util::parse_uuid(id);
  // Round-tripping through parse_uuid and to_string requires the id to already be in canonical
  // text form, not merely parseable.
  EXPECT_TRUE(parsed && util::to_string(*parsed) == id) << id;
  if (parsed) {
    EXPECT_EQ(parsed->version(), boost::uuids::uuid::version_random_number_based);
  }
  // The id is returned even if the format checks failed, so callers only stop on an empty result.
  return id;
}

// Runs a one-value query and returns its text, turning a missing value into the literal NULL so it
// fails visibly against an expected count.
std::string count(test::TestDatabase& db, const std::string& sql, const Params& params = {}) {
  return db.scalar(sql, params).value_or("NULL");
}

// Compares parsed values, so key order and spacing in the stored text do not matter; a NULL column
// never matches.
bool same_json(const std::optional<std::string>& stored, const std::string& expected) {
  return stored && boost::json::parse(*stored) == boost::json::parse(expected);
}

using test::add_member;

// Every table expected to carry rows keyed by vault_id. The cascade test seeds each one for two
// vaults and checks that only the deleted vault's rows go. A new per-vault table must be listed
// here and seeded there, or that test's precondition loop fails on it.
const char* const per_vault_tables[] = {
    "vault_members",   "pending_join_requests", "vault_counters",      "records",
    "jit_requests",    "record_restrictions",   "fleet_sessions",      "vault_ssh_ca",
    "vault_ca_policy", "ca_issued_certs",       "vault_access_policy", "member_mfa",
    "share_links",     "device_posture",        "vault_sso_config",    "vault_sso_role_map",
    "sso_nonces",      "sso_sessions",
};

}  // namespace

TEST(Vaults, CreationWritesMemberRowsAndCounterWithoutCa) {
  test::TestServer server;
  auto& db = server.db();
  test::TestDevice creator, recovery;
  // A paying account linked to the creator changes nothing while the gate is off.
  db.sql("INSERT INTO accounts (account_id, email, paying_tier) VALUES (gen_random_uuid(), 'a@example.com', true)");
  db.sql("INSERT INTO account_devices (account_id, device_pubkey) SELECT account_id, $1 FROM accounts",
         {creator.pubkey()});

  // An empty label plus a recovery member, so the vault gets exactly two member rows.
  const std::string id = create_with_body(server.port(), creator, create_body("", recovery_json(recovery.pubkey())));
  ASSERT_FALSE(id.empty());

  auto vault = db.sql("SELECT label, owner_account_id FROM vaults WHERE vault_id = $1", {id});
  ASSERT_EQ(vault.size(), 1u);
  // The empty label is stored as empty text, not NULL, and no owner is set because the paying gate
  // is off.
  EXPECT_EQ(vault[0][0], "");
  EXPECT_EQ(vault[0][1], std::nullopt);

  auto members = db.sql(
      "SELECT device_pubkey, sealing_pubkey, role, is_recovery, wrapped_key::text, added_by, label, "
      "added_at IS NOT NULL "
      "FROM vault_members WHERE vault_id = $1 ORDER BY is_recovery",
      {id});
  // ORDER BY is_recovery puts false before true, so row 0 is the creator and row 1 the recovery
  // member.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0][0], creator.pubkey());
  EXPECT_EQ(members[0][1], "seal-1");
  EXPECT_EQ(members[0][2], "admin");
  // Booleans come back from the database as the text t or f.
  EXPECT_EQ(members[0][3], "f");
  EXPECT_TRUE(same_json(members[0][4], R"({"a":[1,2],"b":1})")) << members[0][4].value_or("NULL");
  EXPECT_EQ(members[0][5], creator.pubkey());
  EXPECT_EQ(members[0][6], "laptop");
  EXPECT_EQ(members[0][7], "t");
  EXPECT_EQ(members[1][0], recovery.pubkey());
  EXPECT_EQ(members[1][1], "seal-r");
  EXPECT_EQ(members[1][2], "admin");
  EXPECT_EQ(members[1][3], "t");
  EXPECT_TRUE(same_json(members[1][4], R"("r-key")"));
  // The recovery row is recorded as added by the creator. Its label is fixed by the server rather
  // than taken from the request.
  EXPECT_EQ(members[1][5], creator.pubkey());
  EXPECT_EQ(members[1][6], "Recovery code");

  // Both the creator and the recovery key get a device row marked as seen.
  EXPECT_EQ(count(db, "SELECT count(*) FROM devices WHERE device_pubkey IN ($1, $2) AND last_seen_at IS NOT NULL",
                  {creator.pubkey(), recovery.pubkey()}),
            "2");
  // The version counter starts at 1, and without ca_master_key in the config no CA or CA policy
  // rows are written.
  EXPECT_EQ(count(db, "SELECT next_version FROM vault_counters WHERE vault_id = $1", {id}), "1");
  EXPECT_EQ(count(db, "SELECT count(*) FROM vault_ssh_ca WHERE vault_id = $1", {id}), "0");
  EXPECT_EQ(count(db, "SELECT count(*) FROM vault_ca_policy WHERE vault_id = $1", {id}), "0");

  // A second vault by the same device refreshes its device row instead of failing on it.
  EXPECT_FALSE(create_with_body(server.port(), creator, create_body("second")).empty());
  // Still two device rows: the creator's existing row is reused.
  EXPECT_EQ(count(db, "SELECT count(*) FROM devices"), "2");
}

TEST(Vaults, CreationBodyShapes) {
  test::TestServer server;
  auto& db = server.db();
  test::TestDevice dev;
  // wrapped_key holds the JSON text expected in the column, compared with same_json. recovery_rows
  // is the expected number of is_recovery members.
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string creator_label;  // checked on success
    std::string wrapped_key;
    int recovery_rows;
  };
  // The array form is positional: label, sealing key, device label, wrapped key, then an optional
  // recovery array of device key, sealing key and wrapped key. Three elements are too short
  // because the wrapped key is required. Duplicate keys, wrong types and a recovery entry without
  // its key give 422; unparseable JSON gives 400.
  const Case cases[] = {
      {"no device label", R"({"label":"v","device_sealing_pubkey":"s","wrapped_key":1})", 200, "", "1", 0},
      {"null recovery", R"({"label":"v","device_sealing_pubkey":"s","wrapped_key":1,"recovery":null})", 200, "", "1",
       0},
      {"null wrapped key", R"({"label":"v","device_sealing_pubkey":"s","wrapped_key":null,"x":[]})", 200, "", "null",
       0},
      {"array form", R"(["v","s","lbl",[true],["r","rs",{}]])", 200, "lbl", "[true]", 1},
      {"array without recovery", R"(["v","s","lbl",{}])", 200, "lbl", "{}", 0},
      {"no wrapped key", R"({"label":"v","device_sealing_pubkey":"s"})", 422, "", "", 0},
      {"array too short", R"(["v","s","lbl"])", 422, "", "", 0},
      {"label not text", R"({"label":5,"device_sealing_pubkey":"s","wrapped_key":1})", 422, "", "", 0},
      {"recovery without key",
       R"({"label":"v","device_sealing_pubkey":"s","wrapped_key":1,"recovery":{"device_pubkey":"r","sealing_pubkey":"x"}})",
       422, "", "", 0},
      {"key twice", R"({"label":"v","label":"w","device_sealing_pubkey":"s","wrapped_key":1})", 422, "", "", 0},
      {"broken JSON", R"({"label":)", 400, "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = dev.send(server.port(), "POST", "/v1/vaults", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Row checks are skipped when either the actual or the expected status is not 200, so an error
    // body is never parsed as an id.
    if (r.status != 200 || c.status != 200) continue;
    const std::string id(boost::json::parse(r.body).at("vault_id").as_string());
    auto rows =
        db.sql("SELECT label, wrapped_key::text FROM vault_members WHERE vault_id = $1 AND NOT is_recovery", {id});
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0][0], c.creator_label) << c.name;
    EXPECT_TRUE(same_json(rows[0][1], c.wrapped_key)) << c.name << ": " << rows[0][1].value_or("NULL");
    EXPECT_EQ(count(db, "SELECT count(*) FROM vault_members WHERE vault_id = $1 AND is_recovery", {id}),
              std::to_string(c.recovery_rows))
        << c.name;
  }
  // Only the five 200 cases leave a vault behind.
  EXPECT_EQ(count(db, "SELECT count(*) FROM vaults"), "5");
  // This body lacks a wrapped key and would otherwise get 422, so the 415 shows the content type
  // is judged first.
  auto r = dev.send(server.port(), "POST", "/v1/vaults", R"({"label":"v"})", "text/plain");
  EXPECT_EQ(r.status, 415u);
}

TEST(Vaults, CreationWithCaMasterKeySeedsCaAndPolicies) {
  MasterKey master{};
  // A fixed non-zero pattern, kept in master so the test can unwrap the stored CA key with the
  // same bytes.
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i * 7 + 1);
  test::TestServer server([&](Config& c) { c.ca_master_key = master; });
  auto& db = server.db();
  test::TestDevice dev;
  const std::string id = create_with_body(server.port(), dev, create_body("ca"));
  ASSERT_FALSE(id.empty());

  auto ca = db.sql(
      "SELECT ca_public_key, encode(ca_private_enc, 'hex'), encode(ca_private_salt, 'hex'), "
      "encode(ca_private_nonce, 'hex'), next_serial, rotated_at, created_at IS NOT NULL FROM vault_ssh_ca WHERE "
      "vault_id = $1",
      {id});
  ASSERT_EQ(ca.size(), 1u);
  // The serial counter starts at 1 and rotated_at stays NULL until a rotation.
  EXPECT_EQ(ca[0][4], "1");
  EXPECT_EQ(ca[0][5], std::nullopt);
  EXPECT_EQ(ca[0][6], "t");
  // The three byte columns are read as hex and decoded back into the wrapped-key structure that
  // unwrap_ca_key expects.
  ssh_ca::WrappedCaKey wrapped{*util::from_hex(*ca[0][1]), *util::from_hex(*ca[0][2]), *util::from_hex(*ca[0][3])};
  // A 16-byte salt and a 12-byte nonce are expected for the sealed private key.
  EXPECT_EQ(wrapped.salt.size(), 16u);
  EXPECT_EQ(wrapped.nonce.size(), 12u);
  // The stored private key opens under the master key and belongs to the stored public key.
  auto opened = ssh_ca::unwrap_ca_key(master, wrapped);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(ssh_ca::public_key_line(opened->public_key), ca[0][0]);

  // cmin is the statement number inside the creating transaction: the order the rows were inserted in.
  auto policies = db.sql(
      "SELECT role, principals::text, extensions::text, max_ttl_seconds, require_jit FROM vault_ca_policy "
      "WHERE vault_id = $1 ORDER BY cmin::text::int",
      {id});
  // Three default policies, one per role in insertion order. Each has no principals, only
  // permit-pty, a 300-second maximum TTL and no JIT requirement.
  ASSERT_EQ(policies.size(), 3u);
  const char* roles[] = {"admin", "editor", "viewer"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(policies[i][0], roles[i]);
    EXPECT_EQ(policies[i][1], "{}");
    EXPECT_EQ(policies[i][2], "{permit-pty}");
    EXPECT_EQ(policies[i][3], "300");
    EXPECT_EQ(policies[i][4], "f");
  }

  // Each vault gets a CA of its own.
  const std::string other = create_with_body(server.port(), dev, create_body("ca2"));
  // Distinct public keys show the key is not derived from the master key alone.
  EXPECT_EQ(count(db, "SELECT count(DISTINCT ca_public_key) FROM vault_ssh_ca WHERE vault_id IN ($1, $2)", {id, other}),
            "2");
}

// The CA key is derived and sealed on the blocking pool while no connection is held, so that
// creations waiting for it leave the database to other requests.
TEST(Vaults, CreationsWaitingForTheirCaKeyHoldNoConnection) {
  // A single non-zero byte is enough to switch CA creation on.
  MasterKey master{};
  master[0] = 1;
  test::TestServer server([&](Config& c) { c.ca_master_key = master; });
  test::TestDevice dev;
  const std::string existing = create_with_body(server.port(), dev, create_body("first"));
  ASSERT_FALSE(existing.empty());

  // Every thread of the blocking pool held until the gate opens; the creations' jobs queue behind.
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool done = false;
    void let_go() {
      if (!std::exchange(done, true)) open.set_value();
    }
    ~Gate() { let_go(); }
  } gate;
  std::atomic<int> holding{0};
  for (int i = 0; i < 16; ++i) {
    // Each job copies the shared future, so it stays valid while the job waits.
    boost::asio::post(util::blocking_pool(), [&holding, opened = gate.opened] {
      ++holding;
      opened.wait();
    });
  }
  while (holding.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Two more creations than the connection limit: if waiting creations held connections, the pool
  // would be exhausted and requests would queue for one.
  const std::size_t n = server.pool().options().max_connections + 2;
  std::vector<std::future<test::HttpResponse>> creations;
  for (std::size_t i = 0; i < n; ++i) {
    creations.push_back(std::async(std::launch::async, [&, i] {
      return dev.send(server.port(), "POST", "/v1/vaults", create_body("v" + std::to_string(i)));
    }));
  }
  // Gives the creations time to reach the stalled CA-key step before the snapshot.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The snapshot is taken while the gate is still closed.
  const pg::PoolStatus during = server.pool().status();
  // A request that needs the database must still be served while the creations wait.
  auto other = dev.send(server.port(), "GET", "/v1/vaults/" + existing + "/members", "");
  // Released before the assertions, so the creation futures below can finish.
  gate.let_go();

  // open minus idle is the number of connections in use; it must be zero while only the creations
  // are pending.
  EXPECT_EQ(during.open - during.idle, 0u) << "connections held by waiting creations";
  EXPECT_EQ(during.waiting, 0u);
  EXPECT_EQ(other.status, 200u) << other.body;
  for (auto& creation : creations) EXPECT_EQ(creation.get().status, 200u);
  // n new vaults plus the existing one, each with its own CA key.
  EXPECT_EQ(server.db().scalar("SELECT count(DISTINCT ca_public_key) FROM vault_ssh_ca"), std::to_string(n + 1));
}

TEST(Vaults, PayingAccountGate) {
  test::TestServer server([](Config& c) { c.require_paying_account = true; });
  auto& db = server.db();
  // Inserts an account with a random id and an email derived from it, returning the id.
  auto account = [&](bool paying) {
    const std::string id = util::to_string(util::random_uuid());
    db.sql("INSERT INTO accounts (account_id, email, paying_tier) VALUES ($1, $2, $3)",
           {id, id + "@example.com", paying ? "true" : "false"});
    return id;
  };
  auto link = [&](const std::string& acct, const test::TestDevice& dev, const std::string& linked_at) {
    db.sql("INSERT INTO account_devices (account_id, device_pubkey, linked_at) VALUES ($1, $2, $3)",
           {acct, dev.pubkey(), linked_at});
  };
  const std::string no_account = "sign in with a Tessaran account first (Settings → Skyhold)";
  const std::string not_paying = "this account is not on a paying tier — upgrade to enable Skyhold";

  test::TestDevice unlinked;
  auto r = unlinked.send(server.port(), "POST", "/v1/vaults", create_body("v"));
  // A device with no linked account is refused with 401 and a plain-text message.
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, no_account);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // The body is judged before the gate.
  EXPECT_EQ(unlinked.send(server.port(), "POST", "/v1/vaults", R"({"label":"v"})").status, 422u);

  test::TestDevice free_user;
  link(account(false), free_user, "2024-01-01T00:00:00Z");
  r = free_user.send(server.port(), "POST", "/v1/vaults", create_body("v"));
  EXPECT_EQ(r.status, 402u);
  EXPECT_EQ(r.body, not_paying);
  // A refused creation leaves neither a vault row nor a device row.
  EXPECT_EQ(count(db, "SELECT count(*) FROM vaults"), "0");
  EXPECT_EQ(count(db, "SELECT count(*) FROM devices"), "0");

  test::TestDevice payer;
  const std::string paying = account(true);
  link(paying, payer, "2024-01-01T00:00:00Z");
  std::string id = create_with_body(server.port(), payer, create_body("v"));
  // With the gate on, the vault's owner is the linked paying account.
  EXPECT_EQ(count(db, "SELECT owner_account_id::text FROM vaults WHERE vault_id = $1", {id}), paying);

  // Linked to several accounts: a paying one wins over an older free link, then the oldest link decides.
  test::TestDevice both;
  // By linked_at the links are ordered older_free, newer_paying, newest_paying. They are inserted
  // out of that order, so insertion order cannot decide which account is chosen.
  const std::string older_free = account(false), newer_paying = account(true), newest_paying = account(true);
  link(older_free, both, "2023-01-01T00:00:00Z");
  link(newest_paying, both, "2025-01-01T00:00:00Z");
  link(newer_paying, both, "2024-01-01T00:00:00Z");
  id = create_with_body(server.port(), both, create_body("v"));
  // newer_paying wins: the older link is free, and among paying links the earlier one is chosen.
  EXPECT_EQ(count(db, "SELECT owner_account_id::text FROM vaults WHERE vault_id = $1", {id}), newer_paying);
}

TEST(Vaults, RecoveryKeyEqualToCallerCreatesNothing) {
  test::TestServer server;
  auto& db = server.db();
  test::TestDevice dev;
  LogCapture capture;
  // The recovery key equals the caller's own key, so both member rows share one device key.
  auto r = dev.send(server.port(), "POST", "/v1/vaults", create_body("v", recovery_json(dev.pubkey())));
  const std::string logs = capture.stop();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "internal error");
  // None of the creation's writes survive the failure, including the device row.
  for (const char* table : {"vaults", "vault_members", "vault_counters", "devices"}) {
    EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // The database error is logged on the server side under the vaults route.
  EXPECT_NE(logs.find("ERROR tessaran_cloud_server::routes::vaults: db error: "), std::string::npos) << logs;
  // Nothing of the database's wording reaches the client.
  EXPECT_EQ(r.body.find("duplicate"), std::string::npos);
}

TEST(Vaults, DeletionRights) {
  test::TestServer server;
  auto& db = server.db();
  test::TestDevice creator, recovery, editor, viewer, stranger;
  const std::string body = create_body("v", recovery_json(recovery.pubkey()));
  struct Case {
    std::string name;
    const test::TestDevice* caller;
    unsigned status;
    std::string answer;
  };
  // Only admins may delete: the creator and the recovery member, which is also stored as admin.
  const Case cases[] = {
      {"editor", &editor, 403, "admin access required"},
      {"viewer", &viewer, 403, "admin access required"},
      {"stranger", &stranger, 403, "admin access required"},
      {"creator", &creator, 200, ""},
      {"recovery member", &recovery, 200, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh vault, since the successful cases delete theirs.
    const std::string id = create_with_body(server.port(), creator, body);
    add_member(db, id, editor.pubkey(), "editor");
    add_member(db, id, viewer.pubkey(), "viewer");
    auto r = c.caller->send(server.port(), "DELETE", "/v1/vaults/" + id);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    // A refused deletion leaves the vault row in place.
    EXPECT_EQ(count(db, "SELECT count(*) FROM vaults WHERE vault_id = $1", {id}), c.status == 200 ? "0" : "1")
        << c.name;
  }

  // A vault that does not exist is not told apart from one the caller may not delete.
  auto r = creator.send(server.port(), "DELETE", "/v1/vaults/" + util::to_string(util::random_uuid()));
  // An unknown id gets the same 403 as a vault the caller has no rights in.
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "admin access required");
  // An id that is not a UUID is rejected with 400.
  EXPECT_EQ(creator.send(server.port(), "DELETE", "/v1/vaults/not-a-uuid").status, 400u);

  // An admin row whose vault row is already gone: the vault vanished between the check and the delete.
  const std::string ghost = util::to_string(util::random_uuid());
  // Disabling triggers lets an admin row be inserted with no vault row behind it, since PostgreSQL
  // enforces foreign keys through triggers.
  db.sql("ALTER TABLE vault_members DISABLE TRIGGER ALL");
  add_member(db, ghost, creator.pubkey(), "admin");
  db.sql("ALTER TABLE vault_members ENABLE TRIGGER ALL");
  r = creator.send(server.port(), "DELETE", "/v1/vaults/" + ghost);
  // When the admin check passes but the vault row is gone, the answer is 404.
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "no such vault");
}

TEST(Vaults, DeletionCascadesToEveryPerVaultTableButKeepsDevices) {
  MasterKey master{};
  // A CA master key makes creation also fill vault_ssh_ca and vault_ca_policy, so those tables
  // have rows to cascade.
  master.fill(3);
  test::TestServer server([&](Config& c) { c.ca_master_key = master; });
  auto& db = server.db();
  test::TestDevice creator, recovery;
  const std::string doomed =
      create_with_body(server.port(), creator, create_body("doomed", recovery_json(recovery.pubkey())));
  const std::string kept = create_with_body(server.port(), creator, create_body("kept"));
  ASSERT_FALSE(doomed.empty());
  ASSERT_FALSE(kept.empty());

  const std::string record = util::to_string(util::random_uuid());
  const std::string push =
      R"({"changes":[{"id":")" + record + R"(","record_type":"host","encrypted_blob_b64":"AA=="}]})";
  // The pushed record fills records, and the restriction below fills record_restrictions; both
  // exist only for the doomed vault.
  ASSERT_EQ(creator.send(server.port(), "POST", "/v1/vaults/" + doomed + "/records", push).status, 200u);
  ASSERT_EQ(creator
                .send(server.port(), "PUT", "/v1/vaults/" + doomed + "/records/" + record + "/restrict",
                      R"({"device_pubkeys":["k"]})")
                .status,
            200u);
  const std::string key = creator.pubkey();
  // Every other per-vault table is seeded for both vaults, so the kept vault shows the deletion is
  // scoped to one vault.
  for (const std::string& vault : {doomed, kept}) {
    const Params p{vault, key};
    db.sql("INSERT INTO pending_join_requests (vault_id, device_pubkey) VALUES ($1, $2)", p);
    db.sql(
        "INSERT INTO jit_requests (request_id, vault_id, host_id, requester_pubkey, requested_minutes) "
        "VALUES (gen_random_uuid(), $1, 'h', $2, 5)",
        p);
    db.sql(
        "INSERT INTO fleet_sessions (vault_id, session_id, device_pubkey, protocol, started_at_ms) "
        "VALUES ($1, 's', $2, 'ssh', 1)",
        p);
    db.sql(
        "INSERT INTO ca_issued_certs (vault_id, serial, device_pubkey, host_id, principals, valid_before) "
        "VALUES ($1, 1, $2, 'h', '{}', now())",
        p);
    db.sql("INSERT INTO vault_access_policy (vault_id, updated_by) VALUES ($1, $2)", p);
    db.sql(
        "INSERT INTO member_mfa (vault_id, device_pubkey, secret_ct, secret_salt, secret_nonce) "
        "VALUES ($1, $2, '\\x00', '\\x00', '\\x00')",
        p);
    db.sql(
        "INSERT INTO share_links (jti, vault_id, record_id, device_pubkey, single_use, expires_at) "
        "VALUES (gen_random_uuid(), $1, gen_random_uuid(), $2, false, now())",
        p);
    db.sql("INSERT INTO device_posture (vault_id, device_pubkey, posture) VALUES ($1, $2, '{}')", p);
    db.sql("INSERT INTO vault_sso_config (vault_id, issuer, client_id, updated_by) VALUES ($1, 'i', 'c', $2)", p);
    db.sql("INSERT INTO vault_sso_role_map (vault_id, idp_group, role) VALUES ($1, $2, 'admin')", p);
    db.sql(
        "INSERT INTO sso_nonces (nonce, vault_id, device_pubkey, server_random, expires_at) "
        "VALUES (gen_random_uuid()::text, $1, $2, 'r', now())",
        p);
    db.sql(
        "INSERT INTO sso_sessions (vault_id, device_pubkey, subject, role, authenticated_at, expires_at) "
        "VALUES ($1, $2, 's', 'admin', now(), now())",
        p);
  }
  // Precondition: every listed table holds a row for the doomed vault, so each zero count after
  // the deletion means something.
  for (const char* table : per_vault_tables) {
    ASSERT_NE(count(db, std::string("SELECT count(*) FROM ") + table + " WHERE vault_id = $1", {doomed}), "0") << table;
  }

  auto r = creator.send(server.port(), "DELETE", "/v1/vaults/" + doomed);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");

  for (const char* table : per_vault_tables) {
    EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table + " WHERE vault_id = $1", {doomed}), "0") << table;
    // records and record_restrictions were seeded only for the doomed vault, so there is nothing
    // to check for the kept one.
    if (std::string(table) != "records" && std::string(table) != "record_restrictions") {
      EXPECT_NE(count(db, std::string("SELECT count(*) FROM ") + table + " WHERE vault_id = $1", {kept}), "0") << table;
    }
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM vaults WHERE vault_id = $1", {kept}), "1");
  // Device rows are shared across vaults and survive the deletion.
  EXPECT_EQ(
      count(db, "SELECT count(*) FROM devices WHERE device_pubkey IN ($1, $2)", {creator.pubkey(), recovery.pubkey()}),
      "2");

  // Gone means gone: a second deletion is refused like any vault the caller has no rights in.
  r = creator.send(server.port(), "DELETE", "/v1/vaults/" + doomed);
  // The second deletion finds no admin row and gets the no-rights answer.
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "admin access required");
}
