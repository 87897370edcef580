// One connection's request parsing: the input goes to a live server on loopback as the bytes of one
// connection, and the server must answer or close and go on serving. A byte 0xFF followed by three
// more expands to a run of the last one, first * 1024 + second times, so that short inputs reach
// the size limits of heads, chunk lines and trailers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/server.hpp"

using namespace tessaran;
namespace asio = boost::asio;

namespace {

constexpr std::size_t max_expanded = 256 * 1024;

// Into one buffer kept between runs, as fresh large blocks cost more than the exchange itself.
const std::string& expand(const std::uint8_t* data, std::size_t size) {
  static std::string out;
  out.clear();
  for (std::size_t i = 0; i < size && out.size() < max_expanded; ++i) {
    if (data[i] == 0xff && i + 3 < size) {
      const std::size_t count = std::size_t{data[i + 1]} * 1024 + data[i + 2];
      out.append(std::min(count, max_expanded - out.size()), static_cast<char>(data[i + 3]));
      i += 3;
    } else {
      out += static_cast<char>(data[i]);
    }
  }
  return out;
}

// A path under /w waits, watching for the client's close as a push in line does, so that what
// arrives meanwhile (the next requests, the end) is taken by the watch.
asio::awaitable<http::Response> handle(http::Request& req) {
  std::string seen(req.path());
  if (auto q = req.query()) seen += *q;
  if (auto h = req.header("X-Timestamp")) seen += *h;
  if (co_await req.read_body() != http::BodyStatus::ok) co_return http::Response::text(400, "unreadable");
  if (req.path().starts_with("/w") && req.client) {
    bool gone = false;
    auto slot = req.client->watch_for_close();
    if (slot.is_connected()) slot.assign([&gone](asio::cancellation_type) { gone = true; });
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 4 && !gone; ++i) co_await asio::post(executor, asio::use_awaitable);
    if (slot.is_connected()) slot.clear();
    if (gone) co_return http::Response::text(503, "gone");
  }
  co_return http::Response::text(200, std::to_string(seen.size() + req.body.size()));
}

// The server runs on the harness's own thread, between the client's steps.
struct Live {
  Live() : guard(asio::make_work_guard(io)), server(io, handle) {
    server.bind("127.0.0.1:0");
    port = server.local_endpoint().port();
    server.start([] {});
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  http::Server server;
  std::uint16_t port = 0;
};

// Sends everything, half-closes, and reads until the server closes.
void send_and_read(Live& live, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) std::abort();
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(live.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::size_t sent = 0;
  bool write_open = true;
  char sink[65536];
  for (;;) {
    bool progressed = live.io.poll() > 0;
    if (write_open) {
      ssize_t n = sent < bytes.size() ? send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL) : 0;
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        progressed = true;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) write_open = false;
      if (sent == bytes.size() && write_open) {
        shutdown(fd, SHUT_WR);
        write_open = false;
      }
    }
    ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) break;
    if (n > 0) progressed = true;
    if (!progressed) live.io.run_one_for(std::chrono::milliseconds(1));
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Live* live = new Live();
  send_and_read(*live, expand(data, size));
  return 0;
}
