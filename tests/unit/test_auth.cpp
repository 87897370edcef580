#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "auth.hpp"
#include "support/ed25519_reference.hpp"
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

// RFC 8032's decoding written out with OpenSSL's big numbers, independent of the server's.
bool reference_point_decodes(const util::Ed25519Public& key) {
  // Recover x from y: x^2 = (y^2 - 1) / (d y^2 + 1) mod p must have a root, y < p,
  // and x = 0 may not carry the sign bit.
  struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* x2 = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  BIGNUM* r = BN_CTX_get(ctx.get());
  BIGNUM* one = BN_CTX_get(ctx.get());
  if (!one) return false;
  BN_CTX* c = ctx.get();
  // p = 2^255 - 19
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  // d = -121665 / 121666 mod p
  BIGNUM* num = BN_CTX_get(c);
  BIGNUM* den = BN_CTX_get(c);
  BN_set_word(num, 121665);
  BN_sub(num, p, num);
  BN_set_word(den, 121666);
  BN_mod_inverse(den, den, p, c);
  BN_mod_mul(d, num, den, p, c);

  std::uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  BN_bin2bn(be, 32, y);
  bool ok = false;
  if (BN_cmp(y, p) < 0) {
    BN_one(one);
    BN_mod_sqr(y2, y, p, c);
    BN_mod_sub(u, y2, one, p, c);
    BN_mod_mul(v, d, y2, p, c);
    BN_mod_add(v, v, one, p, c);
    BN_mod_inverse(v, v, p, c);
    BN_mod_mul(x2, u, v, p, c);
    if (BN_is_zero(x2)) {
      ok = !sign;
    } else {
      // Euler's criterion: x2^((p-1)/2) == 1 exactly when x2 is a square.
      BN_sub(e, p, one);
      BN_rshift1(e, e);
      BN_mod_exp(r, x2, e, p, c);
      ok = BN_is_one(r);
    }
  }
  BN_CTX_end(c);
  return ok;
}

// The signature with S + L in place of S: the same point, but not the reduced scalar.
util::Ed25519Signature with_s_plus_order(util::Ed25519Signature sig) {
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return sig;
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

// A key of small order decodes, as RFC 8032 says, but no signature verifies under it: against such
// a key one forged signature would fit every request. A signature whose S is not reduced below the
// group order is refused too.
TEST(Ed25519, SmallOrderKeyDecodesButNeverVerifiesNonCanonicalSRefused) {
  // The identity point (y = 1) has order 1: with it, [S]B = R for any message.
  util::Ed25519Public identity{};
  identity[0] = 1;
  EXPECT_TRUE(util::ed25519_point_decodes(identity));
  util::Ed25519Signature sig{};
  const auto base = util::from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  std::memcpy(sig.data(), base->data(), 32);
  sig[32] = 1;  // S = 1, so R must be the base point
  EXPECT_TRUE(test::openssl_plain_verify(identity.data(), as_bytes("any message"), sig.data()));
  EXPECT_FALSE(util::ed25519_verify(identity, as_bytes("any message"), sig));
  auto r = auth::verify_request("GET", "/", util::to_hex(identity), 0, util::to_hex(sig), {}, 0);
  EXPECT_EQ(refusal(r), "signature verification failed");

  // S + L verifies under a lax check because [S + L]B = [S]B.
  test::TestDevice d;
  const std::string msg = "message";
  auto good = util::ed25519_sign(d.seed(), as_bytes(msg));
  const auto bumped = with_s_plus_order(good);
  util::Ed25519Public pub;
  std::memcpy(pub.data(), util::from_hex(d.pubkey())->data(), 32);
  EXPECT_TRUE(util::ed25519_verify(pub, as_bytes(msg), good));
  EXPECT_FALSE(util::ed25519_verify(pub, as_bytes(msg), bumped));
}

// R the identity and S zero satisfy the plain equation for the identity key whatever is signed, and
// for the other small-order keys whenever h is a multiple of their order. No such key gets past the
// layer with that constant signature, for any request: the canonical encodings fail as signatures,
// the others as keys.
TEST(Ed25519, ConstantForgedSignatureNeverPassesSmallOrderKeys) {
  const std::string forged = "01" + std::string(126, '0');
  const char* failed = "signature verification failed";
  const char* not_a_key = "X-Device-Pubkey is not a valid Ed25519 key";
  struct Key {
    const char* hex;
    const char* refusal;
  };
  const Key keys[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", failed},  // identity
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", failed},  // order 2
      {"0000000000000000000000000000000000000000000000000000000000000000", failed},  // order 4
      {"0000000000000000000000000000000000000000000000000000000000000080", failed},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", failed},  // order 8
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", failed},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", failed},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", failed},
      // The same points written otherwise: x = 0 with the sign bit, and y + p.
      {"0100000000000000000000000000000000000000000000000000000000000080", not_a_key},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", not_a_key},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", not_a_key},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", not_a_key},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", not_a_key},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", not_a_key},
  };
  struct Request {
    const char* method;
    const char* path;
    const char* body;
  };
  const Request requests[] = {{"GET", "/v1/account/status", ""},
                              {"POST", "/v1/vaults", "{\"name\":\"x\"}"},
                              {"DELETE", "/v1/vaults/00000000-0000-0000-0000-000000000001", ""},
                              {"PATCH", "/", "\x01\xff"}};
  int plain_passes = 0;
  for (const auto& k : keys) {
    const auto key = util::from_hex(k.hex);
    ASSERT_TRUE(test::small_order_point(key->data())) << k.hex;
    for (const auto& q : requests) {
      for (std::int64_t ts : {server_now - 300000, server_now, server_now + 17}) {
        const auto r = auth::verify_request(q.method, q.path, k.hex, ts, forged, as_bytes(std::string_view(q.body)),
                                            server_now);
        EXPECT_EQ(refusal(r), k.refusal) << k.hex << " " << q.method << " " << q.path << " " << ts;
        const auto sig = util::from_hex(forged);
        plain_passes += test::openssl_plain_verify(
            key->data(), as_bytes(auth::signed_message(q.method, q.path, ts, as_bytes(std::string_view(q.body)))),
            sig->data());
      }
    }
  }
  // The fixture holds the forgery: under the plain equation it passes at least for the identity.
  EXPECT_GE(plain_passes, 12);
}

