#pragma once
// Databases of the tests: one fresh database per user on the cluster that scripts/test starts
// (its URL in TEST_DATABASE_URL), and blocking sessions for set-up and inspection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace tessaran::test {

// The throwaway cluster's URL; throws with instructions when it is not set.
std::string test_database_url();

// The same server and credentials as `url`, another database, in postgresql:// form.
std::string url_with_database(const std::string& url, const std::string& database);

// The host and port a URL names (PostgreSQL's port when it names none).
struct Address {
  std::string host;
  std::uint16_t port = 5432;
};
Address url_address(const std::string& url);
// The same database and credentials as `url`, reached at another address (a relay), in postgresql:// form.
std::string url_with_address(const std::string& url, const Address& address);

// Rows of nullable texts; parameters likewise (none is NULL).
using Rows = std::vector<std::vector<std::optional<std::string>>>;
using Params = std::vector<std::optional<std::string>>;

// A blocking session of the test's own thread; notices are dropped.
class SyncSession {
 public:
  explicit SyncSession(const std::string& url);
  ~SyncSession();
  SyncSession(const SyncSession&) = delete;
  SyncSession& operator=(const SyncSession&) = delete;

  // Without parameters: one or more statements, the rows of the last. With parameters: one
  // statement. NULL is none. Throws the statement with the server's message.
  Rows exec(const std::string& sql, const Params& params = {});

 private:
  pg_conn* conn_;
};

// A fresh database of its own on the test cluster, dropped (with any sessions left on it) at the
// end: fully migrated (a copy of a migrated template, which is fast) or empty.
class TestDatabase {
 public:
  enum class Schema { migrated, empty };
  explicit TestDatabase(Schema schema = Schema::migrated);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  using Rows = test::Rows;
  // Statements on a session of their own, as SyncSession::exec.
  Rows sql(const std::string& statement, const Params& params = {}) const;
  // The first column of the first row; throws when there is none.
  std::optional<std::string> scalar(const std::string& statement, const Params& params = {}) const;

 private:
  std::string name_;
  std::string url_;
};

// A database with no tables, for the migration runner to fill.
class EmptyDatabase : public TestDatabase {
 public:
  EmptyDatabase() : TestDatabase(Schema::empty) {}
};

}  // namespace tessaran::test
