/*
 * Quotes text for messages by walking it as UTF-8 with ICU. It escapes the quote, the backslash
 * and four control characters by name, escapes other unprintable code points in hex, and copies
 * printable ones byte for byte.
 */
#include "util/debug_quote.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tessaran::util {

namespace {

bool printable(UChar32 c, bool first) {
  // The space is a space separator but is kept as it is; every other separator is escaped.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      // A mark that would join the opening quote is shown by its number.
      return !(first && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND));
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one code point, or past an ill-formed sequence while setting c
    // negative.
    U8_NEXT(s, i, length, c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    if (c < 0) {
      out += "\\u{fffd}";
    } else if (printable(c, start == 0)) {
      // Copies the original bytes from start to i, which are the encoding of this code point.
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace tessaran::util
