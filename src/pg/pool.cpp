#include "pg/pool.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <random>

#include "log.hpp"

namespace tessaran::pg {
namespace asio = boost::asio;
using boost::system::error_code;

struct Pool::Waiter {
  Waiter(const asio::any_io_executor& executor, asio::any_io_executor resume)
      : timer(executor), resume(std::move(resume)) {}
  asio::steady_timer timer;
  // Where the waiting coroutine runs: it resumes there directly, waking one thread.
  asio::any_io_executor resume;
  std::unique_ptr<Connection> conn;
  bool fresh = false;          // conn was just opened for this waiter
  std::exception_ptr failure;  // the waiter's own open failed
  bool granted = false;        // conn or failure handed over
  bool timed_out = false;
  bool woken = false;  // a gated waiter, to look at the back-off again
  // Set once the waiting coroutine has suspended. (An optional: this Asio's move assignment of the
  // handler type recurses without end.)
  std::optional<asio::any_completion_handler<void()>> handler;
  std::list<std::shared_ptr<Waiter>>* queue = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  // A waiter for a place: its tenant's line, and when it asked.
  bool in_line = false;
  std::list<Line>::iterator line;
  std::uint64_t asked = 0;
};

struct Pool::Upkeep {
  explicit Upkeep(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;
};

namespace {

// Resumes a waiter on the executor it waits on, and never inside the caller that granted it.
void complete(const asio::any_io_executor& resume, asio::any_completion_handler<void()> handler) {
  asio::post(resume, [handler = std::move(handler)]() mutable { std::move(handler)(); });
}

}  // namespace

// ---- PooledConnection ----

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    tenant_ = other.tenant_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { reset(); }

void PooledConnection::reset() noexcept {
  if (!pool_) return;
  auto pool = std::move(pool_);
  pool->let_go(tenant_);
  pool->release(std::move(conn_));
}

void PooledConnection::discard() noexcept {
  conn_.reset();
  reset();
}

int PooledConnection::backend_pid() const noexcept { return conn_ ? conn_->backend_pid() : 0; }

void PooledConnection::lift_silence_bound() noexcept {
  if (conn_) conn_->set_silence_limit(Connection::Clock::duration::zero());
}

void PooledConnection::send_unnamed() noexcept {
  if (conn_) conn_->set_statement_names(false);
}

Pipeline PooledConnection::pipeline() {
  if (!conn_) throw Error("no database connection held");
  conn_->pipeline_begin();
  return Pipeline(conn_.get());
}

// ---- RowStream ----

RowStream::RowStream(std::unique_ptr<PooledConnection> conn) noexcept : conn_(std::move(conn)) {}

RowStream::~RowStream() = default;

asio::awaitable<RowStream> RowStream::start(PooledConnection lease, Sql sql, std::span<const Param> params) {
  auto conn = std::make_unique<PooledConnection>(std::move(lease));
  co_await conn->conn_->start_rows(sql, params);
  co_return RowStream(std::move(conn));
}

asio::awaitable<std::optional<Row>> RowStream::next() {
  if (!conn_) co_return std::nullopt;
  std::optional<Result> row;
  std::exception_ptr failure;
  try {
    row = co_await conn_->conn_->next_row();
  } catch (const Error&) {
    failure = std::current_exception();
  }
  if (failure) {
    // The statement is over: a pipeline it was part of ends, and the connection goes back.
    if (conn_->conn_->in_pipeline()) co_await Pipeline(conn_->conn_.get()).settle();
    conn_.reset();
    std::rethrow_exception(failure);
  }
  if (!row) {
    if (conn_->conn_->in_pipeline()) co_await conn_->conn_->pipeline_end();
    conn_.reset();
    current_ = Result();
    co_return std::nullopt;
  }
  current_ = std::move(*row);
  co_return current_[0];
}

asio::awaitable<Result> PooledConnection::run(Sql sql, std::span<const Param> params) {
  if (!conn_) throw Error("no database connection held");
  co_return co_await conn_->run(sql, params);
}

asio::awaitable<Result> PooledConnection::batch(Sql sql) {
  if (!conn_) throw Error("no database connection held");
  co_return co_await conn_->batch(sql);
}

asio::awaitable<void> Pipeline::settle() {
  try {
    co_await conn_->pipeline_end();
  } catch (const Error& e) {
    conn_->abandon();
    log::debug(log_target, "ending a pipeline whose answer was decided failed: {}", e.what());
  }
}

// ---- Transaction ----

namespace {

using Digest = std::array<unsigned char, 32>;

// What a statement answered, in a few bytes: its command tag, its columns' types and its values.
Digest digest_of(const Result& r) {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  } c;
  if (!c.ctx || EVP_DigestInit_ex(c.ctx, EVP_sha256(), nullptr) != 1) throw Error("out of memory");
  const auto add = [&](const void* data, std::size_t n) { EVP_DigestUpdate(c.ctx, data, n); };
  const auto add_number = [&](std::uint64_t v) { add(&v, sizeof v); };
  const std::string_view tag = r.command();
  add_number(tag.size());
  add(tag.data(), tag.size());
  const int columns = r.columns();
  add_number(static_cast<std::uint64_t>(columns));
  add_number(r.size());
  if (!r.empty()) {
    for (int col = 0; col < columns; ++col) add_number(r[0].type(col));
  }
  for (auto row : r) {
    for (int col = 0; col < columns; ++col) {
      if (row.is_null(col)) {
        add_number(~std::uint64_t{0});
        continue;
      }
      const std::string_view value = row.text(col);
      add_number(value.size());
      add(value.data(), value.size());
    }
  }
  Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(c.ctx, out.data(), &n) != 1) throw Error("out of memory");
  return out;
}

}  // namespace

