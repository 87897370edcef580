#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pg/error.hpp"
#include "pg/param.hpp"
#include "pg/result.hpp"

struct pg_conn;

namespace tessaran::pg {

namespace detail {
class HostVerdicts;
}  // namespace detail

// The log target of the database layer: slow statements and acquisitions, server notices.
inline constexpr std::string_view log_target = "tessaran_cloud_server::pg";

// Connection options checked once from a URL (or key=value text); each open has libpq merge them
// with the service file, the PG* environment variables and its defaults, and reads the password
// file when connecting. TCP keepalives
// are on, with probes that notice a dead peer within a minute, unless the text sets them itself.
class ConnectParams {
 public:
  // Throws Error with libpq's description when the text does not parse.
  static ConnectParams parse(std::string_view conninfo);
  // The options as they stand, in order.
  ConnectParams(std::vector<std::string> keywords, std::vector<std::string> values);
  // The arrays point into the strings, which a move keeps in place and a copy would not.
  ConnectParams(ConnectParams&&) noexcept = default;
  ConnectParams& operator=(ConnectParams&&) noexcept = default;
  ConnectParams(const ConnectParams&) = delete;
  ConnectParams& operator=(const ConnectParams&) = delete;

  const char* const* keywords() const noexcept { return keyword_ptrs_.data(); }
  const char* const* values() const noexcept { return value_ptrs_.data(); }
  // Which hosts failed lately, shared by every open with these options.
  detail::HostVerdicts& verdicts() const noexcept { return *verdicts_; }

