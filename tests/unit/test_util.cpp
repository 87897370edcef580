/*
 * Unit tests for the util hex, base64 and crypto helpers. Hex and both base64 alphabets are
 * checked for round trips and strict refusals. The encoders are compared with a bit-by-bit
 * reference encoder built into the test, over many lengths and three byte fills. sha256_hex is
 * checked against the known empty-input digest, and random_below against its bound.
 */
#include <gtest/gtest.h>

#include <vector>

#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

using namespace tessaran;

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(util::to_hex(std::string_view("\x01\xab\xff", 3)), "01abff");
  auto b = util::from_hex("01ABff");
  ASSERT_TRUE(b);
  EXPECT_EQ(util::to_hex(*b), "01abff");
  // An odd number of digits is refused.
  EXPECT_FALSE(util::from_hex("abc"));
  EXPECT_FALSE(util::from_hex("zz"));
  // Empty input decodes to an empty value, not to a failure.
  EXPECT_TRUE(util::from_hex("") && util::from_hex("")->empty());
}

TEST(Base64, StandardStrict) {
  struct Case {
    const char* text;
    const char* hex;  // nullptr: refused
  };
  // Decoding needs length in multiples of 4, exact padding only at the end, zero leftover bits,
  // and no newline or URL-safe symbol. In "Zh==" the 'h' sets bits past the single decoded byte.
  const Case cases[] = {
      {"", ""},          {"Zg==", "66"},     {"Zm8=", "666f"}, {"Zm9v", "666f6f"},
      {"Zh==", nullptr},  // non-zero trailing bits
      {"Zg=", nullptr},  {"Zg", nullptr},    {"Z===", nullptr}, {"Zm9v\n", nullptr},
      {"Zm-v", nullptr}, {"=Zm9", nullptr},  {"Zg==Zg==", nullptr},
  };
  for (const auto& c : cases) {
    auto d = util::base64_decode(c.text);
    if (c.hex == nullptr) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(util::to_hex(*d), c.hex) << c.text;
      // Re-encoding must give back the same text, so only the canonical form of each value is
      // accepted.
      EXPECT_EQ(util::base64_encode(*d), c.text);
    }
  }
}

TEST(Base64, UrlSafeNoPadding) {
  // The 6-bit groups of 0xfb 0xff are 62, 63 and 60, which hits both symbols where the URL-safe
  // alphabet differs: "-_8".
  Bytes b = {0xfb, 0xff};
  EXPECT_EQ(util::base64url_encode(b), "-_8");
  EXPECT_EQ(util::base64url_decode("-_8"), b);
  EXPECT_FALSE(util::base64url_decode("-_8="));
  EXPECT_FALSE(util::base64url_decode("+/8"));
}

// Every length through the wide path's edges (28 bytes and each step of 24) and the appended form's
// chunks, against a plain bit-by-bit encoder.
TEST(Base64, EncodersAgreeWithBitByBitEncodingAtEveryLength) {
  // acc gathers bytes, and each full 6-bit group is read from its top unread bits. The 2 or 4
  // leftover bits are zero-filled into one last symbol. For 0x66 this gives 011001 and then
  // 100000, "Zg", padded to "Zg==".
  auto reference = [](ByteView in, const char* alphabet, bool pad) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : in) {
      acc = acc << 8 | b;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += alphabet[acc >> bits & 63];
      }
    }
    if (bits > 0) out += alphabet[acc << (6 - bits) & 63];
    while (pad && out.size() % 4 != 0) out += '=';
    return out;
  };
  const char* standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char* urlsafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uint32_t seed = 12345;
  // A fixed seed keeps the pseudo-random bytes the same on every run, and each byte is taken from
  // bits 16 to 23 of the state.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, static_cast<std::uint8_t>(seed >> 16); };
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (std::size_t n : {3071, 3072, 3073, 3100, 10000}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    for (int fill = 0; fill < 3; ++fill) {
      Bytes in(n);
      // Random bytes, all 0xff and all 0x00 cover mixed, highest and lowest symbols.
      for (auto& b : in) b = fill == 0 ? next() : fill == 1 ? 0xff : 0x00;
      const std::string want = reference(in, standard, true);
      ASSERT_EQ(util::base64_encode(in), want) << n << " bytes, fill " << fill;
      // The "x" prefix checks that base64_append adds to the string rather than replacing it.
      std::string appended = "x";
      util::base64_append(appended, in);
      ASSERT_EQ(appended, "x" + want) << n;
      ASSERT_EQ(util::base64url_encode(in), reference(in, urlsafe, false)) << n;
      ASSERT_EQ(util::base64_decode(want), in) << n;
    }
  }
  // Every symbol at every position of a wide step.
  Bytes all;
  for (int i = 0; i < 64; ++i) {
    // Each 3-byte group packs four 6-bit indices: i, 63 - i, i ^ 21 and i ^ 42. Each is a
    // one-to-one map of 0 to 63, so across all i every symbol appears in every position.
    const std::uint32_t v = static_cast<std::uint32_t>(i) << 18 | static_cast<std::uint32_t>(63 - i) << 12 |
                            static_cast<std::uint32_t>(i ^ 21) << 6 | static_cast<std::uint32_t>(i ^ 42);
    all.insert(all.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v)});
  }
  EXPECT_EQ(util::base64_encode(all), reference(all, standard, true));
  EXPECT_EQ(util::base64url_encode(all), reference(all, urlsafe, false));
}

TEST(Crypto, Sha256AndRandomBelow) {
  EXPECT_EQ(util::sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A thousand draws must all stay below the bound.
  for (int i = 0; i < 1000; ++i) EXPECT_LT(util::random_below(1000000), 1000000u);
}
