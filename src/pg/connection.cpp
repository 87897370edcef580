#include "pg/connection.hpp"

#include <libpq-fe.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <random>
#include <system_error>

#include "log.hpp"
#include "pg/hosts.hpp"
#include "pg/watch.hpp"
#include "util/blocking.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace tessaran::pg {
namespace asio = boost::asio;
using boost::system::error_code;

using detail::add_error;
using detail::is_socket;
using detail::with_address;
using detail::timeout_error;
using detail::trimmed;

namespace {

// Keepalive probes after 30 s idle, every 10 s, three unanswered: a dead peer shows within a minute.
constexpr std::pair<const char*, const char*> keepalive_defaults[] = {
    {"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"}, {"keepalives_count", "3"}};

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

// Statement names: a random part drawn once per process and a number per connection, so that no
// two connections of any processes sharing server sessions through a pooler use the same name.
std::string next_statement_prefix() {
  static const std::string process = util::to_hex(util::random_bytes(8));
  static std::atomic<std::uint64_t> connections{0};
  return fmt::format("tessaran_{}_{}_", process, ++connections);
}

// 26000: a name the connection prepared is unknown to the session; 42P05: a name it prepares exists
// there already. Neither happens on a session of the connection's own.
bool names_missed(const ConnectionSettings& settings, const Error& error) {
  return settings.statement_cache > 0 && (error.sqlstate() == "26000" || error.sqlstate() == "42P05");
}

// libpq's connect steps on threads of the database layer's own, so that no other blocking work (an
// outgoing fetch that hangs) can hold a database open up. A step is a few system calls and, with
// TLS, a handshake's arithmetic; names are resolved elsewhere, on threads of their own.
asio::thread_pool& connect_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

}  // namespace

void stop_connecting() noexcept {
  connect_pool().stop();
  connect_pool().join();
}