 private:
  std::vector<std::string> keywords_, values_;
  std::vector<const char*> keyword_ptrs_, value_ptrs_;
  std::shared_ptr<detail::HostVerdicts> verdicts_;
};

// What the connections of one pool share.
struct ConnectionsShared {
  // Set once a statement name missed (a pooler handed the connection another server session):
  // from then on every connection of the pool sends its statements unnamed.
  std::atomic<bool> unnamed{false};
  // Sessions of the pool open now.
  std::atomic<std::size_t> live{0};
};

struct ConnectionSettings {
  std::chrono::steady_clock::duration slow_statement = std::chrono::seconds(1);
  std::size_t statement_cache = 100;  // prepared statements kept per connection; 0 prepares nothing
  // Work sent that gets no byte back (nor has its own bytes taken) for this long fails, and the
  // connection with it; zero waits without a bound.
  std::chrono::steady_clock::duration silence = std::chrono::seconds(30);
  std::shared_ptr<ConnectionsShared> shared = std::make_shared<ConnectionsShared>();
};

enum class TxState { idle, in_transaction, failed, unknown };

// One PostgreSQL session driven without blocking: libpq in non-blocking mode, its socket watched
// by Asio. Used by one coroutine at a time; the Pool hands it out.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects; nothing of the session outlives its use (a pooler may hand each transaction another
  // server session). The settings come from one reading of the service file and the environment
  // with the parameters; each host they name is tried in turn, the lookup of its name and each of
  // its addresses for at most connect_timeout, as libpq's blocking connect does for each address
  // (a lookup passed over is waited for again once no later host served); libpq itself decides,
  // at each failure, whether the next host is tried. Throws Error: libpq's words for a setting it
  // refuses or for every host tried, or, once the deadline passes, the pool time-out text followed
  // by what became of each host.
  // Afterwards a wait that outlasts the silence bound fails the connection, and the protocol's
  // cancel request, with the session's own key, stops its statement on the server.
  static boost::asio::awaitable<std::unique_ptr<Connection>> open(boost::asio::any_io_executor executor,
                                                                  std::shared_ptr<const ConnectParams> params,
                                                                  ConnectionSettings settings,
                                                                  Clock::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with parameters (extended protocol; prepared and cached per connection, under a
  // name no other connection of any process uses, so that a session a pooler hands over can make
  // a statement missing but never another one).
  boost::asio::awaitable<Result> run(Sql sql, std::span<const Param> params);
  // Statements without parameters in one simple query; the result of the last one.
  boost::asio::awaitable<Result> batch(Sql sql);
  // A round trip with the server, bounded by the deadline and by connect_timeout; false when the
  // session is gone.
  boost::asio::awaitable<bool> ping(Clock::time_point deadline);
  // A look at the idle socket without a round trip: end of file, or any byte the server sent
  // unasked (its farewell when it ends the session), means the session is gone.
  bool looks_alive() noexcept;
  // Before the first use of a new connection: a session whose process is not the one the
  // connection's key names sits behind a pooler, which hands out key data of its own and may move
  // the connection between server sessions, so the pool stops naming statements. One round trip,
  // bounded as a ping is; none once nothing is named.
  boost::asio::awaitable<void> check_session(Clock::time_point deadline);
  // Whether a statement sent now may be prepared under a name, which a pooler could lose.
  bool names_statements() const noexcept;
  // The error says a name of this connection missed (or was taken) on the server session.
  bool name_missed(const Error& error) const noexcept;
  // Off: every statement goes unnamed, for work that must not depend on the server session
  // (start-up); the pool turns names back on when the connection returns.
  void set_statement_names(bool on) noexcept { named_ = on; }

  // One statement whose rows then come one at a time from next_row() as they arrive (libpq's
  // single-row mode), so that a large result is never held whole.
  boost::asio::awaitable<void> start_rows(Sql sql, std::span<const Param> params);
  // The next row as a one-row Result, or none once the rows are done (the connection is free again).
  // Throws Error when the statement fails, also after some rows.
  boost::asio::awaitable<std::optional<Result>> next_row();

  // Pipeline mode: statements queued with pipeline_add() go out without waiting for each answer, and
  // pipeline_next() takes their results in order. A statement that fails throws from its
  // pipeline_next(); the server skips the statements queued after it, whose pipeline_next() throws
  // too. pipeline_end() takes what is left and returns the connection to ordinary use.
  void pipeline_begin();
  // Copies the parameters at once: they need not outlive the call.
  void pipeline_add(Sql sql, std::span<const Param> params);
  boost::asio::awaitable<Result> pipeline_next();
  boost::asio::awaitable<void> pipeline_end();
  // Sends the pipeline's end now, so that its results and the end come back in one round trip;
  // nothing more can be queued. Outside a transaction the statements share an implicit one.
  void pipeline_sync();
  // Takes the next statement's results as rows, one at a time from next_row(), as start_rows()
  // does; the pipeline goes on after the last.
  boost::asio::awaitable<void> pipeline_rows();
  // Results of queued statements not taken yet.
  std::size_t pipeline_pending() const noexcept { return statements_pending_; }
  // A pipeline left with results on the way cannot be reused: the pool closes the connection.
  void abandon() noexcept { broken_ = true; }
  // The silence bound from now on (zero: none); the pool puts its own back when it takes the connection.
  void set_silence_limit(Clock::duration limit) noexcept;

  // Open, not broken, and no statement left half-done.
  bool usable() const noexcept;
  TxState tx_state() const noexcept;
  Clock::time_point created_at() const noexcept { return created_at_; }
  // When the pool last took the connection back.
  Clock::time_point returned_at() const noexcept { return returned_at_; }
  void set_returned_at(Clock::time_point t) noexcept { returned_at_ = t; }
  bool in_pipeline() const noexcept { return pipeline_; }
  // Moves the socket's readiness waits to the executor of the task about to use the connection,
  // so its statements complete on that task's own thread. Only while no operation is pending.
  void bind_to(const boost::asio::any_io_executor& executor);
  bool bound_to(const boost::asio::any_io_executor& executor) noexcept {
    return socket_.get_executor() == executor;
  }
  int backend_pid() const noexcept;

 private:
  struct Prepared {
    std::string name;
    std::vector<Oid> types;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  class Watch;

  Connection(const boost::asio::any_io_executor& executor, pg_conn* conn, ConnectionSettings settings,
             std::shared_ptr<Watch> watch);
  // Queues the statement (preparing it first when the cache takes it); with wait_for_prepare false
  // the PREPARE is queued too and its answer left for the pipeline to take.
  boost::asio::awaitable<void> send_statement(Sql sql, std::span<const Param> params);
  const Prepared* cached_statement(std::string_view text, std::span<const Oid> types, bool& prepare);
  bool send_prepared_or_params(Sql sql, const Prepared* statement, std::span<const Param> params);
  boost::asio::awaitable<void> flush();
  // Waits until the socket has input, sending pending output meanwhile; then reads what came.
  boost::asio::awaitable<void> await_input();
  boost::asio::awaitable<void> wait_for(boost::asio::posix::descriptor_base::wait_type type);
  boost::asio::awaitable<void> wait_readable_or_writable();
  // After each wait: throws when the watch cut it short or it failed.
  void settle_wait(const boost::system::error_code& ec);
  boost::asio::awaitable<Result> collect();
  [[noreturn]] void fail_wait(const boost::system::error_code& ec);
  [[noreturn]] void fail_connection();
  [[noreturn]] void fail_silent();
  void log_statement(std::string_view sql, Clock::time_point start) const;
  // A statement name that missed, or was taken, on the server session means a pooler moves
  // sessions between connections: the pool stops naming statements.
  void check_names(const Error& error);
  // The pool's statements go unnamed from now on; the first caller logs why, once.
  void stop_naming(std::string_view why) const;
  void forget(std::string_view text) noexcept {
    if (auto it = prepared_.find(text); it != prepared_.end()) prepared_.erase(it);
  }

  pg_conn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  ConnectionSettings settings_;
  std::shared_ptr<Watch> watch_;
  Clock::time_point created_at_;
  Clock::time_point returned_at_{};
  bool broken_ = false;
  bool busy_ = false;
  bool named_ = true;
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_;
  std::string statement_prefix_;
  std::size_t next_statement_ = 0;
  // In pipeline mode: what the results still to come answer, in order (a PREPARE queued by the
  // layer, with the text it was cached under, or a caller's statement).
  struct Expected {
    bool prepare;
    std::string text;
  };
  Clock::time_point rows_start_;
  std::string rows_text_;
  bool pipeline_ = false;
  bool flush_requested_ = true;
  bool synced_ = false;
  std::deque<Expected> expected_;
  std::size_t statements_pending_ = 0;
};

// Ends the threads that run libpq's connect steps, after the step each is in: their results post
// back to the io_contexts that asked, so those must outlive this call. For the process's exit.
void stop_connecting() noexcept;

}  // namespace tessaran::pg
