/*
 * Parses four textual UUID forms into a 16-byte Uuid, and formats one as lower-case hyphenated
 * text. Braces and the "urn:uuid:" prefix are peeled off first, hyphens are checked at fixed
 * places and dropped, and parse_hex32 reads all the hex. It also makes random UUIDs with the
 * version 4 and variant bits set, and name-based SHA-1 UUIDs through Boost's generator.
 */
#include "util/hex.hpp"
#include "util/uuid.hpp"

#include <boost/uuid/name_generator_sha1.hpp>

#include "util/crypto.hpp"

namespace tessaran::util {
namespace {

std::optional<Uuid> parse_hex32(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  Uuid id{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = util::hex_digit_value(s[2 * i]);
    int lo = util::hex_digit_value(s[2 * i + 1]);
    // A character hex_digit_value rejects comes back negative and fails the whole parse, so no
    // partial id escapes.
    if (hi < 0 || lo < 0) return std::nullopt;
    id.data[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::optional<Uuid> parse_hyphenated(std::string_view s) {
  // The hyphens must sit exactly between the 8-4-4-4-12 digit groups; anything else at those
  // places is refused.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string plain;
  plain.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    plain += s[i];
  }
  return parse_hex32(plain);
}
}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  // Length alone picks the form: 32 is plain hex, 36 hyphenated, 38 braced (36 + 2), and 45 is the
  // 9-character prefix plus 36; the prefix is compared case-sensitively.
  switch (text.size()) {
    case 32: return parse_hex32(text);
    case 36: return parse_hyphenated(text);
    case 38:
      if (text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
      return std::nullopt;
    case 45:
      if (text.substr(0, 9) == "urn:uuid:") return parse_hyphenated(text.substr(9));
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::string to_string(const Uuid& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[id.data[i] >> 4];
    out += digits[id.data[i] & 0x0f];
  }
  return out;
}

Uuid random_uuid() {
  Uuid id{};
  random_fill(std::span<std::uint8_t>(id.data, 16));
  // The top nibble of byte 6 becomes 4 (version 4), and the top two bits of byte 8 become 10 (the
  // RFC 4122 variant); the other 122 bits stay random.
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0f) | 0x40);
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3f) | 0x80);
  return id;
}

Uuid uuid_v5(const Uuid& name_space, std::string_view name) {
  boost::uuids::name_generator_sha1 gen(name_space);
  return gen(name.data(), name.size());
}

}  // namespace tessaran::util
