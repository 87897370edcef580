#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/body_budget.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
using Budget = http::BodyBudget;
using State = Budget::Claim::State;

namespace {

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t KiB = 1024;

// Claims on one budget that note, in order, which of them were woken.
struct Bodies {
  explicit Bodies(std::size_t bytes) : budget(std::make_shared<Budget>(bytes)) {}

  Budget::Claim& make(const std::string& name) {
    claims.push_back(std::make_unique<Budget::Claim>(budget, [this, name] { woken.push_back(name); }));
    return *claims.back();
  }
  std::string take_woken() {
    std::string out;
    for (const auto& name : woken) out += (out.empty() ? "" : " ") + name;
    woken.clear();
    return out;
  }

  std::shared_ptr<Budget> budget;
  // Before the claims: a claim released at the end may still wake another.
  std::vector<std::string> woken;
  std::vector<std::unique_ptr<Budget::Claim>> claims;
};

}  // namespace

TEST(BodyBudget, TheShareOfLargeBodiesLeavesAReserveForSmallOnes) {
  EXPECT_EQ(Budget(256 * MiB).large_share(), 224 * MiB);
  EXPECT_EQ(Budget(4 * MiB).large_share(), 3 * MiB);
  EXPECT_EQ(Budget(1 * MiB).large_share(), 0u);
}

TEST(BodyBudget, ClaimsPastTheBoundWaitAndAreGrantedInOrderAsRoomComes) {
  Bodies b(8 * MiB);  // 7 MiB for large bodies
  auto& first = b.make("first");
  auto& second = b.make("second");
  ASSERT_TRUE(first.request(3 * MiB));
  ASSERT_TRUE(second.request(3 * MiB));
  auto& big = b.make("big");
  auto& after = b.make("after");
  EXPECT_FALSE(big.request(4 * MiB));
  // It would fit, but a claim of its kind is ahead of it.
  EXPECT_FALSE(after.request(1 * MiB));
  EXPECT_EQ(big.state(), State::waiting);
  EXPECT_EQ(after.state(), State::waiting);
  EXPECT_EQ(b.budget->usage().waiting, 2u);
  EXPECT_EQ(b.budget->usage().held, 6 * MiB);

  first.release();
  EXPECT_EQ(b.take_woken(), "big");
  EXPECT_EQ(big.state(), State::holding);
  EXPECT_EQ(after.state(), State::waiting);
  second.release();
  EXPECT_EQ(b.take_woken(), "after");
  EXPECT_EQ(b.budget->usage().held, 5 * MiB);
  EXPECT_EQ(b.budget->usage().waiting, 0u);

  // A claim that leaves the line is never granted; the one behind it is.
  auto& gone = b.make("gone");
  auto& next = b.make("next");
  EXPECT_FALSE(gone.request(3 * MiB));
  EXPECT_FALSE(next.request(3 * MiB));
  EXPECT_FALSE(gone.leave());
  EXPECT_EQ(gone.state(), State::idle);
  big.release();
  EXPECT_EQ(b.take_woken(), "next");
  EXPECT_EQ(gone.held(), 0u);
  EXPECT_EQ(b.budget->usage().held, 4 * MiB);
}

TEST(BodyBudget, SmallBodiesPassWhileLargeOnesFillTheirShare) {
  Bodies b(8 * MiB);
  std::vector<Budget::Claim*> large;
  for (int i = 0; i < 3; ++i) {
    large.push_back(&b.make("large"));
    ASSERT_TRUE(large.back()->request(2 * MiB + 256 * KiB));
  }
  auto& waiting = b.make("waiting");
  EXPECT_FALSE(waiting.request(2 * MiB));
  // Small bodies fill what the large ones leave, passing the large one in line.
  std::vector<Budget::Claim*> small;
  for (int i = 0; i < 20; ++i) {
    small.push_back(&b.make("small"));
    ASSERT_TRUE(small.back()->request(64 * KiB)) << i;
  }
  auto& over = b.make("over");
  EXPECT_FALSE(over.request(64 * KiB));
  EXPECT_EQ(b.budget->usage().held, 8 * MiB);
  EXPECT_EQ(b.budget->usage().held_large, 6 * MiB + 768 * KiB);

  small[0]->release();
  EXPECT_EQ(b.take_woken(), "over");
  large[0]->release();
  EXPECT_EQ(b.take_woken(), "waiting");

  // With no large body held, small ones may take the whole budget.
  Bodies only_small(2 * MiB);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(only_small.make("s").request(64 * KiB)) << i;
  EXPECT_FALSE(only_small.make("s").request(1));
}