TEST(Ed25519, PointDecodingAgreesWithIndependentImplementations) {
  ASSERT_GE(sodium_init(), 0);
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
    EXPECT_EQ(util::ed25519_point_decodes(k), reference_point_decodes(k)) << util::to_hex(k);
    valid += theirs;
  }
  EXPECT_GT(valid, 500);
  EXPECT_LT(valid, 1500);

  // Where decoders part ways: y near 0 and near p (x = 0 at y = 1 and y = p - 1, so the sign bit
  // makes those two no point), y = p and above (not canonical), each with and without the sign bit.
  int edges = 0;
  for (unsigned low = 0; low < 64; ++low) {
    for (bool near_p : {false, true}) {
      for (bool sign : {false, true}) {
        util::Ed25519Public k{};
        if (near_p) {
          if (0xed - 32 + low > 0xff) continue;
          k.fill(0xff);
          k[0] = static_cast<std::uint8_t>(0xed - 32 + low);  // p - 32 up to 2^255 - 1
          k[31] = 0x7f;
        } else {
          k[0] = static_cast<std::uint8_t>(low);
        }
        if (sign) k[31] |= 0x80;
        EXPECT_EQ(util::ed25519_point_decodes(k), reference_point_decodes(k)) << util::to_hex(k);
        edges += util::ed25519_point_decodes(k);
      }
    }
  }
  EXPECT_GT(edges, 0);
  util::Ed25519Public over{};
  over.fill(0xff);
  over[0] = 0xed;
  over[31] = 0x7f;
  EXPECT_FALSE(util::ed25519_point_decodes(over));
  util::Ed25519Public identity_signed{};
  identity_signed[0] = 1;
  identity_signed[31] = 0x80;
  EXPECT_FALSE(util::ed25519_point_decodes(identity_signed));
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

namespace {

using Point = std::array<std::uint8_t, 32>;

Point point_hex(const char* hex) {
  Point p{};
  std::memcpy(p.data(), util::from_hex(hex)->data(), 32);
  return p;
}

Point small_scalar(unsigned v) {
  Point s{};
  s[0] = static_cast<std::uint8_t>(v);
  return s;
}

// SHA-512(R || A || M) reduced modulo the group order: the h of the verification equation.
Point challenge(const std::uint8_t* r, const Point& a, std::string_view message) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r, 32);
  crypto_hash_sha512_update(&state, a.data(), 32);
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  unsigned char wide[64];
  crypto_hash_sha512_final(&state, wide);
  Point h;
  crypto_core_ed25519_scalar_reduce(h.data(), wide);
  return h;
}

