/*
 * Compares json::write_string with a reference escaper on fixed strings and on random ones. It
 * also compares json::write of a Uuid with util::to_string, and util::base64_encode, base64_append
 * and base64_length with a reference padded encoder over lengths 0 to 199.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/write.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

using namespace tessaran;

namespace {

// The writer's escaping as it was done one byte at a time: the answers must not change.
std::string reference_string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Standard alphabet with padding. Each 3 bytes give 4 characters. A trailing single byte gives two
// characters and "==", so 0xff gives v = 0xff0000, indices 63 and 48, and "/w==". Two trailing
// bytes give three characters and "=".
std::string reference_base64(ByteView in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += alphabet[v >> k & 63];
  }
  if (i < in.size()) {
    const bool two = in.size() - i == 2;
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | (two ? std::uint32_t{in[i + 1]} << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += two ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

TEST(JsonWrite, StringsAsBefore) {
  const std::string cases[] = {
      "",
      "plain host name",
      "exactly8",
      "sixteen chars ok",
      "quote\" in the middle of a longer clean run",
      "backslash\\ at byte nine",
      "\\",
      "\"\"\"\"\"\"\"\"\"",
      std::string("nul\0inside", 10),
      "tab\there, newline\nthere, cr\r, bell\a, escape\x1b, unit\x1f, delete\x7f",
      "\b\f\n\r\t\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0e\x0f\x10",
      "caf\xc3\xa9 \xe2\x80\x94 \xe2\x80\xa6 \xf0\x9f\x94\x91 \xe2\x80\xa8 line separator",
      "\xff\xfe bytes that are no UTF-8 \x80",
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "ends with a control character after a long clean stretch\x1f",
      "a long clean stretch then a quote right at a word boundary:ab\"",
      " !#$%&'()*+,-./:;<=>?@[]^_`{|}~ space and every other printable sign",
  };
  for (const auto& c : cases) {
    // The leading x checks that write_string appends to the output rather than replacing it.
    std::string out = "x";
    json::write_string(out, c);
    EXPECT_EQ(out, "x" + reference_string(c)) << c;
  }
}

TEST(JsonWrite, RandomStringsAsBefore) {
  std::mt19937 rng(20240229);
  // Mostly clean text with a sprinkling of the bytes that need escaping, at every alignment.
  const char special[] = {'"', '\\', '\n', '\0', '\x1f', ' ', '\x7f', '\x80', '\xe2', '!', '#', '['};
  for (int round = 0; round < 4000; ++round) {
    // Lengths run from 0 to 69. A special byte is picked with chance 12/16 and then survives with
    // chance 1/3, so about a quarter of positions need checking and the rest are letters.
    std::string s(rng() % 70, 'a');
    for (auto& c : s) {
      const unsigned r = rng() % 16;
      c = r < 12 ? special[r] : static_cast<char>('a' + rng() % 26);
      if (rng() % 3 != 0) c = static_cast<char>('A' + rng() % 26);
    }
    std::string out;
    json::write_string(out, s);
    ASSERT_EQ(out, reference_string(s)) << round;
  }
}

TEST(JsonWrite, UuidAndBase64AsBefore) {
  for (int i = 0; i < 50; ++i) {
    const Uuid id = util::random_uuid();
    EXPECT_EQ(json::write(id), "\"" + util::to_string(id) + "\"");
  }
  std::mt19937 rng(7);
  // n from 0 to 199 covers every remainder mod 3 many times, and base64_length(n) must equal the
  // padded length, 4 × ceil(n / 3).
  for (std::size_t n = 0; n < 200; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    const std::string want = reference_base64(b);
    EXPECT_EQ(util::base64_encode(b), want) << n;
    std::string appended = "[";
    util::base64_append(appended, b);
    EXPECT_EQ(appended, "[" + want) << n;
    EXPECT_EQ(util::base64_length(n), want.size());
  }
}