TEST(BodyBudget, AGrowingBodyMovesIntoTheLargeShareAndGrowsBeforeNewOnes) {
  Bodies b(8 * MiB);  // 7 MiB for large bodies
  auto& chunked = b.make("chunked");
  ASSERT_TRUE(chunked.request(64 * KiB));
  EXPECT_EQ(b.budget->usage().held_large, 0u);
  ASSERT_TRUE(chunked.request(2 * MiB));
  EXPECT_EQ(b.budget->usage().held_large, 2 * MiB);
  EXPECT_EQ(b.budget->usage().held, 2 * MiB);
  auto& other = b.make("other");
  ASSERT_TRUE(other.request(3 * MiB));
  auto& fresh = b.make("fresh");
  EXPECT_FALSE(fresh.request(3 * MiB));
  // A body that has begun passes the line while there is room for it...
  EXPECT_TRUE(chunked.request(2560 * KiB));
  // ...and waits at its head when there is not, keeping what it has.
  EXPECT_FALSE(chunked.request(4608 * KiB));
  EXPECT_EQ(chunked.state(), State::waiting);
  EXPECT_EQ(chunked.held(), 2560 * KiB);
  other.release();
  EXPECT_EQ(b.take_woken(), "chunked");
  EXPECT_EQ(chunked.held(), 4608 * KiB);
  EXPECT_EQ(fresh.state(), State::waiting);
  // Leaving the line keeps what is held; releasing gives it all back.
  EXPECT_FALSE(chunked.request(7680 * KiB));
  EXPECT_FALSE(chunked.leave());
  EXPECT_EQ(chunked.state(), State::holding);
  EXPECT_EQ(chunked.held(), 4608 * KiB);
  chunked.release();
  EXPECT_EQ(b.take_woken(), "fresh");
  EXPECT_EQ(b.budget->usage().held, 3 * MiB);
}

namespace {

// `per_second` bytes in the middle of each second of [from, to), counted from `start`.
void feed(Budget::Claim& claim, Budget::Clock::time_point start, int from, int to, std::size_t per_second) {
  for (int s = from; s < to; ++s) claim.progress(start + std::chrono::milliseconds(1000 * s + 500), per_second);
}

}  // namespace

TEST(BodyBudget, WhileBodiesWaitTheHoldersTooSlowToFinishGiveWayFurthestFromDoneFirst) {
  Bodies b(8 * MiB);  // 7 MiB for large bodies
  const auto start = Budget::Clock::now();
  struct Holder {
    const char* name;
    std::function<void(Budget::Claim&)> sends;
  };
  // Each holds 1.5 MiB; by 8 s:
  const Holder holders[] = {
      // nothing at all: stalled;
      {"stalled", [](Budget::Claim&) {}},
      // 600 B/s: 43 minutes to go;
      {"slow", [&](Budget::Claim& c) { feed(c, start, 0, 8, 600); }},
      // 1.4 MiB at once, then nothing for 7.5 s: stalled, with the least left of the three;
      {"burst", [&](Budget::Claim& c) { c.progress(start + 500ms, 1400 * KiB); }},
      // 50 KiB/s: 23 s to go, well within the minute.
      {"fast", [&](Budget::Claim& c) { feed(c, start, 0, 8, 50 * KiB); }},
  };
  for (const auto& h : holders) {
    auto& c = b.make(h.name);
    ASSERT_TRUE(c.request(1536 * KiB));
    h.sends(c);
  }
  // A body that is whole waits for its handler, not for its bytes: it never gives way.
  auto& whole = b.make("whole");
  ASSERT_TRUE(whole.request(512 * KiB));
  whole.done_reading();

  // Without anyone waiting nobody gives way, however slow.
  EXPECT_EQ(b.budget->make_way(start + 60s), Budget::Clock::time_point::max());
  EXPECT_EQ(b.take_woken(), "");

  auto& first = b.make("first");
  auto& second = b.make("second");
  auto& third = b.make("third");
  EXPECT_FALSE(first.request(2 * MiB));
  EXPECT_FALSE(second.request(2 * MiB));
  EXPECT_FALSE(third.request(1 * MiB));
  // Before 5 s nobody is judged: the next look is when the first could be.
  const auto next = b.budget->make_way(start + 1s);
  EXPECT_GT(next, start + 4s);
  EXPECT_LE(next, start + 6s);
  EXPECT_EQ(b.take_woken(), "");
  // One for each waiter, as far as the line needs, the one with most left first.
  b.budget->make_way(start + 8s);
  EXPECT_EQ(b.take_woken(), "stalled slow burst");
  // Their room is on its way back: nobody else gives way for the same waiters.
  b.budget->make_way(start + 9s);
  EXPECT_EQ(b.take_woken(), "");
  for (auto& c : b.claims) {
    if (c->state() == State::cut) c->release();
  }
  EXPECT_EQ(b.take_woken(), "first second third");
  EXPECT_EQ(b.claims[3]->state(), State::holding);  // fast
}

