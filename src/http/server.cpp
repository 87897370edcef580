#include "http/server.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <thread>

#include "http/body_rate.hpp"
#include "log.hpp"
#include "util/allocator.hpp"
#include "util/blocking.hpp"

namespace tessaran::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::size_t descriptor_reserve(std::size_t database_connections, std::size_t contexts) {
  // The reactors of the I/O contexts and of the two blocking pools (an epoll descriptor, an eventfd
  // and a timer descriptor each); the database pool's connections (libpq's socket and the one
  // watched for it) and their cancel requests; the outgoing transfers, the e-mail lane, their
  // loop's wake-up pair and the name lookups in flight; the listener, the signal pipe, stdio and
  // the files the process reads now and then.
  return 3 * (contexts + 2) + 2 * database_connections + 8 + util::outgoing_in_flight + util::email_in_flight + 2 +
         32 + 64;
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 30;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t default_max_connections(std::size_t database_connections, std::size_t contexts) {
  const std::size_t reserve = descriptor_reserve(database_connections, contexts);
  const std::size_t files = descriptor_limit();
  if (files >= (std::size_t{1} << 30)) return std::size_t{1} << 20;
  return files >= reserve + min_connections ? files - reserve : std::max<std::size_t>(1, files / 4);
}

// One client connection. Everything here runs on the connection's strand.
class Server::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket s)
      : socket(std::move(s)),
        server_(server),
        limits_(server.limits_),
        timer_(socket.get_executor()),
        wake_(socket.get_executor()) {}

  tcp::socket socket;

  // Reads until the parser holds a whole head. Waiting for its first byte counts as idle.
  template <class Parser>
  asio::awaitable<error_code> read_head(Parser& parser) {
    if (server_.draining_) co_return asio::error::operation_aborted;
    bool started = buffer_.size() > 0;
    phase_ = started ? Phase::head : Phase::waiting;
    set_deadline(Clock::now() + (started ? limits_.head_timeout : limits_.idle_timeout));
    for (;;) {
      if (buffer_.size() > 0) {
        if (!started) {
          started = true;
          phase_ = Phase::head;
          set_deadline(Clock::now() + limits_.head_timeout);
        }
        error_code ec;
        const std::size_t n = parser.put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec && ec != bhttp::error::need_more) co_return ec;
        if (parser.is_header_done()) break;
        if (!ec && n > 0) continue;
      }
      error_code ec = co_await read_some();
      if (ec == asio::error::eof) co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
      if (ec) co_return ec;
    }
    phase_ = Phase::handling;
    set_deadline(Clock::time_point::max());
    co_return error_code{};
  }

  // Reads the rest of a chunked message; the deadline moves with every byte that arrives, and with
  // the rate over the last window. The body's string claims its memory as it grows.
  template <class Parser>
  asio::awaitable<error_code> read_chunked_body(Parser& parser, std::size_t limit) {
    parser.eager(true);
    error_code result = begin_body(buffer_.size());
    while (!result) {
      if (buffer_.size() > 0) {
        if (!co_await make_room(parser.get().body(), buffer_.size(), limit)) {
          result = asio::error::no_buffer_space;
          break;
        }
        error_code ec;
        const std::size_t n = parser.put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec && ec != bhttp::error::need_more) {
          result = ec;
          break;
        }
        if (parser.is_done()) break;
        if (!ec && n > 0) continue;
      }
      error_code ec = co_await read_some();
      if (ec == asio::error::eof) {
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
        result = ec;
        break;
      }
      if (ec) {
        result = ec;
        break;
      }
      body_progress();
    }
    co_return end_body_read(result);
  }

  // Reads a body of declared length straight into `out`, whose memory it has claimed: what came
  // with the head first, then the rest from the socket in reads as large as it has, with the same
  // deadlines as a chunked body.
  asio::awaitable<error_code> read_sized_body(util::BodyString& out, std::size_t length) {
    out.resize(length);
    std::size_t filled = std::min(length, buffer_.size());
    asio::buffer_copy(asio::buffer(out.data(), filled), buffer_.data());
    buffer_.consume(filled);
    error_code result = begin_body(filled);
    while (!result && filled < length) {
      std::size_t n = 0;
      result = co_await read_into(asio::buffer(out.data() + filled, length - filled), n);
      filled += n;
      if (result == asio::error::eof) result = bhttp::error::partial_message;
      if (!result) body_progress();
    }
    co_return end_body_read(result);
  }

  // The body's own clock starts, what came with the head counting as having come at the start.
  // A body cut while the client was told to go on reads nothing.
  error_code begin_body(std::size_t with_head) {
    phase_ = Phase::body;
    const auto start = Clock::now();
    rate_.emplace(start, limits_.body_grace, limits_.body_min_rate);
    rate_->add(start, with_head);
    if (claim_) claim_->progress(start, with_head);
    body_progress();
    return out_of_room() ? asio::error::timed_out : error_code{};
  }

  // A whole body is no longer cut for stalling; none of its deadlines holds any more.
  error_code end_body_read(error_code result) {
    if (!result && claim_) claim_->done_reading();
    phase_ = Phase::handling;
    set_deadline(Clock::time_point::max());
    return result;
  }

  // Holds `total` bytes of the body budget in all, waiting in line for them, reading nothing, while
  // there is no room: at most as long as a read that receives nothing. `body_left` is what the body
  // still has to bring, when known. A chunked body that waits to grow (`growing`) holds meanwhile
  // only what it has filled. False when the wait ran out or was ended.
  asio::awaitable<bool> claim(std::size_t total, std::optional<std::uint64_t> body_left,
                              util::BodyString* growing = nullptr) {
    if (!claim_) {
      claim_ = std::make_unique<BodyBudget::Claim>(server_.budget_, [self = weak_from_this(), ex = socket.get_executor()] {
        asio::post(ex, [self] {
          if (auto conn = self.lock()) conn->on_budget();
        });
      });
    }
    if (claim_->request(total)) co_return true;
    if (growing) {
      growing->shrink_to_fit();
      claim_->shrink(growing->capacity());
    }
    const Phase before = phase_;
    phase_ = Phase::queued;
    const auto since = Clock::now();
    if (rate_) rate_->pause(since);
    set_deadline(Clock::time_point::max());
    const auto until = since + limits_.body_timeout;
    bool granted = false;
    for (;;) {
      const auto state = claim_->state();
      if (state != BodyBudget::Claim::State::waiting) {
        granted = state == BodyBudget::Claim::State::holding;
        break;
      }
      const auto now = Clock::now();
      if (server_.draining_ || closed_ || now >= until || client_left(body_left)) {
        granted = claim_->leave() && !server_.draining_;
        break;
      }
      // The waiters' own wake-ups drive the look for holders that give way, and for a client gone.
      const auto next_cut = server_.budget_->make_way(now);
      wake_.expires_at(std::min({until, next_cut, now + std::chrono::seconds(1)}));
      error_code ignored;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (rate_) rate_->resume(Clock::now());
    phase_ = before;
    if (phase_ == Phase::body) body_progress();
    if (!granted) refused_room_ = true;
    co_return granted;
  }

  // A body that found no room, or was cut to make room for others.
  bool out_of_room() const { return refused_room_ || (claim_ && claim_->state() == BodyBudget::Claim::State::cut); }

  // Gives the body's room back once its request has been handled.
  void end_body() {
    claim_.reset();
    refused_room_ = false;
    rate_.reset();
  }

  // Writes both parts; the deadline moves with every byte that leaves, and with the rate over the
  // last window. What leaves is counted to the answer's room, whose budget may cut the write.
  asio::awaitable<error_code> write(std::string_view first, std::string_view second = {},
                                    AnswerBudget::Lease* room = nullptr) {
    const Phase before = phase_;
    phase_ = Phase::writing;
    const std::size_t total = first.size() + second.size();
    BodyRate rate(Clock::now(), limits_.write_grace, limits_.write_min_rate);
    const std::uint64_t write = ++writes_;
    if (room) {
      // Only this write: a cut decided as it ends must not reach the next answer's.
      room->writing(total, [self = weak_from_this(), ex = socket.get_executor(), write] {
        asio::post(ex, [self, write] {
          if (auto conn = self.lock(); conn && conn->phase_ == Phase::writing && conn->writes_ == write) conn->expire();
        });
      });
    }
    std::size_t done = 0;
    error_code ec;
    while (done < total && !ec) {
      const auto now = Clock::now();
      set_deadline(std::min(now + limits_.write_timeout, rate.deadline()));
      std::array<asio::const_buffer, 2> parts;
      if (done < first.size()) {
        parts = {asio::buffer(first.substr(done)), asio::buffer(second)};
      } else {
        parts = {asio::buffer(second.substr(done - first.size())), asio::const_buffer()};
      }
      const std::size_t n = co_await socket.async_write_some(parts, asio::redirect_error(asio::use_awaitable, ec));
      done += n;
      rate.add(Clock::now(), n);
      if (room) room->sent(n);
      if (expired_) ec = asio::error::timed_out;
    }
    phase_ = before;
    set_deadline(Clock::time_point::max());
    co_return ec;
  }

  // Runs on the strand once the server starts draining.
  void on_drain() {
    if (closed_) return;
    if (phase_ == Phase::waiting || phase_ == Phase::head) {
      expire();
    } else if (phase_ == Phase::body) {
      set_deadline(std::min(deadline_, body_deadline()));
    } else if (phase_ == Phase::queued) {
      wake_.cancel();
    }
  }

  // The client's close, watched for while a handler waits: see ClientLink.
  asio::cancellation_slot watch_for_close() {
    if (!watching_ && !gone_ && !closed_) {
      watching_ = true;
      await_readable();
    }
    return gone_signal_.slot();
  }

  // Whether a watch has seen the client close.
  bool client_gone() const { return gone_; }

  // Ends the watch before the connection reads or writes again; whether the client has gone.
  bool end_watch() {
    if (watching_) {
      watching_ = false;
      ++watch_generation_;
      error_code ignored;
      socket.cancel(ignored);
    }
    return gone_;
  }

  void close() {
    closed_ = true;
    timer_.cancel();
    wake_.cancel();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

 private:
  enum class Phase { waiting, head, body, queued, handling, writing };

  asio::awaitable<error_code> read_some() {
    if (expired_) co_return asio::error::timed_out;
    const std::size_t room = buffer_.max_size() - buffer_.size();
    // A head, chunk line or trailer that fills the buffer is over the limit.
    if (room == 0) co_return bhttp::error::buffer_overflow;
    // Beast's own read size: small reads into a small buffer until more is waiting.
    const std::size_t want = std::min<std::size_t>({std::max<std::size_t>(512, buffer_.capacity() - buffer_.size()),
                                                    65536, room});
    std::size_t n = 0;
    const error_code ec = co_await read_into(buffer_.prepare(want), n);
    buffer_.commit(n);
    co_return ec;
  }

  // One read into `into`; a body's bytes count towards its rate and as its progress.
  asio::awaitable<error_code> read_into(asio::mutable_buffer into, std::size_t& n) {
    if (expired_) co_return asio::error::timed_out;
    error_code ec;
    n = co_await socket.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && phase_ == Phase::body) {
      const auto now = Clock::now();
      rate_->add(now, n);
      if (claim_) claim_->progress(now, n);
    }
    if (expired_) co_return asio::error::timed_out;
    co_return ec;
  }

  // A chunked body's string grows to hold what the buffer may add to it, its memory claimed first:
  // doubling from 4 KiB, never past the limit (the parser refuses a chunk beyond it). The string is
  // grown here, to exactly what was claimed, so the parser's own appends never reallocate it.
  asio::awaitable<bool> make_room(util::BodyString& body, std::size_t incoming, std::size_t limit) {
    const std::size_t needed = std::min(body.size() + incoming, limit);
    if (needed <= body.capacity()) co_return true;
    const std::size_t grown = std::min(limit, std::max({needed, 2 * body.capacity(), std::size_t{4096}}));
    if (!co_await claim(grown, std::nullopt, &body)) co_return false;
    util::BodyString bigger;
    bigger.reserve(grown);
    bigger.append(body);
    body.swap(bigger);
    co_return true;
  }

  // Runs on the strand when the budget grants the claim or cuts the body.
  void on_budget() {
    if (closed_ || !claim_) return;
    if (phase_ == Phase::body && claim_->state() == BodyBudget::Claim::State::cut) expire();
    wake_.cancel();
  }

  // Whether a waiting client has reset the connection, or closed its side before its body could be
  // whole, told without reading what it sent. A client that closed its side after sending all of
  // a body of known length still waits for the answer; whether a chunked body came whole cannot be
  // told unread, so its close ends the wait.
  bool client_left(std::optional<std::uint64_t> body_left) {
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    if (!(p.revents & POLLRDHUP)) return false;
    if (!body_left) return true;
    int pending = 0;
    if (::ioctl(socket.native_handle(), FIONREAD, &pending) != 0) return false;
    return buffer_.size() + static_cast<std::uint64_t>(std::max(pending, 0)) < *body_left;
  }

  void await_readable() {
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), generation = watch_generation_](error_code ec) {
      if (generation != self->watch_generation_ || !self->watching_) return;
      if (!ec) ec = self->take_waiting_bytes();
      if (ec == asio::error::would_block) return self->await_readable();
      self->watching_ = false;
      // A full buffer hides whether the client closed behind it: the watch gives up rather than guess.
      if (ec == bhttp::error::buffer_overflow || ec == asio::error::operation_aborted) return;
      self->gone_ = true;
      self->gone_signal_.emit(asio::cancellation_type::terminal);
    });
  }

  // Keeps what has arrived (a next request) in the buffer the next head is read from, until the
  // socket has nothing more to give: would_block, or its end or failure.
  error_code take_waiting_bytes() {
    for (;;) {
      const std::size_t room = buffer_.max_size() - buffer_.size();
      if (room == 0) return bhttp::error::buffer_overflow;
      error_code ec;
      socket.non_blocking(true, ec);
      if (ec) return ec;
      const std::size_t n = socket.read_some(buffer_.prepare(std::min<std::size_t>(room, 65536)), ec);
      buffer_.commit(n);
      error_code ignored;
      socket.non_blocking(false, ignored);
      if (ec) return ec;
    }
  }

  // Once draining, a body still arriving gets the grace period in all, however it trickles in.
  Clock::time_point body_deadline() {
    const auto now = Clock::now();
    auto at = std::min(now + limits_.body_timeout, rate_->deadline());
    if (server_.draining_) {
      if (drain_deadline_ == Clock::time_point::max()) drain_deadline_ = now + limits_.drain_grace;
      at = std::min(at, drain_deadline_);
    }
    return at;
  }

  void body_progress() { set_deadline(body_deadline()); }

  // Ends the operation under way; the next one starts with a deadline of its own.
  void expire() {
    expired_ = true;
    error_code ignored;
    socket.cancel(ignored);
  }

  // One timer per connection, re-armed only when the deadline moves earlier or when it fires early.
  void set_deadline(Clock::time_point at) {
    deadline_ = at;
    expired_ = false;
    if (at >= armed_) return;
    armed_ = at;
    timer_.expires_at(at);
    watch();
  }

  void watch() {
    timer_.async_wait([self = shared_from_this(), generation = ++generation_](error_code) {
      if (generation != self->generation_ || self->closed_) return;
      self->armed_ = Clock::time_point::max();
      if (self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline_) {
        self->expire();
        return;
      }
      self->armed_ = self->deadline_;
      self->timer_.expires_at(self->deadline_);
      self->watch();
    });
  }

  Server& server_;
  const ServerLimits& limits_;
  asio::steady_timer timer_;
  // Wakes a body waiting in line for room.
  asio::steady_timer wake_;
  // Bytes that came with the head, or with a chunk line, and wait for the parser. They are outside
  // the body budget: at most head_limit for each connection.
  beast::flat_buffer buffer_{head_limit};
  Phase phase_ = Phase::waiting;
  bool expired_ = false;
  bool closed_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  Clock::time_point drain_deadline_ = Clock::time_point::max();
  std::optional<BodyRate> rate_;
  std::unique_ptr<BodyBudget::Claim> claim_;
  bool refused_room_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t writes_ = 0;
  asio::cancellation_signal gone_signal_;
  bool watching_ = false;
  bool gone_ = false;
  std::uint64_t watch_generation_ = 0;
};

