#include <gtest/gtest.h>

#include <chrono>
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

TEST(BodyBudget, WhileBodiesWaitTheLongestStalledAreCutAsFarAsTheLineNeeds) {
  Bodies b(8 * MiB);
  const auto start = Budget::Clock::now();
  auto& early = b.make("early");
  auto& late = b.make("late");
  auto& flowing = b.make("flowing");
  auto& whole = b.make("whole");
  for (auto* c : {&early, &late, &flowing, &whole}) ASSERT_TRUE(c->request(1536 * KiB));
  early.progress(start + 1s);
  late.progress(start + 2s);
  flowing.progress(start + 4s);
  // A body that is whole waits for its handler, not for its bytes: it is never cut.
  whole.done_reading();

  // Without anyone waiting nothing is cut, however long the bodies have stalled.
  EXPECT_EQ(b.budget->cut_stalled(start + 60s), Budget::Clock::time_point::max());
  EXPECT_EQ(b.take_woken(), "");

  auto& waiter = b.make("waiter");
  EXPECT_FALSE(waiter.request(2 * MiB));
  // Nobody has stalled for 5 s yet: the next look is when the first could have.
  EXPECT_EQ(b.budget->cut_stalled(start + 5500ms), start + 6s);
  EXPECT_EQ(b.take_woken(), "");
  flowing.progress(start + 7s);
  // The two stalled bodies, the longest-stalled first: one is enough for the waiter.
  b.budget->cut_stalled(start + 8s);
  EXPECT_EQ(b.take_woken(), "early");
  EXPECT_EQ(early.state(), State::cut);
  EXPECT_EQ(late.state(), State::holding);
  // Its room is on its way back: nothing more is cut for the same waiter.
  b.budget->cut_stalled(start + 20s);
  EXPECT_EQ(b.take_woken(), "");
  early.release();
  EXPECT_EQ(b.take_woken(), "waiter");
  waiter.progress(start + 28s);

  // A body that turns out whole before it acts on its cut is not cut after all.
  auto& second = b.make("second");
  EXPECT_FALSE(second.request(2 * MiB));
  b.budget->cut_stalled(start + 30s);
  EXPECT_EQ(b.take_woken(), "late");
  late.done_reading();
  EXPECT_EQ(late.state(), State::holding);
  // The room it was to give is needed still: the next stalled one goes.
  b.budget->cut_stalled(start + 31s);
  EXPECT_EQ(b.take_woken(), "flowing");
  flowing.release();
  EXPECT_EQ(b.take_woken(), "second");
}

TEST(BodyBudget, NothingIsCutForAWaiterThatTheStalledCouldNotMakeRoomFor) {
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
  // Cutting every small body would free 1 MiB of the total but nothing of the large share.
  b.budget->cut_stalled(start + 60s);
  EXPECT_EQ(b.take_woken(), "");
  large.release();
  EXPECT_EQ(b.take_woken(), "waiter");
}

TEST(BodyBudget, ClaimsFromManyThreadsNeverHoldMoreThanTheBudget) {
  auto budget = std::make_shared<Budget>(4 * MiB);
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Budget::Claim claim(budget, {});
        const std::size_t size = (i + t) % 3 == 0 ? 1536 * KiB : 48 * KiB;
        if (!claim.request(size)) {
          claim.leave();
          continue;
        }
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
