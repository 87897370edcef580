#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "pg/connection.hpp"
#include "routes/router.hpp"
#include "util/blocking.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace asio = boost::asio;
using namespace tessaran;

namespace {

void print_keygen() {
  util::Ed25519Seed seed;
  util::random_fill(seed);
  const auto pub = util::ed25519_public_from_seed(seed);
  std::array<std::uint8_t, 32> ca, mfa;
  util::random_fill(ca);
  util::random_fill(mfa);
  std::printf("TICKET_SIGNING_KEY=%s\nBROKER_TRUST_PUBKEY=%s\nCA_MASTER_KEY=%s\nMFA_MASTER_KEY=%s\n",
              util::to_hex(seed).c_str(), util::to_hex(pub).c_str(), util::to_hex(ca).c_str(),
              util::to_hex(mfa).c_str());
}

// Start-up errors leave through here and become the "Error: …" report.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void report(const std::exception& e) {
  std::string text = "Error: ";
  text += e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    text += "\n\nCaused by:\n    ";
    text += cause.what();
  } catch (...) {
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// One io_context per worker thread: a connection and the database statements it runs stay on one
// thread, so a statement's completion never waits for another thread to wake.
struct Process {
  Process() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
  }
  asio::io_context& io() { return *contexts.front(); }
  void stop() {
    for (auto& c : contexts) c->stop();
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  routes::Services services;
  std::unique_ptr<routes::Router> router;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<asio::signal_set> signals;
  std::exception_ptr failure;
};

asio::awaitable<void> shutdown_signal(Process& p) {
  boost::system::error_code ec;
  co_await p.signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return;
  log::info(log::main_target, "shutdown signal received");
  p.server->drain();
}

asio::awaitable<void> start(Process& p, Config config) {
  auto shared = std::make_shared<const Config>(std::move(config));
  p.services.config = shared;
  // Whatever needs descriptors of its own is made before anything is served, so that running short
  // of them later refuses a connection or fails a request and never ends the process.
  try {
    for (auto& c : p.contexts) util::make_io_services(*c);
    util::start_pools();
  } catch (const std::exception&) {
    std::throw_with_nested(StartupError("could not make the I/O services"));
  }
  if (!http::client::start_loop()) throw StartupError("could not start the loop of outgoing requests");
  // A route row that cannot work stops start-up before anything is connected.
  p.router = routes::build(p.services);
  log::info(log::main_target, "connecting to database…");
  co_await p.services.start();
  log::info(log::main_target, "migrations applied");
  if (shared->require_paying_account) {
    log::info(log::main_target,
              "REQUIRE_PAYING_ACCOUNT is enabled — vault creation is gated on account.paying_tier");
  }
  std::vector<asio::io_context*> contexts;
  for (auto& c : p.contexts) contexts.push_back(c.get());
  http::ServerLimits limits;
  limits.max_connections = http::default_max_connections(shared->database_max_connections, contexts.size());
  const std::size_t reserve = http::descriptor_reserve(shared->database_max_connections, contexts.size());
  if (http::descriptor_limit() < reserve + http::min_connections) {
    log::warn(log::main_target,
              "the descriptor limit of {} leaves too little beside the {} the server keeps for itself: client "
              "connections are capped at {}; raise it (ulimit -n)",
              http::descriptor_limit(), reserve, limits.max_connections);
  }
  limits.body_memory = shared->request_body_memory << 20;
  limits.answer_memory = shared->response_memory << 20;
  p.server = std::make_unique<http::Server>(
      std::move(contexts), [router = p.router.get()](http::Request& req) { return router->dispatch(req); },
      limits);
  // The name lookup blocks, so it runs on the blocking pool rather than on an I/O thread.
  auto bind = [&p, &shared] {
    p.server->bind(shared->bind_addr);
    return true;
  };
  co_await util::run_blocking(std::move(bind));

  // Installing the interrupt handler can fail; serving without a way to drain would be wrong.
  p.signals = std::make_unique<asio::signal_set>(p.io());
  boost::system::error_code ec;
  p.signals->add(SIGINT, ec);
  if (ec) throw StartupError("could not install the interrupt signal handler: " + ec.message());

  log::info(log::main_target, "tessaran-cloud-server listening on {}", shared->bind_addr);
  p.server->start([&p] { p.stop(); });
  asio::co_spawn(p.io(), shutdown_signal(p), asio::detached);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "keygen") == 0) {
    print_keygen();
    return 0;
  }
  log::init(std::getenv("TESSARAN_LOG"));

  auto config = Config::from_env();
  if (auto* err = std::get_if<std::string>(&config)) {
    std::fprintf(stderr, "Error: %s\n", err->c_str());
    return 1;
  }

  Process p;
  asio::co_spawn(p.io(), start(p, std::get<Config>(std::move(config))), [&p](std::exception_ptr e) {
    if (e) {
      p.failure = e;
      p.stop();
    }
  });

  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < p.contexts.size(); ++i) workers.emplace_back([&p, i] { p.contexts[i]->run(); });
  p.io().run();
  for (auto& t : workers) t.join();
  // A connect step still running posts its result back to an io_context: those stay until the
  // connect threads have ended.
  pg::stop_connecting();

  if (p.failure) {
    try {
      std::rethrow_exception(p.failure);
    } catch (const std::exception& e) {
      report(e);
    } catch (...) {
      std::fputs("Error: unknown failure\n", stderr);
    }
    std::fflush(stdout);
    // Pending connections and timers need no orderly teardown on a failed start.
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
