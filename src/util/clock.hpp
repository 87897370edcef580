#pragma once
#include <chrono>
#include <cstdint>

namespace tessaran::util {

// Microseconds, as the database keeps times: every year it stores is in range, and a stored time
// reads back exactly.
using SysTime = std::chrono::sys_time<std::chrono::microseconds>;

// The times a stored one may hold, 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z: those the
// JSON form writes with four-digit years.
inline constexpr SysTime earliest_time{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
inline constexpr SysTime latest_time{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} -
                                     std::chrono::microseconds(1)};

// The server's UTC clock. Every read of "now" in the process goes through here so tests can pin it.
SysTime now();
std::int64_t now_unix_ms();
// Milliseconds since the Unix epoch, rounded down.
std::int64_t unix_ms(SysTime t);

// A time's UTC calendar date, second of the day (0-86399) and microsecond of the second.
struct CivilTime {
  std::chrono::year_month_day date;
  std::int64_t second_of_day = 0;
  std::int64_t microsecond = 0;
};
CivilTime civil_time(SysTime t);

// Tests only: pin the clock (a default-constructed time point returns to the real clock).
void set_clock_for_tests(SysTime fixed);

}  // namespace tessaran::util
