/*
 * Tests of AnswerBudget, which leases bytes to answers and queues callers when room runs out. A
 * share for large answers keeps part of the total free for small ones, a lagging writer can be cut
 * while others wait, and a cancelled waiter gives up its place. The Answers harness runs each
 * lease as a coroutine on one strand and runs the io_context briefly after each step. A test can
 * therefore check, right after each call, whether a lease was granted or is still waiting.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "http/answer_budget.hpp"

using namespace tessaran;
using http::AnswerBudget;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// Answers taking their room on one strand, each a coroutine of its own, run a moment at a time.
class Answers {
 public:
  explicit Answers(AnswerBudget& budget) : budget_(budget), strand_(asio::make_strand(io_)) {}

  // A lease of `first` bytes, grown to `grown` when given.
  std::size_t take(std::size_t first, std::size_t grown = 0) {
    // A slot is pushed before the coroutine starts and is reached by index. Each slot is a
    // unique_ptr, so the optional the coroutine writes into stays put when a later take
    // reallocates the vector.
    const std::size_t i = leases_.size();
    leases_.push_back(std::make_unique<std::optional<AnswerBudget::Lease>>());
    asio::co_spawn(
        strand_,
        [this, i, first, grown]() -> asio::awaitable<void> {
          // Without room the coroutine suspends here and the slot stays empty, which granted
          // reports. The lease is stored only after any growth has also been granted.
          auto lease = co_await budget_.take(first);
          if (grown) co_await lease.grow_to(grown);
          *leases_[i] = std::move(lease);
        },
        asio::detached);
    // Runs queued work until it idles or 20 ms pass, so a grant the budget can give at once is
    // visible before take returns.
    run();
    return i;
  }
  bool granted(std::size_t i) const { return leases_[i]->has_value(); }
  AnswerBudget::Lease& lease(std::size_t i) { return **leases_[i]; }
  void release(std::size_t i) {
    // The tests expect destroying a lease to return its bytes; run then lets any waiting coroutine
    // that now fits finish.
    leases_[i]->reset();
    run();
  }
  void run() {
    // run_for leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing more until restarted.
    io_.restart();
    io_.run_for(20ms);
  }

 private:
  AnswerBudget& budget_;
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::vector<std::unique_ptr<std::optional<AnswerBudget::Lease>>> leases_;
};

// Of 8 MiB, oldest and large hold 256 KiB and 6 MiB. Growing second_large to 2 MiB would fit the
// total but push large answers past their 7 MiB share, so it waits, while a 256 KiB small lease
// still fits. Once oldest shrinks back and large is released, second_large gets its 2 MiB.
TEST(AnswerBudget, LargeAnswersLeaveTheReserveToSmallOnesAndTheOldestAlwaysGoesOn) {
  // 8 MiB: 7 MiB for answers over 256 KiB.
  AnswerBudget budget(8 * MiB);
  Answers answers(budget);
  const auto oldest = answers.take(256 * KiB);
  const auto large = answers.take(256 * KiB, 6 * MiB);
  ASSERT_TRUE(answers.granted(large));
  // Within the total, but past the large share.
  const auto second_large = answers.take(256 * KiB, 2 * MiB);
  EXPECT_FALSE(answers.granted(second_large));
  const auto small = answers.take(256 * KiB);
  EXPECT_TRUE(answers.granted(small));
  // The oldest grows past the whole budget.
  EXPECT_TRUE(answers.lease(oldest).try_grow_to(20 * MiB));
  EXPECT_FALSE(answers.lease(small).try_grow_to(512 * KiB));
  answers.lease(oldest).shrink_to(256 * KiB);
  answers.release(large);
  EXPECT_TRUE(answers.granted(second_large));
  EXPECT_EQ(budget.in_use(), 256 * KiB + 2 * MiB + 256 * KiB);
  answers.release(oldest);
  answers.release(second_large);
  answers.release(small);
  EXPECT_EQ(budget.in_use(), 0u);
}

// With 1 MiB in all and a 900 KiB writer, a second 256 KiB request cannot fit and waits.
// cut_lagging is passed a time instead of reading the clock, so the elapsed time of each case is
// exact.
TEST(AnswerBudget, AWriterThatDoesNotKeepUpIsCutWhileOthersWait) {
  struct Case {
    const char* name;
    std::size_t sent;              // of 1,000,000
    std::chrono::milliseconds at;  // after the write began
    bool waiting;                  // another answer waits for room
    bool cut;
  };
  const Case cases[] = {
      {"nothing read, judged", 0, 1500ms, true, true},
      {"nothing read, too soon to judge", 0, 500ms, true, false},
      {"1% read: the rest would take minutes", 10'000, 1500ms, true, true},
      {"half read: the rest takes a second", 500'000, 1500ms, true, false},
      {"half read, then stalled", 500'000, 3000ms, true, true},
      {"nothing read, nobody waiting", 0, 3000ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerBudget budget(1 * MiB);
    Answers answers(budget);
    const auto writer = answers.take(256 * KiB, 900 * KiB);
    ASSERT_TRUE(answers.granted(writer));
    int cuts = 0;
    const auto began = AnswerBudget::Clock::now();
    answers.lease(writer).writing(1'000'000, [&] { ++cuts; });
    answers.lease(writer).sent(c.sent);
    std::optional<std::size_t> waiter;
    if (c.waiting) {
      waiter = answers.take(256 * KiB);
      ASSERT_FALSE(answers.granted(*waiter));
    }
    budget.cut_lagging(began + c.at);
    EXPECT_EQ(cuts, c.cut ? 1 : 0);
    // A cut writer is not cut twice while its room is on its way back.
    budget.cut_lagging(began + c.at + 1s);
    EXPECT_LE(cuts, 1);
    // Releasing the writer, cut or not, must let the waiter in.
    answers.release(writer);
    if (waiter) {
      EXPECT_TRUE(answers.granted(*waiter));
    }
  }
}

// The first lease takes the whole 1 MiB, so the second take must wait. A terminal cancellation on
// its slot is expected to end that wait with an empty lease, which converts to false.
TEST(AnswerBudget, AWaiterWhoseClientWentLeavesTheLineEmptyHanded) {
  AnswerBudget budget(1 * MiB);
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::optional<AnswerBudget::Lease> holder;
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> { holder = co_await budget.take(1 * MiB); }, asio::detached);
  asio::cancellation_signal gone;
  std::optional<bool> got;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> { got = static_cast<bool>(co_await budget.take(256 * KiB, gone.slot())); },
      asio::detached);
  io.run_for(20ms);
  ASSERT_TRUE(holder && *holder);
  EXPECT_FALSE(got);
  // The signal is emitted on the strand the waiting coroutine runs on, not from the test thread.
  asio::post(strand, [&] { gone.emit(asio::cancellation_type::terminal); });
  io.restart();
  io.run_for(20ms);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Its place is given up: the room it would have had goes to no one.
  holder.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
