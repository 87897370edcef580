#pragma once
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"

namespace tessaran::pg {
class Pool;
}
namespace tessaran::routes {
class Router;
}
namespace tessaran::http {
class Server;
}

namespace tessaran::test {

// A fresh, fully migrated database of its own on the cluster in TEST_DATABASE_URL; dropped on destruction.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  // Runs one statement on a plain connection of the test's own; rows of nullable texts. Fails the test on error.
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  Rows sql(const std::string& statement, const std::vector<std::optional<std::string>>& params = {}) const;
  // The first column of the first row (fails the test when there is none).
  std::optional<std::string> scalar(const std::string& statement,
                                    const std::vector<std::optional<std::string>>& params = {}) const;

 private:
  std::string name_;
  std::string url_;
};

// The URL of the cluster's maintenance database, from TEST_DATABASE_URL.
std::string cluster_url();
// The URL for another database on the same cluster.
std::string url_for_database(const std::string& name);

// The server in-process: router, pool and HTTP server on 127.0.0.1 with an ephemeral port.
class TestServer {
 public:
  // `adjust` may change the configuration (keys, flags) before the server starts.
  using BuildRouter = std::function<std::unique_ptr<routes::Router>(pg::Pool&, SharedConfig)>;
  explicit TestServer(std::function<void(Config&)> adjust = {}, unsigned threads = 4, BuildRouter build = {});
  ~TestServer();

  std::uint16_t port() const { return port_; }
  TestDatabase& db() { return db_; }
  const Config& config() const { return *config_; }
  pg::Pool& pool() { return *pool_; }
  boost::asio::io_context& io() { return *io_; }

 private:
  TestDatabase db_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<pg::Pool> pool_;
  std::unique_ptr<routes::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};


}  // namespace tessaran::test
