#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

#include "log.hpp"

namespace tessaran::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Server::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool idle = true;
};

namespace {

// Reads the body behind an already parsed header, converting the header-only parser.
class ParserBody final : public BodySource {
 public:
  ParserBody(tcp::socket& socket, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::empty_body>& header)
      : socket_(socket), buffer_(buffer), header_(header) {}

  asio::awaitable<BodyStatus> read(std::string& out, std::size_t limit) override {
    if (header_.is_done()) {
      consumed_ = true;
      co_return BodyStatus::ok;
    }
    // A declared length is judged here: the header was parsed without a limit.
    if (auto length = header_.content_length(); length && *length > limit) co_return BodyStatus::too_large;
    moved_ = true;
    bhttp::request_parser<bhttp::string_body> parser(std::move(header_));
    parser.body_limit(limit);
    const auto& h = parser.get();
    if (h.version() >= 11) {
      auto expect = h.find(bhttp::field::expect);
      if (expect != h.end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::system::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(cont.data(), cont.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return BodyStatus::unreadable;
      }
    }
    boost::system::error_code ec;
    co_await bhttp::async_read(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) co_return BodyStatus::too_large;
    if (ec) co_return BodyStatus::unreadable;
    out = parser.release().body();
    consumed_ = true;
    co_return BodyStatus::ok;
  }

  bool consumed() const { return consumed_ || (!moved_ && header_.is_done()); }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::empty_body>& header_;
  bool consumed_ = false;
  bool moved_ = false;
};

}  // namespace

Server::Server(asio::io_context& io, Handler handler) : Server(std::vector<asio::io_context*>{&io}, std::move(handler)) {}

Server::Server(std::vector<asio::io_context*> contexts, Handler handler)
    : io_(*contexts.at(0)),
      contexts_(std::move(contexts)),
      handler_(std::move(handler)),
      acceptor_(asio::make_strand(io_)) {}

Server::~Server() = default;

void Server::bind(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("invalid socket address: " + address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(io_);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) throw std::runtime_error(ec.message());
  if (results.empty()) throw std::runtime_error("could not resolve to any address");
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acceptor(acceptor_.get_executor());
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      acceptor_ = std::move(acceptor);
      return;
    }
    last_error = ec.message();
  }
  throw std::runtime_error(last_error);
}

tcp::endpoint Server::local_endpoint() const { return acceptor_.local_endpoint(); }

void Server::start(std::function<void()> on_drained) {
  on_drained_ = std::move(on_drained);
  asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    // Only this loop touches next_context_.
    auto strand = asio::make_strand(*contexts_[next_context_++ % contexts_.size()]);
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      // Out of descriptors and the like: keep serving the connections we have, and give them a
      // moment to close before trying again rather than spinning on the same error.
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      if (draining_) continue;
      connections_.insert(conn);
    }
    asio::co_spawn(strand, serve(conn), [this, conn](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log::error(log::main_target, "connection task failed: {}", x.what());
        } catch (...) {
          log::error(log::main_target, "connection task failed");
        }
      }
      finished(conn);
    });
  }
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    accept_done_ = true;
    if (draining_ && connections_.empty() && !drained_called_) {
      drained_called_ = true;
      done = on_drained_;
    }
  }
  if (done) done();
}

void Server::finished(const std::shared_ptr<Connection>& conn) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(conn);
    if (draining_ && accept_done_ && connections_.empty() && !drained_called_) {
      drained_called_ = true;
      done = on_drained_;
    }
  }
  if (done) done();
}

bool Server::set_idle(const std::shared_ptr<Connection>& conn, bool idle) {
  std::lock_guard lock(mutex_);
  conn->idle = idle;
  return !(idle && draining_);
}

void Server::drain() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex_);
    if (draining_) return;
    draining_ = true;
    conns.assign(connections_.begin(), connections_.end());
  }
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  for (auto& c : conns) {
    // Runs on the connection's strand, so it cannot interleave with the connection's own steps.
    asio::post(c->socket.get_executor(), [this, c] {
      std::lock_guard lock(mutex_);
      if (c->idle) {
        boost::system::error_code ec;
        c->socket.cancel(ec);
      }
    });
  }
}

namespace {
// Closing with unread request bytes makes the kernel reset the connection, which can destroy the
// answer before the client reads it; read and drop what is still coming for a short while first.
asio::awaitable<void> linger(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(std::chrono::seconds(2));
  timer.async_wait([&socket](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  static constexpr std::size_t max_drain = 8 * 1024 * 1024;
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (total < max_drain) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  timer.cancel();
}
}  // namespace

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  bool unread_input = false;
  for (;;) {
    if (!set_idle(conn, true)) break;
    bhttp::request_parser<bhttp::empty_body> header;
    header.header_limit(64 * 1024);
    // The body limit is set when (and if) the body is read.
    header.body_limit(boost::none);
    boost::system::error_code ec;
    co_await bhttp::async_read_header(conn->socket, buffer, header, asio::redirect_error(asio::use_awaitable, ec));
    set_idle(conn, false);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset && ec != asio::error::eof) {
        // Unparseable request line or headers: answer once and close.
        bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
        bad.set(bhttp::field::content_type, text_plain);
        bad.body() = "bad request";
        bad.keep_alive(false);
        bad.prepare_payload();
        co_await bhttp::async_write(conn->socket, bad, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }

    auto& h = header.get();
    ParserBody body(conn->socket, buffer, header);
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    for (const auto& f : h) req.headers.insert(f.name_string(), f.value());
    req.body_source = &body;
    const unsigned version = h.version();
    bool keep_alive = h.keep_alive();

    Response res;
    try {
      res = co_await handler_(req);
    } catch (const std::exception& e) {
      log::error(log::main_target, "unhandled error while serving a request: {}", e.what());
      res = Response::text(500, "internal error");
    }

    // A body left unread would be taken for the next request.
    if (!body.consumed() || (req.body_status && *req.body_status != BodyStatus::ok)) {
      keep_alive = false;
      unread_input = true;
    }
    {
      std::lock_guard lock(mutex_);
      if (draining_) keep_alive = false;
    }

    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version < 10 ? 10 : version};
    if (!res.content_type.empty()) out.set(bhttp::field::content_type, res.content_type);
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    co_await bhttp::async_write(conn->socket, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) break;
  }
  if (unread_input) co_await linger(conn->socket);
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->socket.close(ignored);
}

}  // namespace tessaran::http