namespace {

bool is_quiet_close(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::timed_out;
}

// The status line and header fields exactly as Beast writes them.
template <class Message>
std::string serialize_head(Message& message) {
  bhttp::serializer<false, typename Message::body_type, typename Message::fields_type> sr{message};
  sr.split(true);
  std::string head;
  error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(asio::buffer_size(buffers));
    });
    if (ec) throw boost::system::system_error(ec);
  }
  return head;
}

// Whether the body's length can be told one way only. With Transfer-Encoding, its lines taken as one
// list must end in the list's only "chunked": any other last coding leaves the length unknown, chunked
// applied twice is malformed, and HTTP/1.0 has no transfer codings. A peer that framed such a request
// otherwise would see a request where we see a body, or the other way round.
bool length_is_trustworthy(const bhttp::request_parser<bhttp::empty_body>& parser) {
  const auto& h = parser.get();
  const auto [first, last] = h.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  if (h.version() < 11) return false;
  std::size_t chunked = 0;
  bool ends_chunked = false;
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      const auto begin = coding.find_first_not_of(" \t");
      if (begin == std::string_view::npos) continue;
      coding = coding.substr(begin, coding.find_last_not_of(" \t") + 1 - begin);
      ends_chunked = beast::iequals(coding, "chunked");
      if (ends_chunked) ++chunked;
    }
  }
  // The parser must frame the body the same way, or it would read the request as bodiless.
  return ends_chunked && chunked == 1 && parser.chunked();
}

