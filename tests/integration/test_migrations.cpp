/*
 * Checks the embedded schema migrations against PostgreSQL. It covers the migration list, the
 * catalog they produce (columns, keys, indexes, CHECK constraints), the bookkeeping table, and
 * cascade and foreign-key behaviour. It also covers how db::connect handles a second run, altered
 * history, a failing migration, concurrent start-ups, a moved search_path, statement naming and
 * malformed URLs. MigrationsTest runs on a database its fixture has already migrated and compares
 * catalog queries with literal strings, so any schema change needs these literals changed with it.
 * MigrationRunTest makes an empty database per case and calls db::connect with a chosen migration
 * list through connect_error, which turns a thrown error into its text.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "db.hpp"
#include "log.hpp"
#include "support/db_fixture.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

using namespace tessaran;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Every table: its columns in order as "name udt_name nullable [default]".
const std::map<std::string, std::string> expected_columns = {
    {"devices",
     "device_pubkey text NO, label text NO ''::text, created_at timestamptz NO now(), "
     "last_seen_at timestamptz YES"},
    {"vaults", "vault_id uuid NO, label text NO ''::text, created_at timestamptz NO now(), owner_account_id uuid YES"},
    {"vault_members",
     "vault_id uuid NO, device_pubkey text NO, role text NO 'member'::text, is_recovery bool NO false, "
     "wrapped_key jsonb NO, added_at timestamptz NO now(), added_by text NO, sealing_pubkey text NO ''::text, "
     "label text NO ''::text"},
    {"pending_join_requests",
     "vault_id uuid NO, device_pubkey text NO, label text NO ''::text, requested_at timestamptz NO now(), "
     "sealing_pubkey text NO ''::text, sso_role text YES, sso_email text YES, sso_id_token text YES, "
     "sso_random text YES"},
    {"vault_counters", "vault_id uuid NO, next_version int8 NO 1"},
    {"records",
     "id uuid NO, vault_id uuid NO, record_type text NO, encrypted_blob bytea NO, version int8 NO, "
     "updated_at timestamptz NO now(), updated_by text NO, deleted bool NO false"},
    {"accounts", "account_id uuid NO, email text NO, paying_tier bool NO false, created_at timestamptz NO now()"},
    {"login_codes",
     "email text NO, code_hash text NO, device_pubkey text NO, expires_at timestamptz NO, attempts int4 NO 0, "
     "created_at timestamptz NO now()"},
    {"account_devices", "account_id uuid NO, device_pubkey text NO, linked_at timestamptz NO now()"},
    {"jit_requests",
     "request_id uuid NO, vault_id uuid NO, host_id text NO, requester_pubkey text NO, reason text NO ''::text, "
     "requested_minutes int4 NO, status text NO 'pending'::text, approver_pubkey text YES, "
     "decision_note text NO ''::text, decided_at timestamptz YES, grant_starts_at timestamptz YES, "
     "grant_ends_at timestamptz YES, created_at timestamptz NO now(), ticket text NO ''::text"},
    {"record_restrictions",
     "vault_id uuid NO, record_id uuid NO, device_pubkey text NO, added_at timestamptz NO now()"},
    {"fleet_sessions",
     "vault_id uuid NO, session_id text NO, device_pubkey text NO, protocol text NO, target_host text NO ''::text, "
     "target_port int4 NO 0, target_username text NO ''::text, started_at_ms int8 NO, "
     "last_seen_at timestamptz NO now(), ended_at timestamptz YES, terminate_requested bool NO false, "
     "terminate_by text YES, terminate_at timestamptz YES"},
    {"vault_ssh_ca",
     "vault_id uuid NO, ca_public_key text NO, ca_private_enc bytea NO, ca_private_salt bytea NO, "
     "ca_private_nonce bytea NO, next_serial int8 NO 1, created_at timestamptz NO now(), rotated_at timestamptz YES"},
    {"vault_ca_policy",
     "vault_id uuid NO, role text NO, principals _text NO '{}'::text[], "
     "extensions _text NO '{permit-pty}'::text[], max_ttl_seconds int4 NO 300, require_jit bool NO false"},
    {"ca_issued_certs",
     "vault_id uuid NO, serial int8 NO, device_pubkey text NO, host_id text NO, principals _text NO, "
     "jit_request_id uuid YES, issued_at timestamptz NO now(), valid_before timestamptz NO"},
    {"vault_access_policy",
     "vault_id uuid NO, require_ticket bool NO false, require_approval_mfa bool NO false, "
     "updated_at timestamptz NO now(), updated_by text YES, require_jit_for_broker bool NO false, "
     "posture_disk_encryption text NO 'off'::text"},
    {"member_mfa",
     "vault_id uuid NO, device_pubkey text NO, secret_ct bytea NO, secret_salt bytea NO, secret_nonce bytea NO, "
     "confirmed_at timestamptz YES, last_used_step int8 YES, created_at timestamptz NO now()"},
    {"share_links",
     "jti uuid NO, vault_id uuid NO, record_id uuid NO, device_pubkey text NO, single_use bool NO, "
     "issued_at timestamptz NO now(), expires_at timestamptz NO, revoked_at timestamptz YES, revoked_by text YES"},
    {"device_posture", "vault_id uuid NO, device_pubkey text NO, posture jsonb NO, reported_at timestamptz NO now()"},
    {"vault_sso_config",
     "vault_id uuid NO, enabled bool NO false, required bool NO false, issuer text NO, client_id text NO, "
     "groups_claim text NO 'groups'::text, allowed_domains _text NO '{}'::text[], session_hours int4 NO 12, "
     "default_role text YES, updated_at timestamptz NO now(), updated_by text YES"},
    {"vault_sso_role_map", "vault_id uuid NO, idp_group text NO, role text NO"},
    {"sso_nonces",
     "nonce text NO, vault_id uuid NO, device_pubkey text NO, sealing_pubkey text NO ''::text, "
     "server_random text NO, expires_at timestamptz NO"},
    {"sso_sessions",
     "vault_id uuid NO, device_pubkey text NO, subject text NO, email text YES, idp_groups jsonb NO '[]'::jsonb, "
     "role text NO, authenticated_at timestamptz NO, expires_at timestamptz NO"},
    {"_tessaran_migrations",
     "version int8 NO, description text NO, installed_on timestamptz NO now(), success bool NO, checksum bytea NO, "
     "execution_time int8 NO"},
};

// One row per table in public, with its columns joined in ordinal order. coalesce drops the
// default part when column_default is NULL, because ' ' || NULL is NULL.
const char* const columns_sql = R"(
SELECT table_name,
       string_agg(column_name || ' ' || udt_name || ' ' || is_nullable || coalesce(' ' || column_default, ''),
                  ', ' ORDER BY ordinal_position)
FROM information_schema.columns WHERE table_schema = 'public' GROUP BY table_name)";

// Primary keys, unique constraints and foreign keys as the server prints them.
const std::set<std::string> expected_keys = {
    "account_devices: FOREIGN KEY (account_id) REFERENCES accounts(account_id) ON DELETE CASCADE",
    "account_devices: PRIMARY KEY (account_id, device_pubkey)",
    "accounts: PRIMARY KEY (account_id)",
    "accounts: UNIQUE (email)",
    "ca_issued_certs: FOREIGN KEY (device_pubkey) REFERENCES devices(device_pubkey)",
    "ca_issued_certs: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "ca_issued_certs: PRIMARY KEY (vault_id, serial)",
    "device_posture: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "device_posture: PRIMARY KEY (vault_id, device_pubkey)",
    "devices: PRIMARY KEY (device_pubkey)",
    "fleet_sessions: FOREIGN KEY (device_pubkey) REFERENCES devices(device_pubkey)",
    "fleet_sessions: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "fleet_sessions: PRIMARY KEY (vault_id, device_pubkey, session_id)",
    "jit_requests: FOREIGN KEY (requester_pubkey) REFERENCES devices(device_pubkey)",
    "jit_requests: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "jit_requests: PRIMARY KEY (request_id)",
    "login_codes: PRIMARY KEY (email)",
    "member_mfa: FOREIGN KEY (device_pubkey) REFERENCES devices(device_pubkey)",
    "member_mfa: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "member_mfa: PRIMARY KEY (vault_id, device_pubkey)",
    "pending_join_requests: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "pending_join_requests: PRIMARY KEY (vault_id, device_pubkey)",
    "record_restrictions: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "record_restrictions: PRIMARY KEY (vault_id, record_id, device_pubkey)",
    "records: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "records: PRIMARY KEY (id)",
    "share_links: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "share_links: PRIMARY KEY (jti)",
    "sso_nonces: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "sso_nonces: PRIMARY KEY (nonce)",
    "sso_sessions: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "sso_sessions: PRIMARY KEY (vault_id, device_pubkey)",
    "vault_access_policy: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "vault_access_policy: PRIMARY KEY (vault_id)",
    "vault_ca_policy: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "vault_ca_policy: PRIMARY KEY (vault_id, role)",
    "vault_counters: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "vault_counters: PRIMARY KEY (vault_id)",
    "vault_members: FOREIGN KEY (device_pubkey) REFERENCES devices(device_pubkey)",
    "vault_members: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "vault_members: PRIMARY KEY (vault_id, device_pubkey)",
    "vault_ssh_ca: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "vault_ssh_ca: PRIMARY KEY (vault_id)",
    "vault_sso_config: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "vault_sso_config: PRIMARY KEY (vault_id)",
    "vault_sso_role_map: FOREIGN KEY (vault_id) REFERENCES vaults(vault_id) ON DELETE CASCADE",
    "vault_sso_role_map: PRIMARY KEY (vault_id, idp_group)",
    "vaults: FOREIGN KEY (owner_account_id) REFERENCES accounts(account_id)",
    "vaults: PRIMARY KEY (vault_id)",
    "_tessaran_migrations: PRIMARY KEY (version)",
};

// Each index is written as name, table and only the parenthesised column list cut from its
// definition.
const std::set<std::string> expected_indexes = {
    "idx_ca_issued_device: ca_issued_certs (vault_id, device_pubkey, issued_at DESC)",
    "idx_fleet_sessions_vault_open: fleet_sessions (vault_id, ended_at, last_seen_at DESC)",
    "idx_jit_requests_vault_host: jit_requests (vault_id, host_id, requester_pubkey)",
    "idx_jit_requests_vault_status: jit_requests (vault_id, status)",
    "idx_members_vault: vault_members (vault_id)",
    "idx_pending_vault: pending_join_requests (vault_id)",
    "idx_record_restrictions_record: record_restrictions (vault_id, record_id)",
    "idx_records_vault_version: records (vault_id, version)",
    "idx_share_links_vault_issued: share_links (vault_id, issued_at DESC)",
    "idx_sso_nonces_device: sso_nonces (vault_id, device_pubkey)",
};

// Advisory locks held on the current database (other tests share the cluster).
const char* const advisory_locks_sql =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
    "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

// Returns the first cell of the first row, "" when there are no rows or columns, and "NULL" for
// SQL NULL, so counts compare as strings.
std::string one(const test::Rows& rows) { return rows.empty() || rows[0].empty() ? "" : rows[0][0].value_or("NULL"); }

// The advisory locks left in `db` once a refused session has gone: its backend ends, and gives
// its locks up, a moment after the client has closed the connection.
template <class Database>
std::string advisory_locks_once_gone(Database& db) {
  std::string count;
  // Tries up to 500 times at 10 ms, about 5 s, and returns the last count seen, which is "0" as
  // soon as the locks are gone.
  for (int i = 0; i < 500; ++i) {
    count = one(db.sql(advisory_locks_sql));
    if (count == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count;
}

// Runs db::connect and gives its error text ("" on success).
std::string connect_error(boost::asio::io_context& io, const std::string& url,
                          std::span<const db::EmbeddedMigration> migrations) {
  // run_async drives the connect coroutine on io and the returned pool is dropped at once; any
  // std::exception becomes its what() text.
  try {
    test::run_async(io, db::connect(url, migrations));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Copies the first n embedded migrations so a database can be left at an intermediate version;
// first(4) stops after "jit access".
std::vector<db::EmbeddedMigration> first(std::size_t n) {
  const auto& all = db::embedded_migrations();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

class MigrationsTest : public test::MigratedDatabaseTest {};

// Versions must run 1, 2, 3 ... with no gap, each paired with its description in this order.
TEST_F(MigrationsTest, TheEmbeddedSetIsFourteenMigrationsInOrder) {
  const auto& all = db::embedded_migrations();
  const std::vector<std::string> descriptions = {
      "init",   "membership sharing",          "accounts",       "jit access",  "rbac",           "fleet sessions",
      "ssh ca", "jit ticket and approval mfa", "jit for broker", "share links", "device posture", "sso",
      "record functions", "record functions hardened"};
  ASSERT_EQ(all.size(), descriptions.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(all[i].description, descriptions[i]);
  }
}

TEST_F(MigrationsTest, AFreshDatabaseGetsEveryTableColumnKeyAndIndex) {
  std::map<std::string, std::string> columns;
  // operator[] below yields "" for a missing table, so an absent table shows up as a mismatch
  // instead of a crash.
  for (const auto& row : sql(columns_sql)) columns[*row[0]] = *row[1];
  EXPECT_EQ(columns.size(), 24u);  // 23 tables and the bookkeeping
  for (const auto& [table, expected] : expected_columns) EXPECT_EQ(columns[table], expected) << table;

  std::set<std::string> keys;
  // Only primary, unique and foreign keys in public are compared, each as pg_get_constraintdef
  // renders it.
  for (const auto& row : sql("SELECT conrelid::regclass::text || ': ' || pg_get_constraintdef(oid) FROM pg_constraint "
                             "WHERE contype IN ('p', 'u', 'f') AND connamespace = 'public'::regnamespace"))
    keys.insert(*row[0]);
  EXPECT_EQ(keys, expected_keys);

  std::set<std::string> indexes;
  // Only names starting with idx_ are compared, which leaves out the indexes behind primary keys
  // and unique constraints.
  for (const auto& row : sql("SELECT indexname || ': ' || tablename || ' ' || "
                             "substring(indexdef from '\\(.*\\)$') FROM pg_indexes WHERE indexname LIKE 'idx_%'"))
    indexes.insert(*row[0]);
  EXPECT_EQ(indexes, expected_indexes);

  // The CHECK constraints: one named, the others by the server's naming.
  auto checks =
      sql("SELECT conrelid::regclass::text, conname FROM pg_constraint WHERE contype = 'c' "
          "AND connamespace = 'public'::regnamespace ORDER BY 1, 2");
  std::vector<std::string> check_tables;
  for (const auto& row : checks) check_tables.push_back(*row[0] + " " + *row[1]);
  EXPECT_EQ(check_tables, (std::vector<std::string>{
                              "vault_access_policy vault_access_policy_posture_disk_encryption_check",
                              "vault_members role_check",
                              "vault_sso_config vault_sso_config_default_role_check",
                              "vault_sso_config vault_sso_config_session_hours_check",
                              "vault_sso_role_map vault_sso_role_map_role_check",
                          }));
}

TEST_F(MigrationsTest, TheBookkeepingRecordsEachMigrationWithItsChecksum) {
  auto rows =
      sql("SELECT version, description, success, encode(checksum, 'hex'), execution_time >= 0 "
          "FROM _tessaran_migrations ORDER BY version");
  const auto& all = db::embedded_migrations();
  ASSERT_EQ(rows.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(*rows[i][0], std::to_string(all[i].version));
    EXPECT_EQ(*rows[i][1], all[i].description);
    EXPECT_EQ(*rows[i][2], "t");
    // The checksum is the SHA-384 of each migration's SQL text, compared as hex; execution_time >=
    // 0 prints as "t".
    EXPECT_EQ(*rows[i][3], util::to_hex(util::sha384(as_bytes(all[i].sql))));
    EXPECT_EQ(*rows[i][4], "t");
  }
}

TEST_F(MigrationsTest, ASecondConnectAppliesNothing) {
  // Unchanged install times and durations show that nothing ran again.
  const auto before = sql("SELECT version, installed_on, execution_time FROM _tessaran_migrations ORDER BY version");
  std::string lines;
  log::capture_for_tests(&lines);
  // Only the URL is passed, so the default embedded set is carried.
  auto again = run(db::connect(database_url()));
  log::capture_for_tests(nullptr);
  EXPECT_EQ(sql("SELECT version, installed_on, execution_time FROM _tessaran_migrations ORDER BY version"), before);
  // PostgreSQL's notice for CREATE TABLE IF NOT EXISTS on an existing table shows the bookkeeping
  // table was created again only conditionally.
  EXPECT_NE(lines.find("INFO tessaran_cloud_server::pg: relation \"_tessaran_migrations\" already exists, skipping"),
            std::string::npos)
      << lines;
  // No advisory lock is left behind after a successful connect.
  EXPECT_EQ(one(sql(advisory_locks_sql)), "0");
}

// Rows for one vault in each of the 18 tables that belong to a vault.
std::string per_vault_rows(const std::string& v) {
  // Builds one script with a row for v in each table keyed by vault_id, splicing v into the
  // literals. The sso_nonces row uses v as its nonce too, so two vaults never clash on that
  // primary key. Rows point at device 'dev1' and account ...aa, which the caller must insert
  // first.
  return "INSERT INTO vaults (vault_id, owner_account_id) VALUES ('" + v +
         "', '00000000-0000-0000-0000-0000000000aa');"
         "INSERT INTO vault_members (vault_id, device_pubkey, role, wrapped_key, added_by) VALUES ('" +
         v +
         "', 'dev1', 'admin', '{}', 'dev1');"
         "INSERT INTO pending_join_requests (vault_id, device_pubkey) VALUES ('" +
         v +
         "', 'dev2');"
         "INSERT INTO vault_counters (vault_id) VALUES ('" +
         v +
         "');"
         "INSERT INTO records (id, vault_id, record_type, encrypted_blob, version, updated_by) VALUES "
         "(gen_random_uuid(), '" +
         v +
         "', 'host', '\\x00', 1, 'dev1');"
         "INSERT INTO jit_requests (request_id, vault_id, host_id, requester_pubkey, requested_minutes) VALUES "
         "(gen_random_uuid(), '" +
         v +
         "', 'h', 'dev1', 5);"
         "INSERT INTO record_restrictions (vault_id, record_id, device_pubkey) VALUES ('" +
         v +
         "', gen_random_uuid(), 'dev1');"
         "INSERT INTO fleet_sessions (vault_id, session_id, device_pubkey, protocol, started_at_ms) VALUES ('" +
         v +
         "', 's', 'dev1', 'ssh', 1);"
         "INSERT INTO vault_ssh_ca (vault_id, ca_public_key, ca_private_enc, ca_private_salt, ca_private_nonce) "
         "VALUES ('" +
         v +
         "', 'k', '\\x00', '\\x00', '\\x00');"
         "INSERT INTO vault_ca_policy (vault_id, role) VALUES ('" +
         v +
         "', 'admin');"
         "INSERT INTO ca_issued_certs (vault_id, serial, device_pubkey, host_id, principals, valid_before) VALUES ('" +
         v +
         "', 1, 'dev1', 'h', '{root}', now());"
         "INSERT INTO vault_access_policy (vault_id) VALUES ('" +
         v +
         "');"
         "INSERT INTO member_mfa (vault_id, device_pubkey, secret_ct, secret_salt, secret_nonce) VALUES ('" +
         v +
         "', 'dev1', '\\x00', '\\x00', '\\x00');"
         "INSERT INTO share_links (jti, vault_id, record_id, device_pubkey, single_use, expires_at) VALUES "
         "(gen_random_uuid(), '" +
         v +
         "', gen_random_uuid(), 'dev1', true, now());"
         "INSERT INTO device_posture (vault_id, device_pubkey, posture) VALUES ('" +
         v +
         "', 'dev1', '{}');"
         "INSERT INTO vault_sso_config (vault_id, issuer, client_id) VALUES ('" +
         v +
         "', 'https://idp', 'c');"
         "INSERT INTO vault_sso_role_map (vault_id, idp_group, role) VALUES ('" +
         v +
         "', 'g', 'viewer');"
         "INSERT INTO sso_nonces (nonce, vault_id, device_pubkey, server_random, expires_at) VALUES ('" +
         v + "', '" + v +
         "', 'dev1', 'r', now());"
         "INSERT INTO sso_sessions (vault_id, device_pubkey, subject, role, authenticated_at, expires_at) VALUES ('" +
         v + "', 'dev1', 'sub', 'viewer', now(), now());";
}

TEST_F(MigrationsTest, DeletingAVaultRemovesItsRowsEverywhereAndKeysHold) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  // The device, the account and its link go in first because each vault's rows reference them.
  sql("INSERT INTO devices (device_pubkey) VALUES ('dev1');"
      "INSERT INTO accounts (account_id, email) VALUES ('00000000-0000-0000-0000-0000000000aa', 'owner@example.com');"
      "INSERT INTO account_devices (account_id, device_pubkey) VALUES ('00000000-0000-0000-0000-0000000000aa', "
      "'dev1');" +
      per_vault_rows(a) + per_vault_rows(b));

  std::vector<std::string> vault_tables;
  // The vault tables are found from the catalog, so adding another table with a vault_id column
  // changes this count of 18.
  for (const auto& row : sql("SELECT table_name FROM information_schema.columns WHERE table_schema = 'public' "
                             "AND column_name = 'vault_id' AND table_name <> 'vaults' ORDER BY 1"))
    vault_tables.push_back(*row[0]);
  ASSERT_EQ(vault_tables.size(), 18u);
  auto count = [&](const std::string& table, const std::string& v) {
    return one(sql("SELECT count(*) FROM " + table + " WHERE vault_id = '" + v + "'"));
  };
  for (const auto& t : vault_tables) EXPECT_EQ(count(t, a), "1") << t;

  // Deleting vault a cascades through every table with vault_id and leaves vault b's rows. The
  // device and the account link are not tied to a vault and stay.
  sql("DELETE FROM vaults WHERE vault_id = '" + a + "'");
  for (const auto& t : vault_tables) {
    EXPECT_EQ(count(t, a), "0") << t;
    EXPECT_EQ(count(t, b), "1") << t;
  }
  EXPECT_EQ(one(sql("SELECT count(*) FROM devices WHERE device_pubkey = 'dev1'")), "1");
  EXPECT_EQ(one(sql("SELECT count(*) FROM account_devices")), "1");

  // No delete action: a referenced device, an account that owns a vault.
  run([&]() -> awaitable<void> {
    for (const char* statement : {"DELETE FROM devices WHERE device_pubkey = 'dev1'",
                                  "DELETE FROM accounts WHERE email = 'owner@example.com'"}) {
      try {
        co_await pool().execute(statement);
        ADD_FAILURE() << statement << " succeeded";
      } catch (const pg::Error& e) {
        // Each refusal must be a foreign key violation and not some other error.
        EXPECT_TRUE(e.is_foreign_key_violation()) << statement << ": " << e.what();
      }
    }
    // An account that owns nothing takes its device links with it.
    co_await pool().execute("DELETE FROM vaults WHERE vault_id = $1", *util::parse_uuid(b));
    EXPECT_EQ(co_await pool().execute("DELETE FROM accounts WHERE email = $1", "owner@example.com"), 1u);
    auto links = co_await pool().query("SELECT count(*) FROM account_devices");
    EXPECT_EQ(links[0].get<std::int64_t>(0), 0);
  });
}

TEST_F(MigrationsTest, ChecksRefuseWhatTheSchemaForbids) {
  const std::string v = "33333333-3333-4333-8333-333333333333";
  sql("INSERT INTO devices (device_pubkey) VALUES ('dev-checks'); INSERT INTO vaults (vault_id) VALUES ('" + v + "')");
  struct Case {
    std::string statement;
    std::string refused_by;  // empty: accepted
  };
  // Each case runs in its own transaction that is rolled back, so accepted inserts do not collide
  // with later ones on the same primary key. The first case leaves role to its default 'member',
  // which role_check refuses. session_hours 1 and 168 pass, while 0 and 169 do not.
  const std::vector<Case> cases = {
      {"INSERT INTO vault_members (vault_id, device_pubkey, wrapped_key, added_by) VALUES ($1, 'dev-checks', '{}', "
       "'x')",
       "role_check"},
      {"INSERT INTO vault_members (vault_id, device_pubkey, role, wrapped_key, added_by) "
       "VALUES ($1, 'dev-checks', 'owner', '{}', 'x')",
       "role_check"},
      {"INSERT INTO vault_members (vault_id, device_pubkey, role, wrapped_key, added_by) "
       "VALUES ($1, 'dev-checks', 'viewer', '{}', 'x')",
       ""},
      {"INSERT INTO vault_access_policy (vault_id, posture_disk_encryption) VALUES ($1, 'strict')",
       "vault_access_policy_posture_disk_encryption_check"},
      {"INSERT INTO vault_access_policy (vault_id, posture_disk_encryption) VALUES ($1, 'block')", ""},
      {"INSERT INTO vault_sso_config (vault_id, issuer, client_id, session_hours) VALUES ($1, 'i', 'c', 0)",
       "vault_sso_config_session_hours_check"},
      {"INSERT INTO vault_sso_config (vault_id, issuer, client_id, session_hours) VALUES ($1, 'i', 'c', 169)",
       "vault_sso_config_session_hours_check"},
      {"INSERT INTO vault_sso_config (vault_id, issuer, client_id, session_hours) VALUES ($1, 'i', 'c', 1)", ""},
      {"INSERT INTO vault_sso_config (vault_id, issuer, client_id, session_hours) VALUES ($1, 'i', 'c', 168)", ""},
      {"INSERT INTO vault_sso_config (vault_id, issuer, client_id, default_role) VALUES ($1, 'i', 'c', 'admin')",
       "vault_sso_config_default_role_check"},
      {"INSERT INTO vault_sso_config (vault_id, issuer, client_id, default_role) VALUES ($1, 'i', 'c', NULL)", ""},
      {"INSERT INTO vault_sso_config (vault_id, issuer, client_id, default_role) VALUES ($1, 'i', 'c', 'viewer')", ""},
      {"INSERT INTO vault_sso_role_map (vault_id, idp_group, role) VALUES ($1, 'g', 'owner')",
       "vault_sso_role_map_role_check"},
      {"INSERT INTO vault_sso_role_map (vault_id, idp_group, role) VALUES ($1, 'g', 'admin')", ""},
      {"INSERT INTO record_restrictions (vault_id, record_id, device_pubkey) VALUES ($1, gen_random_uuid(), 'd')", ""},
      {"INSERT INTO vault_members (vault_id, device_pubkey, role, wrapped_key, added_by) "
       "VALUES ($1, 'no-such-device', 'viewer', '{}', 'x')",
       "vault_members_device_pubkey_fkey"},
  };
  const Uuid vault = *util::parse_uuid(v);
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto tx = co_await pool().begin();
      std::string refused_by;
      try {
        co_await tx.execute(c.statement, vault);
      } catch (const pg::Error& e) {
        // For a CHECK or foreign key refusal, the constraint name is compared; a successful insert
        // leaves it empty.
        refused_by = e.constraint();
      }
      EXPECT_EQ(refused_by, c.refused_by) << c.statement;
      co_await tx.rollback();
    }
  });
}

// ---- runs on databases of their own ----

class MigrationRunTest : public ::testing::Test {
 protected:
  // Each test gets its own io_context, which run_async drives.
  boost::asio::io_context io;
};

TEST_F(MigrationRunTest, MigrationFiveTurnsMembersIntoEditors) {
  test::EmptyDatabase db;
  const auto four = first(4);
  // A database stopped at version 4 still knows the 'member' role.
  EXPECT_EQ(connect_error(io, db.url(), four), "");
  EXPECT_EQ(db.sql("SELECT max(version) FROM _tessaran_migrations")[0][0], "4");
  db.sql(
      "INSERT INTO devices (device_pubkey) VALUES ('a'), ('b'), ('c');"
      "INSERT INTO vaults (vault_id) VALUES ('44444444-4444-4444-8444-444444444444');"
      "INSERT INTO vault_members (vault_id, device_pubkey, role, wrapped_key, added_by) VALUES "
      "('44444444-4444-4444-8444-444444444444', 'a', 'member', '{}', 'a'),"
      "('44444444-4444-4444-8444-444444444444', 'b', 'admin', '{}', 'a');"
      "INSERT INTO vault_members (vault_id, device_pubkey, wrapped_key, added_by) VALUES "
      "('44444444-4444-4444-8444-444444444444', 'c', '{}', 'a')");
  EXPECT_EQ(connect_error(io, db.url(), db::embedded_migrations()), "");
  // After the full run, both the explicit and the defaulted 'member' rows are editors, and admin
  // is left as it was.
  EXPECT_EQ(db.sql("SELECT string_agg(device_pubkey || '=' || role, ',' ORDER BY device_pubkey) FROM vault_members"),
            (test::Rows{{"a=editor,b=admin,c=editor"}}));
}

TEST_F(MigrationRunTest, MigrationFiveFailsOnARoleItDoesNotKnow) {
  test::EmptyDatabase db;
  EXPECT_EQ(connect_error(io, db.url(), first(4)), "");
  db.sql(
      "INSERT INTO devices (device_pubkey) VALUES ('a');"
      "INSERT INTO vaults (vault_id) VALUES ('44444444-4444-4444-8444-444444444444');"
      "INSERT INTO vault_members (vault_id, device_pubkey, role, wrapped_key, added_by) VALUES "
      "('44444444-4444-4444-8444-444444444444', 'a', 'superuser', '{}', 'a')");
  // 'superuser' is not a role migration 5 knows, so role_check refuses it; the error names the
  // migration number, its description and the constraint.
  const auto error = connect_error(io, db.url(), db::embedded_migrations());
  EXPECT_NE(error.find("migration 5 (rbac) failed"), std::string::npos) << error;
  EXPECT_NE(error.find("role_check"), std::string::npos) << error;
  // Rolled back whole, with its bookkeeping row; the earlier ones stay.
  EXPECT_EQ(db.sql("SELECT max(version) FROM _tessaran_migrations")[0][0], "4");
  // record_restrictions does not exist, so nothing of the run from version 5 on survived.
  EXPECT_EQ(db.sql("SELECT to_regclass('record_restrictions') IS NULL")[0][0], "t");
}

TEST_F(MigrationRunTest, RecordsTheRunDoesNotAcceptStopIt) {
  struct Case {
    const char* name;
    std::string tamper;                                           // SQL run after a first full migration
    std::function<std::vector<db::EmbeddedMigration>()> carried;  // what the second connect carries
    std::string error;
  };
  // The edit appends only an SQL comment, so the text differs from what was applied while still
  // running the same statements.
  std::string changed_sql = std::string(db::embedded_migrations()[2].sql) + "\n-- edited afterwards\n";
  const std::vector<Case> cases = {
      {"unknown version",
       "INSERT INTO _tessaran_migrations (version, description, success, checksum, execution_time) "
       "VALUES (99, 'from the future', true, '\\x00', 1)",
       [] { return db::embedded_migrations(); },
       "migration 99 was previously applied but is missing in the resolved migrations"},
      {"changed text", "",
       [&] {
         auto all = db::embedded_migrations();
         all[2].sql = changed_sql;
         return all;
       },
       "migration 3 was previously applied but has been modified"},
      {"changed checksum", "UPDATE _tessaran_migrations SET checksum = '\\x00' WHERE version = 7",
       [] { return db::embedded_migrations(); }, "migration 7 was previously applied but has been modified"},
      {"failed run", "UPDATE _tessaran_migrations SET success = false WHERE version IN (9, 4)",
       [] { return db::embedded_migrations(); }, "migration 4 is partially applied"},
  };
  // Each case gets a fresh database migrated once, then altered, then connected again with the
  // migration set that case carries.
  for (const auto& c : cases) {
    test::EmptyDatabase db;
    // The error names version 4, although versions 9 and 4 are both marked as failed.
    EXPECT_EQ(connect_error(io, db.url(), db::embedded_migrations()), "") << c.name;
    if (!c.tamper.empty()) db.sql(c.tamper);
    const auto error = connect_error(io, db.url(), c.carried());
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    // The refusing session is gone, and with it the lock.
    EXPECT_EQ(advisory_locks_once_gone(db), "0") << c.name;
  }
}

TEST_F(MigrationRunTest, AFailingMigrationLeavesTheEarlierOnesAndIsRetried) {
  test::EmptyDatabase db;
  auto carried = db::embedded_migrations();
  // The migration's first statement succeeds and its second fails.
  carried.push_back({15, "broken", "CREATE TABLE made_by_15 (a INT); SELECT * FROM no_such_table;"});
  const auto error = connect_error(io, db.url(), carried);
  EXPECT_NE(error.find("migration 15 (broken) failed: relation \"no_such_table\" does not exist"), std::string::npos)
      << error;
  // The bookkeeping stays at 14 rows, and the table from the first statement is gone, so version
  // 15 was rolled back as a whole.
  EXPECT_EQ(db.sql("SELECT count(*), max(version) FROM _tessaran_migrations"), (test::Rows{{"14", "14"}}));
  EXPECT_EQ(db.sql("SELECT to_regclass('made_by_15') IS NULL")[0][0], "t");

  // Version 15 was never recorded, so no checksum stands in the way and the corrected text is
  // applied on the next connect.
  carried.back().sql = "CREATE TABLE made_by_15 (a INT);";
  EXPECT_EQ(connect_error(io, db.url(), carried), "");
  EXPECT_EQ(db.sql("SELECT count(*), max(version) FROM _tessaran_migrations"), (test::Rows{{"15", "15"}}));
}

// A database at 13 gets 14 and keeps its data: its push no longer follows a function made in the schema.
TEST_F(MigrationRunTest, ADatabaseAtThirteenGetsFourteen) {
  test::EmptyDatabase db;
  EXPECT_EQ(connect_error(io, db.url(), first(13)), "");
  db.sql(
      "INSERT INTO vaults (vault_id) VALUES ('55555555-5555-4555-8555-555555555555'), "
      "('66666666-6666-4666-8666-666666666666');"
      "INSERT INTO vault_counters (vault_id) VALUES ('55555555-5555-4555-8555-555555555555'), "
      "('66666666-6666-4666-8666-666666666666');"
      "INSERT INTO records (id, vault_id, record_type, encrypted_blob, version, updated_by) VALUES "
      "('77777777-7777-4777-8777-777777777777', '66666666-6666-4666-8666-666666666666', 'host', '\\x01', 1, 'd');"
      "CREATE FUNCTION public.cardinality(uuid[]) RETURNS int LANGUAGE sql AS 'SELECT 0'");
  // Pushes into vault 5555 a record whose id already exists in vault 6666.
  const std::string push =
      "SELECT tessaran_push_records('55555555-5555-4555-8555-555555555555', 'd', 1, "
      "'{77777777-7777-4777-8777-777777777777}', '{0}', '{host}', '{\"\\\\x02\"}', '{f}')";
  // Shows vault 5555's next_version followed by each record's vault, blob in hex and version, as
  // in "2 6666... 01 1".
  const std::string state =
      "SELECT (SELECT next_version FROM vault_counters WHERE vault_id = '55555555-5555-4555-8555-555555555555') "
      "|| ' ' || string_agg(vault_id || ' ' || encode(encrypted_blob, 'hex') || ' ' || version, ', ') FROM records";
  // Turned at 13: answered as pushed, the counter advanced, the other vault's record left as it was.
  db.sql(push);
  EXPECT_EQ(one(db.sql(state)), "2 66666666-6666-4666-8666-666666666666 01 1");

  EXPECT_EQ(connect_error(io, db.url(), db::embedded_migrations()), "");
  EXPECT_EQ(db.sql("SELECT count(*), max(version) FROM _tessaran_migrations"), (test::Rows{{"14", "14"}}));
  std::string error;
  try {
    // At version 14 the same push throws an error naming the record id, and the state below is the
    // same as before.
    db.sql(push);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("77777777-7777-4777-8777-777777777777"), std::string::npos) << error;
  EXPECT_EQ(one(db.sql(state)), "2 66666666-6666-4666-8666-666666666666 01 1");
}

TEST_F(MigrationRunTest, TwoConnectsAtOnceBothSucceedAndMigrateOnce) {
  test::EmptyDatabase db;
  using namespace boost::asio::experimental::awaitable_operators;
  auto pools =
      test::run_async(io, [&]() -> awaitable<std::tuple<std::shared_ptr<pg::Pool>, std::shared_ptr<pg::Pool>>> {
        // Both connects start at once through the && operator and both must produce a pool.
        co_return co_await (db::connect(db.url()) && db::connect(db.url()));
      });
  EXPECT_TRUE(std::get<0>(pools) && std::get<1>(pools));
  // 14 rows with 14 distinct versions show that no migration was recorded twice.
  EXPECT_EQ(db.sql("SELECT count(*), count(DISTINCT version) FROM _tessaran_migrations"), (test::Rows{{"14", "14"}}));
  test::run_async(io, [&]() -> awaitable<void> {
    // The second pool can run queries against the migrated schema.
    auto r = co_await std::get<1>(pools)->query("SELECT count(*) FROM devices");
    EXPECT_EQ(r[0].get<std::int64_t>(0), 0);
  });
}

// A search_path moved away from the schema that holds the data stops start-up before anything is
// made; on a database with no data yet the migrations go where search_path points.
TEST_F(MigrationRunTest, ASearchPathAwayFromTheDataStopsStartUpAndChangesNothing) {
  struct Case {
    const char* name;
    const char* search_path;
    std::vector<std::string> in_error;
  };
  // Each case lists pieces the error must name: the schema that holds the data, the search_path in
  // force, and where the tables would land instead.
  const std::vector<Case> cases = {
      {"an empty schema first", "other, public", {"schema \"public\"", "(other, public)", "in schema \"other\""}},
      {"no schema that exists", "nowhere", {"schema \"public\"", "(nowhere)", "in no schema"}},
  };
  const char* const tables_in_other =
      "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'other'";
  for (const auto& c : cases) {
    test::EmptyDatabase db;
    EXPECT_EQ(connect_error(io, db.url(), db::embedded_migrations()), "") << c.name;
    db.sql("INSERT INTO devices (device_pubkey) VALUES ('kept')");
    // ALTER DATABASE ... SET search_path applies to sessions opened afterwards, so only the next
    // connect sees it.
    db.sql("CREATE SCHEMA other; ALTER DATABASE \"" + db.name() + "\" SET search_path = " + c.search_path);
    const auto error = connect_error(io, db.url(), db::embedded_migrations());
    for (const auto& part : c.in_error) EXPECT_NE(error.find(part), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find("search_path"), std::string::npos) << c.name << ": " << error;
    // Nothing was created in other, and the data in public is still there.
    EXPECT_EQ(one(db.sql(tables_in_other)), "0") << c.name;
    EXPECT_EQ(one(db.sql("SELECT count(*) FROM public.devices")), "1") << c.name;
    EXPECT_EQ(advisory_locks_once_gone(db), "0") << c.name;
  }

  // No data anywhere yet: the schema search_path puts first gets them.
  test::EmptyDatabase fresh;
  // On a database with no tables yet, the bookkeeping table is created in other, the first schema
  // on the path, and a second connect finds it there.
  fresh.sql("CREATE SCHEMA other; ALTER DATABASE \"" + fresh.name() + "\" SET search_path = other, public");
  EXPECT_EQ(connect_error(io, fresh.url(), db::embedded_migrations()), "");
  EXPECT_EQ(one(fresh.sql("SELECT to_regclass('other._tessaran_migrations') IS NOT NULL")), "t");
  EXPECT_EQ(one(fresh.sql("SELECT to_regclass('public._tessaran_migrations') IS NULL")), "t");
  EXPECT_EQ(connect_error(io, fresh.url(), db::embedded_migrations()), "");
}

// A pooler may give each transaction of the start-up another server session, where a statement
// prepared in an earlier one is missing: start-up names no statement, on a fresh database and on a
// migrated one, and the connection names its statements again once it is back in the pool.
TEST_F(MigrationRunTest, StartUpNamesNoStatement) {
  test::EmptyDatabase db;
  for (const char* state : {"fresh", "migrated"}) {
    SCOPED_TRACE(state);
    auto pool = test::run_async(
        io, db::connect(db.url(), db::embedded_migrations(), {.max_connections = 1, .statement_cache = 100}));
    test::run_async(io, [&]() -> awaitable<void> {
      auto conn = co_await pool->acquire();
      // pg_prepared_statements lists the current session's named prepared statements; it reads 0
      // after start-up, and 1 once a pooled query has named one.
      const pg::Sql named = "SELECT count(*) FROM pg_prepared_statements";
      EXPECT_EQ((co_await conn.batch(named))[0].get<std::int64_t>(0), 0);
      co_await conn.query("SELECT 1");
      EXPECT_EQ((co_await conn.batch(named))[0].get<std::int64_t>(0), 1);
    });
  }
}

TEST_F(MigrationRunTest, OnlyAPostgresUrlIsAccepted) {
  struct Case {
    std::string url;
    std::string error;
  };
  // Only the start of each error is compared; for the malformed bracket URL only the common prefix
  // is checked.
  const std::vector<Case> cases = {
      {"", "invalid DATABASE_URL: not a postgres:// or postgresql:// URL"},
      {"host=127.0.0.1 dbname=x", "invalid DATABASE_URL: not a postgres:// or postgresql:// URL"},
      {"mysql://root@localhost/x", "invalid DATABASE_URL: not a postgres:// or postgresql:// URL"},
      {"postgres://[::1/x", "invalid DATABASE_URL: "},
      {"postgresql://localhost/x?no_such_option=1", "invalid DATABASE_URL: invalid URI query parameter"},
  };
  for (const auto& c : cases) {
    const auto error = connect_error(io, c.url, db::embedded_migrations());
    EXPECT_TRUE(error.starts_with(c.error)) << c.url << ": " << error;
  }
  // A valid URL for a server that is not there fails with the client's description.
  EXPECT_NE(
      connect_error(io, "postgresql://postgres@127.0.0.1:1/x", db::embedded_migrations()).find("Connection refused"),
      std::string::npos);
}

}  // namespace