struct Transaction::Journal {
  struct Statement {
    std::string sql;
    bool simple;
    std::vector<Param> params;  // held copies
    Digest answer;
  };
  std::vector<Statement> statements;

  void keep(Sql sql, std::span<const Param> params, bool simple, const Result& answer) {
    Statement s{sql.c_str(), simple, {}, digest_of(answer)};
    s.params.reserve(params.size());
    for (const auto& p : params) s.params.push_back(p.held());
    statements.push_back(std::move(s));
  }
};

Transaction::Transaction(PooledConnection conn, std::unique_ptr<Journal> journal) noexcept
    : conn_(std::move(conn)), journal_(std::move(journal)) {}
Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&&) noexcept = default;
Transaction::~Transaction() = default;

asio::awaitable<Transaction> Transaction::start(PooledConnection conn) {
  co_await conn.batch("BEGIN");
  std::unique_ptr<Journal> journal;
  if (conn.conn_->names_statements()) journal = std::make_unique<Journal>();
  co_return Transaction(std::move(conn), std::move(journal));
}

asio::awaitable<Result> Transaction::run(Sql sql, std::span<const Param> params) {
  if (finished_) throw Error("transaction already finished");
  co_return co_await step(sql, params, false);
}

asio::awaitable<Result> Transaction::batch(Sql sql) {
  if (finished_) throw Error("transaction already finished");
  co_return co_await step(sql, {}, true);
}

asio::awaitable<Result> Transaction::step(Sql sql, std::span<const Param> params, bool simple) {
  // Once the pool names nothing, no later statement can miss, and nothing need be kept.
  if (journal_ && !conn_.conn_->names_statements()) journal_.reset();
  if (!journal_) {
    if (simple) co_return co_await conn_.batch(sql);
    co_return co_await conn_.run(sql, params);
  }
  std::exception_ptr missed;
  try {
    Result answer;
    if (simple) {
      answer = co_await conn_.batch(sql);
    } else {
      answer = co_await conn_.run(sql, params);
    }
    journal_->keep(sql, params, simple, answer);
    co_return answer;
  } catch (const Error& e) {
    // Any other failure is the transaction's own: it is not run again.
    if (!conn_.conn_->usable() || !conn_.conn_->name_missed(e)) {
      journal_.reset();
      throw;
    }
    missed = std::current_exception();
  }
  co_await run_again(missed);
  if (simple) co_return co_await conn_.batch(sql);
  co_return co_await conn_.run(sql, params);
}

