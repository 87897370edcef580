#include "http/body_budget.hpp"

#include <algorithm>

namespace tessaran::http {

namespace {

using Clock = BodyBudget::Clock;

std::size_t reserve_for_small(std::size_t bytes) { return std::max<std::size_t>(bytes / 8, 1024 * 1024); }

constexpr Clock::duration bucket = std::chrono::seconds(1);
// Waiters looked at in each line per look for who gives way; the rest on the next look.
constexpr std::size_t look_span = 64;

std::int64_t ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
std::int64_t key_of(Clock::time_point at) { return at.time_since_epoch().count(); }
Clock::time_point time_of(std::int64_t key) { return Clock::time_point(Clock::duration(key)); }

}  // namespace

BodyBudget::BodyBudget(std::size_t bytes)
    : capacity_(bytes), large_share_(bytes > reserve_for_small(bytes) ? bytes - reserve_for_small(bytes) : 0) {}

BodyBudget::Usage BodyBudget::usage() const {
  std::lock_guard lock(mutex_);
  return {held_, held_large_, waiting_[0] + waiting_[1]};
}

BodyBudget::Room BodyBudget::needs(const Claim& claim) {
  const std::size_t total = claim.wanted_ - claim.held_;
  const std::size_t large = is_large(claim.wanted_) ? claim.wanted_ - (is_large(claim.held_) ? claim.held_ : 0) : 0;
  return {total, large};
}

BodyBudget::Room BodyBudget::free_room() const {
  return {capacity_ - std::min(held_, capacity_), large_share_ - std::min(held_large_, large_share_)};
}

// A holder is due to give way once it has brought nothing for `stall`, or, past its first `stall`,
// once what it has left would take more than pace_limit at the pace of its last pace_window (of
// its time so far, when shorter). A bucket's bytes count as having come at its end.
BodyBudget::Verdict BodyBudget::judge(const Claim& claim, Clock::time_point now) {
  std::lock_guard lock(claim.pace_mutex_);
  const Claim::Pace& p = claim.pace_;
  const std::size_t remaining = claim.held_ > p.received ? claim.held_ - p.received : 0;
  const Clock::time_point stall_at = p.last + stall;
  if (stall_at <= now) return {true, now, remaining};
  if (remaining == 0) return {false, stall_at, remaining};
  const std::int64_t oldest = std::max<std::int64_t>(0, p.newest - static_cast<std::int64_t>(Claim::Pace::ring_size) + 1);
  auto end_of = [&](std::int64_t i) { return p.origin + (i + 1) * bucket; };
  auto slow_at = [&](Clock::time_point t) {
    if (t - p.origin < stall) return false;
    std::uint64_t bytes = 0;
    for (std::int64_t i = oldest; i <= p.newest; ++i) {
      if (end_of(i) > t - pace_window) bytes += p.ring[static_cast<std::size_t>(i) % Claim::Pace::ring_size];
    }
    const auto span = static_cast<std::uint64_t>(ms(std::min(pace_window, t - p.origin)));
    return static_cast<std::uint64_t>(remaining) * span > static_cast<std::uint64_t>(ms(pace_limit)) * bytes;
  };
  const Clock::time_point first = std::max(now, p.origin + stall);
  if (slow_at(first)) return {first <= now, std::min(first, stall_at), remaining};
  // Without more bytes the pace only falls: it is next worth a look as each bucket leaves the window.
  for (std::int64_t i = oldest; i <= p.newest; ++i) {
    const Clock::time_point leaves = end_of(i) + pace_window;
    if (leaves > first && slow_at(leaves)) return {false, std::min(leaves, stall_at), remaining};
  }
  return {false, stall_at, remaining};
}

void BodyBudget::set_held(Claim& claim, std::size_t total) {
  held_ -= claim.held_;
  if (is_large(claim.held_)) held_large_ -= claim.held_;
  claim.held_ = total;
  held_ += total;
  if (is_large(total)) held_large_ += total;
}

void BodyBudget::enqueue(Claim& claim) {
  claim.line_large_ = is_large(claim.wanted_);
  claim.line_growing_ = claim.held_ > 0;
  auto& line = line_[claim.line_large_][claim.line_growing_];
  claim.line_at_ = line.insert(line.end(), &claim);
  claim.in_line_ = true;
  ++waiting_[claim.line_large_];
}

void BodyBudget::dequeue(Claim& claim) {
  if (!claim.in_line_) return;
  line_[claim.line_large_][claim.line_growing_].erase(claim.line_at_);
  --waiting_[claim.line_large_];
  claim.in_line_ = false;
}

void BodyBudget::watch(Claim& claim, Claim::Watch as, std::int64_t key) {
  unwatch(claim);
  claim.watch_ = as;
  claim.watch_key_ = {key, &claim};
  if (as == Claim::Watch::pending) {
    pending_.insert(claim.watch_key_);
  } else if (as == Claim::Watch::due) {
    due_[is_large(claim.held_)].insert(claim.watch_key_);
    due_held_[is_large(claim.held_)] += claim.held_;
  }
}

void BodyBudget::unwatch(Claim& claim) {
  if (claim.watch_ == Claim::Watch::pending) {
    pending_.erase(claim.watch_key_);
  } else if (claim.watch_ == Claim::Watch::due) {
    due_[is_large(claim.held_)].erase(claim.watch_key_);
    due_held_[is_large(claim.held_)] -= claim.held_;
  }
  claim.watch_ = Claim::Watch::none;
}

// The claim's wanted bytes become held. A body's pace starts with its first grant; one that grows
// is judged afresh, as it has more to fill.
void BodyBudget::grant(Claim& claim, std::vector<std::function<void()>>* wake) {
  const auto now = Clock::now();
  const bool first = claim.held_ == 0;
  unwatch(claim);
  set_held(claim, claim.wanted_);
  claim.state_ = Claim::State::holding;
  if (first) {
    std::lock_guard lock(claim.pace_mutex_);
    claim.pace_ = Claim::Pace{};
    claim.pace_.origin = claim.pace_.last = now;
  }
  watch(claim, Claim::Watch::pending, key_of(first ? now + stall : now));
  next_check_ = std::min(next_check_, first ? now + stall : now);
  if (wake) wake->push_back(claim.wake_);
}

// A claim cut while it waits to grow leaves the line once the look that cut it is done with it.
void BodyBudget::cut(Claim& claim, std::vector<std::function<void()>>& wake) {
  unwatch(claim);
  claim.wanted_ = claim.held_;
  claim.state_ = Claim::State::cut;
  cut_total_ += claim.held_;
  if (is_large(claim.held_)) cut_large_ += claim.held_;
  wake.push_back(claim.wake_);
}

BodyBudget::Claim* BodyBudget::head(bool large) const {
  if (!line_[large][1].empty()) return line_[large][1].front();
  if (!line_[large][0].empty()) return line_[large][0].front();
  return nullptr;
}

void BodyBudget::grant_line(std::vector<std::function<void()>>& wake) {
  for (bool granted = true; granted;) {
    granted = false;
    // Small ones first: the reserve is theirs, and they ask little of the rest.
    for (const bool large : {false, true}) {
      Claim* c = head(large);
      if (!c || !fits(needs(*c), free_room())) continue;
      dequeue(*c);
      grant(*c, &wake);
      granted = true;
    }
  }
}

void BodyBudget::call(std::vector<std::function<void()>>& wake) {
  for (auto& f : wake) {
    if (f) f();
  }
}

BodyBudget::Clock::time_point BodyBudget::make_way(Clock::time_point now) {
  std::vector<std::function<void()>> wake;
  Clock::time_point next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_[0] + waiting_[1] == 0) {
      next_check_ = Clock::time_point::max();
      return next_check_;
    }
    if (now < next_check_) return next_check_;
    // Holders whose time may have come are judged now; the rest keep their place.
    while (!pending_.empty() && time_of(pending_.begin()->first) <= now) {
      Claim& c = *pending_.begin()->second;
      const Verdict v = judge(c, now);
      if (v.due) {
        watch(c, Claim::Watch::due, static_cast<std::int64_t>(v.remaining));
      } else {
        watch(c, Claim::Watch::pending, key_of(std::max(v.next, now + std::chrono::milliseconds(1))));
      }
    }
    // The line as it would be granted once the room of the bodies already cut is back.
    Room free = free_room();
    free.total += cut_total_;
    free.large += cut_large_;
    bool more = false;
    std::vector<Claim*> cut_waiting;
    // In the order the line is granted in.
    for (const bool large : {false, true}) {
      std::size_t looked = 0;
      for (const bool growing : {true, false}) {
        auto& line = line_[large][growing];
        bool blocked = false;
        for (auto it = line.begin(); it != line.end() && !blocked;) {
          Claim& waiter = **it++;
          if (waiter.state_ == Claim::State::cut) continue;
          if (++looked > look_span) {
            more = true;
            blocked = true;
            break;
          }
          const Room need = needs(waiter);
          // Its own room, were it due, cannot make room for itself.
          const bool own_due = waiter.watch_ == Claim::Watch::due;
          const std::size_t own = own_due ? waiter.held_ : 0;
          while (!fits(need, free)) {
            const Room could{free.total + due_held_[0] + due_held_[1] - own,
                             free.large + due_held_[1] - (own_due && is_large(waiter.held_) ? own : 0)};
            // Nothing gives way for a waiter that all the due holders together could not make room for.
            if (!fits(need, could)) break;
            // The one furthest from done whose room helps this waiter.
            auto top = [&](bool of_large) -> Claim* {
              for (const auto& [left, c] : due_[of_large]) {
                if (c != &waiter) return c;
              }
              return nullptr;
            };
            Claim* victim = top(true);
            if (need.large <= free.large) {
              Claim* small = top(false);
              if (!victim || (small && small->watch_key_.first > victim->watch_key_.first)) victim = small;
            }
            if (!victim) break;
            // Its pace may have mended since it was found due.
            const Verdict v = judge(*victim, now);
            if (!v.due) {
              watch(*victim, Claim::Watch::pending, key_of(std::max(v.next, now + std::chrono::milliseconds(1))));
              continue;
            }
            free.total += victim->held_;
            if (is_large(victim->held_)) free.large += victim->held_;
            cut(*victim, wake);
            if (victim->in_line_) cut_waiting.push_back(victim);
          }
          if (!fits(need, free)) {
            // A body due itself that waits to grow gives way rather than hold up those behind it.
            if (own_due) {
              free.total += waiter.held_;
              if (is_large(waiter.held_)) free.large += waiter.held_;
              cut(waiter, wake);
              cut_waiting.push_back(&waiter);
              continue;
            }
            blocked = true;
            break;
          }
          free.total -= need.total;
          free.large -= need.large;
        }
        if (blocked) break;
      }
    }
    for (Claim* c : cut_waiting) dequeue(*c);
    next = pending_.empty() ? Clock::time_point::max() : time_of(pending_.begin()->first);
    if (more) next = std::min(next, now + std::chrono::milliseconds(100));
    next_check_ = next;
  }
  call(wake);
  return next;
}

