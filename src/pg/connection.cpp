#include "pg/connection.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "log.hpp"
#include "util/blocking.hpp"

namespace tessaran::pg {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr const char* session_setup = "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'; SET bytea_output = 'hex'";

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

std::string connection_error(const PGconn* conn) {
  std::string text = conn ? trimmed(PQerrorMessage(conn)) : std::string();
  return text.empty() ? "database connection failed" : text;
}

Error result_error(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary ? std::string(primary) : trimmed(PQresultErrorMessage(r));
  if (message.empty()) message = "database error";
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
  return Error(message, state ? state : "", constraint ? constraint : "");
}

// Server notices go to our log at the level of their severity.
void on_notice(void*, const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary ? std::string(primary) : trimmed(PQresultErrorMessage(r));
  std::string_view sev = severity ? severity : "";
  if (sev == "NOTICE" || sev == "INFO" || sev == "LOG") {
    log::info(log_target, "{}", message);
  } else if (sev.starts_with("DEBUG")) {
    log::debug(log_target, "{}", message);
  } else {
    log::warn(log_target, "{}", message);
  }
}

// The statement text for a log line: white space collapsed, long texts cut.
std::string summary(std::string_view sql) {
  constexpr std::size_t limit = 160;
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    if (out.size() >= limit) {
      out += "…";
      break;
    }
    out += c;
  }
  return out;
}

struct PgConnCloser {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnCloser>;

// libpq owns the socket; a descriptor wrapping it must give it back instead of closing it.
struct BorrowedSocket {
  asio::posix::stream_descriptor sd;
  ~BorrowedSocket() {
    if (sd.is_open()) sd.release();
  }
};

struct ConnectWatch {
  bool expired = false;
  asio::posix::stream_descriptor* waiting = nullptr;
};

struct PingWatch {
  std::mutex mutex;
  bool active = true;
  bool fired = false;
  int fd = -1;
};

}  // namespace

ConnectParams ConnectParams::parse(std::string_view conninfo) {
  std::string text(conninfo);
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &err);
  if (!options) {
    std::string message = err ? trimmed(err) : std::string("out of memory");
    if (err) PQfreemem(err);
    throw Error(message);
  }
  ConnectParams p;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view key = o->keyword;
    // The decoders read UTF-8; the session encoding is not the URL's choice.
    if (key == "client_encoding") continue;
    p.keywords_.emplace_back(o->keyword);
    p.values_.emplace_back(o->val);
  }
  PQconninfoFree(options);
  p.keywords_.emplace_back("client_encoding");
  p.values_.emplace_back("UTF8");
  p.keywords_.emplace_back("fallback_application_name");
  p.values_.emplace_back("tessaran-cloud-server");
  for (std::size_t i = 0; i < p.keywords_.size(); ++i) {
    p.keyword_ptrs_.push_back(p.keywords_[i].c_str());
    p.value_ptrs_.push_back(p.values_[i].c_str());
  }
  p.keyword_ptrs_.push_back(nullptr);
  p.value_ptrs_.push_back(nullptr);
  return p;
}

Connection::Connection(const asio::any_io_executor& executor, PGconn* conn, ConnectionSettings settings)
    : conn_(conn), socket_(executor), settings_(settings), created_at_(Clock::now()) {
  try {
    socket_.assign(PQsocket(conn_));
  } catch (...) {
    PQfinish(conn_);
    throw;
  }
}

void Connection::bind_to(const asio::any_io_executor& executor) {
  if (!socket_.is_open() || socket_.get_executor() == executor) return;
  const int fd = socket_.release();
  socket_ = asio::posix::stream_descriptor(executor, fd);
}

Connection::~Connection() {
  if (socket_.is_open()) socket_.release();
  PQfinish(conn_);
}

asio::awaitable<std::unique_ptr<Connection>> Connection::open(asio::any_io_executor executor,
                                                              std::shared_ptr<const ConnectParams> params,
                                                              ConnectionSettings settings, Clock::time_point deadline) {
  // On a strand of its own so the deadline timer may cancel the wait it races with.
  auto strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, open_here(executor, std::move(params), settings, deadline),
                                    asio::use_awaitable);
}

