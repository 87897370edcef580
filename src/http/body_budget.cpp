#include "http/body_budget.hpp"

#include <algorithm>

namespace tessaran::http {

namespace {
std::size_t reserve_for_small(std::size_t bytes) { return std::max<std::size_t>(bytes / 8, 1024 * 1024); }
}  // namespace

BodyBudget::BodyBudget(std::size_t bytes)
    : capacity_(bytes), large_share_(bytes > reserve_for_small(bytes) ? bytes - reserve_for_small(bytes) : 0) {}

BodyBudget::Usage BodyBudget::usage() const {
  std::lock_guard lock(mutex_);
  return {held_, held_large_, line_.size()};
}

BodyBudget::Room BodyBudget::needs(const Claim& claim) {
  const std::size_t total = claim.wanted_ - claim.held_;
  const std::size_t large = is_large(claim.wanted_) ? claim.wanted_ - (is_large(claim.held_) ? claim.held_ : 0) : 0;
  return {total, large};
}

BodyBudget::Room BodyBudget::free_room() const {
  return {capacity_ - std::min(held_, capacity_), large_share_ - std::min(held_large_, large_share_)};
}

void BodyBudget::set_held(Claim& claim, std::size_t total) {
  held_ -= claim.held_;
  if (is_large(claim.held_)) held_large_ -= claim.held_;
  claim.held_ = total;
  held_ += total;
  if (is_large(total)) held_large_ += total;
}

void BodyBudget::set_reading(Claim& claim, bool reading) {
  if (claim.reading_ == reading) return;
  claim.reading_ = reading;
  if (reading) {
    readers_.push_back(&claim);
    claim.in_readers_ = std::prev(readers_.end());
  } else {
    readers_.erase(claim.in_readers_);
  }
}

// The claim's wanted bytes become held; it counts as having made progress now.
void BodyBudget::grant(Claim& claim, std::vector<std::function<void()>>* wake) {
  set_held(claim, claim.wanted_);
  claim.state_ = Claim::State::holding;
  const auto now = Clock::now();
  claim.last_progress_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  set_reading(claim, true);
  // The earliest this reader can count as stalled; the checks before it had no cause to look.
  next_check_ = std::min(next_check_, now + stall);
  if (wake) wake->push_back(claim.wake_);
}

void BodyBudget::grant_line(std::vector<std::function<void()>>& wake) {
  bool blocked[2] = {false, false};
  for (auto it = line_.begin(); it != line_.end() && !(blocked[0] && blocked[1]);) {
    Claim& claim = **it;
    const bool large = is_large(claim.wanted_);
    if (blocked[large] || !fits(needs(claim), free_room())) {
      blocked[large] = true;
      ++it;
      continue;
    }
    it = line_.erase(it);
    --waiting_[large];
    grant(claim, &wake);
  }
}

void BodyBudget::call(std::vector<std::function<void()>>& wake) {
  for (auto& f : wake) {
    if (f) f();
  }
}

BodyBudget::Clock::time_point BodyBudget::cut_stalled(Clock::time_point now) {
  std::vector<std::function<void()>> wake;
  Clock::time_point next;
  {
    std::lock_guard lock(mutex_);
    if (line_.empty()) {
      next_check_ = Clock::time_point::max();
      return next_check_;
    }
    if (now < next_check_) return next_check_;
    std::vector<std::pair<Clock::time_point, Claim*>> stalled;
    next = Clock::time_point::max();
    for (Claim* c : readers_) {
      if (c->state_ != Claim::State::holding) continue;
      const Clock::time_point last{Clock::duration(c->last_progress_.load(std::memory_order_relaxed))};
      if (last + stall <= now) {
        stalled.emplace_back(last, c);
      } else {
        next = std::min(next, last + stall);
      }
    }
    std::sort(stalled.begin(), stalled.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // The line as it would be granted once the room of the bodies already cut is back.
    Room free = free_room();
    free.total += cut_total_;
    free.large += cut_large_;
    bool blocked[2] = {false, false};
    for (Claim* waiter : line_) {
      const bool large = is_large(waiter->wanted_);
      if (blocked[large]) continue;
      const Room need = needs(*waiter);
      if (!fits(need, free)) {
        // Nothing is cut for a waiter that all the stalled bodies together could not make room for.
        Room could = free;
        for (const auto& [at, c] : stalled) {
          if (!c) continue;
          could.total += c->held_;
          if (is_large(c->held_)) could.large += c->held_;
        }
        if (!fits(need, could)) {
          blocked[large] = true;
          continue;
        }
      }
      for (auto& [at, c] : stalled) {
        if (fits(need, free)) break;
        // The longest-stalled body whose room helps this one.
        if (!c || (need.total <= free.total && !is_large(c->held_))) continue;
        c->state_ = Claim::State::cut;
        set_reading(*c, false);
        cut_total_ += c->held_;
        free.total += c->held_;
        if (is_large(c->held_)) {
          cut_large_ += c->held_;
          free.large += c->held_;
        }
        wake.push_back(c->wake_);
        c = nullptr;
      }
      if (!fits(need, free)) {
        blocked[large] = true;
        continue;
      }
      free.total -= need.total;
      free.large -= need.large;
    }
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
  // A body about to be cut gets nothing more.
  if (state_ == State::waiting || state_ == State::cut) return false;
  if (total <= held_) return true;
  wanted_ = total;
  const bool large = is_large(total);
  // Nobody passes a claim of its own kind already waiting, except a body that has begun: it keeps
  // coming, and it gives its room back the sooner for growing first.
  const bool growing = held_ > 0;
  if ((growing || b.waiting_[large] == 0) && fits(needs(*this), b.free_room())) {
    b.grant(*this, nullptr);
    return true;
  }
  auto at = b.line_.begin();
  if (growing) {
    while (at != b.line_.end() && (*at)->held_ > 0) ++at;
  } else {
    at = b.line_.end();
  }
  in_line_ = b.line_.insert(at, this);
  ++b.waiting_[large];
  state_ = State::waiting;
  // A new waiter may need the room of bodies that have stalled already.
  b.next_check_ = Clock::time_point::min();
  return false;
}

bool BodyBudget::Claim::leave() {
  BodyBudget& b = *budget_;
  std::lock_guard lock(b.mutex_);
  if (state_ != State::waiting) return state_ == State::holding;
  b.line_.erase(in_line_);
  --b.waiting_[is_large(wanted_)];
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
    if (state_ == State::waiting) {
      b.line_.erase(in_line_);
      --b.waiting_[is_large(wanted_)];
    }
    if (state_ == State::cut) {
      b.cut_total_ -= held_;
      if (is_large(held_)) b.cut_large_ -= held_;
    }
    b.set_reading(*this, false);
    b.set_held(*this, 0);
    wanted_ = 0;
    state_ = State::idle;
    b.grant_line(wake);
    // What the line still needs may now be found among the stalled.
    b.next_check_ = Clock::time_point::min();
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

void BodyBudget::Claim::progress(Clock::time_point at) {
  last_progress_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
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
  b.set_reading(*this, false);
}

}  // namespace tessaran::http
