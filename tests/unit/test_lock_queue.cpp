#include <gtest/gtest.h>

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

  // A request that takes the turn, notes it, holds it for `hold` and notes its end.
  void request(std::string name, std::string lock, Uuid row, std::chrono::milliseconds hold,
               std::chrono::milliseconds patience = 10s) {
    asio::co_spawn(io, run(this, std::move(name), std::move(lock), row, hold, patience), asio::detached);
  }
  // A coroutine with its inputs as parameters: a lambda's captures would not outlive the spawn.
  static asio::awaitable<void> run(Fixture* f, std::string name, std::string lock, Uuid row,
                                   std::chrono::milliseconds hold, std::chrono::milliseconds patience) {
    try {
      auto turn = co_await f->queue->take(lock, row, pg::LockQueue::Clock::now() + patience);
      f->events.push_back(name + " in");
      asio::steady_timer timer(f->io, hold);
      co_await timer.async_wait(asio::use_awaitable);
      f->events.push_back(name + " out");
    } catch (const pg::Error& e) {
      f->events.push_back(name + ": " + e.what());
    }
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

  // With the line gone, the next request takes its turn at once, even with no time left.
  f.events.clear();
  f.io.restart();
  f.request("late", "vaults", a, 0ms, 0ms);
  f.io.run();
  EXPECT_EQ(f.events, (std::vector<std::string>{"late in", "late out"}));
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
