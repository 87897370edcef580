#pragma once
// Turns for the requests of this process that take one database row lock: they wait here, in
// arrival order and without a connection, so that at most one of them per row holds a pooled
// connection while it waits for the lock itself.
//
//   auto deadline = pg::Pool::Clock::now() + pool.options().acquire_timeout;
//   auto turn = co_await queue.take("vault_counters", vault_id, deadline);
//   auto tx = co_await pool.begin(deadline);     // the lock's transaction; the turn ends with it
//
// The database lock still settles the order between processes; the turn only keeps one row's
// crowd from filling the pool. A wait that runs past the deadline throws Error with
// turn_timeout_message: the pool is not what it waited for.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/container_hash/hash.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pg/pool.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {

// What a wait for a turn that ran out of time fails with (the rows queued for are vaults').
inline constexpr std::string_view turn_timeout_message = "timed out waiting for the vault's turn";

class LockQueue : public std::enable_shared_from_this<LockQueue> {
 public:
  using Clock = std::chrono::steady_clock;

  // The right to take one row lock; the next waiter's turn begins when it is destroyed.
  class Turn {
   public:
    Turn() noexcept = default;
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), key_(std::move(other.key_)) {}
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { release(); }
    explicit operator bool() const noexcept { return queue_ != nullptr; }
    void release() noexcept;

   private:
    friend class LockQueue;
    struct Key {
      std::string lock;
      Uuid row;
      bool operator==(const Key&) const = default;
    };
    Turn(std::shared_ptr<LockQueue> queue, Key key) noexcept : queue_(std::move(queue)), key_(std::move(key)) {}
    std::shared_ptr<LockQueue> queue_;
    Key key_;
  };

  static std::shared_ptr<LockQueue> create() { return std::shared_ptr<LockQueue>(new LockQueue()); }

  // The turn for `lock` (the locked table's name) of the row keyed `row`. A signal on `leave` while
  // waiting takes the request out of the line (an empty turn); the slot must be the caller's
  // strand's, and a turn already given is kept.
  boost::asio::awaitable<Turn> take(std::string_view lock, const Uuid& row, Clock::time_point deadline,
                                    boost::asio::cancellation_slot leave = {});

  // Requests queued behind the holder of the turn (tests and figures).
  std::size_t waiting(std::string_view lock, const Uuid& row) const;

 private:
  struct Waiter;
  struct KeyHash {
    std::size_t operator()(const Turn::Key& k) const noexcept {
      std::size_t h = std::hash<std::string>()(k.lock);
      boost::hash_combine(h, boost::hash<Uuid>()(k.row));
      return h;
    }
  };
  struct Line {
    std::list<std::shared_ptr<Waiter>> waiters;
  };

  LockQueue() = default;
  void pass_on(const Turn::Key& key) noexcept;
  // Takes a waiter out of its line, unless its turn has come: it ran out of time, or it left.
  void drop(const Turn::Key& key, const std::shared_ptr<Waiter>& waiter, bool left) noexcept;

  mutable std::mutex mutex_;
  // A row has a line while someone holds its turn.
  std::unordered_map<Turn::Key, Line, KeyHash> lines_;
};

// A transaction, or a connection, taken in the row's turn: the queue's wait and the pool's share the
// acquire time-out. The turn ends when the holder is destroyed, after its transaction ended. The
// connection is charged to the row as the pool's tenant: turns are taken on a vault's row.
struct TurnTransaction {
  LockQueue::Turn turn;
  Transaction tx;
};
struct TurnConnection {
  LockQueue::Turn turn;
  PooledConnection conn;
};
boost::asio::awaitable<TurnTransaction> begin_in_turn(Pool& pool, LockQueue& queue, std::string_view lock,
                                                      const Uuid& row);
boost::asio::awaitable<TurnConnection> acquire_in_turn(Pool& pool, LockQueue& queue, std::string_view lock,
                                                       const Uuid& row);

}  // namespace tessaran::pg
