#include "db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "log.hpp"
#include "util/crypto.hpp"

namespace tessaran::db {
namespace asio = boost::asio;

namespace {

constexpr const char* create_table_sql = R"(CREATE TABLE IF NOT EXISTS _tessaran_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
    success BOOLEAN NOT NULL,
    checksum BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
))";

// One key per database, the same in every process that migrates it.
std::int64_t lock_key(std::string_view database) {
  std::string material = "tessaran-migrations:";
  material += database;
  const auto digest = util::sha256(as_bytes(material));
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | digest[i];
  return std::bit_cast<std::int64_t>(key);
}

constexpr std::string_view read_only_text =
    "the database server is read-only (a standby?): DATABASE_URL must reach the primary. To follow a "
    "failover, name every server and ask for the writable one: "
    "postgresql://user@host1:5432,host2:5432/dbname?target_session_attrs=read-write";

// Migrating where the bookkeeping table is not, while another schema has it, would make an empty
// copy of the schema and serve it: a search_path changed under a database that holds data.
void check_schema(const std::optional<std::string>& current, std::string_view search_path,
                  const std::vector<std::string>& holders) {
  if (holders.empty()) return;
  if (current && std::find(holders.begin(), holders.end(), *current) != holders.end()) return;
  std::string where;
  for (const auto& h : holders) where += (where.empty() ? "\"" : ", \"") + h + "\"";
  const std::string here = current ? fmt::format("in schema \"{}\"", *current) : std::string("in no schema");
  throw MigrateError(fmt::format(
      "the data are in schema {} but this session's search_path ({}) puts new tables {}: serving there would "
      "show an empty database. Set search_path so that the schema holding {} comes first (or reset it with ALTER "
      "DATABASE ... RESET search_path); nothing was changed",
      where, search_path, here, migrations_table));
}

// The refusals of the recorded state; the index of the first migration not applied yet, or none.
std::optional<std::size_t> next_to_apply(const pg::Result& failed, const pg::Result& recorded,
                                         const std::vector<const EmbeddedMigration*>& migrations,
                                         const std::vector<Bytes>& checksums) {
  if (!failed.empty()) {
    throw MigrateError(fmt::format("migration {} is partially applied; fix and remove its row from the {} table",
                                   failed[0].get<std::int64_t>(0), migrations_table));
  }
  std::map<std::int64_t, Bytes> applied;
  for (auto row : recorded) applied.emplace(row.get<std::int64_t>(0), row.get<Bytes>(1));
  for (const auto& entry : applied) {
    const std::int64_t version = entry.first;
    bool known = std::any_of(migrations.begin(), migrations.end(), [&](auto* m) { return m->version == version; });
    if (!known)
      throw MigrateError(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
  }
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    auto it = applied.find(migrations[i]->version);
    if (it == applied.end()) return i;
    if (it->second != checksums[i])
      throw MigrateError(
          fmt::format("migration {} was previously applied but has been modified", migrations[i]->version));
  }
  return std::nullopt;
}

