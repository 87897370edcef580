#pragma once
// Integration-test support: an io_context runner, and fixtures with a fresh database per test
// suite (support/database.hpp).
//
//   class VaultsTest : public tessaran::test::MigratedDatabaseTest {};
//   TEST_F(VaultsTest, Creates) {
//     run([&]() -> boost::asio::awaitable<void> {
//       co_await pool().execute("INSERT INTO devices (device_pubkey) VALUES ($1)", key);
//     });
//     EXPECT_EQ(sql("SELECT count(*) FROM devices")[0][0], "1");
//   }
//
// Inside coroutines: EXPECT_* works, ASSERT_* does not (it returns), and SCOPED_TRACE must not
// span a co_await (its stack is per thread and the coroutine may resume on another). With g++ 12,
// keep braced temporaries (Bytes{1, 2}) and lambdas that capture strings or smart pointers by value
// out of co_await expressions: name them first (g++ 12 destroys such temporaries twice).
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "db.hpp"
#include "pg/pool.hpp"
#include "support/database.hpp"

namespace tessaran::test {

// Runs the coroutine on `threads` threads of io until it completes; its value or its exception.
// Work still queued (other tasks, pool upkeep) stays in io for the next run.
template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task, unsigned threads = 4) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  io.restart();
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto&&... result) {
    error = e;
    if constexpr (sizeof...(result) > 0) {
      if (!e) value.emplace(std::move(result)...);
    }
    io.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// The same for a callable that makes the coroutine (a lambda with captures lives until the end).
template <class F>
requires std::is_invocable_v<F&>
auto run_async(boost::asio::io_context& io, F&& make_task, unsigned threads = 4) {
  return run_async(io, make_task(), threads);
}

// The pool of db::connect: connected and migrated.
inline boost::asio::awaitable<std::shared_ptr<pg::Pool>> connect_migrated(std::string url,
                                                                          pg::PoolOptions options = {}) {
  co_return co_await db::connect(url, options);
}

// A fresh empty database per test suite; an io_context per test.
class DatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      database_ = std::make_unique<TestDatabase>(TestDatabase::Schema::empty);
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { database_.reset(); }
  void SetUp() override {
    if (!database_) FAIL() << setup_error_;
  }

  static const std::string& database_url() { return database_->url(); }
  static const std::string& database_name() { return database_->name(); }
  // Statements through a blocking session of their own; the rows of the last one.
  static Rows sql(const std::string& statements, const Params& params = {}) { return database_->sql(statements, params); }

  template <class Task>
  auto run(Task&& task, unsigned threads = 4) {
    return run_async(io, std::forward<Task>(task), threads);
  }

  boost::asio::io_context io;

 private:
  static inline std::unique_ptr<TestDatabase> database_;
  static inline std::string setup_error_;
};

// The suite's database migrated, with a pool from db::connect for each test.
class MigratedDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    pool_ = run(connect_migrated(database_url(), pool_options()));
  }
  void TearDown() override { pool_.reset(); }
  virtual pg::PoolOptions pool_options() const { return {}; }

  pg::Pool& pool() { return *pool_; }
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace tessaran::test
