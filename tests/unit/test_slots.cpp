#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/blocking.hpp"

using namespace tessaran;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::Slots;
using Clock = Slots::Clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takers on an I/O thread of their own. Every test resolves each of its takes before its slots go.
class SlotsTest : public ::testing::Test {
 protected:
  ~SlotsTest() override {
    guard_.reset();
    runner_.join();
  }

  std::future<Slots::Held> take(Slots& slots, std::string destination, std::string tenant,
                                std::chrono::milliseconds patience = 60s) {
    return asio::co_spawn(io_, slots.take(std::move(destination), std::move(tenant), Clock::now() + patience),
                          asio::use_future);
  }
  Slots::Held held(Slots& slots, std::string destination, std::string tenant) {
    auto f = take(slots, std::move(destination), std::move(tenant), 5s);
    Slots::Held h = f.get();
    EXPECT_TRUE(h) << "no slot at once";
    return h;
  }
  // `tenant` holds a slot for at least `d`, and gives it back.
  void use(Slots& slots, const std::string& tenant, std::chrono::milliseconds d) {
    Slots::Held h = held(slots, "used-" + tenant, tenant);
    std::this_thread::sleep_for(d);
  }
  static void wait_in_line(const Slots& slots, std::size_t n) {
    for (int i = 0; i < 5000 && slots.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slots.waiting(), n);
  }
  static bool ready(std::future<Slots::Held>& f) { return f.wait_for(0s) == std::future_status::ready; }
  // Each waiter in turn gets a slot and gives it back, whatever order they get them in.
  static void drain(std::vector<std::future<Slots::Held>>& line) {
    std::size_t left = 0;
    for (auto& f : line) left += f.valid() ? 1 : 0;
    for (int i = 0; i < 10000 && left > 0; ++i) {
      for (auto& f : line) {
        if (f.valid() && ready(f)) {
          EXPECT_TRUE(f.get());
          --left;
        }
      }
      if (left > 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(left, 0u) << "waiters left in line";
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread runner_{[this] { io_.run(); }};
};

// Cuts as a holder sees them: which holder, when.
struct Cuts {
  std::mutex mutex;
  std::vector<std::pair<std::string, Clock::time_point>> seen;

  void arm(Slots::Held& h, std::string name) {
    h.on_cut([this, name] {
      std::lock_guard lock(mutex);
      seen.emplace_back(name, Clock::now());
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (count() < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return count() >= n;
  }
};

struct OrderCase {
  const char* what;
  // What vaults used before, in this order: the vault and how long it held a slot.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> before;
  // The waiters' vaults, in the order they ask, each for a destination of its own.
  std::vector<std::string> waiters;
  std::size_t first;  // the waiter the freed slot goes to
};

}  // namespace

// A freed slot goes to the waiter whose vault has used the least lately, whoever asked first and
// however many waiters a heavier vault has; among equals, to the first that asked.
TEST_F(SlotsTest, AFreedSlotGoesToTheVaultThatHasUsedLeastThenFirstCome) {
  const OrderCase cases[] = {
      {"a vault that has used none goes before a heavy vault's waiters that asked first",
       {{"heavy", 150ms}},
       {"heavy", "heavy", "heavy", "new"},
       3},
      {"a vault that has used none goes before many heavy vaults' waiters",
       {{"h1", 60ms}, {"h2", 60ms}, {"h3", 60ms}},
       {"h1", "h2", "h3", "new"},
       3},
      {"the lighter of two that have used some", {{"more", 200ms}, {"less", 50ms}}, {"more", "less"}, 1},
      {"first come among vaults that have used none", {}, {"p", "q", "r"}, 0},
      {"first come among a vault's own waiters", {{"v", 50ms}}, {"v", "v"}, 0},
      {"requests without a vault share one charge", {{"", 150ms}}, {"", "vault"}, 1},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Slots slots(1);
    for (const auto& [tenant, d] : c.before) use(slots, tenant, d);
    Slots::Held holder = held(slots, "holder", "holder");
    std::vector<std::future<Slots::Held>> line;
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      line.push_back(take(slots, "d" + std::to_string(i), c.waiters[i]));
      wait_in_line(slots, line.size());
    }
    holder.give_back();
    ASSERT_EQ(line[c.first].wait_for(5s), std::future_status::ready);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i != c.first) EXPECT_FALSE(ready(line[i])) << "waiter " << i;
    }
    EXPECT_TRUE(line[c.first].get());
    drain(line);
  }
}

// A vault is charged while its transfers run, one slot-second a second each, and the charge decays
// by half every half-life once it holds none.
TEST_F(SlotsTest, AVaultIsChargedWhileItHoldsAndItsChargeDecays) {
  Slots slots(4, 0, Slots::Rules{0ms, 300ms});
  EXPECT_EQ(slots.charge("v"), 0.0);
  const auto before = Clock::now();
  Slots::Held a = held(slots, "a", "v");
  Slots::Held b = held(slots, "b", "v");
  const auto taken = Clock::now();
  std::this_thread::sleep_for(200ms);
  const double running = slots.charge("v");
  // Two slots for at least 200 ms and at most the time since the first was asked for, less decay.
  EXPECT_GE(running, 2 * 0.2 * std::pow(0.5, seconds(Clock::now() - taken) / 0.3));
  EXPECT_LE(running, 2 * seconds(Clock::now() - before));
  a.give_back();
  b.give_back();
  const auto t0_low = Clock::now();
  const double c0 = slots.charge("v");
  const auto t0_high = Clock::now();
  std::this_thread::sleep_for(600ms);
  const auto t1_low = Clock::now();
  const double c1 = slots.charge("v");
  const auto t1_high = Clock::now();
  EXPECT_LE(c1, c0 * std::pow(0.5, seconds(t1_low - t0_high) / 0.3) * 1.001);
  EXPECT_GE(c1, c0 * std::pow(0.5, seconds(t1_high - t0_low) / 0.3) * 0.999);
  EXPECT_EQ(slots.charge("other"), 0.0);
}

// A transfer still running counts against its vault: a vault that is holding a slot waits behind
// one that used less in all, though that one's use has ended and the holder asked first.
TEST_F(SlotsTest, ARunningTransferCountsAgainstItsVault) {
  Slots slots(3);
  use(slots, "done", 100ms);
  Slots::Held running = held(slots, "r0", "running");
  Slots::Held other = held(slots, "x0", "x");
  Slots::Held freed = held(slots, "x1", "x");
  std::this_thread::sleep_for(250ms);
  EXPECT_GT(slots.charge("running"), slots.charge("done"));
  std::vector<std::future<Slots::Held>> line;
  line.push_back(take(slots, "r1", "running"));
  wait_in_line(slots, 1);
  line.push_back(take(slots, "d1", "done"));
  wait_in_line(slots, 2);
  freed.give_back();
  ASSERT_EQ(line[1].wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ready(line[0]));
  EXPECT_TRUE(line[1].get());
  running.give_back();
  drain(line);
}

// One destination holds at most its share: a waiter of a destination that holds it waits, however
// little its vault has used, and a freed slot goes to the next waiter whose destination has room.
TEST_F(SlotsTest, ADestinationHoldsNoMoreThanItsShareWhateverItsVaultHasUsed) {
  Slots slots(3, 2);
  use(slots, "heavy", 150ms);
  Slots::Held a1 = held(slots, "a", "h1");
  Slots::Held a2 = held(slots, "a", "h2");
  // A slot is free, but not for "a".
  auto light = take(slots, "a", "light");
  wait_in_line(slots, 1);
  Slots::Held b = held(slots, "b", "heavy");
  EXPECT_EQ(slots.in_use("a"), 2u);
  auto heavy = take(slots, "c", "heavy");
  wait_in_line(slots, 2);
  b.give_back();
  ASSERT_EQ(heavy.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(heavy.get());
  EXPECT_FALSE(ready(light));
  a1.give_back();
  ASSERT_EQ(light.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(light.get());
  EXPECT_EQ(slots.in_use("a"), 1u);
}

// A wait that runs out ends empty-handed (the caller's refusal) and leaves the line; a deadline
// already past ends at once.
TEST_F(SlotsTest, AWaitThatRunsOutEndsWithoutASlotAndLeavesTheLine) {
  Slots slots(1);
  Slots::Held holder = held(slots, "d", "h");
  const auto start = Clock::now();
  auto patient = take(slots, "e", "v", 150ms);
  EXPECT_FALSE(patient.get());
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_EQ(slots.waiting(), 0u);
  auto late = take(slots, "e", "v", -1ms);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  holder.give_back();
  EXPECT_EQ(slots.in_use(), 0u);
}

// Past the bound of idle vaults remembered, the least charged are forgotten; vaults that hold or
// wait are kept whatever their number, and a crowd of new vaults does not wash out a heavy charge.
TEST_F(SlotsTest, TheTableOfChargesForgetsTheLightestIdleVaultsPastItsBound) {
  Slots slots(12, 0, Slots::Rules{0ms, std::chrono::minutes(1), 8});
  // Every slot for 500 ms: heavier than any holder below becomes while the crowd comes and goes,
  // however slowly a loaded machine runs it.
  {
    std::vector<Slots::Held> all;
    for (int i = 0; i < 12; ++i) all.push_back(held(slots, "used-heavy", "heavy"));
    std::this_thread::sleep_for(500ms);
  }
  std::vector<Slots::Held> holders;
  for (int i = 0; i < 10; ++i) holders.push_back(held(slots, "h" + std::to_string(i), "holder" + std::to_string(i)));
  for (int i = 0; i < 200; ++i) held(slots, "crowd", "crowd" + std::to_string(i)).give_back();
  EXPECT_LE(slots.tenants(), 10u + 8u);
  EXPECT_GT(slots.charge("heavy"), 5.0);
  for (int i = 0; i < 10; ++i) EXPECT_GT(slots.charge("holder" + std::to_string(i)), 0.0) << i;
  holders.clear();
  EXPECT_LE(slots.tenants(), 8u);
  EXPECT_GT(slots.charge("heavy"), 5.0);
}

// When every slot is taken, the first in line cuts the longest-running transfer of the vault
// charged most, once it has run cut_after, and one only while that one ends.
TEST_F(SlotsTest, TheFirstInLineCutsTheMostChargedVaultsLongestRunningTransfer) {
  Slots slots(3, 3, Slots::Rules{100ms});
  use(slots, "heavy", 300ms);
  use(slots, "medium", 150ms);
  Cuts cuts;
  const auto first_taken = Clock::now();
  Slots::Held oldest = held(slots, "h", "heavy");
  cuts.arm(oldest, "heavy-oldest");
  Slots::Held medium = held(slots, "m", "medium");
  cuts.arm(medium, "medium");
  std::this_thread::sleep_for(20ms);
  Slots::Held younger = held(slots, "h", "heavy");
  cuts.arm(younger, "heavy-younger");
  auto waiter = take(slots, "w", "light");
  ASSERT_TRUE(cuts.wait_for(1, 5s));
  {
    std::lock_guard lock(cuts.mutex);
    EXPECT_EQ(cuts.seen[0].first, "heavy-oldest");
    EXPECT_GE(cuts.seen[0].second - first_taken, 100ms);
  }
  EXPECT_TRUE(oldest.was_cut());
  EXPECT_FALSE(younger.was_cut());
  EXPECT_FALSE(medium.was_cut());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cuts.count(), 1u);
  EXPECT_FALSE(ready(waiter));
  oldest.give_back();
  Slots::Held got = waiter.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(slots.in_use("w"), 1u);
}

// A holder's charge grows while it holds: a waiter whose vault has used some cuts a fresh vault's
// transfers only once that vault's charge has passed its own by cut_after.
TEST_F(SlotsTest, AWaiterCutsOnlyAVaultChargedMoreThanItselfByCutAfter) {
  Slots slots(2, 2, Slots::Rules{100ms});
  use(slots, "waiter", 300ms);
  Cuts cuts;
  const auto taken = Clock::now();
  std::vector<Slots::Held> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(held(slots, "h", "fresh"));
    cuts.arm(holders.back(), "fresh");
  }
  auto waiter = take(slots, "w", "waiter", 5s);
  ASSERT_TRUE(cuts.wait_for(1, 5s));
  // Two slots held: past the waiter's 0.3 s and cut_after once they have held 0.2 s each.
  {
    std::lock_guard lock(cuts.mutex);
    EXPECT_GE(cuts.seen[0].second - taken, 195ms);
  }
  for (auto& h : holders) {
    if (h.was_cut()) h.give_back();
  }
  EXPECT_TRUE(waiter.get());
}

// Nothing is cut while the waiter's destination holds its share, nor a holder that cannot be cut,
// nor a transfer of the waiter's own vault; such waiters wait out their time.
TEST_F(SlotsTest, NothingIsCutForAFullDestinationNorAnUncuttableHolderNorTheWaitersOwnVault) {
  struct Case {
    const char* what;
    std::size_t count, per_destination;
    bool holders_cuttable;
    std::string holders_vault;
  };
  const Case cases[] = {
      {"a slot is free, the waiter's destination holds its share", 3, 1, true, "heavy"},
      {"the holders cannot be cut", 2, 2, false, "heavy"},
      {"the holders are of the waiter's own vault", 2, 2, true, "light"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slots slots(c.count, c.per_destination, Slots::Rules{100ms});
    use(slots, c.holders_vault, 300ms);
    Cuts cuts;
    std::vector<Slots::Held> holders;
    holders.push_back(held(slots, "w", c.holders_vault));
    holders.push_back(held(slots, "h", c.holders_vault));
    if (c.holders_cuttable) {
      for (auto& h : holders) cuts.arm(h, "holder");
    }
    auto waiter = take(slots, "w", "light", 600ms);
    EXPECT_FALSE(waiter.get());  // waited out its time
    EXPECT_EQ(cuts.count(), 0u);
    EXPECT_EQ(slots.in_use(), 2u);
  }
}

// A holder that becomes cuttable once waiters are in line is cut then; cuts come from whichever
// thread notices, and each waiter's cut frees the slot it gets.
TEST_F(SlotsTest, EachLighterWaiterCutsOneAndGetsASlot) {
  Slots slots(3, 3, Slots::Rules{100ms});
  use(slots, "heavy", 300ms);
  std::vector<Slots::Held> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(held(slots, "h", "heavy"));
  std::vector<std::future<Slots::Held>> line;
  for (const char* v : {"a", "b", "c"}) {
    line.push_back(take(slots, v, v, 10s));
    wait_in_line(slots, line.size());
  }
  std::atomic<int> cut{0};
  for (auto& h : holders) {
    h.on_cut([&cut, &h] {
      ++cut;
      h.give_back();
    });
  }
  // Kept until all are in: a slot given back would let the next waiter in without its cut.
  std::vector<Slots::Held> got;
  for (auto& f : line) {
    got.push_back(f.get());
    EXPECT_TRUE(got.back());
  }
  EXPECT_EQ(cut.load(), 3);
  EXPECT_EQ(slots.waiting(), 0u);
}
