#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "http/server.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BodyRate, TheGraceAndOneSecondPerMinRateBytes) {
  struct Case {
    const char* name;
    std::uint64_t received;
    Clock::duration grace;
    std::size_t min_rate;
    Clock::duration after_start;
  };
  const Case cases[] = {
      {"nothing yet: the grace alone", 0, 30s, 500, 30s},
      {"one second's worth", 500, 30s, 500, 31s},
      {"half a second's worth", 250, 30s, 500, 30500ms},
      {"a byte", 1, 30s, 500, 30002ms},
      {"a 2 MiB body", 2 * 1024 * 1024, 30s, 500, 30s + 4194304ms},
      {"a short grace for tests", 1000, 2s, 1000, 3s},
      {"a rate that does not divide the bytes", 10, 0s, 3, 3333333333ns},
  };
  const auto start = Clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(http::body_rate_deadline(start, c.received, c.grace, c.min_rate) - start, c.after_start) << c.name;
  }
}

TEST(BodyRate, ATrickleFallsBehindWhileASlowLinkStaysAhead) {
  const auto start = Clock::now();
  // A byte every 10 s: by 40 s its four bytes have earned 8 ms past the grace.
  EXPECT_LT(http::body_rate_deadline(start, 4, 30s, 500), start + 40s);
  EXPECT_GT(http::body_rate_deadline(start, 3, 30s, 500), start + 30s);
  // 50 KiB a second: at every second the bytes so far reach far past the clock.
  for (int second = 1; second <= 41; ++second) {
    const std::uint64_t received = std::uint64_t{51200} * static_cast<std::uint64_t>(second);
    EXPECT_GT(http::body_rate_deadline(start, received, 30s, 500), start + std::chrono::seconds(second) + 30s);
  }
}

TEST(BodyRate, NoMinimumRateAndHugeCountsNeverOverflow) {
  const auto start = Clock::now();
  EXPECT_EQ(http::body_rate_deadline(start, 0, 30s, 0), Clock::time_point::max());
  EXPECT_EQ(http::body_rate_deadline(start, 1 << 20, 30s, 0), Clock::time_point::max());
  const auto far = http::body_rate_deadline(start, std::numeric_limits<std::uint64_t>::max(), 30s, 1);
  EXPECT_GT(far, start + std::chrono::hours(24 * 365 * 30));
  EXPECT_LT(far, Clock::time_point::max());
}
