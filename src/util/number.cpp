/*
 * Parses a signed 64-bit decimal strictly, refusing a lone sign, empty text, any non-digit and any
 * out-of-range value.
 */
#include "util/number.hpp"

namespace tessaran::util {

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so the most negative value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Before value * 10 - d, checks that the result stays at or above INT64_MIN. (INT64_MIN + d) /
    // 10 truncates toward zero, which makes the bound exact.
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // "9223372036854775808" reaches INT64_MIN, which has no positive counterpart.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace tessaran::util