namespace {

// libpq owns the socket; a descriptor wrapping it must give it back instead of closing it.
struct BorrowedSocket {
  asio::posix::stream_descriptor sd;
  ~BorrowedSocket() {
    if (sd.is_open()) sd.release();
  }
};


// What one attempt (one address of one host) came to.
struct Attempt {
  PgConnPtr conn;
  std::string error;
  // Where it failed libpq would have gone on to the next host of its list; otherwise it would have
  // ended its connect (the server refused the login or the database).
  bool go_on = false;
  // The server answered before libpq went on (it cannot take connections yet, or its session is not
  // of the kind asked for): libpq leaves the host's other addresses untried too.
  bool answered = false;
  // The open's deadline passed.
  bool out_of_time = false;
  // libpq's own merge for the attempt gave settings the open's reading did not (a service file
  // edited since): nothing was sent, and the open reads the settings again.
  bool changed = false;
};

// Before these states nothing has reached a server.
bool reached_server(ConnStatusType status) {
  return status != CONNECTION_STARTED && status != CONNECTION_NEEDED && status != CONNECTION_BAD;
}

// One connection attempt driven to its end within `bound` (none when zero), the whole attempt
// within the deadline. The options are the reading's, with one host and then the sentinel, so
// that libpq's own choice between the next host and the end shows in where it stops. (The jobs
// are named: g++ 12 destroys a closure temporary of a co_await expression twice.)
template <class Watch>
asio::awaitable<Attempt> attempt(const asio::any_io_executor& here, Watch& watch, const detail::Reading& reading,
                                 const std::array<std::string, 4>& placement, Connection::Clock::duration bound,
                                 Connection::Clock::time_point deadline) {
  using Clock = Connection::Clock;
  // A libpq that balances hosts itself would shuffle the sentinel with the host.
  static const bool balances = detail::libpq_knows("load_balance_hosts");
  const std::array<const char*, 7> keywords = {"dbname", "host", "hostaddr", "port", "target_session_attrs",
                                               balances ? "load_balance_hosts" : nullptr, nullptr};
  const std::array<const char*, 7> values = {reading.text.c_str(), placement[0].c_str(), placement[1].c_str(),
                                             placement[2].c_str(), placement[3].c_str(), "disable", nullptr};
  struct Started {
    PgConnPtr conn;
    bool changed = false;
  };
  // Owned from the start, so that a connection whose opener is gone before it hears back is closed.
  // libpq merges again for the attempt: only a service file edited since the reading can lend it
  // anything, and then it is left before its first step, with nothing sent.
  auto start = [&keywords, &values, &reading] {
    Started s{PgConnPtr(PQconnectStartParams(keywords.data(), values.data(), 1))};
    s.changed = s.conn && PQstatus(s.conn.get()) != CONNECTION_BAD &&
                !detail::changed_settings(reading, s.conn.get()).empty();
    return s;
  };
  Attempt out;
  auto started = co_await util::run_on(connect_pool(), start);
  out.conn = std::move(started.conn);
  if (!out.conn) throw Error("out of memory while connecting to the database");
  if (started.changed) {
    out.conn.reset();
    out.changed = true;
    co_return out;
  }
  PGconn* c = out.conn.get();
  const auto attempt_deadline = bound > Clock::duration::zero() ? std::min(deadline, Clock::now() + bound) : deadline;
  PostgresPollingStatusType status = PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  bool timed_out = false;
  while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
    if (Clock::now() >= attempt_deadline) {
      timed_out = true;
      break;
    }
    const int fd = PQsocket(c);
    if (fd < 0) {
      status = PGRES_POLLING_FAILED;
      break;
    }
    {
      // The socket may change between steps (a retry without TLS): wrap it afresh.
      BorrowedSocket socket{asio::posix::stream_descriptor(here, fd)};
      error_code ec;
      auto wait = status == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                  : asio::posix::descriptor_base::wait_write;
      watch.set_deadline(attempt_deadline);
      watch.begin(fd);
      co_await socket.sd.async_wait(wait, asio::redirect_error(asio::use_awaitable, ec));
      if (watch.end() != Watch::Outcome::ready) {
        timed_out = true;
        break;
      }
      if (ec) throw Error("database connection: " + ec.message());
    }
    out.answered = out.answered || reached_server(PQstatus(c));
    auto poll = [c] { return PQconnectPoll(c); };
    status = co_await util::run_on(connect_pool(), poll);
    out.answered = out.answered || reached_server(PQstatus(c));
  }
  if (status == PGRES_POLLING_OK) co_return out;
  if (timed_out) {
    // libpq's blocking connect leaves an address that runs out of time for the next one.
    out.error = timeout_error(c);
    out.go_on = true;
    out.answered = false;
    out.out_of_time = Clock::now() >= deadline;
  } else {
    const char* host = PQhost(c);
    out.go_on = host && std::string_view(host) == detail::sentinel_host;
    out.error = out.go_on ? detail::before_sentinel(connection_error(c)) : connection_error(c);
  }
  out.conn.reset();
  co_return out;
}

// What the hosts of one reading came to: a connection, or settings that changed under the reading.
struct Reached {
  PgConnPtr conn;
  bool changed = false;
};

