/*
 * Checks http::BodyRate, which takes byte counts with their times against a window and minimum
 * rate and gives the time by which the body must be cut. cut_after replays a sender in 100 ms
 * steps, reading the deadline before adding each step's bytes, so a deadline that falls between
 * steps shows up at the next step while still returning its exact offset. The tests cover a table
 * of paces, a pause spent waiting for room, and counts near the 64-bit limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "http/body_rate.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using Sender = std::function<std::uint64_t(Clock::duration at)>;

// A body sent in steps of 100 ms: when the deadline, as last moved, comes before the next bytes,
// that is when the connection is cut. None when it lasts the whole `length`.
std::optional<Clock::duration> cut_after(const Sender& sender, Clock::duration length, Clock::duration window = 30s,
                                         std::size_t min_rate = 500) {
  const auto start = Clock::now();
  http::BodyRate rate(start, window, min_rate);
  for (Clock::duration at{}; at <= length; at += 100ms) {
    const auto deadline = rate.deadline();
    // The check comes before this step's bytes are added, so bytes sent at the very instant of the
    // deadline do not save the body.
    if (deadline <= start + at) return deadline - start;
    if (const auto bytes = sender(at)) rate.add(start + at, bytes);
  }
  return std::nullopt;
}

// Exact only because every step is a whole number of 100 ms and each period used is a multiple of
// it.
bool every(Clock::duration at, Clock::duration period) { return at % period == Clock::duration{}; }

}  // namespace

TEST(BodyRate, EveryWindowPastTheFirstMustBringTheMinimum) {
  struct Case {
    const char* name;
    Sender sender;
    Clock::duration length;
    // The cut may land between steps, so it is checked against a range rather than one value.
    std::optional<Clock::duration> earliest, latest;  // none: served
    Clock::duration window = 30s;
    std::size_t min_rate = 500;
  };
  const Case cases[] = {
      {"a 2 MiB push at 50 KiB/s", [](auto) { return 5120; }, 41s, {}, {}},
      {"at the minimum rate, with room to spare", [](auto) { return 60; }, 300s, {}, {}},
      {"1.9 MB at once, then a byte every 15 s: cut a window after the burst",
       [](auto at) -> std::uint64_t { return at == 0s ? 1'900'000 : every(at, 15s) ? 1 : 0; }, 300s, 30s, 31s},
      {"1 kB/s for a minute, then 100 B/s: cut once the fast part leaves the window",
       [](auto at) -> std::uint64_t { return at < 60s ? 100 : 10; }, 300s, 76s, 79s},
      {"a byte a second is free for the first window and cut at its end", [](auto) -> std::uint64_t { return 1; },
       300s, 30s, 30s},
      {"a byte every 10 s", [](auto at) -> std::uint64_t { return every(at, 10s) ? 1 : 0; }, 300s, 30s, 30s},
      {"nothing at all", [](auto) -> std::uint64_t { return 0; }, 300s, 30s, 30s},
      {"a short window for tests: 10 B/s against 100", [](auto at) -> std::uint64_t { return every(at, 1s) ? 10 : 0; },
       30s, 1s, 2s, 1s, 100},
      {"a short window for tests: 1000 B/s against 100", [](auto) -> std::uint64_t { return 100; }, 30s, {}, {}, 1s,
       100},
      {"no minimum rate", [](auto) -> std::uint64_t { return 0; }, 3600s, {}, {}, 30s, 0},
  };
  for (const Case& c : cases) {
    const auto cut = cut_after(c.sender, c.length, c.window, c.min_rate);
    if (!c.earliest) {
      // The stream expression runs only when the expectation fails, that is when cut holds a
      // value.
      EXPECT_FALSE(cut) << c.name << ": cut after " << std::chrono::duration<double>(*cut).count() << " s";
      continue;
    }
    ASSERT_TRUE(cut) << c.name;
    EXPECT_GE(*cut, *c.earliest) << c.name;
    EXPECT_LE(*cut, *c.latest) << c.name;
  }
}

TEST(BodyRate, AWaitForRoomIsNotTheBodysTime) {
  const auto start = Clock::now();
  http::BodyRate rate(start, 30s, 500);
  for (int second = 0; second < 40; ++second) rate.add(start + std::chrono::seconds(second), 1000);
  // Once the second 25 leaves the window, the 14 seconds after it bring too little.
  const auto before = rate.deadline();
  // A 30 s window at 500 B/s asks for 15000 bytes; at 56 s the window holds only seconds 26 to 39,
  // which is 14000.
  EXPECT_EQ(before, start + 56s);
  // A minute in line, reading nothing: no deadline meanwhile, and the same margin after it.
  rate.pause(start + 40s);
  EXPECT_EQ(rate.deadline(), Clock::time_point::max());
  rate.resume(start + 100s);
  // The 60 s in line are added to the deadline, so the margin the body had at 40 s is unchanged.
  EXPECT_EQ(rate.deadline(), before + 60s);
  for (int second = 100; second < 200; ++second) {
    const auto at = start + std::chrono::seconds(second);
    ASSERT_GT(rate.deadline(), at) << second;
    rate.add(at, 1000);
  }
}

TEST(BodyRate, HugeCountsNeverOverflow) {
  const auto start = Clock::now();
  http::BodyRate rate(start, 30s, std::numeric_limits<std::size_t>::max());
  rate.add(start, std::numeric_limits<std::uint64_t>::max());
  rate.add(start + 1ms, std::numeric_limits<std::uint64_t>::max());
  // Sums of these counts go past 64 bits; a wrapped total would move these exact deadlines.
  EXPECT_EQ(rate.deadline(), start + 31s);
  http::BodyRate slow(start, 30s, 1);
  slow.add(start, std::numeric_limits<std::uint64_t>::max());
  slow.add(start + 10s, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(slow.deadline(), start + 41s);
}
