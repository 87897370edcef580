/*
 * Unit tests for OpenID Connect sign-in: ID token verification, JWK set reading, claim decoding,
 * and the helpers around them (issuer normalising, debug quoting, URL checks, email domain
 * filtering, group extraction and role mapping). Tokens are signed with keys from the fake IdP
 * support code and checked against sets built through the same read_jwks path as fetched sets.
 * Most tests are tables of cases whose expected error text is compared verbatim, so changing a
 * message breaks a case. Tests that look at exp must hold a PinnedClock for as long as they verify
 * tokens.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

#include "http/client.hpp"
#include "json/json.hpp"
#include "oidc/claims.hpp"
#include "oidc/discovery.hpp"
#include "oidc/jwk.hpp"
#include "oidc/verify.hpp"
#include "support/fake_idp.hpp"
#include "util/clock.hpp"
#include "util/debug_quote.hpp"

using namespace tessaran;
namespace bj = boost::json;
using test::KeyType;
using test::SigningKey;

namespace {

// The pinned time in seconds; good_claims sets exp to now_s + 300, so an unmodified token is valid
// for five more minutes.
constexpr std::int64_t now_s = 1'900'000'000;
const std::string issuer = "https://idp.example/realm";
const std::string client_id = "client-1";
const std::string nonce = "nonce-abc";

// While alive, pins the clock read by the code under test at now_s, so expiry cases at fixed
// offsets give fixed results; the destructor passes a default-constructed SysTime back.
struct PinnedClock {
  PinnedClock() { util::set_clock_for_tests(util::SysTime(std::chrono::seconds(now_s))); }
  ~PinnedClock() { util::set_clock_for_tests(util::SysTime{}); }
};

// A claim set that verifies against issuer, client_id and nonce. Cases derive variants from it
// with with() and without().
bj::object good_claims() {
  return {{"iss", issuer},  {"aud", client_id},        {"sub", "user-1"},   {"email", "u@example.com"},
          {"exp", now_s + 300}, {"iat", now_s}, {"nonce", nonce}};
}

// Takes the claims by value, so each call returns a modified copy and good_claims() stays intact;
// an existing key is overwritten and a missing one is added.
bj::object with(bj::object claims, std::string_view key, bj::value v) {
  claims[key] = std::move(v);
  return claims;
}

// Erasing a key the object lacks leaves the copy unchanged.
bj::object without(bj::object claims, std::string_view key) {
  claims.erase(key);
  return claims;
}

// Wraps the keys as {"keys":[...]} and reads them back through read_jwks, so test sets pass the
// same checks as published ones. A read failure is recorded as a non-fatal test failure, and an
// empty Jwks is returned so the test can carry on.
oidc::Jwks jwks_of(const std::vector<bj::object>& keys) {
  bj::array list(keys.begin(), keys.end());
  auto set = oidc::read_jwks(bj::serialize(bj::object{{"keys", list}}));
  EXPECT_TRUE(set) << set.error();
  return set ? *set : oidc::Jwks{};
}

// Keys are slow to make; one set serves every case of a test.
struct Keys {
  SigningKey rsa = SigningKey::generate(KeyType::rsa, "rsa");
  SigningKey p256 = SigningKey::generate(KeyType::p256, "p256");
  SigningKey p384 = SigningKey::generate(KeyType::p384, "p384");
  SigningKey ed = SigningKey::generate(KeyType::ed25519, "ed");
  // A second P-256 key that is not in `all`; it signs tokens naming another key's kid and serves
  // as the only key of small sets.
  SigningKey lone = SigningKey::generate(KeyType::p256, "lone");
  // A symmetric key; the Jwks tests show that reading drops the "oct" type, so its kid is
  // published but cannot be found.
  bj::object oct{{"kty", "oct"}, {"kid", "oct"}, {"k", "c2VjcmV0"}};
  // Of these five, the rsa, p256 and p384 keys survive reading; the Ed25519 and oct entries are
  // dropped.
  oidc::Jwks all = jwks_of({rsa.jwk(), p256.jwk(), p384.jwk(), ed.jwk(), oct});
};

// With std::nullopt the header carries no kid, which the no-kid cases rely on; an empty string
// still gives a kid, just an empty one.
std::string token(const SigningKey& key, std::string_view alg, const bj::object& claims,
                  std::optional<std::string> kid) {
  return test::sign_jws(test::jose_header(alg, std::move(kid)), claims, key);
}
// Names the signing key's own kid, so the token verifies unless claims or algorithm say otherwise.
std::string token(const SigningKey& key, std::string_view alg, const bj::object& claims = good_claims()) {
  return token(key, alg, claims, key.kid());
}

// A part of a token replaced by other bytes, the rest (and so the signature) kept.
std::string replace_part(const std::string& token, int index, const std::string& part) {
  // Splits on every dot: "a.b.c" gives a, b, c. When find returns npos, substr with npos - start
  // takes the rest, and the loop ends.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Callers pass a signed token, which splits into exactly three parts, so index is 0, 1 or 2.
  parts[static_cast<std::size_t>(index)] = part;
  // Rejoins only the first three parts, with the one at index replaced.
  return parts[0] + "." + parts[1] + "." + parts[2];
}

}  // namespace

// One table covers accepted and refused algorithms, key selection with and without a kid, time and
// claim checks, and malformed tokens. Each case also checks whether the failure would justify
// fetching a newer key set.
TEST(VerifyIdToken, AlgorithmsKeysAndClaims) {
  PinnedClock clock;
  Keys k;
  // One key carrying a kid; a token without a kid may still use it.
  const auto one_lone = jwks_of({k.lone.jwk()});
  // Two usable keys, so a token without a kid has nothing to choose by.
  const auto two = jwks_of({k.rsa.jwk(), k.lone.jwk()});
  const auto none = jwks_of({});
  // The only entry is of a type reading drops, so the set ends up holding no usable key.
  const auto oct_set = jwks_of({bj::object{{"kty", "oct"}, {"k", "c2VjcmV0"}}});
  // After reading, lone is the only usable key: oct and Ed25519 are dropped, and so is the EC
  // entry that has no crv, even though it shares the kid "lone".
  const auto lone_among_unusable = jwks_of({k.oct, k.ed.jwk(), k.lone.jwk(), bj::object{{"kty", "EC"}, {"kid", "lone"}}});
  // An nbf an hour ahead; the table expects this token to verify.
  bj::object future_nbf = with(good_claims(), "nbf", now_s + 3600);
  // Swaps in a payload claiming sub "admin" but keeps the RS256 signature made over the original
  // payload, so only the signature check can catch it.
  std::string altered_payload =
      replace_part(token(k.rsa, "RS256"), 1, test::base64url(bj::serialize(with(good_claims(), "sub", "admin"))));
  // Changes one base64url character ten places from the end, which lies in the signature part.
  // Swapping A and B keeps the part decodable while altering its bytes.
  std::string altered_signature = token(k.p256, "ES256");
  char& flipped = altered_signature[altered_signature.size() - 10];
  flipped = flipped == 'A' ? 'B' : 'A';

  // keys points into k or at the local sets above, all of which outlive the loop.
  struct Case {
    const char* what;
    std::string token;
    const oidc::Jwks* keys;
    std::string error;  // empty: verified
    bool newer = false;  // a newer key set might judge it otherwise
  };
  // The time cases show a 60-second leeway on exp: 30 and 60 s past are accepted, 61 and 120 s are
  // refused. A token's iss may carry one trailing slash but not two, and host case matters. An aud
  // array is accepted if any element is the client. A missing nonce counts as a mismatch. With an
  // empty payload, the first complaint is about exp. Only signature failures, key/algorithm
  // mismatches, unknown kids and the one-key wrong-signer case expect newer to be true.
  const std::vector<Case> cases = {
      {"RS256", token(k.rsa, "RS256"), &k.all, ""},
      {"RS384", token(k.rsa, "RS384"), &k.all, ""},
      {"RS512", token(k.rsa, "RS512"), &k.all, ""},
      {"PS256", token(k.rsa, "PS256"), &k.all, ""},
      {"PS384", token(k.rsa, "PS384"), &k.all, ""},
      {"PS512", token(k.rsa, "PS512"), &k.all, ""},
      {"ES256", token(k.p256, "ES256"), &k.all, ""},
      {"ES384", token(k.p384, "ES384"), &k.all, ""},
      {"alg none", test::base64url(R"({"alg":"none"})") + "." + test::base64url(bj::serialize(good_claims())) + ".",
       &k.all, R"(not a JWT: unknown algorithm "none")"},
      {"HS256 keyed with the public key", test::sign_jws_hmac(test::jose_header("HS256", "rsa"), good_claims(),
                                                               k.rsa.public_pem()),
       &k.all, "ID token uses algorithm HS256, which is not accepted"},
      {"HS512", test::sign_jws_hmac(test::jose_header("HS512", std::nullopt), good_claims(), "s"), &k.all,
       "ID token uses algorithm HS512, which is not accepted"},
      {"EdDSA", token(k.ed, "EdDSA"), &k.all, "ID token uses algorithm EdDSA, which is not accepted"},
      {"RSA key named by an ES256 token", token(k.p256, "ES256", good_claims(), "rsa"), &k.all,
       "ID token rejected: the IdP's key does not fit the token's algorithm", true},
      {"EC key named by an RS256 token", token(k.rsa, "RS256", good_claims(), "p256"), &k.all,
       "ID token rejected: the IdP's key does not fit the token's algorithm", true},
      {"P-256 key named by an ES384 token", token(k.p384, "ES384", good_claims(), "p256"), &k.all,
       "ID token rejected: the IdP's key does not fit the token's algorithm", true},
      {"P-384 key named by an ES256 token", token(k.p256, "ES256", good_claims(), "p384"), &k.all,
       "ID token rejected: the IdP's key does not fit the token's algorithm", true},
      {"signed by another key than the one named", token(k.lone, "ES256", good_claims(), "p256"), &k.all,
       "ID token rejected: invalid signature", true},
      {"a key id of a key the set published but verification cannot use", token(k.rsa, "RS256", good_claims(), "oct"),
       &k.all, "the IdP's keys do not include key id oct", true},
      {"a key id of an Ed25519 key", token(k.rsa, "RS256", good_claims(), "ed"), &k.all,
       "the IdP's keys do not include key id ed", true},
      {"kid not in the set", token(k.rsa, "RS256", good_claims(), "Other Key"), &k.all,
       "the IdP's keys do not include key id Other Key", true},
      {"kid not in an empty set", token(k.rsa, "RS256", good_claims(), "rsa"), &none,
       "the IdP's keys do not include key id rsa", true},
      {"no kid, one key (which has a kid)", token(k.lone, "ES256", good_claims(), std::nullopt), &one_lone, ""},
      {"no kid, one key that did not sign", token(k.p256, "ES256", good_claims(), std::nullopt), &one_lone,
       "ID token rejected: invalid signature", true},
      {"no kid, two keys", token(k.lone, "ES256", good_claims(), std::nullopt), &two,
       "ID token names no key id and the IdP publishes several keys"},
      {"no kid, no keys", token(k.lone, "ES256", good_claims(), std::nullopt), &none,
       "ID token names no key id and the IdP publishes several keys"},
      {"no kid, only an unusable key", token(k.rsa, "RS256", good_claims(), std::nullopt), &oct_set,
       "ID token names no key id and the IdP publishes several keys"},
      {"no kid, one usable key among unusable ones", token(k.lone, "ES256", good_claims(), std::nullopt),
       &lone_among_unusable, ""},
      {"expired 30 s ago", token(k.rsa, "RS256", with(good_claims(), "exp", now_s - 30)), &k.all, ""},
      {"expired 60 s ago", token(k.rsa, "RS256", with(good_claims(), "exp", now_s - 60)), &k.all, ""},
      {"expired 61 s ago", token(k.rsa, "RS256", with(good_claims(), "exp", now_s - 61)), &k.all,
       "ID token rejected: the token has expired"},
      {"expired two minutes ago", token(k.rsa, "RS256", with(good_claims(), "exp", now_s - 120)), &k.all,
       "ID token rejected: the token has expired"},
      {"exp as text", token(k.rsa, "RS256", with(good_claims(), "exp", "soon")), &k.all,
       "ID token rejected: the `exp` claim is not a number"},
      {"nbf in the future", token(k.rsa, "RS256", future_nbf), &k.all, ""},
      {"iss with one trailing /", token(k.rsa, "RS256", with(good_claims(), "iss", bj::string(issuer + "/"))), &k.all, ""},
      {"iss with two trailing /", token(k.rsa, "RS256", with(good_claims(), "iss", bj::string(issuer + "//"))), &k.all,
       "ID token rejected: the token names another issuer"},
      {"iss in capitals", token(k.rsa, "RS256", with(good_claims(), "iss", "https://IDP.example/realm")), &k.all,
       "ID token rejected: the token names another issuer"},
      {"aud array holding the client",
       token(k.rsa, "RS256", with(good_claims(), "aud", bj::array{"other", client_id})), &k.all, ""},
      {"aud of another client", token(k.rsa, "RS256", with(good_claims(), "aud", "client-2")), &k.all,
       "ID token rejected: the token is not meant for this client"},
      {"aud array without the client", token(k.rsa, "RS256", with(good_claims(), "aud", bj::array{"a", "b"})),
       &k.all, "ID token rejected: the token is not meant for this client"},
      {"no sub", token(k.rsa, "RS256", without(good_claims(), "sub")), &k.all,
       "ID token rejected: missing required claim `sub`"},
      {"no exp", token(k.rsa, "RS256", without(good_claims(), "exp")), &k.all,
       "ID token rejected: missing required claim `exp`"},
      {"payload not an object", test::sign_jws(test::jose_header("RS256", "rsa"), {}, k.rsa), &k.all,
       "ID token rejected: missing required claim `exp`"},
      {"email_verified as text", token(k.rsa, "RS256", with(good_claims(), "email_verified", "true")), &k.all,
       "ID token claims: invalid type: expected a boolean, found a string at `email_verified`"},
      {"sub a number", token(k.rsa, "RS256", with(good_claims(), "sub", 7)), &k.all,
       "ID token claims: invalid type: expected a string, found integer `7` at `sub`"},
      {"another nonce", token(k.rsa, "RS256", with(good_claims(), "nonce", "nonce-abd")), &k.all,
       "ID token was not issued for this sign-in (nonce mismatch)"},
      {"no nonce", token(k.rsa, "RS256", without(good_claims(), "nonce")), &k.all,
       "ID token was not issued for this sign-in (nonce mismatch)"},
      {"payload altered after signing", altered_payload, &k.all, "ID token rejected: invalid signature", true},
      {"signature altered", altered_signature, &k.all, "ID token rejected: invalid signature", true},
      {"signature not base64url", token(k.rsa, "RS256") + "*", &k.all,
       "ID token rejected: the signature is not base64url without padding"},
      {"one dot", "abc.def", &k.all, "not a JWT: the token does not have three parts separated by \".\""},
      {"four parts", "a." + token(k.rsa, "RS256"), &k.all, "not a JWT: the header is not base64url without padding"},
      {"header not JSON", test::base64url("{alg") + ".e30.", &k.all, "not a JWT: the header is not JSON: "
                                                                        "expected a string key at byte 1"},
      {"header without alg", test::base64url(R"({"kid":"rsa"})") + ".e30.", &k.all,
       "not a JWT: the header is not a JOSE header: missing field `alg`"},
  };
  // Each case runs verify_id_token and wants_newer_keys on the same token and set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const oidc::Jwks& keys = *c.keys;
    auto r = oidc::verify_id_token(c.token, keys, issuer, client_id, nonce);
    // Checked for the verifying cases too; all of them expect false.
    EXPECT_EQ(oidc::wants_newer_keys(c.token, keys), c.newer);
    // An empty error means success: the decoded IdClaims fields and the raw claims object must
    // both reflect good_claims().
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->id.sub, "user-1");
      EXPECT_EQ(r->id.email, "u@example.com");
      EXPECT_EQ(r->id.nonce, nonce);
      EXPECT_EQ(r->claims.at("sub").as_string(), "user-1");
    } else {
      // ASSERT stops the test at a case whose outcome kind is wrong, because r.error() or r->
      // would be invalid for the other kind.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The token's iss is the exact issuer. Configured values with surrounding blanks and any number of
// trailing slashes still match, while a longer path does not. On the token side, by contrast, the
// main test refuses two trailing slashes.
TEST(VerifyIdToken, IssuerIsComparedAsItsBase) {
  PinnedClock clock;
  // An empty kid; the token below is made without a kid and the set holds only this key.
  const auto key = SigningKey::generate(KeyType::p256, "");
  const auto keys = jwks_of({key.jwk()});
  const std::string t = token(key, "ES256", good_claims(), std::nullopt);
  for (const std::string& configured : {issuer, issuer + "/", "  " + issuer + "///  "}) {
    auto r = oidc::verify_id_token(t, keys, configured, client_id, nonce);
    EXPECT_TRUE(r) << configured << ": " << r.error();
  }
  EXPECT_FALSE(oidc::verify_id_token(t, keys, issuer + "/other", client_id, nonce));
}

// unverified_nonce reads the nonce from the payload without checking the signature, the header or
// even the presence of a signature part. Anything it cannot read gives std::nullopt: a non-string
// nonce, a payload that is not an object, non-JSON, bad base64url, or no dot at all. It reads no
// time, so no clock is pinned.
TEST(UnverifiedNonce, ReadsThePayloadOnly) {
  const std::string header = test::base64url(R"({"alg":"RS256"})");
  // Builds header.payload.sig with a fixed header and a placeholder signature.
  auto with_payload = [&](std::string_view json) { return header + "." + test::base64url(json) + ".sig"; };
  struct Case {
    std::string token;
    std::optional<std::string> nonce;
  } cases[] = {
      {with_payload(R"({"nonce":"n-1"})"), "n-1"},
      {header + "." + test::base64url(R"({"nonce":"n-2","a":1})") + "==.sig", "n-2"},  // padded payload
      {header + "." + test::base64url(R"({"nonce":"n-3"})"), "n-3"},                   // no signature part
      {with_payload(R"({"nonce":7})"), std::nullopt},
      {with_payload(R"({"nonce":null})"), std::nullopt},
      {with_payload(R"(["n"])"), std::nullopt},
      {with_payload("not json"), std::nullopt},
      {header + ".!!!.sig", std::nullopt},
      {"no-dot-at-all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(oidc::unverified_nonce(c.token), c.nonce) << c.token;
}

// IdClaims reads either an object or a positional array in the order sub, email, email_verified,
// nonce. Unknown members are ignored, null is read as absent, sub is required, and a wrong type
// refuses the whole value.
TEST(IdClaims, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    std::optional<oidc::IdClaims> expected;  // none: refused
  } cases[] = {
      {R"({"sub":"s","email":"e@x","email_verified":true,"nonce":"n","other":1})",
       oidc::IdClaims{"s", "e@x", true, "n"}},
      {R"({"sub":"s","email":null,"email_verified":null})", oidc::IdClaims{"s", {}, {}, {}}},
      {R"(["s","e@x",false,"n"])", oidc::IdClaims{"s", "e@x", false, "n"}},
      {R"(["s"])", oidc::IdClaims{"s", {}, {}, {}}},
      {R"({"email":"e@x"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"sub":"s","email_verified":"true"})", std::nullopt},
      {R"({"sub":"s","email":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = json::read<oidc::IdClaims>(bj::parse(c.json));
    ASSERT_EQ(r.ok(), c.expected.has_value());
    // Refused cases have no fields to compare.
    if (!r) continue;
    EXPECT_EQ(r->sub, c.expected->sub);
    EXPECT_EQ(r->email, c.expected->email);
    EXPECT_EQ(r->email_verified, c.expected->email_verified);
    EXPECT_EQ(r->nonce, c.expected->nonce);
  }
}

// read_jwks fails the whole set for set-level problems (bad JSON, wrong shape, repeated member, a
// key with no readable kty or kid). A key it cannot use is instead dropped and its reason appended
// to `dropped`. Each case's error is one or the other.
TEST(Jwks, ReadingKeepsOnlyUsableKeys) {
  const auto p256 = SigningKey::generate(KeyType::p256, "e");
  const auto jwk = p256.jwk();
  auto member = [&](std::string_view name) { return std::string(jwk.at(name).as_string()); };
  const std::string x = member("x"), y = member("y");
  // The same x with a y that is not on the curve.
  std::string off_curve = y;
  // Changes the character at index 5 of y, A and B swapped, so x stays while y changes and stays
  // valid base64url.
  off_curve[5] = off_curve[5] == 'A' ? 'B' : 'A';
  auto b64 = [](std::string bytes) { return test::base64url(bytes); };
  auto rsa = [](const std::string& n, const std::string& e) {
    return R"({"keys":[{"kty":"RSA","n":")" + n + R"(","e":")" + e + R"("}]})";
  };
  // 2048 bytes of 0xff is 2048 × 8 = 16384 bits with the top bit set.
  const std::string max_modulus = b64(std::string(2048, '\xff'));                   // 16384 bits
  // A leading 0x01 makes 2049 bytes whose first byte holds one bit: 16384 + 1 = 16385 bits.
  const std::string long_modulus = b64("\x01" + std::string(2048, '\xff'));         // 16385 bits
  // 512 bytes, 4096 bits, which is above 3072, so the 64-bit exponent bound applies.
  const std::string modulus_4096 = b64(std::string(512, '\xff'));
  // Nine bytes led by 0x01 need 8 × 8 + 1 = 65 bits; the eight-byte value below fits within 64.
  const std::string exponent_65_bits = b64("\x01" + std::string(8, '\x01'));
  const std::string exponent_64_bits = b64(std::string(8, '\x01'));

  // n = "AQAB" decodes to 01 00 01, which is 65537, so e = "AQAB" equals it and e = "AQAC" (65538)
  // exceeds it. A kid of 256 bytes is kept and one of 257 is dropped. P-256 coordinates under crv
  // P-384 are too short for that curve.
  struct Case {
    std::string set;
    std::string error;  // of reading, or why the one key was dropped; empty: the key is kept
  } cases[] = {
      {R"({"keys":[{"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"(","use":"sig","x5c":["a"]}]})", ""},
      {R"({"keys":[{"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + off_curve + R"("}]})",
       "the EC key's point is not on its curve"},
      {R"({"keys":[{"kty":"EC","kid":")" + std::string(256, 'k') + R"(","crv":"P-256","x":")" + x + R"(","y":")" + y +
           R"("}]})",
       ""},
      {R"({"keys":[{"kty":"EC","kid":")" + std::string(257, 'k') + R"(","crv":"P-256","x":")" + x + R"(","y":")" + y +
           R"("}]})",
       "the key id is longer than 256 bytes"},
      {rsa(max_modulus, "AQAB").insert(10, R"("kid":")" + std::string(100 * 1024, 'k') + R"(",)"),
       "the key id is longer than 256 bytes"},
      {R"({"keys":[{"kty":"EC","crv":"P-384","x":")" + x + R"(","y":")" + y + R"("}]})",
       "the EC key's coordinates do not fit its curve"},
      {R"({"keys":[{"kty":"EC","crv":"P-521","x":")" + x + R"(","y":")" + y + R"("}]})",
       "the EC key's curve is not supported (only P-256 and P-384)"},
      {R"({"keys":[{"kty":"EC","x":")" + x + R"(","y":")" + y + R"("}]})", "EC key has no `crv` member"},
      {R"({"keys":[{"kty":"EC","crv":"P-256","x":")" + x + R"("}]})", "EC key has no `y` member"},
      {R"({"keys":[{"kty":"RSA","e":"AQAB"}]})", "RSA key has no `n` member"},
      {rsa("a+b/", "AQAB"), "RSA key member `n` is not base64url-encoded bytes"},
      {rsa(max_modulus, "AQAB"), ""},
      {rsa(long_modulus, "AQAB"), "the RSA modulus is longer than 16384 bits"},
      {rsa("AQAB", "AQAB"), "the RSA exponent is not below its modulus"},
      {rsa("AQAB", "AQAC"), "the RSA exponent is not below its modulus"},
      {rsa(modulus_4096, exponent_64_bits), ""},
      {rsa(modulus_4096, exponent_65_bits), "the RSA exponent is longer than 64 bits for a modulus above 3072 bits"},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":")" + x + R"("}]})",
       "the key type is not supported (only RSA and EC)"},
      {R"({"keys":[{"kty":""}]})", "the key type is not supported (only RSA and EC)"},
      {R"({"keys":[{"kid":"k"}]})", "`keys[0].kty` is missing or not a string"},
      {R"({"keys":[{"kty":"RSA","kid":12345}]})", "`keys[0].kid` is not a string"},
      {R"({"keys":{}})", "expected an object whose `keys` member is an array"},
      {R"({"keys":[1]})", "`keys[0]` is not an object"},
      {R"({"keys":[],"keys":[]})", "a key is repeated in an object"},
      {R"(<html>)", "expected a value at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.substr(0, 120));
    std::vector<std::string> dropped;
    // Passing &dropped collects the per-key reasons, each prefixed with the key's index.
    auto set = oidc::read_jwks(c.set, &dropped);
    if (!set) {
      EXPECT_EQ(set.error(), c.error);
      continue;
    }
    // A kept case must leave exactly one key and no reasons; a dropped case must still read
    // successfully, with no keys and one reason.
    if (c.error.empty()) {
      EXPECT_EQ(set->keys.size(), 1u);
      EXPECT_TRUE(dropped.empty());
    } else {
      EXPECT_TRUE(set->keys.empty());
      EXPECT_EQ(dropped, std::vector<std::string>{"`keys[0]`: " + c.error});
    }
  }
  // An empty keys array is a valid, empty set rather than an error.
  auto empty = oidc::read_jwks(R"({"keys":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys.empty());
}

// However many keys a set publishes, it keeps the usable ones, in order, up to the bound.
TEST(Jwks, AtMostAHundredUsableKeys) {
  const auto key = SigningKey::generate(KeyType::p256, "");
  // Key i is usable when i is even and i / 2 < usable, otherwise it is an oct entry. Every key
  // gets kid i, so for (100, 150) the usable kids are 0, 2, …, 198 and keys 199 to 249 are all
  // oct.
  auto set_of = [&](std::size_t usable, std::size_t unusable) {
    bj::array keys;
    for (std::size_t i = 0; i < usable + unusable; ++i) {
      bj::object k = i % 2 == 1 || i / 2 >= usable ? bj::object{{"kty", "oct"}} : key.jwk();
      k["kid"] = std::to_string(i);
      keys.push_back(std::move(k));
    }
    return bj::serialize(bj::object{{"keys", std::move(keys)}});
  };
  std::vector<std::string> dropped;
  // Exactly the bound: all 100 usable keys are kept in order and all 150 oct entries are reported.
  auto set = oidc::read_jwks(set_of(100, 150), &dropped);
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->keys.size(), 100u);
  EXPECT_EQ(set->keys.front().kid, "0");
  EXPECT_EQ(set->keys[1].kid, "2");
  EXPECT_EQ(set->keys.back().kid, "198");
  EXPECT_EQ(dropped.size(), 150u);
  EXPECT_EQ(dropped.front(), "`keys[1]`: the key type is not supported (only RSA and EC)");

  // One usable key too many fails the whole set; the 150 unusable entries do not count toward the
  // bound. Omitting the dropped pointer is also accepted.
  set = oidc::read_jwks(set_of(101, 150));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "the set holds more than 100 usable keys");
}

// A set whose usable keys all carry 100 KiB key ids keeps none of them, and holds next to nothing.
TEST(Jwks, KeysUnderLongKeyIdsAreDropped) {
  const auto key = SigningKey::generate(KeyType::p256, "");
  bj::array keys;
  // Nine copies of one key, each with a 100 KiB kid of a different letter, about 900 KiB of input
  // in all.
  for (int i = 0; i < 9; ++i) {
    bj::object k = key.jwk();
    k["kid"] = std::string(100 * 1024, static_cast<char>('a' + i));
    keys.push_back(std::move(k));
  }
  auto set = oidc::read_jwks(bj::serialize(bj::object{{"keys", keys}}));
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->keys.empty());
  // The dropped keys' long kids are not retained, so the set stays under 1 KiB.
  EXPECT_LT(set->bytes(), 1024u);
  EXPECT_EQ(oidc::MappedPages::mapped_now(), 0u);  // the parse's memory is given back whole
}

// A key id the set lacks is quoted by its first 64 characters, then "…"; one no set could keep
// (longer than 256 bytes) asks for no newer set.
TEST(VerifyIdToken, AKeyIdTheSetLacksIsQuotedUpToABound) {
  PinnedClock pinned;
  Keys k;
  // "é" is two bytes in UTF-8, so 64 of them are 128 bytes but 64 characters; the quoted form is
  // cut by characters, not bytes.
  const std::string sixty_four(64, 'x');
  const std::string e_acute = "\xc3\xa9";
  std::string sixty_four_accents;
  for (int i = 0; i < 64; ++i) sixty_four_accents += e_acute;
  // quoted is the expected text after the error's prefix; wants_newer goes false once the kid
  // exceeds 256 bytes.
  struct Case {
    std::string kid;
    std::string quoted;
    bool wants_newer;
  } cases[] = {
      {"", "", true},
      {sixty_four, sixty_four, true},
      {sixty_four + "y", sixty_four + "…", true},
      {std::string(256, 'z'), std::string(64, 'z') + "…", true},
      {std::string(257, 'z'), std::string(64, 'z') + "…", false},
      {std::string(16 * 1024, 'q'), std::string(64, 'q') + "…", false},
      {sixty_four_accents, sixty_four_accents, true},
      {sixty_four_accents + e_acute, sixty_four_accents + "…", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kid.substr(0, 80));
    // The kid is passed even when empty, so the header carries an empty kid, which is looked up
    // and reported like any other.
    const std::string t = token(k.rsa, "RS256", good_claims(), c.kid);
    auto verified = oidc::verify_id_token(t, k.all, issuer, client_id, nonce);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "the IdP's keys do not include key id " + c.quoted);
    EXPECT_EQ(oidc::wants_newer_keys(t, k.all), c.wants_newer);
  }
}

TEST(IssuerBase, TrimsBlanksAndEveryTrailingSlash) {
  EXPECT_EQ(oidc::issuer_base("  https://idp.example/a///\t"), "https://idp.example/a");
  EXPECT_EQ(oidc::issuer_base("\u3000https://idp.example\u00a0"), "https://idp.example");
  EXPECT_EQ(oidc::issuer_base("https://idp.example/ /"), "https://idp.example/ ");
  EXPECT_EQ(oidc::issuer_base("///"), "");
}

TEST(DebugQuoted, EscapesLikeADebugForm) {
  EXPECT_EQ(util::debug_quoted(""), R"("")");
  EXPECT_EQ(util::debug_quoted("it's \"x\" \\ y"), R"("it's \"x\" \\ y")");
  // Built with an explicit length of 8 so the embedded NUL is kept.
  EXPECT_EQ(util::debug_quoted(std::string("a\0b\t\r\n\x01\x7f", 8)), R"("a\0b\t\r\n\u{1}\u{7f}")");
  EXPECT_EQ(util::debug_quoted("caf\u00e9 \u2192 \u00a0\u200b\u0301"), "\"caf\u00e9 \u2192 \\u{a0}\\u{200b}\u0301\"");
  EXPECT_EQ(util::debug_quoted("\u0301x"), R"("\u{301}x")");
  EXPECT_EQ(util::debug_quoted("\xff"), R"("\u{fffd}")");
}

TEST(LoopbackHttpUrl, HostExactlyLocalhostOr127001WithoutCredentials) {
  struct Case {
    const char* url;
    bool loopback;
    bool https;
  } cases[] = {
      {"http://localhost", true, false},
      {"http://127.0.0.1:8080/realm/x", true, false},
      {"HTTP://localhost:1/", true, false},
      {"http://localhost.evil.example/", false, false},
      {"http://127.0.0.1.nip.io/", false, false},
      {"http://127.0.0.2/", false, false},
      {"http://[::1]/", false, false},
      {"http://user@localhost/", false, false},
      {"http://user:pw@127.0.0.1/", false, false},
      {"http://evil.example#@localhost/", false, false},
      {"http://evil.example\\@localhost/", false, false},
      {"https://localhost/", false, true},
      {"https://idp.example/keys", false, true},
      {"ftp://localhost/", false, false},
      {"file:///etc/passwd", false, false},
      {"localhost/keys", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::client::is_loopback_http_url(c.url), c.loopback) << c.url;
    EXPECT_EQ(http::client::is_https_url(c.url), c.https) << c.url;
  }
  // The explicit length 23 keeps the NUL after "localhost", so the host is not read as plain
  // localhost.
  EXPECT_FALSE(http::client::is_loopback_http_url(std::string("http://localhost\0.evil/", 23)));
}

// An empty allow list admits everyone, even an unverified or missing email. Otherwise an email is
// required, an explicit email_verified false refuses, and an absent one does not. The domain is
// everything after the last @, with no trimming. Allow-list entries are trimmed and compared with
// ASCII case folding only, and subdomains do not match. "ann@" has an empty domain, which a blank
// or empty entry matches.
TEST(DomainAllowed, Cases) {
  using Domains = std::vector<std::string>;
  struct Case {
    std::optional<std::string> email;
    std::optional<bool> verified;
    Domains allowed;
    bool result;
  } cases[] = {
      {std::nullopt, std::nullopt, {}, true},
      {"a@b.example", false, {}, true},
      {std::nullopt, true, {"example.com"}, false},
      {"ann@example.com", std::nullopt, {"example.com"}, true},
      {"ann@example.com", true, {"other.org", "example.com"}, true},
      {"ann@example.com", false, {"example.com"}, false},
      {"ann@example.com", std::nullopt, {"  EXAMPLE.Com \t"}, true},
      {"ann@EXAMPLE.COM", std::nullopt, {"example.com"}, true},
      {"ann@mail.example.com", std::nullopt, {"example.com"}, false},
      {"ann@example.com.evil", std::nullopt, {"example.com"}, false},
      {"a@b@example.com", std::nullopt, {"example.com"}, true},
      {"a@example.com@b", std::nullopt, {"example.com"}, false},
      {"no-at-sign", std::nullopt, {"no-at-sign"}, false},
      {"ann@", std::nullopt, {"example.com"}, false},
      {"ann@", std::nullopt, {"example.com", "  "}, true},
      {"ann@", std::nullopt, {""}, true},
      {"ann@ example.com", std::nullopt, {"example.com"}, false},
      {"ann@\u00c9xample.com", std::nullopt, {"\u00e9xample.com"}, false},  // ASCII case only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oidc::domain_allowed(c.email, c.verified, c.allowed), c.result)
        << c.email.value_or("(none)") << " / " << c.allowed.size();
  }
}

// The path is split on dots and empty segments are skipped. A string yields one group, and an
// array yields its strings in order, duplicates kept and non-strings skipped. Objects, numbers,
// missing members, stepping into a non-object, and an empty path all yield nothing.
TEST(ExtractGroups, Cases) {
  const auto claims = bj::parse(R"({
    "groups": ["ops", 3, "dev", null, "ops"],
    "single": "ops",
    "obj": {"x": 1},
    "num": 7,
    "realm": {"roles": ["a", "b", 1], "name": "r"},
    "text": "plain"
  })").as_object();
  using Groups = std::vector<std::string>;
  struct Case {
    const char* path;
    Groups groups;
  } cases[] = {
      {"groups", {"ops", "dev", "ops"}},
      {"single", {"ops"}},
      {"obj", {}},
      {"num", {}},
      {"missing", {}},
      {"realm.roles", {"a", "b"}},
      {"..realm..roles.", {"a", "b"}},
      {"realm.name", {"r"}},
      {"realm.missing", {}},
      {"text.roles", {}},
      {"num.x", {}},
      {"", {}},
      {".", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(oidc::extract_groups(claims, c.path), c.groups) << c.path;
}

// Groups are looked up in the map by exact string, with no trimming or case folding. When several
// match, admin beats editor, which beats viewer, whatever the group order. The default applies
// only when no group maps, so a mapped viewer wins over a default of editor.
TEST(ResolveRole, Cases) {
  const std::map<std::string, std::string> map{
      {"admins", "admin"}, {"devs", "editor"}, {"readers", "viewer"}, {"also-readers", "viewer"}};
  using Groups = std::vector<std::string>;
  using Role = std::optional<std::string>;
  struct Case {
    Groups groups;
    Role default_role;
    Role result;
  } cases[] = {
      {{"readers", "x", "admins"}, std::nullopt, "admin"},
      {{"admins", "readers", "x"}, std::nullopt, "admin"},
      {{"readers", "devs"}, std::nullopt, "editor"},
      {{"readers", "also-readers"}, std::nullopt, "viewer"},
      {{"x", "y"}, "viewer", "viewer"},
      {{"x", "y"}, std::nullopt, std::nullopt},
      {{}, "editor", "editor"},
      {{" admins", "Admins"}, std::nullopt, std::nullopt},
      {{" admins", "readers"}, "editor", "viewer"},
  };
  for (const auto& c : cases) EXPECT_EQ(oidc::resolve_role(c.groups, map, c.default_role), c.result);
  // With an empty map nothing matches, so the default is returned.
  EXPECT_EQ(oidc::resolve_role({"admins"}, {}, "viewer"), "viewer");
}
