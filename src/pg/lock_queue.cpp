/*
 * Gives each (lock name, row) key a line of waiting coroutines, served in arrival order. take()
 * gets the turn at once when the key has no line, because an entry in lines_ marks the turn as
 * held. Otherwise it appends a Waiter, arms that waiter's deadline timer and suspends. It wakes
 * when pass_on hands it the turn, the timer drops it, or the leave signal drops it. Every flag and
 * list change happens under mutex_, and each wakeup goes through resume only after the mutex is
 * unlocked.
 */
#include "pg/lock_queue.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "pg/error.hpp"

namespace tessaran::pg {
namespace asio = boost::asio;

// The three flags are exclusive outcomes, set under mutex_. Once any of them is set, the waiter is
// out of its line, and position no longer refers to anything.
struct LockQueue::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool granted = false;
  bool timed_out = false;
  bool left = false;
  // Set once the waiting coroutine has suspended.
  std::optional<asio::any_completion_handler<void()>> handler;
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

namespace {

// Never inside the caller that passed the turn on.
void resume(asio::any_completion_handler<void()> handler) {
  // blocking.never makes the executor queue the handler rather than run it inline on this thread.
  auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never);
  executor.execute([h = std::move(handler)]() mutable { std::move(h)(); });
}

}  // namespace

LockQueue::Turn& LockQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // A turn already held is passed on before this one takes over the other's turn.
    release();
    queue_ = std::exchange(other.queue_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void LockQueue::Turn::release() noexcept {
  // The exchange makes release idempotent: a second call, or a call on a moved-from turn, finds
  // null and does nothing.
  if (auto queue = std::exchange(queue_, nullptr)) queue->pass_on(key_);
}

asio::awaitable<LockQueue::Turn> LockQueue::take(std::string_view lock, const Uuid& row,
                                                 Clock::time_point deadline, asio::cancellation_slot leave) {
  Turn::Key key{std::string(lock), row};
  const auto here = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(mutex_);
    // first is true only when no line existed, so nobody held the turn. The new, empty line now
    // marks it as held.
    auto [line, first] = lines_.try_emplace(key);
    if (first) co_return Turn(shared_from_this(), std::move(key));
    waiter = std::make_shared<Waiter>(here);
    waiter->position = line->second.waiters.insert(line->second.waiters.end(), waiter);
    waiter->timer.expires_at(deadline);
    // A cancelled wait (granted or left) arrives with an error code and does nothing. Only a real
    // expiry drops the waiter as timed out.
    waiter->timer.async_wait([self = shared_from_this(), key, waiter](const boost::system::error_code& ec) {
      if (!ec) self->drop(key, waiter, false);
    });
  }
  if (leave.is_connected()) {
    leave.assign([self = shared_from_this(), key, waiter](asio::cancellation_type) { self->drop(key, waiter, true); });
  }
  // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
  Waiter* w = waiter.get();
  // If the waiter was settled before this runs, the handler is resumed at once. Otherwise it is
  // stored for pass_on or drop to take, so a grant cannot slip in between the unlock and the
  // suspension.
  auto park = [this, w](auto handler) {
    std::unique_lock guard(mutex_);
    if (w->granted || w->timed_out || w->left) {
      guard.unlock();
      resume(std::move(handler));
    } else {
      w->handler.emplace(std::move(handler));
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
  // Clearing the slot stops a later signal from reaching drop, which would find a flag set and
  // return anyway.
  if (leave.is_connected()) leave.clear();
  if (waiter->left) co_return Turn();
  if (waiter->timed_out) throw Error(std::string(turn_timeout_message));
  co_return Turn(shared_from_this(), std::move(key));
}

void LockQueue::pass_on(const Turn::Key& key) noexcept {
  std::optional<asio::any_completion_handler<void()>> handler;
  {
    std::lock_guard guard(mutex_);
    auto line = lines_.find(key);
    if (line == lines_.end()) return;
    auto& waiters = line->second.waiters;
    // With nobody waiting, the line goes away, so the next take() gets the turn without waiting.
    if (waiters.empty()) {
      lines_.erase(line);
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    // Cancelling the timer sends its handler the aborted code. A waiter that has not suspended yet
    // has no handler, and park will find granted set.
    next->timer.cancel();
    handler = std::exchange(next->handler, std::nullopt);
  }
  if (handler) resume(std::move(*handler));
}

void LockQueue::drop(const Turn::Key& key, const std::shared_ptr<Waiter>& waiter, bool left) noexcept {
  std::optional<asio::any_completion_handler<void()>> handler;
  {
    std::lock_guard guard(mutex_);
    // This check makes the timer, the leave signal and pass_on settle each waiter exactly once,
    // whichever comes first.
    if (waiter->granted || waiter->timed_out || waiter->left) return;
    // Only the holder passes the turn on, so a waiter leaving from anywhere in the line wakes no one.
    lines_.at(key).waiters.erase(waiter->position);
    (left ? waiter->left : waiter->timed_out) = true;
    // A timeout already comes from the timer, so only leaving needs to cancel it.
    if (left) waiter->timer.cancel();
    handler = std::exchange(waiter->handler, std::nullopt);
  }
  if (handler) resume(std::move(*handler));
}

std::size_t LockQueue::waiting(std::string_view lock, const Uuid& row) const {
  std::lock_guard guard(mutex_);
  auto line = lines_.find(Turn::Key{std::string(lock), row});
  // The holder is not in waiters, so a held turn with no one queued counts 0.
  return line == lines_.end() ? 0 : line->second.waiters.size();
}

asio::awaitable<TurnTransaction> begin_in_turn(Pool& pool, LockQueue& queue, std::string_view lock,
                                               const Uuid& row) {
  const auto deadline = Pool::Clock::now() + pool.options().acquire_timeout;
  // The turn is taken first, so the wait for it holds no pooled connection. The pool then gets
  // only what remains of the same deadline.
  auto turn = co_await queue.take(lock, row, deadline);
  auto tx = co_await pool.begin(deadline, util::to_string(row));
  // Members are destroyed in reverse order, so tx ends before turn passes the row on.
  co_return TurnTransaction{std::move(turn), std::move(tx)};
}

asio::awaitable<TurnConnection> acquire_in_turn(Pool& pool, LockQueue& queue, std::string_view lock,
                                                const Uuid& row) {
  const auto deadline = Pool::Clock::now() + pool.options().acquire_timeout;
  auto turn = co_await queue.take(lock, row, deadline);
  auto conn = co_await pool.acquire(deadline, util::to_string(row));
  co_return TurnConnection{std::move(turn), std::move(conn)};
}

}  // namespace tessaran::pg
