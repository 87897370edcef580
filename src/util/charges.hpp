#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessaran::util {

// What each tenant has used of a shared resource: a tenant is charged one unit a second for each
// unit it holds, and its charge decays, halving every `half_life`, so that what it used long ago
// counts little. Its owner shares the resource by charge: the least charged waiter goes first, and
// nothing but not holding lowers a charge.
//
// Which tenants to remember is a bound on memory that a tenant could otherwise fill (any number of
// vaults), so it is chosen by charge alone: those that hold or wait are always kept, and past
// `max_idle` idle ones the least charged are forgotten first. A forgotten tenant starts again at
// none, as one never seen does; as it was lighter than every idle tenant kept, forgetting it lets
// no one pass a tenant it was behind, and a crowd of new tenants pushes out light charges only,
// never the heavy ones of whoever made the crowd.
//
// Not thread-safe: its owner locks.
class Charges {
 public:
  using Clock = std::chrono::steady_clock;

  struct Tenant {
    double used = 0;  // as of `at`; growing by `holding` a second meanwhile, and decaying
    Clock::time_point at;
    std::size_t holding = 0, waiting = 0;
    bool idle() const { return holding == 0 && waiting == 0; }
  };
  using Table = std::map<std::string, Tenant, std::less<>>;
  // Stable while the tenant holds or waits.
  using iterator = Table::iterator;

  Charges(Clock::duration half_life, std::size_t max_idle);

  // The tenant's entry, made at no charge for one not remembered.
  iterator tenant(std::string_view name, Clock::time_point now);
  double charge(const Tenant& t, Clock::time_point now) const;
  // 0 for one not remembered.
  double charge(std::string_view name, Clock::time_point now) const;

  void hold(iterator t, Clock::time_point now);
  void let_go(iterator t, Clock::time_point now);
  void wait(iterator t);
  void stop_waiting(iterator t);
  // Forgets idle tenants past max_idle, the least charged first.
  void forget(Clock::time_point now);

  std::size_t size() const { return table_.size(); }

 private:
  void settle(Tenant& t, Clock::time_point now) const;

  const double tau_;  // seconds for a charge to fall to 1/e
  const std::size_t max_idle_;
  Table table_;
  std::size_t idle_ = 0;  // of table_, those that neither hold nor wait
};

}  // namespace tessaran::util
