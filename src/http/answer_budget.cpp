/*
 * Shares one byte budget among answers not yet sent. Each answer holds a Lease whose Holder gets a
 * ticket from a counter. The lease grows through take, grow_to or their non-waiting forms and
 * shrinks through shrink_to or release. A request that does not fit waits as a Waiter in waiters_;
 * each give-back or capacity change runs serve to grant those that now fit, then wakes them by
 * cancelling their timers on their own executors. While anyone waits, cut_lagging picks writers
 * too slow to finish soon and calls their cut callbacks. All counters sit behind mutex_, and
 * callbacks and wakes run after it is released.
 */
#include "http/answer_budget.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "util/allocator.hpp"

namespace tessaran::http {

namespace asio = boost::asio;
using Clock = AnswerBudget::Clock;

// in_flight is true exactly while the holder is in holders_. held counts toward used_, and toward
// used_large_ only when it is above small_answer.
struct AnswerBudget::Holder {
  AnswerBudget* budget;
  std::uint64_t ticket;
  asio::any_io_executor executor;
  // The rest is guarded by the budget's mutex.
  std::size_t held = 0;
  bool in_flight = false;  // among the holders
  bool writing = false;
  // Set once the holder is chosen to be cut. From then on its held bytes are also counted in
  // cut_room_, so later checks do not count on them twice.
  bool cut = false;
  std::size_t total = 0;
  std::size_t sent = 0;
  Clock::time_point started{};
  Clock::time_point last_sent{};
  std::function<void()> on_cut;
};

struct AnswerBudget::Waiter {
  Holder* holder;
  std::size_t total;  // what the holder holds once granted
  // Cancelling it ends the current wait so the loop in wait_for re-checks granted and left at
  // once.
  asio::steady_timer timer;
  bool granted = false;
  bool left = false;  // on the waiter's own executor
};

namespace {

// After a burst of large answers the freed memory goes back to the system, once the answers of
// the burst have been written and freed.
constexpr std::size_t trim_after = std::size_t{32} << 20;
constexpr auto trim_delay = std::chrono::seconds(1);

// How often the waiters look for writers to cut, at most, and at least while they wait.
constexpr auto check_every = std::chrono::milliseconds(100);
constexpr auto wait_poll = std::chrono::milliseconds(250);

// An eighth, at least 1 MiB, and at most half of a small budget.
std::size_t large_share_of(std::size_t capacity) {
  // Example: 128 MiB gives a reserve of 16 MiB and a large share of 112 MiB, while 1 MiB gives a
  // reserve of 512 KiB (half) and leaves 512 KiB for large answers.
  const std::size_t reserve = std::max(capacity / 8, std::min<std::size_t>(std::size_t{1} << 20, capacity / 2));
  return capacity - reserve;
}

bool is_large(std::size_t bytes) { return bytes > AnswerBudget::small_answer; }

}  // namespace

AnswerBudget::AnswerBudget(std::size_t capacity) noexcept
    : capacity_(capacity), large_share_(large_share_of(capacity)) {}

AnswerBudget& answer_budget() {
  static AnswerBudget budget;
  return budget;
}

bool AnswerBudget::fits(const Holder& holder, std::size_t total) const noexcept {
  // An empty budget grants any size, so one answer larger than the whole capacity can still go out
  // alone. The holder at the start of holders_ may also grow past every limit.
  if (holders_.empty()) return true;
  if (holder.in_flight && holders_.begin()->first == holder.ticket) return true;
  const std::size_t more = total - holder.held;
  if (used_ + more > capacity_) return false;
  if (!is_large(total)) return true;
  // A holder that is already large has its current bytes in used_large_, so only the growth
  // counts. One crossing the small_answer line brings its whole total into the large share.
  const std::size_t large_more = is_large(holder.held) ? more : total;
  return used_large_ + large_more <= large_share_;
}

void AnswerBudget::set_held(Holder& holder, std::size_t total) noexcept {
  // A cut holder's change moves cut_room_ the same way, and high_water_ keeps the peak that
  // give_back compares with trim_after.
  used_ = used_ - holder.held + total;
  if (is_large(holder.held)) used_large_ -= holder.held;
  if (is_large(total)) used_large_ += total;
  if (holder.cut) cut_room_ = cut_room_ - holder.held + total;
  holder.held = total;
  high_water_ = std::max(high_water_, used_);
}

void AnswerBudget::grant(Holder& holder, std::size_t total) noexcept {
  if (!holder.in_flight) {
    holder.in_flight = true;
    holders_.emplace(holder.ticket, &holder);
  }
  set_held(holder, total);
}

void AnswerBudget::serve(std::vector<std::shared_ptr<Waiter>>& ready) noexcept {
  // Walks the whole line instead of stopping at the first refusal, so a smaller waiter behind a
  // large one can be granted first. Granted waiters are collected for wake, which runs outside the
  // lock.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto& w = it->second;
    if (!fits(*w->holder, w->total)) {
      ++it;
      continue;
    }
    grant(*w->holder, w->total);
    w->granted = true;
    ready.push_back(std::move(w));
    it = waiters_.erase(it);
  }
}

