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

// Reads exactly n digits at s[pos..]; advances pos.
std::optional<int> take_digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (s.size() - pos < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool take_char(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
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

std::optional<util::SysTime> parse_pg_timestamptz(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = take_digits(s, pos, 4);
  if (!y || !take_char(s, pos, '-')) return std::nullopt;
  const auto mo = take_digits(s, pos, 2);
  if (!mo || !take_char(s, pos, '-')) return std::nullopt;
  const auto d = take_digits(s, pos, 2);
  if (!d || !take_char(s, pos, ' ')) return std::nullopt;
  const auto h = take_digits(s, pos, 2);
  if (!h || !take_char(s, pos, ':')) return std::nullopt;
  const auto mi = take_digits(s, pos, 2);
  if (!mi || !take_char(s, pos, ':')) return std::nullopt;
  const auto sec = take_digits(s, pos, 2);
  if (!sec) return std::nullopt;

  std::int64_t frac_ns = 0;
  if (take_char(s, pos, '.')) {
    std::size_t digits = 0;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 6) return std::nullopt;
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
  }

  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const int sign = s[pos++] == '-' ? -1 : 1;
  const auto oh = take_digits(s, pos, 2);
  if (!oh) return std::nullopt;
  int om = 0, os = 0;
  if (take_char(s, pos, ':')) {
    const auto m = take_digits(s, pos, 2);
    if (!m) return std::nullopt;
    om = *m;
    if (take_char(s, pos, ':')) {
      const auto x = take_digits(s, pos, 2);
      if (!x) return std::nullopt;
      os = *x;
    }
  }
  if (pos != s.size()) return std::nullopt;  // includes " BC"

  if (*y < 1 || *h > 23 || *mi > 59 || *sec > 59 || om > 59 || os > 59) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;

  const std::int64_t offset = sign * (*oh * 3600 + om * 60 + os);
  const std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                            *h * 3600 + *mi * 60 + *sec - offset;
  // util::SysTime counts nanoseconds in 64 bits: about 1677 to 2262.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -limit || secs > limit) return std::nullopt;
  return util::SysTime(duration_cast<util::SysTime::duration>(nanoseconds(secs * 1'000'000'000 + frac_ns)));
}

}  // namespace tessaran::json
