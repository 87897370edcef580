#pragma once
// The PostgreSQL pool shared by every request.
//
//   auto pool = pg::Pool::create(executor, "postgres://user@host/db");
//   co_await pool->open();
//   pg::Result r = co_await pool->query("SELECT role FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2",
//                                       vault_id, device.device_pubkey);
//   if (!r.empty()) role = r[0].get<std::string>(0);
//
//   auto tx = co_await pool->begin();             // rolls back unless committed
//   co_await tx.execute("UPDATE vault_counters SET next_version = next_version + 1 WHERE vault_id = $1", vault_id);
//   co_await tx.commit();
//
// Every call throws pg::Error on failure. Arguments are referenced until the call completes: await
// each call in the expression that makes it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "pg/connection.hpp"
#include "pg/error.hpp"
#include "pg/param.hpp"
#include "pg/result.hpp"
#include "util/charges.hpp"

namespace tessaran::pg {

struct PoolOptions {
  std::size_t max_connections = 10;
  // Waiting for a free connection, including opening a new one. Also how long a connection that
  // was sent work may go without a byte back before it is closed (see ConnectionSettings::silence).
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // An idle connection makes a round trip before it is handed out; one that fails is replaced.
  bool ping_before_acquire = true;
  // One back in the pool for less than this instead only has its socket looked at, without a round trip.
  std::chrono::milliseconds recent_use{1'000};
  std::chrono::milliseconds slow_acquire{2'000};
  std::chrono::milliseconds slow_statement{1'000};
  // How often idle connections are checked against the idle time-out and the lifetime.
  std::chrono::milliseconds upkeep_interval{30'000};
  std::size_t statement_cache = 100;
};

// Where a caller waits in its tenant's line for a connection: in the order of asking, or ahead of
// the tenant's others, for work that holds another share meanwhile (room for an answer) and is to
// make progress with it.
enum class Place { in_order, ahead };

struct PoolStatus {
  std::size_t open = 0;  // connections counted against the limit, including those being opened
  std::size_t idle = 0;
  std::size_t waiting = 0;  // acquisitions queued for a connection
};

class Pool;
class Transaction;
class PooledConnection;

// Statements on one connection sent without waiting for each answer (libpq's pipeline mode):
//
//   auto tx = co_await pool->begin();
//   auto pipe = tx.pipeline();
//   pipe.add("UPDATE ...", a);
//   pipe.add("INSERT ...", b, c);
//   Result first = co_await pipe.next();   // sends what is queued; results come in order
//   Result second = co_await pipe.next();
//   co_await pipe.finish();                // before the next statement of the transaction
//   co_await tx.commit();
//
// add() copies the parameters at once. A statement that fails makes its next() throw its error;
// the server skips the statements queued after it, whose next() throws too. A pipeline left
// unfinished leaves its connection unusable: the pool closes it instead of reusing it. The handle
// must not outlive the transaction or connection it came from.
class Pipeline {
 public:
  void add(Sql sql, std::span<const Param> params) { conn_->pipeline_add(sql, params); }
  template <class... Args>
  void add(Sql sql, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      add(sql, std::span<const Param>());
    } else {
      const Param params[] = {Param(args)...};
      add(sql, std::span<const Param>(params));
    }
  }
  boost::asio::awaitable<Result> next() { return conn_->pipeline_next(); }
  // Takes the results not taken yet and ends pipeline mode; the failures among them are dropped.
  boost::asio::awaitable<void> finish() { return conn_->pipeline_end(); }
  // As finish(), for a caller whose answer is decided already: a failure here only leaves the
  // connection to be closed instead of reused.
  boost::asio::awaitable<void> settle();
  // Sends the pipeline's end with what is queued, so that all of it is answered in one round trip;
  // nothing more can be added. Outside a transaction the statements share an implicit one.
  void sync() { conn_->pipeline_sync(); }
  // Statements whose results are not taken yet.
  std::size_t pending() const noexcept { return conn_->pipeline_pending(); }

 private:
  friend class PooledConnection;
  friend class RowStream;
  friend class Session;
  explicit Pipeline(Connection* conn) noexcept : conn_(conn) {}
  Connection* conn_;
};

// The rows of one statement as they arrive, on a connection of their own, which goes back to the
// pool as soon as the last row has been read (destroyed before that, the stream closes it). A
// stream taken from a pipeline ends the pipeline after its last row.
class RowStream {
 public:
  RowStream(RowStream&&) noexcept = default;
  RowStream& operator=(RowStream&&) noexcept = default;
  ~RowStream();
  // The next row, valid until the following call; none after the last. Throws Error when the
  // statement fails, also after some rows.
  boost::asio::awaitable<std::optional<Row>> next();

 private:
  friend class Pool;
  friend class Session;
  explicit RowStream(std::unique_ptr<PooledConnection> conn) noexcept;
  static boost::asio::awaitable<RowStream> start(PooledConnection conn, Sql sql, std::span<const Param> params);
  std::unique_ptr<PooledConnection> conn_;
  Result current_;
};

namespace detail {
// query() and execute() over a run(sql, params) of the derived class.
template <class Self>
class Queries {
 public:
  // One statement with $1.. parameters made from the arguments (see Param for the types).
  template <class... Args>
  boost::asio::awaitable<Result> query(Sql sql, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      co_return co_await static_cast<Self*>(this)->run(sql, std::span<const Param>());
    } else {
      const Param params[] = {Param(args)...};
      co_return co_await static_cast<Self*>(this)->run(sql, std::span<const Param>(params));
    }
  }
  // As query(), giving the number of rows the statement changed or returned.
  template <class... Args>
  boost::asio::awaitable<std::uint64_t> execute(Sql sql, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      Result r = co_await static_cast<Self*>(this)->run(sql, std::span<const Param>());
      co_return r.affected();
    } else {
      const Param params[] = {Param(args)...};
      Result r = co_await static_cast<Self*>(this)->run(sql, std::span<const Param>(params));
      co_return r.affected();
    }
  }
};

// stream() with $1.. parameters made from the arguments, over a stream(sql, params) of the derived class.
template <class Self>
class Streams {
 public:
  template <class... Args>
  boost::asio::awaitable<RowStream> stream(Sql sql, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      co_return co_await static_cast<Self*>(this)->stream(sql, std::span<const Param>());
    } else {
      const Param params[] = {Param(args)...};
      co_return co_await static_cast<Self*>(this)->stream(sql, std::span<const Param>(params));
    }
  }
};
}  // namespace detail

// A connection taken from the pool for several statements; it goes back when the handle is
// destroyed. A connection left inside a transaction is rolled back first; a broken one is closed.
class PooledConnection : public detail::Queries<PooledConnection> {
 public:
  PooledConnection() noexcept = default;
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  explicit operator bool() const noexcept { return conn_ != nullptr; }

