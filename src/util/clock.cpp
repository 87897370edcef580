/*
 * Reads the UTC wall clock at microsecond precision unless a test has pinned a nonzero time, and
 * splits a time into its UTC date, second of day and microsecond.
 */
#include "util/clock.hpp"

#include <atomic>

namespace tessaran::util {
namespace {
std::atomic<std::int64_t> pinned_us{0};
}

SysTime now() {
  std::int64_t p = pinned_us.load(std::memory_order_relaxed);
  // A pinned count of 0 means unpinned, so the epoch itself cannot be pinned.
  if (p != 0) return SysTime(std::chrono::microseconds(p));
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::int64_t now_unix_ms() { return unix_ms(now()); }

std::int64_t unix_ms(SysTime t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

CivilTime civil_time(SysTime t) {
  using namespace std::chrono;
  // Plain integer arithmetic: converting whole days back to microseconds overflows near the ends of the range.
  const std::int64_t us = t.time_since_epoch().count();
  std::int64_t total_secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division truncates toward zero, so a negative remainder borrows a second: -1 us gives
  // total_secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --total_secs;
  }
  std::int64_t day_count = total_secs / 86400;
  std::int64_t secs = total_secs % 86400;
  // In the same way, -1 s gives day_count -1 and secs 86399.
  if (secs < 0) {
    secs += 86400;
    --day_count;
  }
  return CivilTime{year_month_day{sys_days(days(day_count))}, secs, frac};
}

void set_clock_for_tests(SysTime fixed) {
  pinned_us.store(fixed.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace tessaran::util