TEST(BodyBudget, APaceThatMendsOrABodyThatTurnsOutWholeKeepsItsRoom) {
  Bodies b(4 * MiB);  // 3 MiB for large bodies
  const auto start = Budget::Clock::now();
  auto& mending = b.make("mending");
  auto& finishing = b.make("finishing");
  auto& idle = b.make("idle");
  ASSERT_TRUE(mending.request(1 * MiB));
  ASSERT_TRUE(finishing.request(1 * MiB));
  ASSERT_TRUE(idle.request(1 * MiB));
  feed(mending, start, 0, 6, 600);
  feed(finishing, start, 0, 6, 700);
  auto& waiter = b.make("waiter");
  EXPECT_FALSE(waiter.request(2 * MiB));
  // All three are found slow at 6 s; the two needed give way, the one with most left first.
  b.budget->make_way(start + 6s);
  EXPECT_EQ(b.take_woken(), "idle mending");
  // One turns out whole before it acts on its cut: it keeps its room after all...
  mending.done_reading();
  EXPECT_EQ(mending.state(), State::holding);
  // ...and the other found slow, which has since sped up, is judged again before it gives way.
  feed(finishing, start, 6, 12, 200 * KiB);
  b.budget->make_way(start + 12s);
  EXPECT_EQ(b.take_woken(), "");
  EXPECT_EQ(finishing.state(), State::holding);
  idle.release();
  mending.release();
  EXPECT_EQ(b.take_woken(), "waiter");
}

TEST(BodyBudget, SmallBodiesGiveWayInTheReserveAndLargeOnesForSmallWaitersToo) {
  Bodies b(2 * MiB);  // 1 MiB for large bodies, 1 MiB kept for small ones
  const auto start = Budget::Clock::now();
  auto& large = b.make("large");
  ASSERT_TRUE(large.request(1 * MiB));
  feed(large, start, 0, 6, 600);
  std::vector<Budget::Claim*> small;
  for (int i = 0; i < 16; ++i) {
    small.push_back(&b.make("small" + std::to_string(i)));
    ASSERT_TRUE(small.back()->request(64 * KiB));
    // 500 B/s for 64 KiB: more than two minutes to go, but less left than the large body.
    feed(*small.back(), start, 0, 6, i == 3 ? 0 : 500);
  }
  auto& waiter = b.make("waiter");
  EXPECT_FALSE(waiter.request(32 * KiB));
  // Any of them would do: the large one has most left.
  b.budget->make_way(start + 6s);
  EXPECT_EQ(b.take_woken(), "large");
  large.release();
  EXPECT_EQ(b.take_woken(), "waiter");
  waiter.done_reading();

  // With only small ones slow, the one furthest from done goes: the one that sent nothing.
  auto& more = b.make("more");
  ASSERT_TRUE(more.request(1 * MiB - 32 * KiB));
  more.done_reading();
  auto& next = b.make("next");
  EXPECT_FALSE(next.request(16 * KiB));
  b.budget->make_way(start + 7s);
  EXPECT_EQ(b.take_woken(), "small3");
}