  boost::asio::awaitable<Result> run(Sql sql, std::span<const Param> params);
  // Statements without parameters, sent as one simple query; the result of the last one.
  boost::asio::awaitable<Result> batch(Sql sql);
  // Closes the connection instead of returning it (its session state is not to be reused).
  void discard() noexcept;
  // Lets the server take as long as it needs to answer on this connection, until it goes back to
  // the pool: for migrations, which may run long, or wait for another process's, without a word.
  void lift_silence_bound() noexcept;
  // Sends every statement unnamed until the connection goes back to the pool: for work that must
  // not depend on the server session a pooler gives each transaction (start-up).
  void send_unnamed() noexcept;
  int backend_pid() const noexcept;
  // Pipeline mode on this connection until the pipeline is finished.
  Pipeline pipeline();

 private:
  friend class Pool;
  friend class RowStream;
  friend class Session;
  friend class Transaction;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, util::Charges::iterator tenant) noexcept
      : pool_(std::move(pool)), conn_(std::move(conn)), tenant_(tenant) {}
  void reset() noexcept;

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;  // empty while the handle only holds a place in the pool
  util::Charges::iterator tenant_{};  // charged for the place while pool_ is set
};

// A transaction on a pooled connection. Destroyed before commit() (early return, exception), it
// is rolled back: a detached task sends ROLLBACK, then returns the connection to the pool.
//
// While statement names could miss (a pooler that moved the connection to another server session
// without showing itself), the transaction keeps each statement it ran with a digest of its answer.
// When a name misses, the failed transaction is rolled back and run again from BEGIN, unnamed, and
// goes on only if every statement answers as it did the first time; otherwise the statement throws
// the miss, as it would have. A pipeline ends this: its statements are not kept.
class Transaction : public detail::Queries<Transaction> {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();

  boost::asio::awaitable<Result> run(Sql sql, std::span<const Param> params);
  // Statements without parameters inside the transaction (SET LOCAL, several DDL statements).
  boost::asio::awaitable<Result> batch(Sql sql);
  // Throws Error when the transaction had failed and the server rolled it back instead.
  boost::asio::awaitable<void> commit();
  boost::asio::awaitable<void> rollback();
  int backend_pid() const noexcept { return conn_.backend_pid(); }
  // Pipeline mode for the statements of the transaction; finish it before commit() or rollback().
  Pipeline pipeline();

 private:
  friend class Pool;
  friend class Session;
  struct Journal;
  Transaction(PooledConnection conn, std::unique_ptr<Journal> journal) noexcept;
  static boost::asio::awaitable<Transaction> start(PooledConnection conn);
  boost::asio::awaitable<Result> step(Sql sql, std::span<const Param> params, bool simple);
  // After a name missed: the transaction again from its start; rethrows `missed` unless it answers as before.
  boost::asio::awaitable<void> run_again(std::exception_ptr missed);

