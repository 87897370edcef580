#pragma once
// A database clock the posture, fleet and SSO tests set by hand: on connections made with the
// URL it gives, now() reads a one-row table instead of the server's time, so ages and expiries
// can be put exactly on their edges.
#include <memory>
#include <string>

#include "pg/pool.hpp"
#include "support/db_fixture.hpp"
#include "util/uuid.hpp"

namespace tessaran::test {

inline constexpr const char* pinned_now_sql = "UPDATE pinned_clock.clock SET t = ";

// Installs the clock in the database behind `url` through `sql` (a callable running one statement);
// the URL whose connections read it.
template <class Sql>
std::string install_pinned_clock(Sql&& sql, const std::string& url) {
  sql("CREATE SCHEMA IF NOT EXISTS pinned_clock");
  sql("CREATE TABLE IF NOT EXISTS pinned_clock.clock (t TIMESTAMPTZ NOT NULL)");
  sql("INSERT INTO pinned_clock.clock SELECT '2026-06-01 12:00:00+00' "
      "WHERE NOT EXISTS (SELECT 1 FROM pinned_clock.clock)");
  sql("CREATE OR REPLACE FUNCTION pinned_clock.now() RETURNS TIMESTAMPTZ LANGUAGE sql STABLE AS "
      "'SELECT t FROM pinned_clock.clock'");
  // Naming pg_catalog last lets the schema's now() come first; new tables still go to public.
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "options=-csearch_path%3Dpublic%2Cpinned_clock%2Cpg_catalog";
}

// Sets the pinned clock to an SQL timestamptz expression.
template <class Sql>
void set_pinned_clock(Sql&& sql, const std::string& expression) {
  sql(std::string(pinned_now_sql) + expression);
}

// A migrated database with one vault, and a pool whose connections read the pinned clock.
class PinnedClockVaultTest : public MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    vault = util::random_uuid();
    vault_text = util::to_string(vault);
    sql("INSERT INTO vaults (vault_id) VALUES ('" + vault_text + "')");
    const std::string url = install_pinned_clock([](const std::string& s) { sql(s); }, database_url());
    pinned = pg::Pool::create(io.get_executor(), url);
  }
  void TearDown() override {
    pinned.reset();
    MigratedDatabaseTest::TearDown();
  }

  Uuid vault;
  std::string vault_text;
  std::shared_ptr<pg::Pool> pinned;
};

}  // namespace tessaran::test