// Reads the body behind an already parsed header, converting the header-only parser.
class ParserBody final : public BodySource {
 public:
  ParserBody(Server::Connection& conn, bhttp::request_parser<bhttp::empty_body>& header)
      : conn_(conn), header_(header) {}

  asio::awaitable<BodyStatus> read(util::BodyString& out, std::size_t limit) override {
    if (header_.is_done()) {
      consumed_ = true;
      co_return BodyStatus::ok;
    }
    // A declared length is judged here: the header was parsed without a limit.
    const auto length = header_.content_length();
    if (length && *length > limit) co_return BodyStatus::too_large;
    moved_ = true;
    std::string failure;
    try {
      co_return co_await read_parsed(out, limit, length);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    log::warn(log::main_target, "closing a connection whose request body could not be parsed: {}", failure);
    co_return BodyStatus::unreadable;
  }

  bool consumed() const { return consumed_ || (!moved_ && header_.is_done()); }

 private:
  asio::awaitable<BodyStatus> read_parsed(util::BodyString& out, std::size_t limit,
                                          boost::optional<std::uint64_t> length) {
    // A declared length is claimed whole before anything of it is read, and before the client is
    // told to send it; a chunked body claims as it grows.
    if (length && !co_await conn_.claim(static_cast<std::size_t>(*length), *length)) co_return BodyStatus::busy;
    const auto& h = header_.get();
    if (h.version() >= 11) {
      auto expect = h.find(bhttp::field::expect);
      if (expect != h.end() && beast::iequals(expect->value(), "100-continue")) {
        if (co_await conn_.write("HTTP/1.1 100 Continue\r\n\r\n")) co_return BodyStatus::unreadable;
      }
    }
    if (length) {
      const error_code ec = co_await conn_.read_sized_body(out, static_cast<std::size_t>(*length));
      if (ec) {
        util::BodyString().swap(out);
        co_return conn_.out_of_room() ? BodyStatus::busy : BodyStatus::unreadable;
      }
      consumed_ = true;
      co_return BodyStatus::ok;
    }
    bhttp::request_parser<bhttp::basic_string_body<char, std::char_traits<char>, util::BodyAllocator<char>>> parser(
        std::move(header_));
    parser.body_limit(limit);
    const error_code ec = co_await conn_.read_chunked_body(parser, limit);
    if (ec && conn_.out_of_room()) co_return BodyStatus::busy;
    if (ec == bhttp::error::body_limit) co_return BodyStatus::too_large;
    if (ec) co_return BodyStatus::unreadable;
    out = parser.release().body();
    consumed_ = true;
    co_return BodyStatus::ok;
  }

  Server::Connection& conn_;
  bhttp::request_parser<bhttp::empty_body>& header_;
  bool consumed_ = false;
  bool moved_ = false;
};

// Until the body has been read, what arrives is the body's, not a close or a next request.
class RequestLink final : public ClientLink {
 public:
  RequestLink(Server::Connection& conn, const ParserBody& body) : conn_(conn), body_(body) {}
  asio::cancellation_slot watch_for_close() override {
    return body_.consumed() ? conn_.watch_for_close() : asio::cancellation_slot();
  }
  bool gone() const override { return conn_.client_gone(); }