  PooledConnection conn_;
  std::unique_ptr<Journal> journal_;  // none once no name can miss, or once it cannot be replayed
  bool finished_ = false;
};

class Pool : public detail::Queries<Pool>, public detail::Streams<Pool>, public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::chrono::steady_clock;

  // Parses the connection text (a URL or key=value text; throws Error when libpq refuses it).
  // Connections are made lazily; open() makes the first.
  //
  // Places in the pool are shared by tenant (the vault a request is for): a tenant is charged
  // place-time while it holds each place, the charge decaying by half every minute, and a freed
  // place goes to the waiter whose tenant has the least charge; among equals, to the one that asked
  // first. So however many requests one vault sends at once, another's waits for the next freed
  // place only. Callers that name no tenant count as one that has used nothing.
  static std::shared_ptr<Pool> create(boost::asio::any_io_executor executor, std::string_view conninfo,
                                      PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One connection acquired (opened and checked) and returned at once: fails fast when the
  // database is unreachable or refuses the login, or with the time-out when it stays silent.
  boost::asio::awaitable<void> open();
  // Throws Error with pool_timeout_message when no connection frees up or opens in time.
  boost::asio::awaitable<PooledConnection> acquire();
  boost::asio::awaitable<Transaction> begin();
  // As above, with a deadline of the caller's instead of the acquire time-out from now: for a
  // caller that spent part of that time waiting elsewhere (see LockQueue); and charged to a tenant.
  boost::asio::awaitable<PooledConnection> acquire(Clock::time_point deadline, std::string_view tenant = {},
                                                   Place place = Place::in_order);
  boost::asio::awaitable<Transaction> begin(Clock::time_point deadline, std::string_view tenant = {});
  // One statement on a connection of its own (query() and execute() come here).
  boost::asio::awaitable<Result> run(Sql sql, std::span<const Param> params);
  // One statement whose rows are read as they arrive, for results too large to hold whole.
  boost::asio::awaitable<RowStream> stream(Sql sql, std::span<const Param> params);
  using detail::Streams<Pool>::stream;

  PoolStatus status() const;
  const PoolOptions& options() const noexcept { return options_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  struct Waiter;
  struct Upkeep;
  // A connection left inside a transaction, on its way back through ROLLBACK; closed if it never gets there.
  struct Abandoned {
    std::shared_ptr<Pool> pool;
    std::unique_ptr<Connection> conn;
    Abandoned(std::shared_ptr<Pool> p, std::unique_ptr<Connection> c) noexcept
        : pool(std::move(p)), conn(std::move(c)) {}
    Abandoned(Abandoned&&) noexcept = default;
    ~Abandoned();
  };
  friend class PooledConnection;

  struct Found {
    std::unique_ptr<Connection> conn;
    bool fresh = false;  // just opened and checked; otherwise one that was idle or released
  };

  Pool(boost::asio::any_io_executor executor, ConnectParams params, PoolOptions options);
  // A place charged to the tenant with a connection, or an empty pointer for leave to open one;
  // or the time-out error.
  struct Turn {
    std::unique_ptr<Connection> conn;
    util::Charges::iterator tenant;
  };
  boost::asio::awaitable<Turn> wait_turn(Clock::time_point deadline, const boost::asio::any_io_executor& here,
                                         std::string_view tenant, Place place);
  // A connection for the caller's place, whichever comes first within the deadline: an idle one, one
  // released meanwhile, or the one an open makes (while opening backs off after failures, the next
  // permitted open). Only while the pool holds no open connection does the caller get the last
  // failure at once.
  boost::asio::awaitable<Found> open_connection(const boost::asio::any_io_executor& here, Clock::time_point deadline);
  // The open for a caller's place, as a task of its own: what it makes goes to the caller if the
  // caller still waits, otherwise to the pool.
  static boost::asio::awaitable<void> open_for(std::shared_ptr<Pool> pool, std::shared_ptr<Waiter> waiter, bool gated,
                                               boost::asio::any_io_executor here, Clock::time_point deadline);
  // The idle connection to hand out next, into `conn`, or into `stale` when it is past its idle
  // time-out or lifetime. Under the lock, with idle_ not empty.
  void take_idle(const boost::asio::any_io_executor& here, Clock::time_point now, std::unique_ptr<Connection>& conn,
                 std::unique_ptr<Connection>& stale);
  std::shared_ptr<Waiter> park_in(std::list<std::shared_ptr<Waiter>>& queue, const boost::asio::any_io_executor& here,
                                  Clock::time_point until, bool gated, bool at_front = false);
  // Joins the tenant's line for a place.
  std::shared_ptr<Waiter> line_up(const boost::asio::any_io_executor& here, Clock::time_point until,
                                  util::Charges::iterator tenant, Place place);
  // The waiter the next freed place goes to, out of the line and charged for it. Under the lock,
  // with the line not empty.
  std::shared_ptr<Waiter> next_in_line();
  double charge_of(util::Charges::iterator tenant, Clock::time_point now) const;
  // A place's tenant lets it go (the lease's end).
  void let_go(util::Charges::iterator tenant) noexcept;
  boost::asio::awaitable<void> park(const std::shared_ptr<Waiter>& waiter);
  void wake_gated(const std::shared_ptr<Waiter>& waiter) noexcept;
  void wake_all_gated() noexcept;
  void grant(std::unique_lock<std::mutex>& lock, std::unique_ptr<Connection> conn) noexcept;
  // Hands the waiter what it waits for, under the lock, which it then releases.
  void hand(std::unique_lock<std::mutex>& lock, std::shared_ptr<Waiter> waiter) noexcept;
  void expire(const std::shared_ptr<Waiter>& waiter) noexcept;
  void release(std::unique_ptr<Connection> conn) noexcept;
  void free_slot() noexcept;
  void reap() noexcept;
  bool too_old(const Connection& conn, Clock::time_point now) const noexcept;
  static boost::asio::awaitable<void> roll_back_and_return(Abandoned abandoned);
  static boost::asio::awaitable<void> upkeep(std::weak_ptr<Pool> pool, std::shared_ptr<Upkeep> state,
                                             std::chrono::milliseconds interval);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ConnectParams> params_;
  PoolOptions options_;
  ConnectionSettings settings_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;  // most recently returned last
  // Callers waiting for a place: a line for each tenant that has any, each in the order they asked.
  struct Line {
    util::Charges::iterator tenant;
    std::list<std::shared_ptr<Waiter>> waiters;
  };
  std::list<Line> lines_;
  std::size_t waiting_ = 0;    // in lines_
  std::uint64_t asked_ = 0;    // the order of asking, across the lines
  util::Charges tenants_;
  // Callers holding a place who wait for the back-off to permit an open, first come first served.
  std::list<std::shared_ptr<Waiter>> gated_;
  // Callers whose open is in flight; a connection released meanwhile goes to the first.
  std::list<std::shared_ptr<Waiter>> opening_;
  std::size_t open_ = 0;
  // After an open fails, the next waits a growing, jittered delay, and only one is in flight.
  struct Backoff {
    unsigned failures = 0;
    Clock::time_point next{};
    bool opening = false;
    std::string error;
  };
  Backoff backoff_;
  std::shared_ptr<Upkeep> upkeep_;
};

// A request's use of the database: its statements run one after another on one connection, taken
// from the pool at the first of them and kept until the session ends or releases it.
//
//   pg::Session db(pool);
//   auto role = co_await access::require_member(module, db, vault_id, device.device_pubkey);
//   auto rows = co_await db.query("SELECT ...", vault_id);
//
// A transaction, a stream or a pipeline's rows take the connection with them: after the
// transaction's end or the stream's last row it goes back to the pool, and the session's next
// statement takes another. Failures throw Error, as the pool's own calls do.
class Session : public detail::Queries<Session>, public detail::Streams<Session> {
 public:
  // The connections it takes are charged to `tenant` (see Pool).
  explicit Session(Pool& pool, std::string tenant = {}) noexcept : pool_(&pool), tenant_(std::move(tenant)) {}
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  boost::asio::awaitable<Result> run(Sql sql, std::span<const Param> params);
  boost::asio::awaitable<Transaction> begin();
  boost::asio::awaitable<RowStream> stream(Sql sql, std::span<const Param> params);
  using detail::Streams<Session>::stream;
  // Pipeline mode on the session's connection; finish or settle it before the next statement.
  boost::asio::awaitable<Pipeline> pipeline();
  // The rows of the pipeline's next statement as a stream, which takes the connection along.
  boost::asio::awaitable<RowStream> stream_next(Pipeline& pipe);
  // Takes the connection now, before the first statement: for work that decides once it has one
  // whether to run, or that waits for it ahead of its tenant's others (see Place).
  boost::asio::awaitable<void> take(Place place = Place::in_order);
  // Hands the connection back now, before work that must not hold one (a wait in a queue).
  void release() noexcept { conn_ = PooledConnection(); }
  bool holds_connection() const noexcept { return static_cast<bool>(conn_); }
  // The tenant the connections it takes from now on are charged to.
  void charge_to(std::string tenant) { tenant_ = std::move(tenant); }

 private:
  Pool* pool_;
  std::string tenant_;
  PooledConnection conn_;
};

}  // namespace tessaran::pg