asio::awaitable<void> Transaction::run_again(std::exception_ptr missed) {
  const auto journal = std::move(journal_);
  std::string differs;
  try {
    co_await conn_.batch("ROLLBACK");
    co_await conn_.batch("BEGIN");
    for (const auto& s : journal->statements) {
      Result answer;
      if (s.simple) {
        answer = co_await conn_.batch(s.sql);
      } else {
        answer = co_await conn_.run(s.sql, s.params);
      }
      if (digest_of(answer) != s.answer) {
        differs = "a statement answered otherwise: " + s.sql;
        break;
      }
    }
  } catch (const Error& e) {
    differs = e.what();
  }
  if (differs.empty()) co_return;
  log::debug(log_target, "a transaction run again after a statement name missed did not go as before: {}", differs);
  std::rethrow_exception(missed);
}

Pipeline Transaction::pipeline() {
  if (finished_) throw Error("transaction already finished");
  journal_.reset();
  return conn_.pipeline();
}

asio::awaitable<void> Transaction::commit() {
  if (finished_) throw Error("transaction already finished");
  finished_ = true;
  Result r = co_await conn_.batch("COMMIT");
  conn_ = PooledConnection();
  if (r.command() == "ROLLBACK") throw Error("transaction failed earlier and was rolled back");
}

asio::awaitable<void> Transaction::rollback() {
  if (finished_) throw Error("transaction already finished");
  finished_ = true;
  co_await conn_.batch("ROLLBACK");
  conn_ = PooledConnection();
}

// ---- Pool ----

namespace {
constexpr auto open_grace = std::chrono::seconds(1);
}  // namespace

std::shared_ptr<Pool> Pool::create(asio::any_io_executor executor, std::string_view conninfo, PoolOptions options) {
  if (options.max_connections == 0) throw Error("pool needs at least one connection");
  if (options.upkeep_interval < std::chrono::milliseconds(1)) options.upkeep_interval = std::chrono::milliseconds(1);
  std::shared_ptr<Pool> pool(new Pool(std::move(executor), ConnectParams::parse(conninfo), options));
  asio::co_spawn(pool->upkeep_->strand, upkeep(pool, pool->upkeep_, options.upkeep_interval), asio::detached);
  return pool;
}

Pool::Pool(asio::any_io_executor executor, ConnectParams params, PoolOptions options)
    : executor_(std::move(executor)),
      params_(std::make_shared<const ConnectParams>(std::move(params))),
      options_(options),
      settings_{options.slow_statement, options.statement_cache, options.acquire_timeout},
      tenants_(std::chrono::minutes(1), 4096),
      upkeep_(std::make_shared<Upkeep>(executor_)) {
  idle_.reserve(options.max_connections);
}

Pool::~Pool() {
  asio::post(upkeep_->strand, [state = upkeep_] {
    state->stopped = true;
    state->timer.cancel();
  });
}

PoolStatus Pool::status() const {
  std::lock_guard lock(mutex_);
  return {open_, idle_.size(), waiting_ + gated_.size()};
}

bool Pool::too_old(const Connection& conn, Clock::time_point now) const noexcept {
  return now - conn.created_at() >= options_.max_lifetime;
}

asio::awaitable<void> Pool::open() { auto conn = co_await acquire(); }

asio::awaitable<PooledConnection> Pool::acquire() { return acquire(Clock::now() + options_.acquire_timeout); }

