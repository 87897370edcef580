#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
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
using End = Slots::End;
using Clock = Slots::Clock;

namespace {

// Takers on an I/O thread of their own. Every test resolves each of its takes before its slots go.
class SlotsTest : public ::testing::Test {
 protected:
  ~SlotsTest() override {
    guard_.reset();
    runner_.join();
  }

  std::future<Slots::Held> take(Slots& slots, std::string destination, std::chrono::milliseconds patience = 60s) {
    return asio::co_spawn(io_, slots.take(std::move(destination), Clock::now() + patience), asio::use_future);
  }
  Slots::Held held(Slots& slots, std::string destination) {
    auto f = take(slots, std::move(destination), 5s);
    Slots::Held h = f.get();
    EXPECT_TRUE(h) << "no slot at once";
    return h;
  }
  // One request of `destination` that ends as `end`.
  void ended(Slots& slots, std::string destination, End end) { held(slots, std::move(destination)).give_back(end); }
  static void wait_in_line(const Slots& slots, std::size_t n) {
    for (int i = 0; i < 5000 && slots.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slots.waiting(), n);
  }
  static bool ready(std::future<Slots::Held>& f) { return f.wait_for(0s) == std::future_status::ready; }
  // Each waiter in turn gets a slot and gives it back, whatever order they get them in.
  static void drain(std::vector<std::future<Slots::Held>>& line) {
    std::size_t left = line.size();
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
  // Requests that ended before, in this order: their destination and how each ended.
  std::vector<std::pair<std::string, End>> before;
  // Slots held when the waiters come (the last slot is held apart, and it is the one freed).
  std::vector<std::string> holders;
  // Waiters, in the order they ask.
  std::vector<std::string> waiters;
  std::string first;  // the waiter the freed slot goes to
};

}  // namespace

// A freed slot goes to a destination with standing before one without; then to the one holding the
// fewest; among those with standing to the one whose answers began earliest; then first come.
TEST_F(SlotsTest, AFreedSlotGoesToStandingThenTheFewestHeldThenSeniorityThenFirstCome) {
  const OrderCase cases[] = {
      {"standing before an earlier newcomer", {{"s", End::answered}}, {}, {"n", "s"}, "s"},
      {"the fewest held before standing since longer",
       {{"old", End::answered}, {"young", End::answered}},
       {"old"},
       {"old", "young"},
       "young"},
      {"the earlier run of answers first", {{"old", End::answered}, {"young", End::answered}}, {}, {"young", "old"}, "old"},
      {"a later answer keeps the run's start",
       {{"old", End::answered}, {"young", End::answered}, {"old", End::answered}},
       {},
       {"young", "old"},
       "old"},
      {"a time-out ends standing", {{"s", End::answered}, {"s", End::failed}}, {}, {"n", "s"}, "n"},
      {"a time-out starts the next run afresh",
       {{"old", End::answered}, {"young", End::answered}, {"old", End::failed}, {"old", End::answered}},
       {},
       {"old", "young"},
       "young"},
      {"an end of the server's own changes nothing", {{"s", End::answered}, {"s", End::ours}}, {}, {"n", "s"}, "s"},
      {"never answered is no standing", {{"s", End::failed}}, {}, {"n", "s"}, "n"},
      {"first come among newcomers", {}, {}, {"b", "a"}, "b"},
      {"first come among newcomers holding as many", {}, {"a", "b"}, {"b", "a"}, "b"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Slots slots(c.holders.size() + 1, 2);
    for (const auto& [destination, end] : c.before) {
      ended(slots, destination, end);
      std::this_thread::sleep_for(1ms);  // each run of answers begins at an instant of its own
    }
    std::vector<Slots::Held> held_now;
    for (const std::string& d : c.holders) held_now.push_back(held(slots, d));
    Slots::Held freed = held(slots, "elsewhere");
    std::vector<std::future<Slots::Held>> line;
    for (const std::string& d : c.waiters) {
      line.push_back(take(slots, d));
      wait_in_line(slots, line.size());
    }
    freed.give_back();
    std::optional<std::size_t> granted;
    for (int i = 0; i < 5000 && !granted; ++i) {
      for (std::size_t j = 0; j < line.size(); ++j) {
        if (ready(line[j])) granted = j;
      }
      if (!granted) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(granted) << "no waiter got the freed slot";
    EXPECT_EQ(c.waiters[*granted], c.first);
    EXPECT_EQ(slots.waiting(), c.waiters.size() - 1);
    held_now.clear();
    drain(line);
  }
}

// An answer keeps its destination's standing for Rules::standing_for, no longer.
TEST_F(SlotsTest, StandingLastsItsTimeFromTheLatestAnswer) {
  Slots slots(4, 4, Slots::Rules{0, 0ms, 1s});
  ended(slots, "s", End::answered);
  EXPECT_TRUE(slots.has_standing("s"));
  EXPECT_FALSE(slots.has_standing("t"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(slots.has_standing("s"));
  ended(slots, "s", End::answered);
  EXPECT_TRUE(slots.has_standing("s"));
}

// The table of standing is bounded: past its size a newcomer gets none, and those it holds keep theirs.
TEST_F(SlotsTest, ATableOfStandingThatIsFullKeepsThoseItHas) {
  Slots slots(4, 4, Slots::Rules{0, 0ms, std::chrono::hours(1), 3});
  for (const char* d : {"a", "b", "c", "d"}) ended(slots, d, End::answered);
  for (const char* d : {"a", "b", "c"}) EXPECT_TRUE(slots.has_standing(d)) << d;
  EXPECT_FALSE(slots.has_standing("d"));
  ended(slots, "b", End::failed);
  ended(slots, "d", End::answered);
  EXPECT_TRUE(slots.has_standing("d"));
}

// Destinations without standing together hold at most their part; the rest goes to destinations
// with standing at once, and a freed slot to a waiting newcomer only while newcomers hold less.
TEST_F(SlotsTest, NewcomersHoldAtMostTheirPartAndTheRestServesStandingAtOnce) {
  Slots slots(5, 5, Slots::Rules{3});
  ended(slots, "s", End::answered);
  std::vector<Slots::Held> n1;
  for (int i = 0; i < 3; ++i) n1.push_back(held(slots, "n1"));
  auto n2 = take(slots, "n2");
  wait_in_line(slots, 1);
  EXPECT_EQ(slots.in_use(), 3u);  // two slots are free, and kept
  Slots::Held s1 = held(slots, "s"), s2 = held(slots, "s");
  auto n3 = take(slots, "n3");
  wait_in_line(slots, 2);
  s1.give_back(End::answered);
  s2.give_back(End::answered);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slots.waiting(), 2u);
  EXPECT_FALSE(ready(n2) || ready(n3));

  // A newcomer that answers has standing from then on: what it still holds no longer counts, so
  // both waiters find room.
  n1.back().give_back(End::answered);
  n1.pop_back();
  Slots::Held h2 = n2.get(), h3 = n3.get();
  EXPECT_TRUE(h2);
  EXPECT_TRUE(h3);
}

// A waiter with standing, first in line with every slot taken, cuts the transfer that has run
// longest once it has run cut_after, and not before; the cut one's destination loses its standing;
// the freed slot is the waiter's.
TEST_F(SlotsTest, AWaiterWithStandingCutsTheLongestRunningTransferOnceItHasRunItsTime) {
  Slots slots(2, 2, Slots::Rules{0, 300ms});
  ended(slots, "s", End::answered);
  ended(slots, "hanger", End::answered);
  Cuts cuts;
  const auto first_taken = Clock::now();
  Slots::Held oldest = held(slots, "hanger");
  cuts.arm(oldest, "oldest");
  std::this_thread::sleep_for(20ms);
  Slots::Held younger = held(slots, "other");
  cuts.arm(younger, "younger");
  auto waiter = take(slots, "s");
  ASSERT_TRUE(cuts.wait_for(1, 5s));
  {
    std::lock_guard lock(cuts.mutex);
    EXPECT_EQ(cuts.seen[0].first, "oldest");
    EXPECT_GE(cuts.seen[0].second - first_taken, 300ms);
  }
  EXPECT_TRUE(oldest.was_cut());
  EXPECT_FALSE(younger.was_cut());
  EXPECT_FALSE(slots.has_standing("hanger"));
  EXPECT_TRUE(slots.has_standing("s"));

  // One cut for one waiter: while the cut one has not ended, nothing else is cut.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(cuts.count(), 1u);
  EXPECT_FALSE(ready(waiter));
  oldest.give_back(End::failed);
  Slots::Held got = waiter.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(slots.in_use("s"), 1u);
}

// Nothing is cut for a waiter without standing, for one whose destination holds its share while
// a slot is free, nor a holder that cannot be cut; such waiters wait out their time.
TEST_F(SlotsTest, NothingIsCutWhileASlotIsFreeNorForANewcomerNorAHolderThatCannotBe) {
  struct Case {
    const char* what;
    std::size_t count, per_destination;
    bool waiter_has_standing, holders_cuttable;
  };
  const Case cases[] = {
      {"a newcomer waits", 2, 2, false, true},
      {"a slot is free, the waiter's destination holds its share", 3, 1, true, true},
      {"the holders cannot be cut", 2, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slots slots(c.count, c.per_destination, Slots::Rules{0, 100ms});
    if (c.waiter_has_standing) ended(slots, "w", End::answered);
    Cuts cuts;
    std::vector<Slots::Held> holders;
    holders.push_back(held(slots, "w"));
    holders.push_back(held(slots, "h"));
    if (c.holders_cuttable) {
      for (auto& h : holders) cuts.arm(h, "holder");
    }
    auto waiter = take(slots, "w", 600ms);
    EXPECT_FALSE(waiter.get());  // waited out its time
    EXPECT_EQ(cuts.count(), 0u);
    EXPECT_EQ(slots.in_use(), 2u);
  }
}

// A holder that becomes cuttable once a waiter is in line is cut then; cuts come from whichever
// thread notices, and each waiter's cut frees the slot it gets.
TEST_F(SlotsTest, EachWaiterWithStandingCutsOneAndGetsASlot) {
  Slots slots(3, 3, Slots::Rules{0, 100ms});
  for (const char* d : {"a", "b", "c"}) ended(slots, d, End::answered);
  std::vector<Slots::Held> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(held(slots, "h"));
  std::vector<std::future<Slots::Held>> line;
  for (const char* d : {"a", "b", "c"}) {
    line.push_back(take(slots, d, 10s));
    wait_in_line(slots, line.size());
  }
  std::atomic<int> cut{0};
  for (auto& h : holders) {
    h.on_cut([&cut, &h] {
      ++cut;
      h.give_back(End::failed);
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

// A waiter cuts only transfers of destinations junior to its own, the longest-running of those:
// destinations that gained standing together do not cut each other's transfers in turn.
TEST_F(SlotsTest, AWaiterCutsOnlyTransfersOfDestinationsJuniorToItsOwn) {
  Slots slots(2, 2, Slots::Rules{0, 100ms});
  ended(slots, "senior", End::answered);
  std::this_thread::sleep_for(1ms);
  ended(slots, "junior", End::answered);
  Cuts cuts;
  Slots::Held senior = held(slots, "senior");
  cuts.arm(senior, "senior");
  std::this_thread::sleep_for(20ms);
  Slots::Held newcomer = held(slots, "newcomer");
  cuts.arm(newcomer, "newcomer");
  auto waiter = take(slots, "junior", 5s);
  ASSERT_TRUE(cuts.wait_for(1, 5s));
  {
    std::lock_guard lock(cuts.mutex);
    EXPECT_EQ(cuts.seen[0].first, "newcomer");
  }
  newcomer.give_back(End::failed);
  EXPECT_TRUE(waiter.get());

  // With only a senior's transfers in flight, nothing is cut for it.
  Slots::Held second = held(slots, "senior");
  cuts.arm(second, "senior");
  auto patient = take(slots, "junior", 600ms);
  EXPECT_FALSE(patient.get());
  EXPECT_EQ(cuts.count(), 1u);
  EXPECT_TRUE(slots.has_standing("senior"));
}
