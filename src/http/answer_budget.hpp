#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tessaran::http {

// The memory of answers being built or not yet sent, over every connection of the process. An
// answer takes a first slice before it takes a database connection, grows as it is built, and
// keeps its room until its last byte has been written. Answers of at most small_answer may use all
// of it, larger ones together what is left after a reserve for small ones, so that large answers
// cannot keep small ones out. Only the oldest answer in flight always goes on, so that an answer
// larger than the whole budget still completes and answers never wait on each other in a ring.
// While answers wait for room, one being written whose reader does not keep up gives way (its
// connection is cut), the slowest first, as far as the line needs its room.
class AnswerBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t default_capacity = std::size_t{128} << 20;
  static constexpr std::size_t small_answer = std::size_t{256} << 10;
  // A reader keeps up while the rest of its answer, at the pace it has read so far, would take at
  // most keep_up, and it has read something within stall. It is judged once it has had judge_after.
  static constexpr Clock::duration keep_up = std::chrono::seconds(60);
  static constexpr Clock::duration stall = std::chrono::seconds(2);
  static constexpr Clock::duration judge_after = std::chrono::seconds(1);

  explicit AnswerBudget(std::size_t capacity = default_capacity) noexcept;
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  struct Holder;

  // One answer's share, given back when destroyed.
  class Lease {
   public:
    Lease() noexcept = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    explicit operator bool() const noexcept { return holder_ != nullptr; }
    std::size_t size() const noexcept;
    // Waits until the share is at least n bytes; false when `leave` fired first (the client went).
    boost::asio::awaitable<bool> grow_to(std::size_t n, boost::asio::cancellation_slot leave = {});
    // The share grown to at least n bytes if there is room now; false leaves it as it was.
    bool try_grow_to(std::size_t n);
    // Gives back what is over n bytes.
    void shrink_to(std::size_t n) noexcept;

    // The answer's `total` bytes begin to leave. `cut` closes its connection: it is called at most
    // once, on whatever thread decides it, outside the budget's lock.
    void writing(std::size_t total, std::function<void()> cut);
    // Bytes of the answer have left.
    void sent(std::size_t bytes) noexcept;

   private:
    friend class AnswerBudget;
    explicit Lease(std::shared_ptr<Holder> holder) noexcept : holder_(std::move(holder)) {}
    void release() noexcept;
    std::shared_ptr<Holder> holder_;
  };

  // An empty lease when `leave` fired before the room came: the client went.
  boost::asio::awaitable<Lease> take(std::size_t first, boost::asio::cancellation_slot leave = {});
  // A lease of `first` bytes if there is room now, or an empty one.
  Lease try_take(std::size_t first, const boost::asio::any_io_executor& executor);
  void set_capacity(std::size_t bytes);
  std::size_t capacity() const;
  std::size_t in_use() const;
  // Whether answers wait for room.
  bool crowded() const;

  // While answers wait, cuts the writers that do not keep up whose room the line needs. When to
  // call again at the earliest.
  Clock::time_point cut_lagging(Clock::time_point now);

 private:
  struct Waiter;
  std::shared_ptr<Holder> make_holder(const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<bool> wait_for(const std::shared_ptr<Holder>& holder, std::size_t total,
                                        boost::asio::cancellation_slot leave);
  bool fits(const Holder& holder, std::size_t total) const noexcept;
  void set_held(Holder& holder, std::size_t total) noexcept;
  void grant(Holder& holder, std::size_t total) noexcept;
  void give_back(Holder& holder, std::size_t total) noexcept;
  // Grants the waiters that fit, in order; the ones to wake go out through `ready`.
  void serve(std::vector<std::shared_ptr<Waiter>>& ready) noexcept;
  static void wake(std::vector<std::shared_ptr<Waiter>>& ready) noexcept;

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t large_share_;
  std::size_t used_ = 0;
  std::size_t used_large_ = 0;
  // Held by answers cut and not yet given back: room on its way.
  std::size_t cut_room_ = 0;
  std::size_t high_water_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, Holder*> holders_;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters_;
  Clock::time_point next_check_ = Clock::time_point::min();
};

// The one budget of the process.
AnswerBudget& answer_budget();

}  // namespace tessaran::http
