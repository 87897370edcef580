#include "json/time.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

namespace tessaran::json {
namespace {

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
  using namespace std::chrono;
  // Plain integer arithmetic: converting whole days back to nanoseconds overflows near the ends of the range.
  const std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t total_secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --total_secs;
  }
  std::int64_t day_count = total_secs / 86400;
  std::int64_t secs = total_secs % 86400;
  if (secs < 0) {
    secs += 86400;
    --day_count;
  }
  const year_month_day ymd{sys_days(days(day_count))};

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
  if (frac != 0) {
    out += '.';
    if (frac % 1'000'000 == 0)
      put_digits(out, frac / 1'000'000, 3);
    else if (frac % 1000 == 0)
      put_digits(out, frac / 1000, 6);
    else
      put_digits(out, frac, 9);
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