// The reading's hosts in the order their verdicts give, each pass in turn. The names' lookups
// start together; one not answered within connect_timeout of its host's turn lets the walk go on,
// and is waited for again, in the hosts' order and within the deadline, once no later host served.
// Throws Error: libpq's words for every host tried, or, once the deadline passes, the pool
// time-out text with what became of each host.
template <class Watch>
asio::awaitable<Reached> reach(const asio::any_io_executor& here, Watch& watch, const detail::Reading& reading,
                               detail::HostVerdicts& verdicts, Connection::Clock::time_point deadline) {
  using Clock = Connection::Clock;
  const auto& plan = reading.plan;
  std::vector<detail::HostEntry> hosts = plan.hosts;
  std::mt19937_64 random(plan.load_balance ? std::random_device()() : 0);
  if (plan.load_balance) detail::load_balance(hosts, random);
  const auto bound = plan.bound;
  auto turn = verdicts.take_turn(hosts, Clock::now());
  // However the open ends, the hosts that failed go last for a while, and its probes end.
  struct Judged {
    detail::HostVerdicts& verdicts;
    const std::vector<detail::HostEntry>& hosts;
    std::vector<std::size_t> probes;
    std::vector<bool> failed;
    std::optional<std::size_t> served;
    ~Judged() {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < failed.size(); ++i) {
        if (failed[i] && served != i) verdicts.failed(hosts[i], now);
      }
      if (served) verdicts.served(hosts[*served]);
      for (std::size_t i : probes) {
        if (!failed[i] && served != i) verdicts.release(hosts[i]);
      }
    }
  } judged{verdicts, hosts, std::move(turn.probes), std::vector<bool>(hosts.size(), false), std::nullopt};
  std::vector<std::optional<detail::Lookup>> lookups(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i].hostaddr.empty() && !is_socket(hosts[i].host)) lookups[i].emplace(hosts[i].host);
  }
  Reached out;
  std::string errors;
  std::vector<bool> tried(hosts.size(), false), pending(hosts.size(), false);
  bool stopped = false;
  const auto ran_out = [&](std::string current) {
    std::string all = errors;
    add_error(all, std::move(current));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (pending[i]) {
        add_error(all, detail::lookup_timeout_error(hosts[i].host));
      } else if (!tried[i]) {
        add_error(all, fmt::format("server at \"{}\", port {} not tried before the time ran out",
                                   hosts[i].hostaddr.empty() ? hosts[i].host : hosts[i].hostaddr, hosts[i].port));
      }
    }
    return Error(fmt::format("{}\n{}", pool_timeout_message, all));
  };
  // One host's addresses, each for its bound, until one serves or libpq would leave the host.
  std::array<std::string, 4> placement;
  const auto try_host = [&](std::size_t i, const std::vector<std::string>& addresses,
                            const std::string& attrs) -> asio::awaitable<void> {
    const auto& entry = hosts[i];
    auto ordered = addresses;
    if (plan.load_balance) detail::load_balance(ordered, random);
    for (const auto& address : ordered) {
      auto [host_list, hostaddr_list] = detail::attempt_hosts(entry, address);
      placement = {std::move(host_list), std::move(hostaddr_list), entry.port, attrs};
      auto outcome = co_await attempt(here, watch, reading, placement, bound, deadline);
      if (outcome.changed) {
        out.changed = true;
        co_return;
      }
      if (outcome.conn) {
        out.conn = std::move(outcome.conn);
        judged.served = i;
        co_return;
      }
      std::string error = entry.hostaddr.empty() ? with_address(std::move(outcome.error), entry.host, address)
                                                 : std::move(outcome.error);
      // A host cut short by the deadline rather than its own bound has not failed.
      if (outcome.out_of_time) throw ran_out(std::move(error));
      add_error(errors, std::move(error));
      // Where libpq ends its connect (the server refused the login or the database), so does the
      // open: the next host would be tried with the same wrong settings.
      if (!outcome.go_on) {
        stopped = true;
        co_return;
      }
      judged.failed[i] = true;
      if (outcome.answered) co_return;
    }
  };
  const auto done = [&] { return out.conn || out.changed || stopped; };
  for (std::size_t pass = 0; pass < plan.passes.size() && !done(); ++pass) {
    for (std::size_t k = 0; k < turn.order.size() && !done(); ++k) {
      const std::size_t i = turn.order[k];
      tried[i] = true;
      std::vector<std::string> addresses{hosts[i].hostaddr};
      if (lookups[i]) {
        const auto now = Clock::now();
        auto resolved = co_await lookups[i]->wait(bound > Clock::duration::zero() ? std::min(deadline, now + bound)
                                                                                  : deadline);
        if (resolved.timed_out) {
          // A lookup that runs out is the host's failure, as a connection that does; the open
          // goes on and comes back to it.
          judged.failed[i] = true;
          pending[i] = true;
          if (Clock::now() >= deadline) throw ran_out(std::string());
          continue;
        }
        if (!resolved.error.empty()) {
          judged.failed[i] = true;
          add_error(errors, std::move(resolved.error));
          continue;
        }
        addresses = std::move(resolved.addresses);
      }
      co_await try_host(i, addresses, plan.passes[pass]);
    }
    // The lookups passed over, in the hosts' order, as long as the deadline allows.
    for (std::size_t i = 0; i < hosts.size() && !done(); ++i) {
      if (!pending[i]) continue;
      auto resolved = co_await lookups[i]->wait(deadline);
      if (resolved.timed_out) throw ran_out(std::string());
      pending[i] = false;
      if (!resolved.error.empty()) {
        add_error(errors, std::move(resolved.error));
        continue;
      }
      co_await try_host(i, resolved.addresses, plan.passes[pass]);
    }
  }
  if (!out.conn && !out.changed) throw Error(errors.empty() ? std::string("database connection failed") : errors);
  co_return out;
}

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
  std::vector<std::string> set;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val) set.emplace_back(o->keyword);
  }
  PQconninfoFree(options);
  // The text itself, for libpq to expand as it does psql's, empty values and all; what follows it
  // takes the place of what the text says.
  std::vector<std::string> keywords{"dbname"}, values{text};
  for (const auto& [key, value] : keepalive_defaults) {
    if (std::find(set.begin(), set.end(), key) != set.end()) continue;
    keywords.emplace_back(key);
    values.emplace_back(value);
  }
  // The decoders read UTF-8; the session encoding is not the text's choice.
  keywords.emplace_back("client_encoding");
  values.emplace_back("UTF8");
  keywords.emplace_back("fallback_application_name");
  values.emplace_back("tessaran-cloud-server");
  return ConnectParams(std::move(keywords), std::move(values));
}

