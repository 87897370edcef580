#pragma once
// Integration-test support: a fresh database per test suite on the cluster that scripts/test
// starts (its URL in TEST_DATABASE_URL), an io_context runner, and fixtures.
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
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "db.hpp"
#include "pg/pool.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace tessaran::test {

// The throwaway cluster's URL; throws with instructions when it is not set.
inline std::string test_database_url() {
  const char* url = std::getenv("TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(
        "TEST_DATABASE_URL is not set: run the tests through scripts/test, or start a cluster with "
        "`bash scripts/pg start /tmp/pgh` and export TEST_DATABASE_URL with the URL it prints");
  }
  return url;
}

namespace detail {
inline std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace detail

// The same server and credentials as `url`, another database, in postgresql:// form.
inline std::string url_with_database(const std::string& url, const std::string& database) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &err);
  if (options == nullptr) {
    std::string message = err ? err : "cannot parse the database URL";
    PQfreemem(err);
    throw std::runtime_error(message);
  }
  std::string user, password, host, port, query;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "user") {
      user = o->val;
    } else if (key == "password") {
      password = o->val;
    } else if (key == "host") {
      host = o->val;
    } else if (key == "port") {
      port = o->val;
    } else if (key != "dbname") {
      query += query.empty() ? '?' : '&';
      query += detail::percent_encode(key) + "=" + detail::percent_encode(o->val);
    }
  }
  PQconninfoFree(options);
  std::string out = "postgresql://";
  if (!user.empty()) {
    out += detail::percent_encode(user);
    if (!password.empty()) out += ":" + detail::percent_encode(password);
    out += "@";
  }
  out += host.find(':') != std::string::npos ? "[" + host + "]" : detail::percent_encode(host);
  if (!port.empty()) out += ":" + port;
  return out + "/" + detail::percent_encode(database) + query;
}

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A blocking session for set-up and inspection from the test's own thread.
class SyncSession {
 public:
  explicit SyncSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("test database connection failed: " + message);
    }
    exec("SET client_min_messages = warning");
  }
  ~SyncSession() { PQfinish(conn_); }
  SyncSession(const SyncSession&) = delete;
  SyncSession& operator=(const SyncSession&) = delete;

  // Runs one or more statements; the rows of the last, NULL as none. Throws the server's message.
  Rows exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string message = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(message);
    }
    Rows rows(static_cast<std::size_t>(PQntuples(r)));
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int j = 0; j < PQnfields(r); ++j) {
        if (PQgetisnull(r, i, j)) {
          rows[i].emplace_back(std::nullopt);
        } else {
          rows[i].emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
        }
      }
    }
    PQclear(r);
    return rows;
  }

 private:
  PGconn* conn_;
};

// An empty database of its own on the test cluster, dropped (with any sessions left on it) at the end.
class EmptyDatabase {
 public:
  EmptyDatabase() : admin_url_(test_database_url()) {
    static std::atomic<unsigned> counter{0};
    name_ = "tessaran_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            util::to_hex(util::random_bytes(4));
    SyncSession(admin_url_).exec("CREATE DATABASE " + name_);
    url_ = url_with_database(admin_url_, name_);
  }
  ~EmptyDatabase() {
    try {
      SyncSession(admin_url_).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping test database " << name_ << ": " << e.what();
    }
  }
  EmptyDatabase(const EmptyDatabase&) = delete;
  EmptyDatabase& operator=(const EmptyDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  Rows sql(const std::string& statements) const { return SyncSession(url_).exec(statements); }

 private:
  std::string admin_url_;
  std::string name_;
  std::string url_;
};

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
      database_ = std::make_unique<EmptyDatabase>();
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
  static Rows sql(const std::string& statements) { return database_->sql(statements); }

  template <class Task>
  auto run(Task&& task, unsigned threads = 4) {
    return run_async(io, std::forward<Task>(task), threads);
  }

  boost::asio::io_context io;

 private:
  static inline std::unique_ptr<EmptyDatabase> database_;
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
