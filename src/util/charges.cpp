/*
 * Keeps a decaying charge per tenant in a name-keyed map and counts the tenants that neither hold
 * nor wait, so that forget can trim them. A charge is stored lazily: `used` and `at` record its
 * value at the last change, charge() extends it to now, and settle writes that back before
 * `holding` changes, since the closed form assumes `holding` was constant since `at`. Callers get
 * an iterator from tenant, then call hold/let_go and wait/stop_waiting in matching pairs, and each
 * call keeps idle_ in step as the tenant becomes idle or stops being idle.
 */
#include "util/charges.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tessaran::util {

namespace {

double seconds(Charges::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Charges::Charges(Clock::duration half_life, std::size_t max_idle)
    : tau_(seconds(half_life) / std::log(2.0)), max_idle_(max_idle) {}

Charges::iterator Charges::tenant(std::string_view name, Clock::time_point now) {
  auto [it, added] = table_.try_emplace(std::string(name), Tenant{0, now, 0, 0});
  // A new entry holds and waits on nothing, so it starts idle.
  if (added) ++idle_;
  return it;
}

double Charges::charge(const Tenant& t, Clock::time_point now) const {
  // used' = holding - used / tau, solved over the time since `at`, in which `holding` did not change.
  const double settled = static_cast<double>(t.holding) * tau_;
  // The charge moves toward holding * tau. With holding 2 and tau 10, a charge of 0 tends to 20
  // and is about 20 - 20/e, or 12.6, after 10 s.
  return settled + (t.used - settled) * std::exp(-seconds(now - t.at) / tau_);
}

double Charges::charge(std::string_view name, Clock::time_point now) const {
  const auto it = table_.find(name);
  return it == table_.end() ? 0 : charge(it->second, now);
}

void Charges::settle(Tenant& t, Clock::time_point now) const {
  t.used = charge(t, now);
  t.at = now;
}

void Charges::hold(iterator t, Clock::time_point now) {
  if (t->second.idle()) --idle_;
  settle(t->second, now);
  ++t->second.holding;
}

void Charges::let_go(iterator t, Clock::time_point now) {
  settle(t->second, now);
  --t->second.holding;
  if (t->second.idle()) ++idle_;
}

void Charges::wait(iterator t) {
  if (t->second.idle()) --idle_;
  ++t->second.waiting;
}

void Charges::stop_waiting(iterator t) {
  --t->second.waiting;
  if (t->second.idle()) ++idle_;
}

void Charges::forget(Clock::time_point now) {
  if (idle_ <= max_idle_) return;
  // A quarter at once, so that a table kept full does not sort at each change.
  const std::size_t drop = idle_ - max_idle_ * 3 / 4;
  std::vector<std::pair<double, iterator>> idle;
  idle.reserve(idle_);
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    if (it->second.idle()) idle.emplace_back(charge(it->second, now), it);
  }
  // Only the partition matters: the `drop` least-charged entries come first, in any order among
  // themselves.
  std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop), idle.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < drop; ++i) table_.erase(idle[i].second);
  idle_ -= drop;
}

}  // namespace tessaran::util