asio::awaitable<PooledConnection> Pool::acquire(Clock::time_point deadline, std::string_view tenant, Place place) {
  const auto start = Clock::now();
  auto self = shared_from_this();
  const auto here = co_await asio::this_coro::executor;
  auto turn = co_await wait_turn(deadline, here, tenant, place);
  // From here the lease holds a place in the pool; on any exit it gives it back.
  PooledConnection lease(std::move(self), std::move(turn.conn), turn.tenant);
  bool fresh = false;
  for (;;) {
    if (lease.conn_) {
      lease.conn_->bind_to(here);  // one released by another task
      if (fresh || !options_.ping_before_acquire) break;
      // Kept out of a condition: g++ 12 mistranslates co_await inside || and &&.
      bool alive = false;
      const auto now = Clock::now();
      if (now - lease.conn_->returned_at() < options_.recent_use) {
        alive = lease.conn_->looks_alive();
      } else if (now < deadline) {
        alive = co_await lease.conn_->ping(deadline);
      }
      if (alive) break;
      lease.conn_.reset();
    }
    auto found = co_await open_connection(here, deadline);
    lease.conn_ = std::move(found.conn);
    fresh = found.fresh;
  }
  const auto waited = Clock::now() - start;
  if (waited >= options_.slow_acquire) {
    log::warn(log_target, "acquiring a database connection took {:.3}s", std::chrono::duration<double>(waited).count());
  }
  co_return lease;
}

namespace {

// Opening again after failures: 50 ms, doubling up to 1 s, each drawn from its upper half so that
// processes started together spread out.
constexpr std::chrono::milliseconds first_backoff{50};
constexpr std::chrono::milliseconds last_backoff{1000};

Pool::Clock::duration backoff_delay(unsigned failures) {
  auto delay = first_backoff;
  for (unsigned i = 1; i < failures && delay < last_backoff; ++i) delay *= 2;
  delay = std::min(delay, last_backoff);
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> half(delay.count() * 500, delay.count() * 1000);
  return std::chrono::microseconds(half(random));
}

}  // namespace

asio::awaitable<Pool::Found> Pool::open_connection(const asio::any_io_executor& here, Clock::time_point deadline) {
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    std::unique_ptr<Connection> idle, stale;
    bool gated = false;
    bool open = false;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      if (!idle_.empty()) {
        take_idle(here, now, idle, stale);
      } else if (backoff_.failures == 0 || (!backoff_.opening && now >= backoff_.next)) {
        open = true;
        gated = backoff_.failures > 0;
        if (gated) backoff_.opening = true;
        // The open ends at the deadline with what became of each host; the waiter gives it a
        // moment past that to say so, and gives up itself only if the open is stuck.
        waiter = park_in(opening_, here, deadline < Clock::time_point::max() - open_grace ? deadline + open_grace : deadline,
                         false);
      } else if (settings_.shared->live.load() == 0) {
        // No connection that could come free: the caller hears of the last failure now.
        throw Error(backoff_.error);
      } else if (now >= deadline) {
        throw Error(std::string(pool_timeout_message));
      } else {
        waiter = park_in(gated_, here, backoff_.opening ? deadline : std::min(deadline, backoff_.next), true);
      }
    }
    if (idle || stale) {
      // One place is left over: the caller's, as the idle connection brings its own, or the stale one's.
      stale.reset();
      free_slot();
      if (idle) co_return Found{std::move(idle), false};
      continue;
    }
    if (open) {
      std::exception_ptr unstarted;
      try {
        asio::co_spawn(here, open_for(shared_from_this(), waiter, gated, here, deadline), asio::detached);
      } catch (...) {
        unstarted = std::current_exception();
      }
      if (unstarted) {
        {
          std::lock_guard lock(mutex_);
          if (!waiter->granted && !waiter->timed_out) {
            opening_.erase(waiter->position);
            waiter->timed_out = true;
          }
          if (gated) backoff_.opening = false;
        }
        waiter->timer.cancel();
        wake_all_gated();
        std::rethrow_exception(unstarted);
      }
    }
    co_await park(waiter);
    if (waiter->conn) co_return Found{std::move(waiter->conn), waiter->fresh};
    if (waiter->failure) {
      // A connection of the pool may still come free, or the next permitted open succeed: a caller
      // with time left waits for either.
      if (settings_.shared->live.load() == 0 || Clock::now() >= deadline) std::rethrow_exception(waiter->failure);
      continue;
    }
    if (waiter->timed_out) throw Error(std::string(pool_timeout_message));
  }
}