 private:
  Server::Connection& conn_;
  const ParserBody& body_;
};

}  // namespace

Server::Server(asio::io_context& io, Handler handler, ServerLimits limits)
    : Server(std::vector<asio::io_context*>{&io}, std::move(handler), limits) {}

Server::Server(std::vector<asio::io_context*> contexts, Handler handler, ServerLimits limits)
    : io_(*contexts.at(0)),
      contexts_(std::move(contexts)),
      handler_(std::move(handler)),
      limits_(limits),
      budget_(std::make_shared<BodyBudget>(limits.body_memory)),
      answers_(std::make_unique<AnswerBudget>(limits.answer_memory)),
      acceptor_(asio::make_strand(io_)) {}

Server::~Server() = default;

namespace {
// Decimal digits only: the resolver would take "99999" modulo 65536.
bool valid_port(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}
}  // namespace

void Server::bind(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("invalid socket address: " + address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!valid_port(port)) throw std::runtime_error("invalid port in socket address: " + address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(io_);
  error_code ec;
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
    error_code ec;
    bool pause = false;
    try {
      // Only this loop touches next_context_.
      auto strand = asio::make_strand(*contexts_[next_context_++ % contexts_.size()]);
      tcp::socket socket = co_await acceptor_.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
        // Out of descriptors and the like: keep serving the connections we have, and give them a
        // moment to close before trying again rather than spinning on the same error.
        pause = true;
      } else {
        admit(std::move(socket));
      }
    } catch (const std::exception& e) {
      // Handing the socket to its context failed (memory, descriptors): the socket closes as it
      // goes, and the loop goes on as it does after a failed accept.
      const auto now = Clock::now();
      if (now - last_accept_error_ >= std::chrono::seconds(1)) {
        last_accept_error_ = now;
        log::warn(log::main_target, "could not take a new connection: {}", e.what());
      }
      pause = true;
    }
    if (pause) {
      asio::steady_timer timer(acceptor_.get_executor(), std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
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

void Server::admit(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(*this, std::move(socket));
  bool at_cap = false;
  {
    std::lock_guard lock(mutex_);
    if (draining_) return;
    // Past the cap the connection is closed unanswered, keeping descriptors for the pool.
    at_cap = connections_.size() >= limits_.max_connections;
    if (!at_cap) connections_.insert(conn);
  }
  if (at_cap) {
    // A flood of refused connections gives one line a second, not one each.
    const auto now = Clock::now();
    if (now - last_cap_warning_ >= std::chrono::seconds(1)) {
      last_cap_warning_ = now;
      log::warn(log::main_target, "at the connection cap of {}: closing new connections unanswered",
                limits_.max_connections);
    }
    return;
  }
  const auto executor = conn->socket.get_executor();
  try {
    asio::co_spawn(executor, serve(conn), [this, conn](std::exception_ptr e) {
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
  } catch (...) {
    finished(conn);
    throw;
  }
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

void Server::drain() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex_);
    if (draining_) return;
    draining_ = true;
    conns.assign(connections_.begin(), connections_.end());
  }
  asio::post(acceptor_.get_executor(), [this] {
    error_code ec;
    acceptor_.close(ec);
  });
  for (auto& c : conns) {
    // Runs on the connection's strand, so it cannot interleave with the connection's own steps.
    asio::post(c->socket.get_executor(), [c] { c->on_drain(); });
  }
}

namespace {
// Closing with unread request bytes makes the kernel reset the connection, which can destroy the
// answer before the client reads it; read and drop what is still coming for a short while first.
asio::awaitable<void> linger(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(std::chrono::seconds(2));
  timer.async_wait([&socket](error_code e) {
    if (!e) {
      error_code ignored;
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
  std::string failure;
  try {
    co_await serve_requests(*conn);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty()) log::warn(log::main_target, "closing a connection after an error: {}", failure);
  conn->close();
}

asio::awaitable<void> Server::serve_requests(Connection& conn) {
  bool unread_input = false;
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> header;
    header.header_limit(head_limit);
    // The body limit is set when (and if) the body is read.
    header.body_limit(boost::none);
    error_code ec = co_await conn.read_head(header);
    if (ec && is_quiet_close(ec)) break;
    if (ec || !length_is_trustworthy(header)) {
      // Unparseable request line or headers, or no telling where the body ends: answer once and
      // close, reading nothing after the head as a request.
      bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request,
                                              ec ? 11u : std::clamp(header.get().version(), 10u, 11u)};
      bad.set(bhttp::field::content_type, text_plain);
      bad.set(bhttp::field::connection, "close");
      bad.body() = "bad request";
      bad.prepare_payload();
      co_await conn.write(serialize_head(bad), bad.body());
      unread_input = true;
      break;
    }

    auto& h = header.get();
    ParserBody body(conn, header);
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    for (const auto& f : h) req.headers.insert(f.name_string(), f.value());
    req.body_source = &body;
    req.answers = answers_.get();
    RequestLink link(conn, body);
    req.client = &link;
    const unsigned version = h.version();
    bool keep_alive = h.keep_alive();

    Response res;
    try {
      res = co_await handler_(req);
    } catch (const std::exception& e) {
      log::error(log::main_target, "unhandled error while serving a request: {}", e.what());
      res = Response::text(500, "internal error");
    }
    // A client that has gone sends no next request; what it sent before going is not served.
    if (conn.end_watch()) keep_alive = false;
    // The body's memory is given back before the answer is written.
    util::BodyString().swap(req.body);
    conn.end_body();

    // A body left unread would be taken for the next request.
    if (!body.consumed() || (req.body_status && *req.body_status != BodyStatus::ok)) {
      keep_alive = false;
      unread_input = true;
    }
    if (draining_) keep_alive = false;

    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version < 10 ? 10 : version};
    if (!res.content_type.empty()) out.set(bhttp::field::content_type, res.content_type);
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    ec = co_await conn.write(serialize_head(out), out.body(), res.room.get());
    // The answer's room is given back once it has been written, or its write has failed.
    std::string().swap(out.body());
    res.room.reset();
    if (ec || !keep_alive) break;
  }
  if (unread_input) co_await linger(conn.socket);
}

}  // namespace tessaran::http