BodyBudget::Claim::Claim(std::shared_ptr<BodyBudget> budget, std::function<void()> wake)
    : budget_(std::move(budget)), wake_(std::move(wake)) {}

BodyBudget::Claim::~Claim() { release(); }

bool BodyBudget::Claim::request(std::size_t total) {
  BodyBudget& b = *budget_;
  std::lock_guard lock(b.mutex_);
  // A body about to give way gets nothing more.
  if (state_ == State::waiting || state_ == State::cut) return false;
  if (total <= held_) return true;
  wanted_ = total;
  // Nobody passes a claim of its own kind already waiting, except a body that has begun: it keeps
  // coming, and it gives its room back the sooner for growing first.
  if ((held_ > 0 || b.waiting_[is_large(total)] == 0) && fits(needs(*this), b.free_room())) {
    b.grant(*this, nullptr);
    return true;
  }
  b.enqueue(*this);
  state_ = State::waiting;
  // A new waiter may need the room of holders already due.
  b.next_check_ = Clock::time_point::min();
  return false;
}

void BodyBudget::Claim::shrink(std::size_t total) {
  BodyBudget& b = *budget_;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(b.mutex_);
    if (total >= held_ || state_ != State::waiting) return;
    const bool watched = watch_ != Watch::none;
    b.unwatch(*this);
    b.set_held(*this, total);
    if (watched) b.watch(*this, Watch::pending, key_of(Clock::now()));
    b.grant_line(wake);
  }
  call(wake);
}

