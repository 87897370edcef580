/*
 * Unit tests for the mfa module's TOTP functions and the base32 codec they rely on. Base32 is
 * checked against fixed vectors and for strict refusals. Generated secrets are checked for shape
 * and for not repeating, and the provisioning URI for its escaping. verify_code_at is checked with
 * six-digit codes made by hotp from the RFC 6238 SHA-1 seed. Each call gives an explicit Unix time
 * and an optional last used step, so the window, reuse, trimming and secret normalisation rules
 * are tested at exact step edges. The last test pins the shared test clock and resets it on exit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "mfa.hpp"
#include "util/base32.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"

using namespace tessaran;

namespace {

// The RFC 6238 SHA-1 seed "12345678901234567890" in base32.
const std::string rfc_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const Bytes rfc_key(as_bytes("12345678901234567890").begin(), as_bytes("12345678901234567890").end());

// Callers pass time / 30, so time 59 gives step 1. The unsigned cast means a negative step would
// wrap, which the epoch test relies on.
std::string code_at_step(std::int64_t step) { return mfa::hotp(rfc_key, static_cast<std::uint64_t>(step)); }

}  // namespace

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  // Each vector is checked both ways: encoding must give the unpadded text exactly, and decoding
  // that text must give back the original bytes.
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(util::base32_encode(as_bytes(plain)), encoded) << plain;
    auto decoded = util::base32_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(as_text(*decoded), plain);
  }
  EXPECT_EQ(util::base32_encode(rfc_key), rfc_secret);
}

TEST(Base32, DecodeRefusesOutsideTheAlphabetAndDropsLeftoverBits) {
  // Decoding is strict: padding, lower case, blanks, the digits 0, 1, 8 and 9, and a trailing
  // newline are all refused, unlike the secret normalisation that verify_code_at does below.
  for (const char* bad : {"MY=", "my", "M Y", "M1", "M0", "M8", "M9", "MY\n"})
    EXPECT_FALSE(util::base32_decode(bad)) << bad;
  // One symbol carries only 5 bits, less than a byte, so it decodes to an empty result rather than
  // failing.
  auto one = util::base32_decode("M");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty());
  // Bits past the last whole byte are ignored, set or not.
  EXPECT_EQ(util::base32_decode("MZ"), util::base32_decode("MY"));
}

TEST(Totp, GenerateSecretIs32AlphabetCharactersOfTwentyBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = mfa::generate_secret();
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << s;
    auto decoded = util::base32_decode(s);
    ASSERT_TRUE(decoded);
    // 32 symbols of 5 bits make 160 bits, which is 20 bytes.
    EXPECT_EQ(decoded->size(), 20u);
    seen.insert(s);
  }
  // Twenty distinct results out of twenty draws rule out a fixed or quickly repeating secret.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Totp, ProvisioningUriTemplateAndEscaping) {
  const std::string tail = "?secret=JBFHX9CSUMMI2IFV&issuer=Tessaran&algorithm=SHA1&digits=6&period=30";
  const std::pair<const char*, const char*> cases[] = {
      {"Vault42", "Vault42"},
      {"Caf\xc3\xa9 Vault", "Caf%C3%A9%20Vault"},
      {"a:b/c?d&e=f#g+h", "a%3Ab%2Fc%3Fd%26e%3Df%23g%2Bh"},
      {"-._~", "-._~"},
      {"%", "%25"},
      {"", ""},
  };
  // Only the label is escaped. Unreserved characters -._~ pass through, and every other byte,
  // including each byte of a UTF-8 sequence, becomes %XX in upper-case hex. The issuer prefix and
  // query tail stay fixed.
  for (const auto& [label, escaped] : cases)
    EXPECT_EQ(mfa::provisioning_uri("JBFHX9CSUMMI2IFV", label),
              std::string("otpauth://totp/Tessaran:") + escaped + tail)
        << label;
}

TEST(Totp, Rfc6238Sha1VectorsVerifyAtTheirTimes) {
  const std::pair<std::int64_t, const char*> vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [time, code] : vectors) {
    // The vectors have eight digits, and a six-digit code keeps the low six, so 94287082 becomes
    // 287082.
    const std::string six = std::string(code).substr(2);
    EXPECT_EQ(code_at_step(time / 30), six) << time;
    // The result is the matched step rather than a flag, so a caller can keep it as the next last
    // used step.
    EXPECT_EQ(mfa::verify_code_at(rfc_secret, six, std::nullopt, time), time / 30) << time;
  }
}

TEST(Totp, WindowAndReuseRulesAtStepEdges) {
  // 1111111109 / 30 is 37037036 with remainder 29.
  const std::int64_t t = 1111111109 / 30;  // a clock 29 s into a step ...
  const std::int64_t first = t * 30;       // ... and its first second
  // The first and last second of step t must both accept exactly t - 1 to t + 1.
  for (std::int64_t clock : {first, first + 29}) {
    EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t - 1), std::nullopt, clock), t - 1);
    EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t), std::nullopt, clock), t);
    EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t + 1), std::nullopt, clock), t + 1);
    EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t - 2), std::nullopt, clock), std::nullopt);
    EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t + 2), std::nullopt, clock), std::nullopt);
  }
  // One second later the window has moved on by a step.
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t - 1), std::nullopt, first + 30), std::nullopt);
  // At first + 30 the current step is t + 1, so the window is t to t + 2.
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t + 2), std::nullopt, first + 30), t + 2);

  // A last used step of T leaves only T + 1; one of T - 2 leaves the whole window.
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t - 1), t, first), std::nullopt);
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t), t, first), std::nullopt);
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t + 1), t, first), t + 1);
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t - 1), t - 2, first), t - 1);
  // A step equal to the last used one is refused, as well as any earlier step.
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t - 1), t - 1, first), std::nullopt);
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(t), t - 1, first), t);
}

TEST(Totp, StepsNearTheEpoch) {
  // At 59 s T is 1 and step 0 is still in the window.
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(0), std::nullopt, 59), 0);
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(2), std::nullopt, 59), 2);
  // At T = 0 there is no step -1: the counter that -1 would wrap to is not tried.
  const std::string wrapped = mfa::hotp(rfc_key, UINT64_MAX);
  ASSERT_NE(wrapped, code_at_step(0));
  ASSERT_NE(wrapped, code_at_step(1));
  // At 10 s the step is 0, so only steps 0 and 1 are tried.
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, wrapped, std::nullopt, 10), std::nullopt);
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(0), std::nullopt, 0), 0);
  // A negative time matches nothing, not even the step 0 code.
  EXPECT_EQ(mfa::verify_code_at(rfc_secret, code_at_step(0), std::nullopt, -1), std::nullopt);
}

TEST(Totp, CodeTrimmingAndShape) {
  const std::int64_t time = 1234567890;  // code 005924, with leading zeros
  const std::int64_t step = time / 30;
  // Exactly six ASCII digits are needed. Leading and trailing white space, including Unicode
  // spaces, is trimmed. Inner blanks, a zero-width space, signs, other digit forms, NUL and an
  // invalid byte make the code fail rather than being normalised away.
  const std::pair<std::string, bool> cases[] = {
      {"005924", true},
      {" 005924 ", true},
      {"005924\n", true},
      {"\t\r\n005924\x0b\x0c", true},
      {"\u00a0005924\u3000", true},  // no-break space, ideographic space
      {"\u2028005924\u200a", true},  // line separator, hair space
      {"\u200b005924", false},       // zero-width space is not white space
      {"05924", false},
      {"0059240", false},
      {"005 924", false},
      {"", false},
      {"   ", false},
      {"00592a", false},
      {"+05924", false},
      {"\xef\xbc\x90\xef\xbc\x90\xef\xbc\x95\xef\xbc\x99\xef\xbc\x92\xef\xbc\x94", false},  // full-width digits
      {"\xd9\xa0\xd9\xa0\xd9\xa5\xd9\xa9\xd9\xa2\xd9\xa4", false},                          // Arabic-Indic digits
      {std::string("005924\0", 7), false},
      {std::string(1, '\xff') + "005924", false},
  };
  for (const auto& [code, ok] : cases)
    EXPECT_EQ(mfa::verify_code_at(rfc_secret, code, std::nullopt, time), ok ? std::optional(step) : std::nullopt)
        << util::to_hex(code);
}

TEST(Totp, SecretNormalisation) {
  const std::int64_t time = 1111111111;
  const std::string code = "050471";
  const std::int64_t step = time / 30;
  // Case, spaces, hyphens, trailing padding and surrounding white space are all ignored before
  // decoding.
  const char* same[] = {
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",        "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
      "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq",
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====",    " GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n",
  };
  for (const char* s : same) EXPECT_EQ(mfa::verify_code_at(s, code, std::nullopt, time), step) << s;
  const char* never[] = {
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1",  // 1 is outside the alphabet
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ0",
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ8",
      "",
      "====",
      "G",  // decodes to no bytes
  };
  // "" and "====" both leave nothing to decode, and "G" leaves fewer than 8 bits, so each gives an
  // empty key and matches no code.
  for (const char* s : never) EXPECT_EQ(mfa::verify_code_at(s, code, std::nullopt, time), std::nullopt) << s;
  // Non-ASCII letters are dropped like blanks.
  EXPECT_EQ(mfa::verify_code_at("GEZDGNBVGY3TQOJQ\xc3\xa9GEZDGNBVGY3TQOJQ", code, std::nullopt, time), step);
}

TEST(Totp, VerifyCodeReadsTheServerClock) {
  using std::chrono::seconds;
  // The destructor runs on every way out of the test, including an early return from a failed
  // assertion, so the pinned clock does not leak into later tests.
  struct Unpin {
    ~Unpin() { util::set_clock_for_tests(util::SysTime{}); }
  } unpin;
  util::set_clock_for_tests(util::SysTime(seconds(2000000000)));
  // 2000000000 / 30 is 66666666, and 279037 is the low six digits of that time's vector 69279037.
  EXPECT_EQ(mfa::verify_code(rfc_secret, "279037", std::nullopt), 2000000000 / 30);
  // The same code is refused once its step is passed as the last used one.
  EXPECT_EQ(mfa::verify_code(rfc_secret, "279037", 2000000000 / 30), std::nullopt);
  // Before the epoch, even by half a second, nothing matches.
  util::set_clock_for_tests(util::SysTime(seconds(-30)));
  EXPECT_EQ(mfa::verify_code(rfc_secret, code_at_step(0), std::nullopt), std::nullopt);
  util::set_clock_for_tests(util::SysTime(std::chrono::milliseconds(-500)));
  EXPECT_EQ(mfa::verify_code(rfc_secret, code_at_step(0), std::nullopt), std::nullopt);
  // -500 ms matches nothing while +500 ms gives step 0, so time before the epoch is not rounded
  // toward zero into step 0.
  util::set_clock_for_tests(util::SysTime(std::chrono::milliseconds(500)));
  EXPECT_EQ(mfa::verify_code(rfc_secret, code_at_step(0), std::nullopt), 0);
}