// Each migration in a transaction of its own that begins by taking the lock: a transaction-level
// lock, so that nothing rests on the server session outliving it (a pooler in transaction mode
// may hand each transaction another). Whoever waited finds the migration recorded and goes on.
asio::awaitable<void> run(pg::PooledConnection& conn, const std::vector<const EmbeddedMigration*>& migrations) {
  auto db = co_await conn.query(
      "SELECT current_database(), current_setting('transaction_read_only'), current_schema(), "
      "current_setting('search_path'), "
      "(SELECT array_agg(n.nspname::text ORDER BY n.nspname) FROM pg_class c JOIN pg_namespace n ON n.oid = "
      "c.relnamespace WHERE c.relname = '_tessaran_migrations' AND c.relkind IN ('r', 'p') AND c.relpersistence = "
      "'p')");
  if (db[0].get<std::string_view>(1) == "on") throw MigrateError(std::string(read_only_text));
  check_schema(db[0].get<std::optional<std::string>>(2), db[0].get<std::string>(3),
               db[0].get<std::optional<std::vector<std::string>>>(4).value_or(std::vector<std::string>{}));
  const std::int64_t key = lock_key(db[0].get<std::string_view>(0));
  std::vector<Bytes> checksums;
  for (const EmbeddedMigration* m : migrations) {
    const auto digest = util::sha384(as_bytes(m->sql));
    checksums.emplace_back(digest.begin(), digest.end());
  }
  bool make_table = true;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    co_await conn.batch("BEGIN");
    co_await conn.execute("SELECT pg_advisory_xact_lock($1)", key);
    // Once: the first transaction commits the table, whatever else it does.
    if (std::exchange(make_table, false)) co_await conn.batch(create_table_sql);
    auto failed =
        co_await conn.query("SELECT version FROM _tessaran_migrations WHERE NOT success ORDER BY version LIMIT 1");
    auto recorded = co_await conn.query("SELECT version, checksum FROM _tessaran_migrations ORDER BY version");
    const auto next = next_to_apply(failed, recorded, migrations, checksums);
    if (!next) {
      co_await conn.batch("COMMIT");
      co_return;
    }
    const EmbeddedMigration* m = migrations[*next];
    try {
      co_await conn.batch(std::string(m->sql));
    } catch (const pg::Error& e) {
      throw pg::Error(fmt::format("migration {} ({}) failed: {}", m->version, m->description, e.what()),
                      e.sqlstate(), e.constraint());
    }
    co_await conn.execute(
        "INSERT INTO _tessaran_migrations (version, description, success, checksum, execution_time) "
        "VALUES ($1, $2, TRUE, $3, -1)",
        m->version, m->description, checksums[*next]);
    co_await conn.batch("COMMIT");
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    co_await conn.execute("UPDATE _tessaran_migrations SET execution_time = $1 WHERE version = $2", elapsed,
                          m->version);
    log::debug(pg::log_target, "applied migration {} ({})", m->version, m->description);
  }
}

}  // namespace

asio::awaitable<void> migrate(pg::Pool& pool, std::span<const EmbeddedMigration> migrations) {
  std::vector<const EmbeddedMigration*> sorted;
  for (const auto& m : migrations) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->version < b->version; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i]->version == sorted[i - 1]->version)
      throw MigrateError(fmt::format("migration {} is given twice", sorted[i]->version));
  }

  auto conn = co_await pool.acquire();
  conn.lift_silence_bound();
  // Each transaction below may reach another server session through a pooler, where a name
  // prepared in an earlier one is missing.
  conn.send_unnamed();
  try {
    co_await run(conn, sorted);
  } catch (const pg::Error& e) {
    conn.discard();
    // A server that turned read-only after the first look (a hot standby refuses every write).
    if (e.sqlstate() == "25006") throw MigrateError(std::string(read_only_text));
    throw;
  } catch (...) {
    // Closing the session rolls back a migration left half-done, and its lock with it.
    conn.discard();
    throw;
  }
}

asio::awaitable<std::shared_ptr<pg::Pool>> connect(std::string_view database_url,
                                                   std::span<const EmbeddedMigration> migrations,
                                                   pg::PoolOptions options) {
  if (!database_url.starts_with("postgres://") && !database_url.starts_with("postgresql://"))
    throw pg::Error("invalid DATABASE_URL: not a postgres:// or postgresql:// URL");
  std::shared_ptr<pg::Pool> pool;
  try {
    pool = pg::Pool::create(co_await asio::this_coro::executor, database_url, options);
  } catch (const pg::Error& e) {
    throw pg::Error(fmt::format("invalid DATABASE_URL: {}", e.what()));
  }
  try {
    co_await pool->open();
  } catch (const pg::Error& e) {
    // libpq's own refusals of target_session_attrs: every server it reached was a standby.
    const std::string_view what = e.what();
    if (what.find("session is read-only") != std::string_view::npos ||
        what.find("server is in hot standby mode") != std::string_view::npos)
      throw MigrateError(fmt::format("{}; {}", what, read_only_text));
    throw;
  }
  co_await migrate(*pool, migrations);
  co_return pool;
}

asio::awaitable<std::shared_ptr<pg::Pool>> connect(std::string_view database_url, pg::PoolOptions options) {
  co_return co_await connect(database_url, embedded_migrations(), options);
}

}  // namespace tessaran::db
