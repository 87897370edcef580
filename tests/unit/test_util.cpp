#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

using namespace tessaran;

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(util::to_hex(std::string_view("\x01\xab\xff", 3)), "01abff");
  auto b = util::from_hex("01ABff");
  ASSERT_TRUE(b);
  EXPECT_EQ(util::to_hex(*b), "01abff");
  EXPECT_FALSE(util::from_hex("abc"));
  EXPECT_FALSE(util::from_hex("zz"));
  EXPECT_TRUE(util::from_hex("") && util::from_hex("")->empty());
}

TEST(Base64, StandardStrict) {
  struct Case {
    const char* text;
    const char* hex;  // nullptr: refused
  };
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
      EXPECT_EQ(util::base64_encode(*d), c.text);
    }
  }
}

TEST(Base64, UrlSafeNoPadding) {
  Bytes b = {0xfb, 0xff};
  EXPECT_EQ(util::base64url_encode(b), "-_8");
  EXPECT_EQ(util::base64url_decode("-_8"), b);
  EXPECT_FALSE(util::base64url_decode("-_8="));
  EXPECT_FALSE(util::base64url_decode("+/8"));
}

TEST(Crypto, Sha256AndRandomBelow) {
  EXPECT_EQ(util::sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (int i = 0; i < 1000; ++i) EXPECT_LT(util::random_below(1000000), 1000000u);
}