util::Ed25519Signature join(const Point& r, const Point& s) {
  util::Ed25519Signature sig;
  std::memcpy(sig.data(), r.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  return sig;
}

// The device's secret scalar a, with A = [a]B.
Point secret_scalar(const util::Ed25519Seed& seed) {
  unsigned char hashed[64];
  crypto_hash_sha512(hashed, seed.data(), seed.size());
  hashed[0] &= 248;
  hashed[31] &= 127;
  hashed[31] |= 64;
  unsigned char wide[64] = {0};
  std::memcpy(wide, hashed, 32);
  Point a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide);
  return a;
}

// R = [s]B for the first s from 1 whose h is (or is not) a multiple of 8: against a key of small
// order the equation then holds for any message (or fails).
util::Ed25519Signature forged(const Point& key, std::string_view message, bool h_multiple_of_8) {
  for (unsigned s = 1; s < 256; ++s) {
    Point r;
    if (crypto_scalarmult_ed25519_base_noclamp(r.data(), small_scalar(s).data()) != 0) continue;
    if (((challenge(r.data(), key, message)[0] & 7) == 0) == h_multiple_of_8) return join(r, small_scalar(s));
  }
  ADD_FAILURE() << "no forgery found";
  return {};
}

// s = h a with R given: the equation gives [h a]B - [h]A = the identity, whatever R says.
util::Ed25519Signature identity_answer(const Point& r, const util::Ed25519Seed& seed, const Point& key,
                                       std::string_view message) {
  Point s;
  crypto_core_ed25519_scalar_mul(s.data(), challenge(r.data(), key, message).data(), secret_scalar(seed).data());
  return join(r, s);
}

constexpr const char* identity_hex = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr const char* order2_hex = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr const char* order4_hex = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* order4_negative_hex = "0000000000000000000000000000000000000000000000000000000000000080";
constexpr const char* order8_hex = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
constexpr const char* order8_other_hex = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa";
constexpr const char* identity_signed_hex = "0100000000000000000000000000000000000000000000000000000000000080";
constexpr const char* y_is_p_hex = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr const char* y_is_p_plus_1_hex = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

}  // namespace

