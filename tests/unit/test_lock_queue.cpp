#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pg/error.hpp"
#include "pg/lock_queue.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  asio::io_context io;
  std::shared_ptr<pg::LockQueue> queue = pg::LockQueue::create();
  std::vector<std::string> events;  // touched only on the io_context's one thread

  // A request that takes the turn, notes it, holds it for `hold` and notes its end. A signal on
  // `leave` takes it out of the line; `then` is signalled at once when its turn ends.
  void request(std::string name, std::string lock, Uuid row, std::chrono::milliseconds hold,
               std::chrono::milliseconds patience = 10s, asio::cancellation_signal* leave = nullptr,
               asio::cancellation_signal* then = nullptr) {
    asio::co_spawn(io, run(this, std::move(name), std::move(lock), row, hold, patience, leave, then), asio::detached);
  }
  // A coroutine with its inputs as parameters: a lambda's captures would not outlive the spawn.
  static asio::awaitable<void> run(Fixture* f, std::string name, std::string lock, Uuid row,
                                   std::chrono::milliseconds hold, std::chrono::milliseconds patience,
                                   asio::cancellation_signal* leave, asio::cancellation_signal* then) {
    try {
      asio::cancellation_slot slot;
      if (leave) slot = leave->slot();
      auto turn = co_await f->queue->take(lock, row, pg::LockQueue::Clock::now() + patience, slot);
      if (!turn) {
        f->events.push_back(name + " left");
        co_return;
      }
      f->events.push_back(name + " in");
      asio::steady_timer timer(f->io, hold);
      co_await timer.async_wait(asio::use_awaitable);
      f->events.push_back(name + " out");
      turn.release();
      if (then) then->emit(asio::cancellation_type::terminal);
    } catch (const pg::Error& e) {
      f->events.push_back(name + ": " + e.what());
    }
  }
  // No one holds the row's turn: a request takes it at once, even with no time left.
  void expect_line_gone(const std::string& lock, const Uuid& row) {
    events.clear();
    io.restart();
    request("late", lock, row, 0ms, 0ms);
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"late in", "late out"}));
  }
  // Signals each of `signals` after `delay`.
  void signal_after(std::chrono::milliseconds delay, std::vector<asio::cancellation_signal*> signals) {
    asio::co_spawn(io, fire(this, delay, std::move(signals)), asio::detached);
  }
  static asio::awaitable<void> fire(Fixture* f, std::chrono::milliseconds delay,
                                    std::vector<asio::cancellation_signal*> signals) {
    asio::steady_timer timer(f->io, delay);
    co_await timer.async_wait(asio::use_awaitable);
    for (auto* s : signals) s->emit(asio::cancellation_type::terminal);
  }
};

}  // namespace

TEST(LockQueue, OneTurnPerLockAndRowInArrivalOrder) {
  Fixture f;
  const Uuid a = util::random_uuid(), b = util::random_uuid();
  f.request("a1", "vault_counters", a, 30ms);
  f.request("a2", "vault_counters", a, 10ms);
  f.request("a3", "vault_counters", a, 10ms);
  // Another row, and another lock of the same row, never wait behind the first row's line.
  f.request("b", "vault_counters", b, 5ms);
  f.request("a-vaults", "vaults", a, 5ms);
  f.io.run();
  const std::vector<std::string> want{"a1 in", "b in", "a-vaults in", "b out", "a-vaults out", "a1 out",
                                      "a2 in", "a2 out", "a3 in", "a3 out"};
  EXPECT_EQ(f.events, want);
  EXPECT_EQ(f.queue->waiting("vault_counters", a), 0u);
}

TEST(LockQueue, AWaitPastTheDeadlineFailsAsAPoolTimeOutAndLeavesTheLine) {
  Fixture f;
  const Uuid a = util::random_uuid();
  f.request("holder", "vaults", a, 80ms);
  f.request("impatient", "vaults", a, 0ms, 20ms);
  f.request("patient", "vaults", a, 0ms);
  f.io.run();
  const std::vector<std::string> want{"holder in", "impatient: " + std::string(pg::turn_timeout_message),
                                      "holder out", "patient in", "patient out"};
  EXPECT_EQ(f.events, want);

  // With the line gone, the next request takes its turn at once.
  f.expect_line_gone("vaults", a);
}

TEST(LockQueue, WaitersThatLeaveAreSkippedAndTheLineEndsWithoutThem) {
  Fixture f;
  const Uuid a = util::random_uuid();
  asio::cancellation_signal first, last, unused;
  f.request("holder", "vault_counters", a, 80ms);
  f.request("first", "vault_counters", a, 0ms, 10s, &first);
  f.request("stayer", "vault_counters", a, 10ms, 10s, &unused);
  f.request("last", "vault_counters", a, 0ms, 10s, &last);
  f.signal_after(20ms, {&first, &last});
  f.io.run();
  const std::vector<std::string> want{"holder in", "first left", "last left", "holder out", "stayer in",
                                      "stayer out"};
  EXPECT_EQ(f.events, want);
  EXPECT_EQ(f.queue->waiting("vault_counters", a), 0u);

  // No turn is left behind for those who left.
  f.expect_line_gone("vault_counters", a);
}

TEST(LockQueue, ASignalAfterTheTurnWasGivenKeepsTheTurn) {
  Fixture f;
  const Uuid a = util::random_uuid();
  asio::cancellation_signal next_leaves;
  // The holder signals the moment it passes the turn on, before the next waiter has resumed.
  f.request("holder", "vaults", a, 10ms, 10s, nullptr, &next_leaves);
  f.request("next", "vaults", a, 10ms, 10s, &next_leaves);
  f.request("after", "vaults", a, 0ms);
  f.io.run();
  const std::vector<std::string> want{"holder in", "holder out", "next in", "next out", "after in", "after out"};
  EXPECT_EQ(f.events, want);
  EXPECT_EQ(f.queue->waiting("vaults", a), 0u);
}

TEST(LockQueue, TurnsPassBetweenThreads) {
  asio::io_context io;
  auto queue = pg::LockQueue::create();
  const Uuid row = util::random_uuid();
  int inside = 0, most = 0, done = 0;
  std::mutex mutex;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto turn = co_await queue->take("vault_ssh_ca", row, pg::LockQueue::Clock::now() + 10s);
      {
        std::lock_guard lock(mutex);
        most = std::max(most, ++inside);
      }
      asio::steady_timer timer(io, 0ms);
      co_await timer.async_wait(asio::use_awaitable);
      std::lock_guard lock(mutex);
      --inside;
    }
    std::lock_guard lock(mutex);
    ++done;
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(io, task(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(queue->waiting("vault_ssh_ca", row), 0u);
}