ConnectParams::ConnectParams(std::vector<std::string> keywords, std::vector<std::string> values)
    : keywords_(std::move(keywords)), values_(std::move(values)) {
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    keyword_ptrs_.push_back(keywords_[i].c_str());
    value_ptrs_.push_back(values_[i].c_str());
  }
  keyword_ptrs_.push_back(nullptr);
  value_ptrs_.push_back(nullptr);
  verdicts_ = std::make_shared<detail::HostVerdicts>();
}

Connection::Connection(const asio::any_io_executor& executor, PGconn* conn, ConnectionSettings settings,
                       std::shared_ptr<Watch> watch)
    : conn_(conn),
      socket_(executor),
      settings_(std::move(settings)),
      watch_(std::move(watch)),
      created_at_(Clock::now()),
      statement_prefix_(next_statement_prefix()) {
  // Asio watches a descriptor of its own: libpq closes its socket when it sees the session end, and
  // that number may belong to another socket by the time Asio would deregister it.
  const int fd = ::fcntl(PQsocket(conn_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    PQfinish(conn_);
    throw Error(std::string("database connection: ") + std::strerror(errno));
  }
  try {
    socket_.assign(fd);
  } catch (...) {
    ::close(fd);
    PQfinish(conn_);
    throw;
  }
  ++settings_.shared->live;
}

void Connection::bind_to(const asio::any_io_executor& executor) {
  if (!socket_.is_open() || socket_.get_executor() == executor) return;
  const int fd = socket_.release();
  try {
    socket_ = asio::posix::stream_descriptor(executor, fd);
  } catch (const std::exception& e) {
    // Not watched by anyone now: closed, and the connection with it.
    ::close(fd);
    broken_ = true;
    throw Error(std::string("database connection: ") + e.what());
  }
}

Connection::~Connection() {
  --settings_.shared->live;
  watch_->stop();
  error_code ignored;
  socket_.close(ignored);
  PQfinish(conn_);
}

void Connection::set_silence_limit(Clock::duration limit) noexcept { watch_->set_limit(limit); }

asio::awaitable<std::unique_ptr<Connection>> Connection::open(asio::any_io_executor io,
                                                              std::shared_ptr<const ConnectParams> params,
                                                              ConnectionSettings settings, Clock::time_point deadline) {
  auto here = co_await asio::this_coro::executor;
  // Until the session is set up only the deadline bounds the waits.
  auto watch = std::make_shared<Watch>(io);
  struct StopUnlessTaken {
    std::shared_ptr<Watch>& watch;
    ~StopUnlessTaken() {
      if (watch) watch->stop();
    }
  } stop{watch};

  // Each open reads the settings once, libpq merging the text with the service file and the
  // environment as they are now. Each address gets an attempt of its own, so that an address that
  // does not answer is left after connect_timeout for the host's next address, as libpq's blocking
  // connect does. The name stays the host, so that the password file, TLS and the error texts still
  // use it; the sentinel after it shows whether libpq would go on to the next host.
  PgConnPtr conn;
  Clock::duration bound{};
  for (int reading_count = 1; !conn; ++reading_count) {
    auto read = [&params] { return detail::read_settings(params->keywords(), params->values()); };
    const detail::Reading reading = co_await util::run_on(connect_pool(), read);
    if (!reading.plan.error.empty()) throw Error(reading.plan.error);
    bound = reading.plan.bound;
    auto reached = co_await reach(here, *watch, reading, params->verdicts(), deadline);
    if (reached.changed && reading_count >= 3) {
      throw Error(std::string(detail::settings_changed_message));
    }
    conn = std::move(reached.conn);
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) throw Error(connection_error(conn.get()));
  PQsetNoticeReceiver(conn.get(), &on_notice, nullptr);

  // The session's own cancel key: a pooler forwards the request to the server session running our
  // statement, and no other session can be reached with it.
  std::shared_ptr<PGcancel> cancel(PQgetCancel(conn.get()), CancelFree{});
  if (!cancel) throw Error("out of memory while connecting to the database");
  watch->set_cancel(std::move(cancel));
  std::unique_ptr<Connection> c(new Connection(io, conn.release(), settings, std::move(watch)));
  c->watch_->set_deadline(Clock::time_point::max());
  c->watch_->set_check_bound(bound);
  c->watch_->set_limit(settings.silence);
  co_return c;
}

void Connection::fail_silent() {
  broken_ = true;
  throw Error(fmt::format("no answer from the database for {:g}s; connection closed",
                          std::chrono::duration<double>(watch_->limit()).count()));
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

void Connection::fail_wait(const error_code& ec) {
  broken_ = true;
  throw Error(ec == asio::error::operation_aborted ? "database operation cancelled"
                                                   : "database connection: " + ec.message());
}

void Connection::settle_wait(const error_code& ec) {
  switch (watch_->end()) {
    case Watch::Outcome::ready:
      break;
    case Watch::Outcome::silent:
      fail_silent();
    case Watch::Outcome::late:
      broken_ = true;
      throw Error(std::string(pool_timeout_message));
  }
  if (ec) fail_wait(ec);
}

asio::awaitable<void> Connection::wait_for(asio::posix::descriptor_base::wait_type type) {
  watch_->begin(socket_.native_handle());
  error_code ec;
  co_await socket_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  settle_wait(ec);
}

asio::awaitable<void> Connection::flush() {
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0) co_return;
    if (r < 0) fail_connection();
    co_await wait_for(asio::posix::descriptor_base::wait_write);
  }
}