asio::awaitable<void> Pool::open_for(std::shared_ptr<Pool> pool, std::shared_ptr<Waiter> waiter, bool gated,
                                     asio::any_io_executor here, Clock::time_point deadline) {
  // However the attempt ends (its coroutine destroyed included), the next one may go, and those
  // waiting for it look again.
  struct Attempt {
    Pool& pool;
    bool gated;
    bool settled = false;
    void settle(const std::optional<std::string>& failure) {
      settled = true;
      {
        std::lock_guard lock(pool.mutex_);
        Backoff& b = pool.backoff_;
        if (gated) b.opening = false;
        if (!failure) {
          b = Backoff{};
        } else {
          // Opens that were under way when the first failure came count as that one.
          if (gated || b.failures == 0) {
            ++b.failures;
            b.next = Clock::now() + backoff_delay(b.failures);
          }
          b.error = *failure;
        }
      }
      pool.wake_all_gated();
    }
    ~Attempt() {
      if (settled || !gated) return;
      {
        std::lock_guard lock(pool.mutex_);
        pool.backoff_.opening = false;
      }
      pool.wake_all_gated();
    }
  } attempt{*pool, gated};
  std::unique_ptr<Connection> conn;
  std::optional<std::string> failure;
  std::exception_ptr error;
  try {
    conn = co_await Connection::open(here, pool->params_, pool->settings_, deadline);
    co_await conn->check_session(deadline);
  } catch (const std::exception& e) {
    conn.reset();
    failure = e.what();
    error = std::current_exception();
  }
  attempt.settle(failure);
  std::unique_lock lock(pool->mutex_);
  if (!waiter->granted && !waiter->timed_out) {
    waiter->queue->erase(waiter->position);
    waiter->conn = std::move(conn);
    waiter->fresh = true;
    waiter->failure = error;
    pool->hand(lock, std::move(waiter));
    co_return;
  }
  const bool gave_up = waiter->timed_out;
  lock.unlock();
  // A caller that gave up gave its place back, and the open was bounded by its deadline: nothing
  // of it is kept.
  if (gave_up) co_return;
  // The caller took a connection released meanwhile, which brought a place of its own: what the
  // open made joins the pool in the caller's.
  if (conn) {
    pool->release(std::move(conn));
  } else {
    pool->free_slot();
  }
}

void Pool::take_idle(const asio::any_io_executor& here, Clock::time_point now, std::unique_ptr<Connection>& conn,
                     std::unique_ptr<Connection>& stale) {
  // The most recent connection already watched by the caller's thread, else the most recent:
  // moving a socket to another thread costs two system calls.
  auto pick = std::find_if(idle_.rbegin(), idle_.rend(), [&](Idle& i) { return i.conn->bound_to(here); });
  Idle& last = pick != idle_.rend() ? *pick : idle_.back();
  if (now - last.since >= options_.idle_timeout || too_old(*last.conn, now)) {
    stale = std::move(last.conn);
  } else {
    conn = std::move(last.conn);
  }
  idle_.erase(pick != idle_.rend() ? std::next(pick).base() : std::prev(idle_.end()));
}