asio::awaitable<std::unique_ptr<Connection>> Connection::open_here(asio::any_io_executor io,
                                                                   std::shared_ptr<const ConnectParams> params,
                                                                   ConnectionSettings settings,
                                                                   Clock::time_point deadline) {
  auto here = co_await asio::this_coro::executor;
  auto watch = std::make_shared<ConnectWatch>();
  asio::steady_timer timer(here, deadline);
  timer.async_wait([watch](const error_code& ec) {
    if (ec) return;
    watch->expired = true;
    if (watch->waiting) watch->waiting->cancel();
  });
  struct StopTimer {
    asio::steady_timer& timer;
    ConnectWatch& watch;
    ~StopTimer() {
      watch.waiting = nullptr;
      timer.cancel();
    }
  } stop{timer, *watch};

  // Name resolution happens inside libpq's connect steps, so they run off the I/O threads. (The
  // jobs are named: g++ 12 destroys a closure temporary of a co_await expression twice.)
  const ConnectParams* p = params.get();
  auto start = [p] { return PQconnectStartParams(p->keywords(), p->values(), 0); };
  PgConnPtr conn(co_await util::run_blocking(start));
  if (!conn) throw Error("out of memory while connecting to the database");
  if (PQstatus(conn.get()) == CONNECTION_BAD) throw Error(connection_error(conn.get()));

  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (watch->expired) throw Error(std::string(pool_timeout_message));
    if (status == PGRES_POLLING_FAILED) throw Error(connection_error(conn.get()));
    const int fd = PQsocket(conn.get());
    if (fd < 0) throw Error(connection_error(conn.get()));
    {
      // The socket may change between steps (another address, another host): wrap it afresh.
      BorrowedSocket socket{asio::posix::stream_descriptor(here, fd)};
      watch->waiting = &socket.sd;
      error_code ec;
      auto wait = status == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                  : asio::posix::descriptor_base::wait_write;
      co_await socket.sd.async_wait(wait, asio::redirect_error(asio::use_awaitable, ec));
      watch->waiting = nullptr;
      if (watch->expired) throw Error(std::string(pool_timeout_message));
      if (ec) throw Error("database connection: " + ec.message());
    }
    auto poll = [c = conn.get()] { return PQconnectPoll(c); };
    status = co_await util::run_blocking(poll);
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) throw Error(connection_error(conn.get()));
  PQsetNoticeReceiver(conn.get(), &on_notice, nullptr);

  std::unique_ptr<Connection> c(new Connection(io, conn.release(), settings));
  watch->waiting = &c->socket_;
  try {
    co_await c->batch(session_setup);
  } catch (const Error&) {
    if (watch->expired) throw Error(std::string(pool_timeout_message));
    throw;
  }
  watch->waiting = nullptr;
  if (watch->expired) throw Error(std::string(pool_timeout_message));
  co_return c;
}

bool Connection::usable() const noexcept { return !broken_ && !busy_ && PQstatus(conn_) == CONNECTION_OK; }

TxState Connection::tx_state() const noexcept {
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_IDLE:
      return TxState::idle;
    case PQTRANS_INTRANS:
      return TxState::in_transaction;
    case PQTRANS_INERROR:
      return TxState::failed;
    default:
      return TxState::unknown;
  }
}

int Connection::backend_pid() const noexcept { return PQbackendPID(conn_); }

void Connection::fail_connection() {
  broken_ = true;
  throw Error(connection_error(conn_));
}

asio::awaitable<void> Connection::flush() {
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0) co_return;
    if (r < 0) fail_connection();
    error_code ec;
    co_await socket_.async_wait(asio::posix::descriptor_base::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      broken_ = true;
      throw Error(ec == asio::error::operation_aborted ? "database operation cancelled"
                                                       : "database connection: " + ec.message());
    }
  }
}

asio::awaitable<Result> Connection::collect() {
  Result last;
  std::optional<Error> error;
  for (;;) {
    while (PQisBusy(conn_)) {
      error_code ec;
      co_await socket_.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        broken_ = true;
        throw Error(ec == asio::error::operation_aborted ? "database operation cancelled"
                                                         : "database connection: " + ec.message());
      }
      if (!PQconsumeInput(conn_)) fail_connection();
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        last = Result(r);
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!error) error = result_error(r);
        PQclear(r);
        break;
      default:
        // COPY and the other streaming modes are not used; the session state is unknown now.
        PQclear(r);
        broken_ = true;
        throw Error("unsupported result from the database");
    }
  }
  busy_ = false;
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (error) throw std::move(*error);
  co_return last;
}

