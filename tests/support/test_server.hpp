#pragma once
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "routes/services.hpp"
#include "support/database.hpp"

namespace tessaran::routes {
class Router;
}
namespace tessaran::http {
class Server;
struct ServerLimits;
}

namespace tessaran::test {

// The server in-process: router, pool and HTTP server on 127.0.0.1 with an ephemeral port.
class TestServer {
 public:
  // `adjust` may change the configuration (keys, flags) before the server starts, `limits` the
  // socket limits made from it.
  using BuildRouter = std::function<std::unique_ptr<routes::Router>(const routes::Services&)>;
  using AdjustLimits = std::function<void(http::ServerLimits&)>;
  explicit TestServer(std::function<void(Config&)> adjust = {}, unsigned threads = 4, BuildRouter build = {},
                      AdjustLimits limits = {});
  ~TestServer();

  std::uint16_t port() const { return port_; }
  TestDatabase& db() { return db_; }
  const Config& config() const { return *services_.config; }
  pg::Pool& pool() { return *services_.pool; }
  pg::LockQueue& locks() { return *services_.locks; }
  boost::asio::io_context& io() { return *io_; }
  const http::Server& http() const { return *server_; }

 private:
  TestDatabase db_;
  std::unique_ptr<boost::asio::io_context> io_;
  routes::Services services_;
  std::unique_ptr<routes::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// One server for a whole test suite, started before its first test and stopped after its last.
// A suite that needs another configuration or route table hides SetUpTestSuite and calls start.
class ServerSuite : public ::testing::Test {
 public:
  static TestServer& server() { return *server_; }
  static std::uint16_t port() { return server_->port(); }
  static TestDatabase& db() { return server_->db(); }

 protected:
  static void start(std::function<void(Config&)> adjust = {}, unsigned threads = 4,
                    TestServer::BuildRouter build = {}, TestServer::AdjustLimits limits = {}) {
    try {
      server_ = std::make_unique<TestServer>(std::move(adjust), threads, std::move(build), std::move(limits));
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void SetUpTestSuite() { start(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) FAIL() << "the test server did not start: " << start_error_;
  }

 private:
  static inline std::unique_ptr<TestServer> server_;
  static inline std::string start_error_;
};

}  // namespace tessaran::test