void AnswerBudget::wake(std::vector<std::shared_ptr<Waiter>>& ready) noexcept {
  // On the waiter's own executor, which its wait runs on.
  for (auto& w : ready) {
    try {
      // Cancelling the timer ends the async_wait in wait_for, so the waiter sees granted now
      // rather than at its next poll.
      asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    } catch (...) {
      // It looks again within its poll.
    }
  }
}

asio::awaitable<bool> AnswerBudget::wait_for(const std::shared_ptr<Holder>& holder, std::size_t total,
                                             asio::cancellation_slot leave) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // Already holding enough: nothing to grant and nothing to queue.
    if (total <= holder->held) co_return true;
    // Those in line do not fit, or they would have been granted.
    if (fits(*holder, total)) {
      grant(*holder, total);
      co_return true;
    }
    waiter = std::make_shared<Waiter>(Waiter{holder.get(), total, asio::steady_timer(executor)});
    waiters_.emplace(holder->ticket, waiter);
  }
  // Leaves the line however the wait ends.
  struct Leave {
    AnswerBudget& budget;
    Waiter& waiter;
    // Runs however the coroutine ends. A waiter that was not granted leaves waiters_, and serve
    // then reconsiders those behind it.
    ~Leave() {
      std::vector<std::shared_ptr<Waiter>> ready;
      {
        std::lock_guard lock(budget.mutex_);
        if (waiter.granted) return;
        budget.waiters_.erase(waiter.holder->ticket);
        budget.serve(ready);
      }
      wake(ready);
    }
  } leave_line{*this, *waiter};
  // The slot's handler runs on the connection's strand, which this wait runs on.
  if (leave.is_connected()) {
    // Cancellation only marks the waiter and wakes it. The loop sees left and stops, and Leave
    // removes it from the line.
    leave.assign([waiter](asio::cancellation_type) {
      waiter->left = true;
      waiter->timer.cancel();
    });
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) break;
    }
    if (waiter->left) break;
    const auto now = Clock::now();
    // Sleeps until the next cut check, or wait_poll at most. cut_lagging returns time_point::max
    // when no one waits, and then the poll bound decides.
    waiter->timer.expires_at(std::min(cut_lagging(now), now + wait_poll));
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (leave.is_connected()) leave.clear();
  // granted is read under the lock because serve sets it under mutex_ from whatever caller gave
  // memory back.
  std::lock_guard lock(mutex_);
  co_return waiter->granted;
}

