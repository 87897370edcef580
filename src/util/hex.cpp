/*
 * Converts bytes to lower-case hex, two digits per byte, and back again, accepting either case.
 */
#include "util/hex.hpp"

namespace tessaran::util {

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first: byte 0xa5 becomes "a5".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}


std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = util::hex_digit_value(text[2 * i]);
    int lo = util::hex_digit_value(text[2 * i + 1]);
    // One bad digit fails the whole string, and no partial result is returned.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tessaran::util