TEST(BodyBudget, AChunkedBodyWaitingToGrowHoldsWhatItFilledAndCountsAsBringingNothing) {
  Bodies b(4 * MiB);  // 3 MiB for large bodies
  const auto start = Budget::Clock::now();
  auto& other = b.make("other");
  ASSERT_TRUE(other.request(2 * MiB));
  feed(other, start, 0, 20, 200 * KiB);
  auto& chunked = b.make("chunked");
  ASSERT_TRUE(chunked.request(1 * MiB));
  chunked.progress(start + 100ms, 900 * KiB);
  // It needs 2 MiB to grow and waits, holding only the 900 KiB it filled.
  EXPECT_FALSE(chunked.request(2 * MiB));
  chunked.shrink(900 * KiB);
  EXPECT_EQ(chunked.held(), 900 * KiB);
  EXPECT_EQ(b.budget->usage().held, 2 * MiB + 900 * KiB);
  // While it waits it brings nothing, as far as others are concerned: once it has stalled, a
  // waiter behind it may take its room, though what it has filled says it is nearly done.
  auto& small = b.make("small");
  ASSERT_TRUE(small.request(64 * KiB));
  small.done_reading();
  auto& waiter = b.make("waiter");
  EXPECT_FALSE(waiter.request(1 * MiB));
  b.budget->make_way(start + 3s);
  EXPECT_EQ(b.take_woken(), "");
  b.budget->make_way(start + 6s);
  EXPECT_EQ(b.take_woken(), "chunked");
  EXPECT_EQ(chunked.state(), State::cut);
  // Giving way ended its wait; its release gives its room and its place to the next.
  EXPECT_FALSE(chunked.leave());
  chunked.release();
  EXPECT_EQ(b.take_woken(), "waiter");
  EXPECT_EQ(b.budget->usage().waiting, 0u);

  // A grower whose client goes leaves the line and gives its room back on release.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(b.make("filler").request(64 * KiB));
  auto& grower = b.make("grower");
  ASSERT_TRUE(grower.request(32 * KiB));
  EXPECT_FALSE(grower.request(128 * KiB));
  auto& behind = b.make("behind");
  EXPECT_FALSE(behind.request(64 * KiB));
  EXPECT_EQ(b.budget->usage().waiting, 2u);
  grower.release();
  EXPECT_EQ(b.take_woken(), "behind");
  EXPECT_EQ(b.budget->usage().waiting, 0u);
}

TEST(BodyBudget, NothingGivesWayForAWaiterThatTheDueCouldNotMakeRoomFor) {
  Bodies b(4 * MiB);  // 3 MiB for large bodies, 1 MiB kept for small ones
  const auto start = Budget::Clock::now();
  std::vector<Budget::Claim*> small;
  for (int i = 0; i < 16; ++i) {
    small.push_back(&b.make("small"));
    ASSERT_TRUE(small.back()->request(64 * KiB));
  }
  auto& large = b.make("large");
  ASSERT_TRUE(large.request(2 * MiB));
  large.done_reading();
  auto& waiter = b.make("waiter");
  EXPECT_FALSE(waiter.request(2 * MiB));
  // Every small body is due, but all of them would free 1 MiB of the total and nothing of the
  // large share.
  b.budget->make_way(start + 60s);
  EXPECT_EQ(b.take_woken(), "");
  large.release();
  EXPECT_EQ(b.take_woken(), "waiter");
}

TEST(BodyBudget, ClaimsFromManyThreadsNeverHoldMoreThanTheBudgetWhileHoldersGiveWay) {
  auto budget = std::make_shared<Budget>(4 * MiB);
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Budget::Claim claim(budget, {});
        const std::size_t size = (i + t) % 3 == 0 ? 1536 * KiB : 48 * KiB;
        const auto now = Budget::Clock::now();
        if (!claim.request(size)) {
          // Those that wait look for holders to give way, as far in as a minute on.
          budget->make_way(now + std::chrono::seconds(i % 60));
          claim.leave();
          continue;
        }
        claim.progress(now, size / 2);
        const auto held = budget->usage().held;
        for (auto seen = peak.load(); held > seen && !peak.compare_exchange_weak(seen, held);) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 4 * MiB);
  EXPECT_GT(peak.load(), 0u);
  EXPECT_EQ(budget->usage().held, 0u);
  EXPECT_EQ(budget->usage().waiting, 0u);
}
