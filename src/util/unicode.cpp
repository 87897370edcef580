/*
 * Validates and trims UTF-8 with one strict decoder. decode returns 0 for overlong forms,
 * surrogates, values above U+10FFFF, bad continuation bytes and truncated sequences. is_valid_utf8
 * steps forward by its lengths. trim_unicode_whitespace walks in from both ends and stops at the
 * first code point that is not white space or cannot be decoded.
 */
#include "util/unicode.hpp"

#include <cstdint>

namespace tessaran::util {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes are not well-formed UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A lead byte whose sequence would run past the end is rejected rather than read out of range.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  // Rejects overlong three- and four-byte forms, values past U+10FFFF and UTF-16 surrogates; for
  // example, E0 80 80 decodes to 0 and fails the cp < 0x800 test.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  out = cp;
  return n;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaced blanks; U+200B, just past the range, is not white space.
      return c >= 0x2000 && c <= 0x200a;
  }
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t start = 0;
  char32_t cp;
  while (start < s.size()) {
    std::size_t n = decode(s, start, cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<std::uint8_t>(s[k]) & 0xc0) == 0x80) --k;
    std::size_t n = decode(s, k, cp);
    // k + n != end means the last sequence does not end exactly at end (for example, stray
    // continuation bytes), so trimming stops instead of cutting inside it.
    if (n == 0 || k + n != end || !is_unicode_whitespace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace tessaran::util