bool BodyBudget::Claim::leave() {
  BodyBudget& b = *budget_;
  std::lock_guard lock(b.mutex_);
  if (state_ != State::waiting) return state_ == State::holding;
  b.dequeue(*this);
  wanted_ = held_;
  state_ = held_ > 0 ? State::holding : State::idle;
  return false;
}

void BodyBudget::Claim::release() {
  BodyBudget& b = *budget_;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(b.mutex_);
    if (state_ == State::idle && held_ == 0) return;
    b.dequeue(*this);
    if (state_ == State::cut) {
      b.cut_total_ -= held_;
      if (is_large(held_)) b.cut_large_ -= held_;
    }
    b.unwatch(*this);
    b.set_held(*this, 0);
    wanted_ = 0;
    state_ = State::idle;
    b.grant_line(wake);
    // What the line still needs may now be found among those due.
    if (b.waiting_[0] + b.waiting_[1] > 0) b.next_check_ = Clock::time_point::min();
  }
  call(wake);
}

BodyBudget::Claim::State BodyBudget::Claim::state() const {
  std::lock_guard lock(budget_->mutex_);
  return state_;
}

std::size_t BodyBudget::Claim::held() const {
  std::lock_guard lock(budget_->mutex_);
  return held_;
}

void BodyBudget::Claim::progress(Clock::time_point at, std::size_t bytes) {
  std::lock_guard lock(pace_mutex_);
  Pace& p = pace_;
  if (at < p.origin) at = p.origin;
  const std::int64_t index = (at - p.origin) / bucket;
  if (index > p.newest) {
    const std::int64_t from = std::max(p.newest + 1, index - static_cast<std::int64_t>(Pace::ring_size) + 1);
    for (std::int64_t i = from; i <= index; ++i) p.ring[static_cast<std::size_t>(i) % Pace::ring_size] = 0;
    p.newest = index;
  }
  p.ring[static_cast<std::size_t>(p.newest) % Pace::ring_size] += bytes;
  p.received += bytes;
  p.last = std::max(p.last, at);
}

void BodyBudget::Claim::done_reading() {
  BodyBudget& b = *budget_;
  std::lock_guard lock(b.mutex_);
  if (state_ == State::cut) {
    b.cut_total_ -= held_;
    if (is_large(held_)) b.cut_large_ -= held_;
    state_ = State::holding;
    // The room the line was promised must be found elsewhere.
    b.next_check_ = Clock::time_point::min();
  }
  b.unwatch(*this);
}

}  // namespace tessaran::http
