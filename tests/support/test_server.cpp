#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "db.hpp"
#include "http/server.hpp"
#include "routes/router.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace tessaran::test {

namespace asio = boost::asio;

namespace {

struct PgConn {
  PGconn* c;
  explicit PgConn(const std::string& url) : c(PQconnectdb(url.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error("test database connection failed: " + msg);
    }
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  }
  ~PgConn() { PQfinish(c); }
  void exec(const std::string& sql) const {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + msg);
  }
};

// Migrating every test's database from scratch is slow; copy one migrated template instead.
// The template carries a checksum of the migrations so a changed migration set rebuilds it.
std::string template_name() {
  std::string all;
  for (const auto& m : db::embedded_migrations()) {
    all += std::to_string(m.version);
    all += '\0';
    all += m.sql;
  }
  return "tessaran_tpl_" + util::to_hex(util::sha256(as_bytes(all))).substr(0, 16);
}

void ensure_template(const std::string& name) {
  PgConn admin(cluster_url());
  // Serialise the build across test processes.
  admin.exec("SELECT pg_advisory_lock(7411000)");
  PGresult* r = PQexec(admin.c, ("SELECT 1 FROM pg_database WHERE datname = '" + name + "'").c_str());
  const bool exists = PQntuples(r) > 0;
  PQclear(r);
  if (!exists) {
    const std::string building = name + "_building";
    admin.exec("DROP DATABASE IF EXISTS " + building);
    admin.exec("CREATE DATABASE " + building);
    {
      asio::io_context io;
      auto fut = asio::co_spawn(
          io,
          [url = url_for_database(building)]() -> asio::awaitable<void> {
            pg::PoolOptions opts;
            opts.max_connections = 1;
            auto pool = co_await db::connect(url, opts);
          },
          asio::use_future);
      io.run();
      fut.get();
    }
    admin.exec("ALTER DATABASE " + building + " RENAME TO " + name);
  }
  admin.exec("SELECT pg_advisory_unlock(7411000)");
}

std::string database_url_base() {
  const char* url = std::getenv("TEST_DATABASE_URL");
  if (!url || !*url) throw std::runtime_error("TEST_DATABASE_URL is not set: run the tests through scripts/test");
  return url;
}

}  // namespace

std::string cluster_url() { return database_url_base(); }

std::string url_for_database(const std::string& name) {
  std::string base = database_url_base();
  auto q = base.find('?');
  std::string query = q == std::string::npos ? "" : base.substr(q);
  std::string head = base.substr(0, q);
  auto slash = head.find('/', head.find("://") + 3);
  if (slash != std::string::npos) head = head.substr(0, slash);
  return head + "/" + name + query;
}

TestDatabase::TestDatabase() {
  static std::atomic<int> counter{0};
  name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          util::to_hex(util::random_bytes(4));
  const std::string tpl = template_name();
  ensure_template(tpl);
  PgConn admin(cluster_url());
  admin.exec("CREATE DATABASE " + name_ + " TEMPLATE " + tpl);
  url_ = url_for_database(name_);
}

TestDatabase::~TestDatabase() {
  try {
    PgConn admin(cluster_url());
    admin.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

TestDatabase::Rows TestDatabase::sql(const std::string& statement,
                                     const std::vector<std::optional<std::string>>& params) const {
  PgConn conn(url_);
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* r = PQexecParams(conn.c, statement.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0);
  auto st = PQresultStatus(r);
  Rows rows;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(statement + ": " + msg);
  }
  for (int i = 0; i < PQntuples(r); ++i) {
    auto& row = rows.emplace_back();
    for (int j = 0; j < PQnfields(r); ++j) {
      if (PQgetisnull(r, i, j)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
      }
    }
  }
  PQclear(r);
  return rows;
}

std::optional<std::string> TestDatabase::scalar(const std::string& statement,
                                                const std::vector<std::optional<std::string>>& params) const {
  auto rows = sql(statement, params);
  if (rows.empty() || rows[0].empty()) throw std::runtime_error("no row: " + statement);
  return rows[0][0];
}

TestServer::TestServer(std::function<void(Config&)> adjust, unsigned threads, BuildRouter build)
    : io_(std::make_unique<asio::io_context>()) {
  Config c;
  c.database_url = db_.url();
  c.bind_addr = "127.0.0.1:0";
  c.email_from = default_email_from;
  c.resend_api_base = "http://127.0.0.1:9";
  if (adjust) adjust(c);
  config_ = std::make_shared<const Config>(std::move(c));

  // The pool's upkeep timer keeps the io_context busy, so the workers run from the start.
  auto work = asio::make_work_guard(*io_);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
  try {
    pool_ = asio::co_spawn(*io_, db::connect(config_->database_url), asio::use_future).get();
  } catch (...) {
    io_->stop();
    for (auto& t : threads_) t.join();
    throw;
  }

  router_ = build ? build(*pool_, config_) : routes::build(*pool_, config_);
  server_ = std::make_unique<http::Server>(*io_, [r = router_.get()](http::Request& req) { return r->dispatch(req); });
  server_->bind(config_->bind_addr);
  port_ = server_->local_endpoint().port();
  server_->start([this] { io_->stop(); });
  work.reset();
}

TestServer::~TestServer() {
  io_->stop();
  for (auto& t : threads_) t.join();
  // A job still running on a blocking pool hands its result to this io_context when it ends; the
  // context is kept (stopped, reachable) so that never lands in freed memory.
  static auto* retired = new std::vector<std::unique_ptr<asio::io_context>>();
  static std::mutex retired_mutex;
  std::lock_guard lock(retired_mutex);
  retired->push_back(std::move(io_));
}

}  // namespace tessaran::test