Clock::time_point AnswerBudget::cut_lagging(Clock::time_point now) {
  std::vector<std::function<void()>> cuts;
  Clock::time_point next;
  {
    std::lock_guard lock(mutex_);
    // Rate-limited: between checks every caller gets the same next_check_ back without looking at
    // the writers.
    if (waiters_.empty()) return Clock::time_point::max();
    if (now < next_check_) return next_check_;
    next_check_ = now + check_every;
    next = next_check_;
    // What the first in line lacks, beside what is free and what cut answers are giving back.
    const Waiter& first = *waiters_.begin()->second;
    const std::size_t more = first.total - first.holder->held;
    // cut_room_ is memory held by answers already cut, so it counts as free here and nobody is cut
    // for room that is already on its way back.
    const std::size_t free = (capacity_ > used_ ? capacity_ - used_ : 0) + cut_room_;
    std::size_t lack = more > free ? more - free : 0;
    if (is_large(first.total)) {
      const std::size_t large_more = is_large(first.holder->held) ? more : first.total;
      const std::size_t large_free = (large_share_ > used_large_ ? large_share_ - used_large_ : 0) + cut_room_;
      lack = std::max(lack, large_more > large_free ? large_more - large_free : 0);
    }
    if (lack == 0) return next;
    // The time each lagging writer would still take at its pace; never for one that has stalled.
    std::vector<std::pair<double, Holder*>> lagging;
    for (auto& [ticket, h] : holders_) {
      // Only writers that have begun, are not yet cut, hold memory and have been writing for at
      // least judge_after are judged.
      if (!h->writing || h->cut || h->held == 0 || now - h->started < judge_after) continue;
      double rest = std::numeric_limits<double>::infinity();
      if (now - h->last_sent < stall && h->sent > 0) {
        const double elapsed = std::chrono::duration<double>(now - h->started).count();
        // Projects the rest at the pace so far: a 10 MB total with 2 MB sent in 4 s leaves 8 × 4 /
        // 2 = 16 s. A writer silent for stall, or with nothing sent, counts as infinitely slow.
        rest = static_cast<double>(h->total - h->sent) * elapsed / static_cast<double>(h->sent);
      }
      if (rest > std::chrono::duration<double>(keep_up).count()) lagging.emplace_back(rest, h);
    }
    // Those furthest from done come first, and larger holdings come first among equal times.
    std::sort(lagging.begin(), lagging.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second->held > b.second->held;
    });
    for (auto& [rest, h] : lagging) {
      if (lack == 0) break;
      h->cut = true;
      cut_room_ += h->held;
      lack -= std::min(lack, h->held);
      // The callback is moved out, so it runs only once, and it is called below after the lock is
      // dropped.
      if (h->on_cut) cuts.push_back(std::move(h->on_cut));
    }
  }
  for (auto& cut : cuts) {
    try {
      cut();
    } catch (...) {
      // The connection is closed by its own deadlines.
    }
  }
  return next;
}

void AnswerBudget::give_back(Holder& holder, std::size_t total) noexcept {
  std::vector<std::shared_ptr<Waiter>> ready;
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    set_held(holder, total);
    // Zero means the answer is done: it leaves holders_ and so can no longer be the head that
    // always fits.
    if (total == 0 && holder.in_flight) {
      holders_.erase(holder.ticket);
      holder.in_flight = false;
    }
    serve(ready);
    // Trims only when every answer byte is back and the peak since the last trim reached
    // trim_after. Resetting high_water_ makes one burst trim only once.
    if (used_ == 0 && high_water_ >= trim_after) {
      high_water_ = 0;
      trim = true;
    }
  }
  wake(ready);
  if (!trim) return;
  try {
    // The timer captures its own pointer to stay alive until it fires, and it trims only if the
    // budget is still empty after trim_delay. If the timer cannot be made, memory is returned at
    // once.
    auto timer = std::make_shared<asio::steady_timer>(holder.executor, trim_delay);
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
      if (!ec && in_use() == 0) util::return_free_memory();
    });
  } catch (...) {
    util::return_free_memory();
  }
}

std::shared_ptr<AnswerBudget::Holder> AnswerBudget::make_holder(const asio::any_io_executor& executor) {
  auto holder = std::make_shared<Holder>();
  holder->budget = this;
  holder->executor = executor;
  std::lock_guard lock(mutex_);
  // One counter under the lock, so every ticket is unique and later holders get larger ones.
  holder->ticket = next_ticket_++;
  return holder;
}

