/*
 * Converts between util::SysTime and PostgreSQL's timestamptz in three forms: the text this code
 * writes, the ISO text the server prints, and the binary count of microseconds. Parsing walks a
 * string_view that the helpers digits and literal consume from the front, checks each field's
 * range, subtracts the offset and hands microseconds since 1970 to in_range. The binary path uses
 * the same in_range, so both paths refuse the same times.
 */
#include "pg/timestamp.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace tessaran::pg {
namespace {

// Reads exactly n digits.
bool digits(std::string_view& s, std::size_t n, unsigned& out) {
  // On failure s is left as it was, because the prefix is removed only after all n digits have
  // been read.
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

std::optional<util::SysTime> in_range(std::int64_t micros_since_1970) {
  const util::SysTime t{std::chrono::microseconds(micros_since_1970)};
  if (t < util::earliest_time || t > util::latest_time) return std::nullopt;
  return t;
}

}  // namespace

std::string format_timestamptz(util::SysTime time) {
  // The column holds microseconds; finer parts are cut off toward zero.
  const util::CivilTime c = util::civil_time(time);
  // Clock fields come from second_of_day: 65702 gives 65702 / 3600 = 18 hours, 65702 / 60 % 60 =
  // 15 minutes and 65702 % 60 = 2 seconds.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                     c.second_of_day / 3600, c.second_of_day / 60 % 60, c.second_of_day % 60, c.microsecond);
}

std::optional<util::SysTime> parse_timestamptz(std::string_view s) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 4, year) || !literal(s, '-') || !digits(s, 2, month) || !literal(s, '-') || !digits(s, 2, day) ||
      !literal(s, ' ') || !digits(s, 2, hour) || !literal(s, ':') || !digits(s, 2, minute) || !literal(s, ':') ||
      !digits(s, 2, second))
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month), std::chrono::day(day)};
  // date.ok() rejects days the month lacks, such as February 30.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::int64_t micros = 0;
  if (literal(s, '.')) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // One to six fraction digits are accepted; a seventh makes the text refused rather than
    // rounded. The digits call below cannot fail because all n digits were already counted.
    if (n == 0 || n > 6) return std::nullopt;
    unsigned frac = 0;
    digits(s, n, frac);
    micros = frac;
    // Scales the fraction to microseconds: "5" reads as 5, then five multiplications by 10 give
    // 500000.
    for (std::size_t i = n; i < 6; ++i) micros *= 10;
  }
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return std::nullopt;
  const int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  unsigned oh = 0, om = 0, os = 0;
  if (!digits(s, 2, oh)) return std::nullopt;
  // The minutes and seconds of the offset are each optional, but a colon must be followed by two
  // digits.
  if (literal(s, ':')) {
    if (!digits(s, 2, om)) return std::nullopt;
    if (literal(s, ':') && !digits(s, 2, os)) return std::nullopt;
  }
  // Anything left after the offset, such as a zone name, refuses the whole text.
  if (!s.empty() || oh > 15 || om > 59 || os > 59) return std::nullopt;

  const std::int64_t offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60 + os);
  const std::int64_t day_number = sys_days(date).time_since_epoch().count();
  // Subtracting the offset gives UTC: "18:15:02+01" has offset 3600, so it becomes 17:15:02 on the
  // same day.
  const std::int64_t secs = day_number * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Four-digit years keep this far from overflow.
  return in_range(secs * 1'000'000 + micros);
}

std::optional<util::SysTime> timestamptz_from_binary(std::int64_t micros_since_2000) {
  constexpr std::int64_t epoch_2000_us = 946'684'800'000'000;
  // Past these the sum would overflow; both lie far outside the years kept.
  constexpr std::int64_t bound = std::numeric_limits<std::int64_t>::max() / 2;
  if (micros_since_2000 > bound || micros_since_2000 < -bound) return std::nullopt;
  return in_range(micros_since_2000 + epoch_2000_us);
}

}  // namespace tessaran::pg