asio::awaitable<void> Connection::wait_readable_or_writable() {
  // Both waits at once: the first to finish cancels the other, and the caller resumes once both
  // handlers have run, so nothing of this wait outlives it.
  struct Either {
    int finished = 0;
    error_code first;
    std::optional<asio::any_completion_handler<void()>> handler;
  };
  auto either = std::make_shared<Either>();
  watch_->begin(socket_.native_handle());
  auto start = [this, either](auto handler) {
    either->handler.emplace(std::move(handler));
    auto done = [this, either](const error_code& ec) {
      if (++either->finished == 1) {
        either->first = ec;
        error_code ignored;
        socket_.cancel(ignored);
        return;
      }
      auto h = std::move(*either->handler);
      either->handler.reset();
      auto executor = asio::get_associated_executor(h, socket_.get_executor());
      asio::dispatch(executor, [h = std::move(h)]() mutable { std::move(h)(); });
    };
    socket_.async_wait(asio::posix::descriptor_base::wait_read, done);
    socket_.async_wait(asio::posix::descriptor_base::wait_write, done);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
  settle_wait(either->first);
}

asio::awaitable<void> Connection::await_input() {
  // Output still waiting (a pipeline) is sent meanwhile: the server may not read more of it before
  // its answers are read, and may not answer before it has read it.
  const int pending = PQflush(conn_);
  if (pending < 0) fail_connection();
  if (pending == 1) {
    co_await wait_readable_or_writable();
  } else {
    co_await wait_for(asio::posix::descriptor_base::wait_read);
  }
  if (!PQconsumeInput(conn_)) fail_connection();
}

asio::awaitable<Result> Connection::collect() {
  Result last;
  std::optional<Error> error;
  for (;;) {
    while (PQisBusy(conn_)) co_await await_input();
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
      case PGRES_PIPELINE_ABORTED:
        if (!error) error = Error(std::string(pipeline_skipped_message));
        PQclear(r);
        break;
      default:
        // COPY and the other streaming modes are not used; the session state is unknown now.
        PQclear(r);
        broken_ = true;
        throw Error("unsupported result from the database");
    }
  }
  busy_ = pipeline_;
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (error) {
    check_names(*error);
    throw std::move(*error);
  }
  co_return last;
}