void Connection::log_statement(std::string_view sql, Clock::time_point start) const {
  if (sql.empty()) return;  // the ping
  const auto elapsed = Clock::now() - start;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (elapsed >= settings_.slow_statement) {
    log::warn(log_target, "slow statement: {} took {:.3}s", summary(sql), seconds);
  } else if (log::enabled(log::Level::debug, log_target)) {
    log::debug(log_target, "statement: {} ({:.3}ms)", summary(sql), seconds * 1000);
  }
}

asio::awaitable<Result> Connection::run(Sql sql, std::span<const Param> params) {
  const auto start = Clock::now();
  if (broken_ || busy_) throw Error("database connection is not usable");
  if (params.size() > 65535) throw Error("too many statement parameters");
  const int n = static_cast<int>(params.size());

  constexpr std::size_t inline_count = 16;
  std::array<const char*, inline_count> values_inline;
  std::array<int, inline_count> lengths_inline, formats_inline;
  std::array<Oid, inline_count> types_inline;
  std::vector<const char*> values_heap;
  std::vector<int> lengths_heap, formats_heap;
  std::vector<Oid> types_heap;
  const char** values = values_inline.data();
  int* lengths = lengths_inline.data();
  int* formats = formats_inline.data();
  Oid* types = types_inline.data();
  if (params.size() > inline_count) {
    values_heap.resize(params.size());
    lengths_heap.resize(params.size());
    formats_heap.resize(params.size());
    types_heap.resize(params.size());
    values = values_heap.data();
    lengths = lengths_heap.data();
    formats = formats_heap.data();
    types = types_heap.data();
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    values[i] = params[i].data();
    lengths[i] = params[i].length();
    formats[i] = params[i].is_binary() ? 1 : 0;
    types[i] = params[i].type();
  }

  const std::string_view text = sql.c_str();
  const Prepared* statement = nullptr;
  if (settings_.statement_cache > 0) {
    auto it = prepared_.find(text);
    if (it != prepared_.end()) {
      // The same text sent with other parameter types is not the statement that was prepared.
      if (it->second.types.size() == params.size() && std::equal(types, types + n, it->second.types.begin()))
        statement = &it->second;
    } else if (prepared_.size() < settings_.statement_cache) {
      Prepared p{"tessaran_" + std::to_string(++next_statement_), std::vector<Oid>(types, types + n)};
      busy_ = true;
      if (!PQsendPrepare(conn_, p.name.c_str(), sql.c_str(), n, types)) fail_connection();
      co_await flush();
      co_await collect();
      statement = &prepared_.emplace(std::string(text), std::move(p)).first->second;
    }
  }

  busy_ = true;
  const int result_format = sql.binary() ? 1 : 0;
  const int sent = statement
                       ? PQsendQueryPrepared(conn_, statement->name.c_str(), n, values, lengths, formats, result_format)
                       : PQsendQueryParams(conn_, sql.c_str(), n, types, values, lengths, formats, result_format);
  if (!sent) fail_connection();
  co_await flush();
  Result result = co_await collect();
  log_statement(text, start);
  co_return result;
}

asio::awaitable<Result> Connection::batch(Sql sql) {
  const auto start = Clock::now();
  if (broken_ || busy_) throw Error("database connection is not usable");
  busy_ = true;
  if (!PQsendQuery(conn_, sql.c_str())) fail_connection();
  co_await flush();
  Result result = co_await collect();
  log_statement(sql.c_str(), start);
  co_return result;
}

asio::awaitable<bool> Connection::ping(Clock::time_point deadline) {
  if (broken_ || busy_) co_return false;
  // A session the server has ended usually shows locally: its farewell or EOF waits in the socket.
  if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    co_return false;
  }
  auto watch = std::make_shared<PingWatch>();
  watch->fd = PQsocket(conn_);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Shutting the socket down wakes the pending wait from any thread; the fd stays ours until
  // the watch is inactive, so a late timer never touches a socket that was handed on.
  timer.async_wait([watch](const error_code& ec) {
    if (ec) return;
    std::lock_guard lock(watch->mutex);
    if (!watch->active) return;
    watch->fired = true;
    ::shutdown(watch->fd, SHUT_RDWR);
  });
  bool ok = true;
  try {
    co_await batch("");
  } catch (const Error&) {
    ok = false;
  }
  {
    std::lock_guard lock(watch->mutex);
    watch->active = false;
    if (watch->fired) ok = false;
  }
  timer.cancel();
  if (!ok) broken_ = true;
  co_return ok;
}

}  // namespace tessaran::pg
