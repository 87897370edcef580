#include "db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <map>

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

asio::awaitable<void> apply(pg::PooledConnection& conn, const EmbeddedMigration& m, const Bytes& checksum) {
  const auto start = std::chrono::steady_clock::now();
  const std::string sql(m.sql);
  co_await conn.batch("BEGIN");
  try {
    co_await conn.batch(sql);
  } catch (const pg::Error& e) {
    throw pg::Error(fmt::format("migration {} ({}) failed: {}", m.version, m.description, e.what()), e.sqlstate(),
                    e.constraint());
  }
  co_await conn.execute(
      "INSERT INTO _tessaran_migrations (version, description, success, checksum, execution_time) "
      "VALUES ($1, $2, TRUE, $3, -1)",
      m.version, m.description, checksum);
  co_await conn.batch("COMMIT");
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  co_await conn.execute("UPDATE _tessaran_migrations SET execution_time = $1 WHERE version = $2", elapsed, m.version);
  log::debug(pg::log_target, "applied migration {} ({})", m.version, m.description);
}

asio::awaitable<void> run(pg::PooledConnection& conn, const std::vector<const EmbeddedMigration*>& migrations) {
  auto db = co_await conn.query("SELECT current_database()");
  const std::int64_t key = lock_key(db[0].get<std::string_view>(0));
  co_await conn.execute("SELECT pg_advisory_lock($1)", key);
  co_await conn.batch(create_table_sql);

  auto failed =
      co_await conn.query("SELECT version FROM _tessaran_migrations WHERE NOT success ORDER BY version LIMIT 1");
  if (!failed.empty()) {
    throw MigrateError(fmt::format("migration {} is partially applied; fix and remove its row from the {} table",
                                   failed[0].get<std::int64_t>(0), migrations_table));
  }

  std::map<std::int64_t, Bytes> applied;
  auto recorded = co_await conn.query("SELECT version, checksum FROM _tessaran_migrations ORDER BY version");
  for (auto row : recorded) applied.emplace(row.get<std::int64_t>(0), row.get<Bytes>(1));
  for (const auto& entry : applied) {
    const std::int64_t version = entry.first;
    bool known = std::any_of(migrations.begin(), migrations.end(), [&](auto* m) { return m->version == version; });
    if (!known)
      throw MigrateError(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
  }

  for (const EmbeddedMigration* m : migrations) {
    const auto digest = util::sha384(as_bytes(m->sql));
    Bytes checksum(digest.begin(), digest.end());
    auto it = applied.find(m->version);
    if (it != applied.end()) {
      if (it->second != checksum)
        throw MigrateError(fmt::format("migration {} was previously applied but has been modified", m->version));
      continue;
    }
    co_await apply(conn, *m, checksum);
  }
  co_await conn.execute("SELECT pg_advisory_unlock($1)", key);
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
  try {
    co_await run(conn, sorted);
  } catch (...) {
    // Closing the session frees the lock and rolls back a migration left half-done.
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
  co_await pool->open();
  co_await migrate(*pool, migrations);
  co_return pool;
}

asio::awaitable<std::shared_ptr<pg::Pool>> connect(std::string_view database_url, pg::PoolOptions options) {
  co_return co_await connect(database_url, embedded_migrations(), options);
}

}  // namespace tessaran::db