void Connection::stop_naming(std::string_view why) const {
  if (settings_.shared->unnamed.exchange(true)) return;
  log::warn(log_target, "{}, so statements go unnamed from now on; set DATABASE_STATEMENT_CACHE=0 behind such a pooler",
            why);
}

void Connection::check_names(const Error& error) {
  if (!names_missed(settings_, error)) return;
  const bool missing = error.sqlstate() == "26000";
  stop_naming(fmt::format("a prepared statement was {} on the database session ({}): a pooler hands this process's "
                          "connections other server sessions",
                          missing ? "missing" : "already taken", error.what()));
}

bool Connection::names_statements() const noexcept {
  return named_ && settings_.statement_cache > 0 && !settings_.shared->unnamed.load(std::memory_order_relaxed);
}

bool Connection::name_missed(const Error& error) const noexcept { return names_missed(settings_, error); }

asio::awaitable<void> Connection::check_session(Clock::time_point deadline) {
  if (!names_statements()) co_return;
  const auto bound = watch_->check_bound();
  watch_->set_deadline(bound > Clock::duration::zero() ? std::min(deadline, Clock::now() + bound) : deadline);
  struct Unbounded {
    Watch& watch;
    ~Unbounded() { watch.set_deadline(Clock::time_point::max()); }
  } unbounded{*watch_};
  Result r = co_await batch("SELECT pg_backend_pid()");
  const std::int32_t session = r.size() == 1 ? r[0].get<std::int32_t>(0) : 0;
  const int key = PQbackendPID(conn_);
  if (session == key) co_return;
  stop_naming(fmt::format("the database connection's key names server process {} but its session runs in process "
                          "{}: a pooler stands between this process and the database and may hand its connections "
                          "other server sessions",
                          key, session));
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

namespace {

// libpq's parameter arrays for one statement, without a heap allocation for the usual few.
class ParamArrays {
 public:
  explicit ParamArrays(std::span<const Param> params) {
    if (params.size() > 65535) throw Error("too many statement parameters");
    n_ = static_cast<int>(params.size());
    if (params.size() > inline_count) {
      heap_values_.resize(params.size());
      heap_ints_.resize(2 * params.size());
      heap_types_.resize(params.size());
      values_ = heap_values_.data();
      lengths_ = heap_ints_.data();
      formats_ = heap_ints_.data() + params.size();
      types_ = heap_types_.data();
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      values_[i] = params[i].data();
      lengths_[i] = params[i].length();
      formats_[i] = params[i].is_binary() ? 1 : 0;
      types_[i] = params[i].type();
    }
  }
  ParamArrays(const ParamArrays&) = delete;
  ParamArrays& operator=(const ParamArrays&) = delete;

  int size() const noexcept { return n_; }
  const char* const* values() const noexcept { return values_; }
  const int* lengths() const noexcept { return lengths_; }
  const int* formats() const noexcept { return formats_; }
  const Oid* types() const noexcept { return types_; }

 private:
  static constexpr std::size_t inline_count = 16;
  int n_ = 0;
  std::array<const char*, inline_count> inline_values_;
  std::array<int, 2 * inline_count> inline_ints_;
  std::array<Oid, inline_count> inline_types_;
  std::vector<const char*> heap_values_;
  std::vector<int> heap_ints_;
  std::vector<Oid> heap_types_;
  const char** values_ = inline_values_.data();
  int* lengths_ = inline_ints_.data();
  int* formats_ = inline_ints_.data() + inline_count;
  Oid* types_ = inline_types_.data();
};

}  // namespace

const Connection::Prepared* Connection::cached_statement(std::string_view text, std::span<const Oid> types,
                                                         bool& prepare) {
  prepare = false;
  if (!names_statements()) return nullptr;
  auto it = prepared_.find(text);
  if (it != prepared_.end()) {
    // The same text sent with other parameter types is not the statement that was prepared.
    const auto& known = it->second.types;
    if (known.size() == types.size() && std::equal(types.begin(), types.end(), known.begin())) return &it->second;
    return nullptr;
  }
  if (prepared_.size() >= settings_.statement_cache) return nullptr;
  prepare = true;
  Prepared p{statement_prefix_ + std::to_string(++next_statement_), std::vector<Oid>(types.begin(), types.end())};
  return &prepared_.emplace(std::string(text), std::move(p)).first->second;
}

bool Connection::send_prepared_or_params(Sql sql, const Prepared* statement, std::span<const Param> params) {
  const ParamArrays a(params);
  // Binary rows read the same whatever the session's DateStyle, TimeZone or bytea_output.
  constexpr int result_format = 1;
  return statement ? PQsendQueryPrepared(conn_, statement->name.c_str(), a.size(), a.values(), a.lengths(),
                                         a.formats(), result_format)
                   : PQsendQueryParams(conn_, sql.c_str(), a.size(), a.types(), a.values(), a.lengths(),
                                       a.formats(), result_format);
}

asio::awaitable<void> Connection::send_statement(Sql sql, std::span<const Param> params) {
  if (broken_ || busy_) throw Error("database connection is not usable");
  const std::string_view text = sql.c_str();
  const Prepared* statement = nullptr;
  bool prepare = false;
  {
    const ParamArrays a(params);
    statement = cached_statement(text, std::span<const Oid>(a.types(), static_cast<std::size_t>(a.size())), prepare);
    if (prepare) {
      busy_ = true;
      try {
        if (!PQsendPrepare(conn_, statement->name.c_str(), sql.c_str(), a.size(), a.types())) fail_connection();
      } catch (...) {
        forget(text);
        throw;
      }
    }
  }
  if (prepare) {
    try {
      co_await flush();
      co_await collect();
    } catch (...) {
      forget(text);
      throw;
    }
  }
  busy_ = true;
  if (!send_prepared_or_params(sql, statement, params)) fail_connection();
}

asio::awaitable<Result> Connection::run(Sql sql, std::span<const Param> params) {
  const auto start = Clock::now();
  // Outside a transaction a statement whose name missed was never run, and nothing else was
  // spoilt by its failure: it goes again, unnamed.
  const bool alone = !pipeline_ && tx_state() == TxState::idle;
  for (bool again = false;; again = true) {
    try {
      co_await send_statement(sql, params);
      co_await flush();
      Result result = co_await collect();
      log_statement(sql.c_str(), start);
      co_return result;
    } catch (const Error& e) {
      if (again || !alone || broken_ || !names_missed(settings_, e)) throw;
    }
  }
}

asio::awaitable<void> Connection::start_rows(Sql sql, std::span<const Param> params) {
  rows_start_ = Clock::now();
  rows_text_ = sql.c_str();
  co_await send_statement(sql, params);
  if (!PQsetSingleRowMode(conn_)) fail_connection();
  co_await flush();
}

asio::awaitable<std::optional<Result>> Connection::next_row() {
  std::optional<Error> error;
  for (;;) {
    while (PQisBusy(conn_)) co_await await_input();
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        if (!error) co_return Result(r);
        PQclear(r);
        break;
      case PGRES_TUPLES_OK:  // the end: no rows of its own
      case PGRES_COMMAND_OK:
        PQclear(r);
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!error) error = result_error(r);
        PQclear(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        if (!error) error = Error(std::string(pipeline_skipped_message));
        PQclear(r);
        break;
      default:
        PQclear(r);
        broken_ = true;
        throw Error("unsupported result from the database");
    }
  }
  busy_ = pipeline_;
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (error) {
    check_names(*error);
    throw std::move(*error);
  }
  log_statement(rows_text_, rows_start_);
  co_return std::nullopt;
}