std::shared_ptr<Pool::Waiter> Pool::park_in(std::list<std::shared_ptr<Waiter>>& queue, const asio::any_io_executor& here,
                                            Clock::time_point until, bool gated, bool at_front) {
  auto waiter = std::make_shared<Waiter>(executor_, here);
  waiter->queue = &queue;
  waiter->position = queue.insert(at_front ? queue.begin() : queue.end(), waiter);
  waiter->timer.expires_at(until);
  waiter->timer.async_wait([self = shared_from_this(), waiter, gated](const error_code& ec) {
    if (ec) return;
    if (gated) {
      self->wake_gated(waiter);
    } else {
      self->expire(waiter);
    }
  });
  return waiter;
}

asio::awaitable<void> Pool::park(const std::shared_ptr<Waiter>& waiter) {
  // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
  Waiter* w = waiter.get();
  auto suspend = [this, w](auto handler) {
    std::unique_lock lock(mutex_);
    if (w->granted || w->timed_out || w->woken) {
      lock.unlock();
      complete(w->resume, std::move(handler));
    } else {
      w->handler.emplace(std::move(handler));
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(suspend, asio::use_awaitable);
}

void Pool::wake_gated(const std::shared_ptr<Waiter>& waiter) noexcept {
  std::optional<asio::any_completion_handler<void()>> handler;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted || waiter->woken) return;
    gated_.erase(waiter->position);
    waiter->woken = true;
    handler = std::exchange(waiter->handler, std::nullopt);
  }
  if (handler) complete(waiter->resume, std::move(*handler));
}

void Pool::wake_all_gated() noexcept {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(gated_);
    for (auto& w : woken) {
      w->woken = true;
      w->timer.cancel();
    }
  }
  for (auto& w : woken) {
    std::optional<asio::any_completion_handler<void()>> handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::exchange(w->handler, std::nullopt);
    }
    if (handler) complete(w->resume, std::move(*handler));
  }
}

asio::awaitable<Pool::Turn> Pool::wait_turn(Clock::time_point deadline, const asio::any_io_executor& here,
                                            std::string_view tenant, Place place) {
  Turn turn;
  std::unique_ptr<Connection> stale;  // replaced by a new connection in the same place
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    turn.tenant = tenants_.tenant(tenant, now);
    // Newcomers never pass a queued waiter.
    if (waiting_ == 0 && !idle_.empty()) {
      take_idle(here, now, turn.conn, stale);
      tenants_.hold(turn.tenant, now);
    } else if (waiting_ == 0 && open_ < options_.max_connections) {
      ++open_;
      tenants_.hold(turn.tenant, now);
    } else {
      waiter = line_up(here, deadline, turn.tenant, place);
    }
  }
  stale.reset();
  if (!waiter) co_return turn;
  co_await park(waiter);
  if (waiter->timed_out) throw Error(std::string(pool_timeout_message));
  turn.conn = std::move(waiter->conn);
  co_return turn;
}

std::shared_ptr<Pool::Waiter> Pool::line_up(const asio::any_io_executor& here, Clock::time_point until,
                                            util::Charges::iterator tenant, Place place) {
  auto line = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.tenant == tenant; });
  if (line == lines_.end()) line = lines_.insert(lines_.end(), Line{tenant, {}});
  auto waiter = park_in(line->waiters, here, until, false, place == Place::ahead);
  waiter->in_line = true;
  waiter->line = line;
  waiter->asked = asked_++;
  ++waiting_;
  tenants_.wait(tenant);
  return waiter;
}

double Pool::charge_of(util::Charges::iterator tenant, Clock::time_point now) const {
  // Callers that name no vault are many clients' small requests, not one claimant: none of them
  // carries what the others used.
  return tenant->first.empty() ? 0 : tenants_.charge(tenant->second, now);
}