// Keys and signatures where Ed25519 implementations part ways (small-order and mixed-order keys,
// small-order and non-canonical R, unreduced S, the all-zero key and signature): the answers the
// signed-request layer gives are pinned. The forgeries that the plain equation takes are marked, so
// that each refusal shows it comes from the small-order rule.
TEST(Ed25519, EdgeCaseKeysAndSignaturesKeepTheirAnswers) {
  ASSERT_GE(sodium_init(), 0);
  auto message_of = [](const std::string& body) {
    return auth::signed_message("POST", "/v1/vaults", server_now, as_bytes(body));
  };
  const std::string body = "{}";
  const std::string msg = message_of(body);
  test::TestDevice device;
  const Point honest = point_hex(device.pubkey().c_str());
  const auto genuine = util::ed25519_sign(device.seed(), as_bytes(msg));

  auto top_bit = genuine;
  top_bit[63] |= 0x80;

  // A key with a torsion part, A + T for T of order 8: a signature made with a verifies under the
  // cofactorless equation exactly when h is a multiple of 8. The body is varied until h is as wanted.
  Point mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), honest.data(), point_hex(order8_hex).data()), 0);
  auto mixed_signature = [&](bool h_multiple_of_8) -> std::pair<std::string, util::Ed25519Signature> {
    Point r;
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), small_scalar(5).data()), 0);
    for (int i = 0; i < 512; ++i) {
      const std::string b = "{\"n\":" + std::to_string(i) + "}";
      const Point h = challenge(r.data(), mixed, message_of(b));
      if (((h[0] & 7) == 0) != h_multiple_of_8) continue;
      Point ha, s;
      crypto_core_ed25519_scalar_mul(ha.data(), h.data(), secret_scalar(device.seed()).data());
      crypto_core_ed25519_scalar_add(s.data(), small_scalar(5).data(), ha.data());
      return {b, join(r, s)};
    }
    ADD_FAILURE() << "no body found";
    return {};
  };
  const auto [mixed_good_body, mixed_good] = mixed_signature(true);
  const auto [mixed_bad_body, mixed_bad] = mixed_signature(false);

  struct Case {
    const char* name;
    Point key;
    std::string body;
    util::Ed25519Signature sig;
    const char* refusal;  // nullptr: verified
    bool plain_equation_holds;
  };
  const char* failed = "signature verification failed";
  const char* not_a_key = "X-Device-Pubkey is not a valid Ed25519 key";
  auto key = point_hex;
  const Case cases[] = {
      {"genuine", honest, body, genuine, nullptr, true},
      {"S + L", honest, body, with_s_plus_order(genuine), failed, false},
      {"S with its top bit set", honest, body, top_bit, failed, false},
      {"all-zero signature", honest, body, util::Ed25519Signature{}, failed, false},
      {"identity key, forged", key(identity_hex), body, forged(key(identity_hex), msg, true), failed, true},
      {"order-2 key, forged", key(order2_hex), body, forged(key(order2_hex), msg, true), failed, true},
      {"order-2 key, h odd", key(order2_hex), body, forged(key(order2_hex), msg, false), failed, false},
      {"all-zero key (order 4), forged", key(order4_hex), body, forged(key(order4_hex), msg, true), failed, true},
      {"all-zero key, all-zero signature", key(order4_hex), body, util::Ed25519Signature{}, failed, false},
      {"order-4 key with the sign bit, forged", key(order4_negative_hex), body,
       forged(key(order4_negative_hex), msg, true), failed, true},
      {"order-8 key, forged", key(order8_hex), body, forged(key(order8_hex), msg, true), failed, true},
      {"order-8 key, h not a multiple of 8", key(order8_hex), body, forged(key(order8_hex), msg, false), failed, false},
      {"other order-8 key, forged", key(order8_other_hex), body, forged(key(order8_other_hex), msg, true), failed,
       true},
      {"identity with the sign bit as key", key(identity_signed_hex), body, genuine, not_a_key, false},
      {"key y = p", key(y_is_p_hex), body, genuine, not_a_key, false},
      {"key y = p + 1", key(y_is_p_plus_1_hex), body, genuine, not_a_key, false},
      {"R the identity", honest, body, identity_answer(key(identity_hex), device.seed(), honest, msg), failed, true},
      {"R the identity written as p + 1", honest, body,
       identity_answer(key(y_is_p_plus_1_hex), device.seed(), honest, msg), failed, false},
      {"R of order 2", honest, body, identity_answer(key(order2_hex), device.seed(), honest, msg), failed, false},
      {"mixed-order key, h a multiple of 8", mixed, mixed_good_body, mixed_good, nullptr, true},
      {"mixed-order key, h not a multiple of 8", mixed, mixed_bad_body, mixed_bad, failed, false},
  };
  for (const auto& c : cases) {
    const auto r = auth::verify_request("POST", "/v1/vaults", util::to_hex(c.key), server_now, util::to_hex(c.sig),
                                        as_bytes(c.body), server_now);
    EXPECT_EQ(refusal(r), c.refusal ? c.refusal : "") << c.name;
    // The signature check itself, on every key, against the independent strict one.
    const std::string m = message_of(c.body);
    EXPECT_EQ(test::openssl_plain_verify(c.key.data(), as_bytes(m), c.sig.data()), c.plain_equation_holds) << c.name;
    EXPECT_EQ(util::ed25519_verify(c.key, as_bytes(m), c.sig),
              test::strict_verify_reference(c.key.data(), as_bytes(m), c.sig.data()))
        << c.name;
  }
}

// Signing is deterministic, so the kept key pair must give OpenSSL's bytes exactly, and the same
// public key, for any seed and message.
TEST(Ed25519, KeptKeyPairSignsAsOpenSslDoes) {
  auto openssl_sign = [](const util::Ed25519Seed& seed, ByteView message, util::Ed25519Public& pub) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    util::Ed25519Signature sig{};
    std::size_t sig_len = sig.size(), pub_len = pub.size();
    EXPECT_TRUE(key && ctx && EVP_PKEY_get_raw_public_key(key, pub.data(), &pub_len) == 1 &&
                EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                EVP_DigestSign(ctx, sig.data(), &sig_len, message.data(), message.size()) == 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
  };
  const std::string large(1 << 20, 'x');
  const std::string messages[] = {"", "a", auth::signed_message("GET", "/", 1, {}), large};
  for (int round = 0; round < 8; ++round) {
    util::Ed25519Seed seed;
    if (round == 0) {
      seed.fill(0);
    } else if (round == 1) {
      seed.fill(0xff);
    } else {
      util::random_fill(seed);
    }
    const util::Ed25519KeyPair pair(seed);
    EXPECT_EQ(pair.seed(), seed);
    for (const auto& m : messages) {
      util::Ed25519Public pub{};
      const auto expected = openssl_sign(seed, as_bytes(m), pub);
      EXPECT_EQ(pair.public_key(), pub) << util::to_hex(seed);
      EXPECT_EQ(pair.sign(as_bytes(m)), expected) << util::to_hex(seed) << " " << m.size();
      EXPECT_EQ(util::ed25519_sign(seed, pub, as_bytes(m)), expected);
      EXPECT_EQ(util::ed25519_sign(seed, as_bytes(m)), expected);
    }
  }
}
