#include "support/fake_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace tessaran::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Unequal lengths fail at once; otherwise bytes are compared after tolower, so "Host" matches
// "host" but not "Host ".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A body above this limit makes async_read fail, which ends the connection without an answer.
constexpr std::size_t request_body_limit = 64 * 1024 * 1024;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeHttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::atomic<std::size_t> connections{0};

  std::thread thread;

  // Recorded once its handler has run, so a test that waits for the request also sees what the
  // handler counted.
  FakeResponse answer(RecordedRequest request) {
    // The handler is copied under the lock and called outside it, so a concurrent on_request never
    // waits on a running handler; the handler still runs on the io thread, so no other connection
    // is served meanwhile.
    Handler h;
    {
      std::lock_guard lock(mutex);
      h = handler;
    }
    // With no handler set, a default FakeResponse goes out: 200, empty body, application/json.
    FakeResponse out = h ? h(request) : FakeResponse{};
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
    }
    recorded.notify_all();
    return out;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      // A beast parser reads one message, so each request gets a fresh one; the buffer outlives it
      // and keeps any bytes of a pipelined next request.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(request_body_limit);
      // Any read error, including the peer closing or the body limit, ends the loop and closes the
      // socket.
      co_await bhttp::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      const bool keep_alive = req.keep_alive();
      const unsigned version = req.version();

      FakeResponse out = answer(std::move(rec));
      // Nothing is written; the socket is shut down and closed below.
      if (out.drop_connection) break;
      bhttp::response<bhttp::string_body> res;
      res.version(version);
      res.result(out.status);
      if (!out.content_type.empty()) res.set(bhttp::field::content_type, out.content_type);
      // insert rather than set, so a header name can appear more than once.
      for (const auto& [k, v] : out.headers) res.insert(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      if (out.hold) {
        co_await write_held(socket, res, out, ec);
      } else {
        co_await bhttp::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      // Without keep-alive, each connection carries exactly one exchange.
      if (ec || !keep_alive) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  asio::awaitable<void> write_held(tcp::socket& socket, const bhttp::response<bhttp::string_body>& res,
                                   const FakeResponse& out, boost::system::error_code& ec) {
    // The whole response is serialized into one string so it can be split at an exact byte offset.
    // The head length is the total minus the body: with a 120-byte head, a 50-byte body and
    // body_before_hold 10, first is 130; with body_before_hold 80 it clamps to 170 and nothing is
    // left to send after the gate.
    std::ostringstream wire;
    wire << res;
    const std::string bytes = wire.str();
    const std::size_t head = bytes.size() - res.body().size();
    const std::size_t first =
        out.body_before_hold ? head + std::min(*out.body_before_hold, res.body().size()) : 0;
    if (first > 0) {
      co_await asio::async_write(socket, asio::buffer(bytes.data(), first), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    asio::steady_timer timer(io);
    // The gate is polled every 5 ms on an asio timer rather than by blocking, so the io thread
    // keeps serving other coroutines.
    while (!out.hold->is_open()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    co_await asio::async_write(socket, asio::buffer(bytes.data() + first, bytes.size() - first),
                               asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The count rises before any request is read, so a connection closed unused still counts.
      ++connections;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

// Bind and listen finish before the thread starts, so port() is valid and the kernel queues
// connections as soon as the constructor returns.
FakeHttpServer::FakeHttpServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  // Captures the State by reference; the unique_ptr keeps its address fixed for the thread's whole
  // life.
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // run() returns as soon as it can; pending connections and held answers are not finished.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void FakeHttpServer::respond(FakeResponse response) {
  // The stored response is copied out for every request, so all requests get the same answer,
  // including a shared hold Gate.
  on_request([response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeHttpServer::on_request(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

std::size_t FakeHttpServer::connection_count() const { return state_->connections.load(); }

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers requests recorded before the wait began and spurious wakeups; clear()
  // empties the list, so n counts from the last clear.
  return state_->recorded.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

// Drops recorded requests only; the handler and the connection count stay as they are.
void FakeHttpServer::clear() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace tessaran::test
