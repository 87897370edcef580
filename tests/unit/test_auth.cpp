#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "auth.hpp"
#include "support/http_client.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

using namespace tessaran;

namespace {

constexpr std::int64_t server_now = 1'700'000'000'000;

struct Signed {
  std::string key;
  std::string sig;
};

Signed sign(const test::TestDevice& d, std::string_view method, std::string_view path, std::int64_t ts,
            std::string_view body) {
  auto h = d.sign(std::string(method), std::string(path), std::string(body), ts);
  return {h[0].second, h[2].second};
}

std::string refusal(const std::variant<VerifiedDevice, std::string>& r) {
  if (auto* s = std::get_if<std::string>(&r)) return *s;
  return "";
}

}  // namespace

TEST(Timestamp, ParsesSignedDecimalOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"+0017", 17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1 2", std::nullopt},
      {" 12", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"++1", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::parse_timestamp(c.text), c.value) << c.text;
}

TEST(VerifyRequest, TimeWindowEdges) {
  test::TestDevice d;
  struct Case {
    std::int64_t offset;
    bool ok;
  };
  const Case cases[] = {{0, true}, {300000, true}, {-300000, true}, {300001, false}, {-300001, false}};
  for (const auto& c : cases) {
    const std::int64_t ts = server_now + c.offset;
    auto s = sign(d, "GET", "/v1/account/status", ts, "");
    auto r = auth::verify_request("GET", "/v1/account/status", s.key, ts, s.sig, {}, server_now);
    if (c.ok) {
      EXPECT_TRUE(std::holds_alternative<VerifiedDevice>(r)) << c.offset << refusal(r);
    } else {
      EXPECT_EQ(refusal(r), "X-Timestamp is too far from server time — request rejected as a possible replay");
    }
  }
  // Extreme values must not overflow into the window.
  for (std::int64_t ts : {INT64_MIN, INT64_MAX}) {
    for (std::int64_t now : {INT64_MIN, INT64_MAX, std::int64_t{0}, server_now}) {
      if (ts == now) continue;
      auto r = auth::verify_request("GET", "/", d.pubkey(), ts, std::string(128, '0'), {}, now);
      EXPECT_EQ(refusal(r), "X-Timestamp is too far from server time — request rejected as a possible replay");
    }
  }
}

TEST(VerifyRequest, RefusalsInOrder) {
  test::TestDevice d;
  auto good = sign(d, "POST", "/v1/vaults", server_now, "{}");
  const std::string not_a_point = "02" + std::string(62, '0');  // y = 2 has no x on the curve
  struct Case {
    std::string key;
    std::int64_t ts;
    std::string sig;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      // The time window is checked before the key.
      {"zz", server_now - 400000, good.sig, "{}",
       "X-Timestamp is too far from server time — request rejected as a possible replay"},
      {std::string(63, 'a'), server_now, good.sig, "{}", "X-Device-Pubkey is not valid hex"},
      {"", server_now, good.sig, "{}", "X-Device-Pubkey must be 32 bytes"},
      {std::string(62, 'a'), server_now, good.sig, "{}", "X-Device-Pubkey must be 32 bytes"},
      {not_a_point, server_now, "nothex", "{}", "X-Device-Pubkey is not a valid Ed25519 key"},
      {good.key, server_now, "xyz", "{}", "X-Signature is not valid hex"},
      {good.key, server_now, "", "{}", "X-Signature must be 64 bytes"},
      {good.key, server_now, good.sig.substr(2), "{}", "X-Signature must be 64 bytes"},
      {good.key, server_now, good.sig, "{ }", "signature verification failed"},
      {good.key, server_now + 1, good.sig, "{}", "signature verification failed"},
      {good.key, server_now, good.sig, "{}", ""},
  };
  for (const auto& c : cases) {
    auto r = auth::verify_request("POST", "/v1/vaults", c.key, c.ts, c.sig, as_bytes(c.body), server_now);
    EXPECT_EQ(refusal(r), c.expected) << c.key << " " << c.sig;
  }
}

