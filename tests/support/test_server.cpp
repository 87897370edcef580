#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>

#include "http/server.hpp"
#include "routes/router.hpp"

namespace tessaran::test {

namespace asio = boost::asio;

TestServer::TestServer(std::function<void(Config&)> adjust, unsigned threads, BuildRouter build,
                       AdjustLimits adjust_limits)
    : io_(std::make_unique<asio::io_context>()) {
  Config c;
  c.database_url = db_.url();
  c.bind_addr = "127.0.0.1:0";
  c.email_from = default_email_from;
  c.resend_api_base = "http://127.0.0.1:9";
  // The fake identity providers listen on loopback.
  c.sso_allow_private_idp = true;
  if (adjust) adjust(c);
  services_.config = std::make_shared<const Config>(std::move(c));

  // The pool's upkeep timer keeps the io_context busy, so the workers run from the start.
  auto work = asio::make_work_guard(*io_);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
  try {
    asio::co_spawn(*io_, services_.start(), asio::use_future).get();
  } catch (...) {
    io_->stop();
    for (auto& t : threads_) t.join();
    throw;
  }

  router_ = build ? build(services_) : routes::build(services_);
  http::ServerLimits limits;
  limits.body_memory = services_.config->request_body_memory << 20;
  if (adjust_limits) adjust_limits(limits);
  server_ = std::make_unique<http::Server>(*io_, [r = router_.get()](http::Request& req) { return r->dispatch(req); },
                                           limits);
  server_->bind(services_.config->bind_addr);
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