std::shared_ptr<Pool::Waiter> Pool::next_in_line() {
  const auto now = Clock::now();
  auto best = lines_.begin();
  double best_charge = charge_of(best->tenant, now);
  for (auto it = std::next(lines_.begin()); it != lines_.end(); ++it) {
    const double c = charge_of(it->tenant, now);
    if (c < best_charge || (c == best_charge && it->waiters.front()->asked < best->waiters.front()->asked)) {
      best = it;
      best_charge = c;
    }
  }
  auto waiter = std::move(best->waiters.front());
  best->waiters.pop_front();
  waiter->in_line = false;
  --waiting_;
  tenants_.stop_waiting(best->tenant);
  tenants_.hold(best->tenant, now);
  if (best->waiters.empty()) lines_.erase(best);
  return waiter;
}

void Pool::let_go(util::Charges::iterator tenant) noexcept {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  tenants_.let_go(tenant, now);
  tenants_.forget(now);
}

void Pool::hand(std::unique_lock<std::mutex>& lock, std::shared_ptr<Waiter> waiter) noexcept {
  waiter->granted = true;
  waiter->timer.cancel();
  auto handler = std::exchange(waiter->handler, std::nullopt);
  lock.unlock();
  if (handler) complete(waiter->resume, std::move(*handler));
}

void Pool::grant(std::unique_lock<std::mutex>& lock, std::unique_ptr<Connection> conn) noexcept {
  auto waiter = next_in_line();
  waiter->conn = std::move(conn);
  hand(lock, std::move(waiter));
}

void Pool::expire(const std::shared_ptr<Waiter>& waiter) noexcept {
  std::optional<asio::any_completion_handler<void()>> handler;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted || waiter->timed_out) return;
    waiter->queue->erase(waiter->position);
    waiter->timed_out = true;
    if (waiter->in_line) {
      waiter->in_line = false;
      --waiting_;
      tenants_.stop_waiting(waiter->line->tenant);
      if (waiter->line->waiters.empty()) lines_.erase(waiter->line);
      tenants_.forget(Clock::now());
    }
    handler = std::exchange(waiter->handler, std::nullopt);
  }
  if (handler) complete(waiter->resume, std::move(*handler));
}

void Pool::free_slot() noexcept {
  std::unique_lock lock(mutex_);
  if (waiting_ > 0) {
    grant(lock, nullptr);  // the place passes on: the waiter opens a connection
  } else {
    --open_;
  }
}

void Pool::release(std::unique_ptr<Connection> conn) noexcept {
  if (!conn || !conn->usable() || conn->tx_state() == TxState::unknown) {
    conn.reset();
    free_slot();
    return;
  }
  if (conn->tx_state() != TxState::idle) {
    try {
      asio::co_spawn(executor_, roll_back_and_return(Abandoned(shared_from_this(), std::move(conn))), asio::detached);
    } catch (...) {
      // The task that never started has closed the connection and given its place back.
    }
    return;
  }
  const auto now = Clock::now();
  if (too_old(*conn, now)) {
    conn.reset();
    free_slot();
    return;
  }
  conn->set_returned_at(now);
  conn->set_silence_limit(settings_.silence);
  conn->set_statement_names(true);
  std::unique_lock lock(mutex_);
  // First to a caller that holds a place and has no connection yet: one waiting out the back-off,
  // then one whose open is in flight.
  if (!gated_.empty()) {
    // The gated caller's place takes the connection; the place the connection held passes on as a
    // closed one's does.
    auto waiter = std::move(gated_.front());
    gated_.pop_front();
    waiter->conn = std::move(conn);
    if (waiting_ > 0) {
      auto next = next_in_line();
      next->granted = true;
      next->timer.cancel();
      auto handler = std::exchange(next->handler, std::nullopt);
      hand(lock, std::move(waiter));
      if (handler) complete(next->resume, std::move(*handler));
    } else {
      --open_;
      hand(lock, std::move(waiter));
    }
    return;
  }
  if (!opening_.empty()) {
    // The open goes on for the place it holds, and what it makes joins the pool.
    auto waiter = std::move(opening_.front());
    opening_.pop_front();
    waiter->conn = std::move(conn);
    hand(lock, std::move(waiter));
    return;
  }
  if (waiting_ > 0) {
    grant(lock, std::move(conn));
  } else {
    idle_.push_back(Idle{std::move(conn), now});
  }
}