TEST(VerifyRequest, SignedLinesAreMethodPathTimestampDigest) {
  test::TestDevice d;
  // "+0017" is signed as 17; a path that carried the query does not verify.
  auto s = sign(d, "PATCH", "/v1/x%20y", 17, "body");
  EXPECT_TRUE(std::holds_alternative<VerifiedDevice>(
      auth::verify_request("PATCH", "/v1/x%20y", s.key, *auth::parse_timestamp("+0017"), s.sig, as_bytes("body"), 17)));
  auto q = sign(d, "GET", "/v1/a?x=1", 17, "");
  EXPECT_EQ(refusal(auth::verify_request("GET", "/v1/a", q.key, 17, q.sig, {}, 17)), "signature verification failed");
  EXPECT_EQ(auth::signed_message("GET", "/", -5, {}),
            "GET\n/\n-5\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(VerifyRequest, UpperCaseKeyVerifiesAndIsKeptAsSent) {
  test::TestDevice d;
  auto s = sign(d, "GET", "/", server_now, "");
  std::string upper = d.pubkey();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = auth::verify_request("GET", "/", upper, server_now, s.sig, {}, server_now);
  ASSERT_TRUE(std::holds_alternative<VerifiedDevice>(r));
  EXPECT_EQ(std::get<VerifiedDevice>(r).device_pubkey, upper);
}

// The key check and the verification are the ordinary RFC 8032 ones: a small-order key is not
// refused, and a signature whose S is not reduced below the group order is.
TEST(Ed25519, SmallOrderKeyAcceptedNonCanonicalSRefused) {
  // The identity point (y = 1) has order 1: with it, [S]B = R for any message.
  util::Ed25519Public identity{};
  identity[0] = 1;
  EXPECT_TRUE(util::ed25519_point_decodes(identity));
  util::Ed25519Signature sig{};
  const auto base = util::from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  std::memcpy(sig.data(), base->data(), 32);
  sig[32] = 1;  // S = 1, so R must be the base point
  EXPECT_TRUE(util::ed25519_verify(identity, as_bytes("any message"), sig));
  auto r = auth::verify_request("GET", "/", util::to_hex(identity), 0, util::to_hex(sig), {}, 0);
  EXPECT_TRUE(std::holds_alternative<VerifiedDevice>(r)) << refusal(r);

  // S + L verifies under a lax check because [S + L]B = [S]B.
  test::TestDevice d;
  const std::string msg = "message";
  auto good = util::ed25519_sign(d.seed(), as_bytes(msg));
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto bumped = good;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = bumped[32 + i] + order[i] + carry;
    bumped[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  util::Ed25519Public pub;
  std::memcpy(pub.data(), util::from_hex(d.pubkey())->data(), 32);
  EXPECT_TRUE(util::ed25519_verify(pub, as_bytes(msg), good));
  EXPECT_FALSE(util::ed25519_verify(pub, as_bytes(msg), bumped));
}

TEST(Ed25519, PointDecodingAgreesWithIndependentImplementation) {
  ASSERT_GE(sodium_init(), 0);
  // Above p: not canonical, refused.
  util::Ed25519Public over{};
  over.fill(0xff);
  over[0] = 0xed;
  over[31] = 0x7f;
  EXPECT_FALSE(util::ed25519_point_decodes(over));
  static const unsigned char base_point[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                              0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                              0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  int valid = 0;
  for (int i = 0; i < 2000; ++i) {
    util::Ed25519Public k;
    util::random_fill(k);
    // Point addition decodes both operands and checks them against the curve equation.
    unsigned char sum[32];
    bool theirs = crypto_core_ed25519_add(sum, k.data(), base_point) == 0;
    EXPECT_EQ(util::ed25519_point_decodes(k), theirs) << util::to_hex(k);
    valid += theirs;
  }
  EXPECT_GT(valid, 500);
  EXPECT_LT(valid, 1500);
}

TEST(Ed25519, SignaturesCheckedByIndependentImplementation) {
  ASSERT_GE(sodium_init(), 0);
  test::TestDevice d;
  const std::string msg = "GET\n/\n1\nabc";
  auto sig = util::ed25519_sign(d.seed(), as_bytes(msg));
  auto pub = util::from_hex(d.pubkey());
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                        pub->data()),
            0);
}