asio::awaitable<AnswerBudget::Lease> AnswerBudget::take(std::size_t first, asio::cancellation_slot leave) {
  auto holder = make_holder(co_await asio::this_coro::executor);
  Lease lease(holder);
  // Asks for at least one byte, so a granted lease is always in holders_. A refusal or a leave
  // gives an empty Lease.
  if (!co_await wait_for(holder, std::max<std::size_t>(first, 1), leave)) co_return Lease();
  co_return lease;
}

AnswerBudget::Lease AnswerBudget::try_take(std::size_t first, const asio::any_io_executor& executor) {
  auto holder = make_holder(executor);
  std::lock_guard lock(mutex_);
  // Never waits or joins the line: the lease is granted only if it fits at this moment.
  if (!fits(*holder, std::max<std::size_t>(first, 1))) return Lease();
  grant(*holder, std::max<std::size_t>(first, 1));
  return Lease(std::move(holder));
}

void AnswerBudget::set_capacity(std::size_t bytes) {
  std::vector<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mutex_);
    // A larger capacity may let waiters in, so serve runs right away.
    capacity_ = bytes;
    large_share_ = large_share_of(bytes);
    serve(ready);
  }
  wake(ready);
}

std::size_t AnswerBudget::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

bool AnswerBudget::crowded() const {
  std::lock_guard lock(mutex_);
  return !waiters_.empty();
}

std::size_t AnswerBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

// Gives back what this lease held before taking over the other's holder.
AnswerBudget::Lease& AnswerBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    holder_ = std::move(other.holder_);
  }
  return *this;
}

AnswerBudget::Lease::~Lease() { release(); }

void AnswerBudget::Lease::release() noexcept {
  if (!holder_) return;
  holder_->budget->give_back(*holder_, 0);
  holder_.reset();
}

std::size_t AnswerBudget::Lease::size() const noexcept {
  if (!holder_) return 0;
  std::lock_guard lock(holder_->budget->mutex_);
  return holder_->held;
}

asio::awaitable<bool> AnswerBudget::Lease::grow_to(std::size_t n, asio::cancellation_slot leave) {
  co_return co_await holder_->budget->wait_for(holder_, n, leave);
}

bool AnswerBudget::Lease::try_grow_to(std::size_t n) {
  auto& budget = *holder_->budget;
  std::lock_guard lock(budget.mutex_);
  // Grows only if it fits now, without queueing. set_held is enough here because a granted lease
  // is already in holders_.
  if (n <= holder_->held) return true;
  if (!budget.fits(*holder_, n)) return false;
  budget.set_held(*holder_, n);
  return true;
}

void AnswerBudget::Lease::shrink_to(std::size_t n) noexcept {
  if (!holder_) return;
  {
    std::lock_guard lock(holder_->budget->mutex_);
    if (n >= holder_->held) return;
  }
  // Keeps at least one byte, so the lease stays in holders_ with its ticket; only release, which
  // gives back zero, takes it out.
  holder_->budget->give_back(*holder_, std::max<std::size_t>(n, 1));
}

void AnswerBudget::Lease::writing(std::size_t total, std::function<void()> cut) {
  if (!holder_) return;
  bool now_cut = false;
  {
    std::lock_guard lock(holder_->budget->mutex_);
    holder_->writing = true;
    holder_->total = total;
    holder_->sent = 0;
    // Starts the pace that cut_lagging measures. A holder cut before writing began runs its cut at
    // once instead of storing it.
    holder_->started = holder_->last_sent = Clock::now();
    now_cut = holder_->cut;
    if (!now_cut) holder_->on_cut = std::move(cut);
  }
  if (now_cut && cut) cut();
}

void AnswerBudget::Lease::sent(std::size_t bytes) noexcept {
  if (!holder_ || bytes == 0) return;
  std::lock_guard lock(holder_->budget->mutex_);
  // last_sent is what the stall test in cut_lagging compares with the current time.
  holder_->sent += bytes;
  holder_->last_sent = Clock::now();
}

}  // namespace tessaran::http
