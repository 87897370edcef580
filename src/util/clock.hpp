#pragma once
#include <chrono>
#include <cstdint>

namespace tessaran::util {

using SysTime = std::chrono::system_clock::time_point;

// The server's UTC clock. Every read of "now" in the process goes through here so tests can pin it.
SysTime now();
std::int64_t now_unix_ms();
// Milliseconds since the Unix epoch, rounded down.
std::int64_t unix_ms(SysTime t);

// A time's UTC calendar date, second of the day (0-86399) and nanosecond of the second.
struct CivilTime {
  std::chrono::year_month_day date;
  std::int64_t second_of_day = 0;
  std::int64_t nanosecond = 0;
};
CivilTime civil_time(SysTime t);

// Tests only: pin the clock (a default-constructed time point returns to the real clock).
void set_clock_for_tests(SysTime fixed);

}  // namespace tessaran::util
