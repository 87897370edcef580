#include "pg/timestamp.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace tessaran::pg {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads exactly n digits.
bool digits(std::string_view& s, std::size_t n, unsigned& out) {
  if (s.size() < n) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool literal(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::string format_timestamptz(util::SysTime time) {
  using namespace std::chrono;
  const std::int64_t us = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::int64_t days = us / 86'400'000'000;
  std::int64_t rem = us % 86'400'000'000;
  if (rem < 0) {
    rem += 86'400'000'000;
    --days;
  }
  const Civil c = civil_from_days(days);
  const std::int64_t secs = rem / 1'000'000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", c.year, c.month, c.day, secs / 3600,
                     secs / 60 % 60, secs % 60, rem % 1'000'000);
}

std::optional<util::SysTime> parse_timestamptz(std::string_view s) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 4, year) || !literal(s, '-') || !digits(s, 2, month) || !literal(s, '-') || !digits(s, 2, day) ||
      !literal(s, ' ') || !digits(s, 2, hour) || !literal(s, ':') || !digits(s, 2, minute) || !literal(s, ':') ||
      !digits(s, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::int64_t micros = 0;
  if (literal(s, '.')) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 6) return std::nullopt;
    unsigned frac = 0;
    digits(s, n, frac);
    micros = frac;
    for (std::size_t i = n; i < 6; ++i) micros *= 10;
  }
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return std::nullopt;
  const int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  unsigned oh = 0, om = 0, os = 0;
  if (!digits(s, 2, oh)) return std::nullopt;
  if (literal(s, ':')) {
    if (!digits(s, 2, om)) return std::nullopt;
    if (literal(s, ':') && !digits(s, 2, os)) return std::nullopt;
  }
  if (!s.empty() || oh > 15 || om > 59 || os > 59) return std::nullopt;

  const std::int64_t offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60 + os);
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Four-digit years keep this far from overflow; the clock's own range is narrower (nanoseconds).
  const std::int64_t total_us = secs * 1'000'000 + micros;
  using namespace std::chrono;
  const auto max_us = duration_cast<microseconds>(util::SysTime::max().time_since_epoch()).count();
  const auto min_us = duration_cast<microseconds>(util::SysTime::min().time_since_epoch()).count();
  if (total_us >= max_us || total_us <= min_us) return std::nullopt;
  return util::SysTime(duration_cast<util::SysTime::duration>(microseconds(total_us)));
}

}  // namespace tessaran::pg
