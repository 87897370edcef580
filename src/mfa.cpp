/*
 * Seals and opens authenticator secrets under the MFA master key, creates new secrets and otpauth
 * provisioning URIs, and checks six-digit time-based codes. The _async forms move sealing and
 * opening onto the blocking pool through util::run_blocking. verify_code reads the clock and calls
 * verify_code_at. That function normalises the stored secret with decode_secret and compares the
 * code with hotp at each step of a three-step window.
 */
#include "mfa.hpp"

#include <openssl/crypto.h>

#include <array>
#include <chrono>

#include "util/base32.hpp"
#include "util/blocking.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace tessaran::mfa {
namespace {

constexpr util::SealTexts texts{
    "stored MFA secret nonce is malformed",
    "MFA secret could not be decrypted — MFA_MASTER_KEY does not match the one this enrollment was created under",
    "stored MFA secret is not valid UTF-8",
    "MFA secret encryption failed",
};

// Thirty-second steps, matching period=30 in provisioning_uri.
constexpr std::int64_t step_seconds = 30;

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Letters and digits only, upper-cased, then base32; none when nothing usable is left.
std::optional<Bytes> decode_secret(std::string_view secret) {
  // For example, "jbsw y3dp" becomes "JBSWY3DP" before decoding; the canonical copy is wiped
  // afterwards because it holds the secret.
  std::string canonical;
  canonical.reserve(secret.size());
  for (char c : secret) {
    if (!is_ascii_alnum(c)) continue;
    canonical.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  auto key = util::base32_decode(canonical);
  OPENSSL_cleanse(canonical.data(), canonical.size());
  if (!key || key->empty()) return std::nullopt;
  return key;
}

}  // namespace

Result<SealedSecret> seal_secret(ByteView master_key, std::string_view plaintext) {
  auto sealed = util::seal(master_key, plaintext, texts);
  if (!sealed) return Failure{sealed.error()};
  return SealedSecret{std::move(sealed->ct), std::move(sealed->salt), std::move(sealed->nonce)};
}

Result<std::string> open_secret(ByteView master_key, const SealedSecret& sealed) {
  return util::open(master_key, sealed.ct, sealed.salt, sealed.nonce, texts);
}

// The job captures only pointers into this frame, which outlives the await: g++ 12 destroys a
// closure temporary in a co_await expression twice, harmless only when its destructor is trivial.
// The optional is there because the pool hands results back through a default-constructed slot.
boost::asio::awaitable<Result<SealedSecret>> seal_secret_async(ByteView master_key, std::string plaintext) {
  const std::string* text = &plaintext;
  auto job = [master_key, text] { return std::optional<Result<SealedSecret>>(seal_secret(master_key, *text)); };
  auto r = co_await util::run_blocking(job);
  co_return std::move(*r);
}

boost::asio::awaitable<Result<std::string>> open_secret_async(ByteView master_key, SealedSecret sealed) {
  const SealedSecret* stored = &sealed;
  auto job = [master_key, stored] { return std::optional<Result<std::string>>(open_secret(master_key, *stored)); };
  auto r = co_await util::run_blocking(job);
  co_return std::move(*r);
}

std::string generate_secret() {
  std::array<std::uint8_t, 20> raw{};
  util::random_fill(raw);
  std::string text = util::base32_encode(raw);
  // The 20 random bytes, 160 bits, encode to 32 base32 characters; only the text copy is left
  // after the raw bytes are wiped.
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

std::string provisioning_uri(std::string_view secret, std::string_view label) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(label.size() * 3);
  // Any byte other than a letter, a digit or one of "-._~" is percent-encoded, so "a b@c" becomes
  // "a%20b%40c"; the reserve covers the worst case of three characters per byte.
  for (char c : label) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped.push_back(c);
    } else {
      auto b = static_cast<std::uint8_t>(c);
      escaped.push_back('%');
      escaped.push_back(hex_digits[b >> 4]);
      escaped.push_back(hex_digits[b & 0x0f]);
    }
  }
  std::string uri = "otpauth://totp/Tessaran:";
  uri += escaped;
  uri += "?secret=";
  uri += secret;
  uri += "&issuer=Tessaran&algorithm=SHA1&digits=6&period=30";
  return uri;
}

std::string hotp(ByteView key, std::uint64_t counter) {
  std::array<std::uint8_t, 8> msg{};
  // The counter is written big-endian: counter 1 gives seven zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  auto mac = util::hmac_sha1(key, msg);
  // The low four bits of the last MAC byte pick an offset from 0 to 15, so the four bytes read end
  // at index 18 at most within the 20-byte SHA-1 MAC; masking the top bit leaves a 31-bit value.
  const std::size_t offset = mac[19] & 0x0f;
  const std::uint32_t bin = (std::uint32_t{mac[offset]} & 0x7f) << 24 | std::uint32_t{mac[offset + 1]} << 16 |
                            std::uint32_t{mac[offset + 2]} << 8 | std::uint32_t{mac[offset + 3]};
  // The last six decimal digits, padded on the left with zeros: a value of 42 gives "000042".
  std::uint32_t value = bin % 1000000;
  std::string digits(6, '0');
  for (int i = 5; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return digits;
}

std::optional<std::int64_t> verify_code_at(std::string_view secret, std::string_view code,
                                           std::optional<std::int64_t> last_used_step, std::int64_t unix_seconds) {
  // Codes typed or pasted by people carry stray blanks and line ends.
  std::string_view trimmed = util::trim_unicode_whitespace(code);
  // After trimming, the code must be exactly six ASCII digits, so "12 345" fails.
  if (trimmed.size() != 6) return std::nullopt;
  for (char c : trimmed)
    if (c < '0' || c > '9') return std::nullopt;
  auto key = decode_secret(secret);
  if (!key) return std::nullopt;
  if (unix_seconds < 0) return std::nullopt;
  const std::int64_t now_step = unix_seconds / step_seconds;
  std::optional<std::int64_t> matched;
  // Steps now_step-1 through now_step+1 are tried, stopping at the first match. At unix time 95,
  // now_step is 3 and steps 2, 3 and 4 are tried; with last_used_step 3, only step 4 is. Negative
  // steps near the epoch are skipped.
  for (std::int64_t step = now_step - 1; step <= now_step + 1 && !matched; ++step) {
    if (step < 0) continue;
    if (last_used_step && step <= *last_used_step) continue;
    std::string expected = hotp(*key, static_cast<std::uint64_t>(step));
    if (CRYPTO_memcmp(expected.data(), trimmed.data(), 6) == 0) matched = step;
  }
  // The decoded key is wiped whether or not a step matched. Passing the returned step back as
  // last_used_step makes that step and earlier ones unusable, so the same code is not accepted
  // twice.
  OPENSSL_cleanse(key->data(), key->size());
  return matched;
}

std::optional<std::int64_t> verify_code(std::string_view secret, std::string_view code,
                                        std::optional<std::int64_t> last_used_step) {
  const auto since_epoch = util::now().time_since_epoch();
  // Whole seconds, rounded down, so a clock just before the epoch stays negative.
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return verify_code_at(secret, code, last_used_step, seconds);
}

}  // namespace tessaran::mfa