Pool::Abandoned::~Abandoned() {
  if (!pool) return;
  conn.reset();
  pool->free_slot();
}

asio::awaitable<void> Pool::roll_back_and_return(Abandoned abandoned) {
  try {
    co_await abandoned.conn->batch("ROLLBACK");
  } catch (const Error& e) {
    log::debug(log_target, "rollback of an abandoned transaction failed: {}", e.what());
  }
  // Never back into the pool inside a transaction: otherwise the Abandoned closes it.
  if (abandoned.conn->usable() && abandoned.conn->tx_state() == TxState::idle) {
    auto pool = std::move(abandoned.pool);
    pool->release(std::move(abandoned.conn));
  }
}

void Pool::reap() noexcept {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(idle_, [&](Idle& idle) {
      if (now - idle.since < options_.idle_timeout && !too_old(*idle.conn, now)) return false;
      doomed.push_back(std::move(idle.conn));
      return true;
    });
  }
  for (auto& conn : doomed) {
    conn.reset();
    free_slot();
  }
}

asio::awaitable<void> Pool::upkeep(std::weak_ptr<Pool> weak, std::shared_ptr<Upkeep> state,
                                   std::chrono::milliseconds interval) {
  while (!state->stopped) {
    state->timer.expires_after(interval);
    error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped) break;
    if (auto pool = weak.lock()) {
      pool->reap();
    } else {
      break;
    }
  }
}

asio::awaitable<Transaction> Pool::begin() { return begin(Clock::now() + options_.acquire_timeout); }

asio::awaitable<Transaction> Pool::begin(Clock::time_point deadline, std::string_view tenant) {
  PooledConnection conn = co_await acquire(deadline, tenant);
  co_return co_await Transaction::start(std::move(conn));
}

asio::awaitable<Result> Pool::run(Sql sql, std::span<const Param> params) {
  PooledConnection conn = co_await acquire();
  co_return co_await conn.conn_->run(sql, params);
}

asio::awaitable<RowStream> Pool::stream(Sql sql, std::span<const Param> params) {
  PooledConnection conn = co_await acquire();
  co_return co_await RowStream::start(std::move(conn), sql, params);
}

// ---- Session ----

asio::awaitable<void> Session::take(Place place) {
  // A connection a failure left broken is not the request's to keep: the next statement takes another.
  if (conn_ && !conn_.conn_->usable()) release();
  if (!conn_) conn_ = co_await pool_->acquire(Pool::Clock::now() + pool_->options().acquire_timeout, tenant_, place);
}

asio::awaitable<Result> Session::run(Sql sql, std::span<const Param> params) {
  co_await take();
  co_return co_await conn_.conn_->run(sql, params);
}

asio::awaitable<Transaction> Session::begin() {
  co_await take();
  co_return co_await Transaction::start(std::move(conn_));
}

asio::awaitable<RowStream> Session::stream(Sql sql, std::span<const Param> params) {
  co_await take();
  co_return co_await RowStream::start(std::move(conn_), sql, params);
}

asio::awaitable<Pipeline> Session::pipeline() {
  co_await take();
  co_return conn_.pipeline();
}

asio::awaitable<RowStream> Session::stream_next(Pipeline& pipe) {
  if (!conn_ || pipe.conn_ != conn_.conn_.get()) throw Error("the pipeline is not on this session's connection");
  auto conn = std::make_unique<PooledConnection>(std::move(conn_));
  co_await conn->conn_->pipeline_rows();
  co_return RowStream(std::move(conn));
}

}  // namespace tessaran::pg
