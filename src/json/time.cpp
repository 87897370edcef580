/*
 * Renders a system time as UTC text. util::civil_time splits it into a date, a second of the day
 * and microseconds, and each part is written zero-padded.
 */
#include "json/time.hpp"

#include <chrono>
#include <cstdint>

namespace tessaran::json {
namespace {

// Writes exactly width digits, zero-padded, with the least significant digit last. Digits above
// width are dropped, so v must be non-negative and fit in width.
void put_digits(std::string& out, std::int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

void append_time(std::string& out, util::SysTime t) {
  const util::CivilTime c = util::civil_time(t);
  const std::chrono::year_month_day& ymd = c.date;
  const std::int64_t secs = c.second_of_day;
  const std::int64_t frac = c.microsecond;

  put_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  put_digits(out, secs / 3600, 2);
  out += ':';
  put_digits(out, secs / 60 % 60, 2);
  out += ':';
  put_digits(out, secs % 60, 2);
  // Microseconds 123000 print as .123, 123456 as .123456, and 500 as .000500. A second of the day
  // of 3723 gives 01:02:03.
  if (frac != 0) {
    out += '.';
    if (frac % 1000 == 0)
      put_digits(out, frac / 1000, 3);
    else
      put_digits(out, frac, 6);
  }
  out += 'Z';
}

std::string format_time(util::SysTime t) {
  std::string out;
  out.reserve(30);
  append_time(out, t);
  return out;
}

}  // namespace tessaran::json