void Connection::pipeline_begin() {
  if (broken_ || busy_) throw Error("database connection is not usable");
  if (!PQenterPipelineMode(conn_)) fail_connection();
  pipeline_ = true;
  busy_ = true;
  flush_requested_ = true;
  synced_ = false;
  expected_.clear();
  statements_pending_ = 0;
}

void Connection::pipeline_add(Sql sql, std::span<const Param> params) {
  if (!pipeline_ || broken_) throw Error("database connection is not in pipeline mode");
  if (synced_) throw Error("the pipeline's end was sent already");
  const std::string_view text = sql.c_str();
  const ParamArrays a(params);
  bool prepare = false;
  const Prepared* statement =
      cached_statement(text, std::span<const Oid>(a.types(), static_cast<std::size_t>(a.size())), prepare);
  if (prepare) {
    if (!PQsendPrepare(conn_, statement->name.c_str(), sql.c_str(), a.size(), a.types())) {
      forget(text);
      fail_connection();
    }
    expected_.push_back({true, std::string(text)});
  }
  if (!send_prepared_or_params(sql, statement, params)) fail_connection();
  expected_.push_back({false, {}});
  ++statements_pending_;
  flush_requested_ = false;
}

asio::awaitable<Result> Connection::pipeline_next() {
  if (!pipeline_ || statements_pending_ == 0) throw Error("no statement waiting in the pipeline");
  if (!flush_requested_) {
    // The server holds its answers back until asked, or until the pipeline's end.
    if (!PQsendFlushRequest(conn_)) fail_connection();
    flush_requested_ = true;
  }
  for (;;) {
    Expected next = std::move(expected_.front());
    expected_.pop_front();
    if (next.prepare) {
      try {
        co_await collect();
      } catch (const Error&) {
        if (broken_) throw;
        // The statement that needed it fails in its turn.
        forget(next.text);
      }
      continue;
    }
    --statements_pending_;
    co_return co_await collect();
  }
}

