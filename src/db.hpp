#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

#include "migrations.hpp"
#include "pg/pool.hpp"

namespace tessaran::db {

// The bookkeeping table of applied migrations.
inline constexpr std::string_view migrations_table = "_tessaran_migrations";

// A refusal of the migration run: a failed, unknown or changed migration recorded in the database.
class MigrateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the pool on the caller's executor for a postgres:// or postgresql:// URL (what the URL
// leaves out comes from the PG* environment variables and the password file), opens one
// connection within the acquire time-out, and applies the embedded migrations under the migration
// lock. Throws pg::Error (invalid URL, unreachable or refusing database, time-out, failing
// migration SQL) or MigrateError.
boost::asio::awaitable<std::shared_ptr<pg::Pool>> connect(std::string_view database_url, pg::PoolOptions options = {});
// The same with the migrations given explicitly.
boost::asio::awaitable<std::shared_ptr<pg::Pool>> connect(std::string_view database_url,
                                                          std::span<const EmbeddedMigration> migrations,
                                                          pg::PoolOptions options = {});

// The migration run on one connection of the pool: each unrecorded migration in a transaction of
// its own, which takes the lock keyed by the database name, makes the bookkeeping table and checks
// the refusals first. A read-only server (a standby) is refused with what to do about it.
boost::asio::awaitable<void> migrate(pg::Pool& pool, std::span<const EmbeddedMigration> migrations);

}  // namespace tessaran::db
