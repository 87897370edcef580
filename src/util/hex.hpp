#pragma once
#include <optional>

#include "util/bytes.hpp"

namespace tessaran::util {

// The value of one hex digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hex.
std::string to_hex(ByteView bytes);
inline std::string to_hex(std::string_view s) { return to_hex(as_bytes(s)); }

// Either case; none for an odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace tessaran::util