void Connection::pipeline_sync() {
  if (!pipeline_ || broken_) throw Error("database connection is not in pipeline mode");
  if (synced_) return;
  if (!PQpipelineSync(conn_)) fail_connection();
  synced_ = true;
  flush_requested_ = true;  // the end makes the server send everything before it
}

asio::awaitable<void> Connection::pipeline_rows() {
  if (!pipeline_ || statements_pending_ == 0) throw Error("no statement waiting in the pipeline");
  if (!flush_requested_) {
    if (!PQsendFlushRequest(conn_)) fail_connection();
    flush_requested_ = true;
  }
  while (expected_.front().prepare) {
    Expected next = std::move(expected_.front());
    expected_.pop_front();
    try {
      co_await collect();
    } catch (const Error&) {
      if (broken_) throw;
      forget(next.text);
    }
  }
  expected_.pop_front();
  --statements_pending_;
  rows_start_ = Clock::now();
  rows_text_.clear();
  // Only before anything of the statement's answer has been parsed. A statement the server skips
  // after an earlier failure has no rows to take one by one: next_row() reports it skipped.
  if (!PQsetSingleRowMode(conn_) && PQpipelineStatus(conn_) != PQ_PIPELINE_ABORTED) fail_connection();
}

asio::awaitable<void> Connection::pipeline_end() {
  if (!pipeline_) co_return;
  while (!expected_.empty()) {
    Expected next = std::move(expected_.front());
    expected_.pop_front();
    if (!next.prepare) --statements_pending_;
    try {
      co_await collect();
    } catch (const Error&) {
      if (broken_) throw;
      if (next.prepare) {
        forget(next.text);
      }
    }
  }
  if (!synced_ && !PQpipelineSync(conn_)) fail_connection();
  synced_ = false;
  bool synced = false;
  for (int nulls = 0; !synced || !PQexitPipelineMode(conn_);) {
    while (PQisBusy(conn_)) co_await await_input();
    PGresult* r = PQgetResult(conn_);
    if (!r) {
      if (++nulls > 2) fail_connection();
      continue;
    }
    const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (!sync) {
      broken_ = true;
      throw Error("unexpected result at the end of a pipeline");
    }
    synced = true;
  }
  pipeline_ = false;
  busy_ = false;
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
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

bool Connection::looks_alive() noexcept {
  if (broken_ || busy_ || PQstatus(conn_) != CONNECTION_OK) return false;
  char byte;
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    broken_ = true;
    return false;
  }
}

asio::awaitable<bool> Connection::ping(Clock::time_point deadline) {
  if (broken_ || busy_) co_return false;
  // A session the server has ended usually shows locally: its farewell or EOF waits in the socket.
  if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    co_return false;
  }
  // A session that cannot answer a ping within the connect bound is given up like a host that does
  // not answer, so that a frozen server does not hold the caller for its whole deadline.
  const auto bound = watch_->check_bound();
  watch_->set_deadline(bound > Clock::duration::zero() ? std::min(deadline, Clock::now() + bound) : deadline);
  bool ok = true;
  try {
    co_await batch("");
  } catch (const Error&) {
    ok = false;
  }
  watch_->set_deadline(Clock::time_point::max());
  if (!ok) broken_ = true;
  co_return ok;
}

}  // namespace tessaran::pg
