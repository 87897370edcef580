#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/seal.hpp"

namespace tessaran::mfa {

using util::Failure;
using util::Result;

// An authenticator secret sealed under the MFA master key (member_mfa: secret_ct, secret_salt,
// secret_nonce).
struct SealedSecret {
  Bytes ct, salt, nonce;
};

// The master key is the 32-byte MFA master key. Each call pays one Argon2id derivation; from a
// coroutine use the _async forms, which run it on the blocking pool (the master key must outlive
// the await).
Result<SealedSecret> seal_secret(ByteView master_key, std::string_view plaintext);
Result<std::string> open_secret(ByteView master_key, const SealedSecret& sealed);
boost::asio::awaitable<Result<SealedSecret>> seal_secret_async(ByteView master_key, std::string plaintext);
boost::asio::awaitable<Result<std::string>> open_secret_async(ByteView master_key, SealedSecret sealed);

// A fresh 20-byte secret as 32 characters of unpadded base32.
std::string generate_secret();

// otpauth://totp/Tessaran:{label}?secret=...&issuer=Tessaran&algorithm=SHA1&digits=6&period=30
std::string provisioning_uri(std::string_view secret, std::string_view label);

// The time step (unix seconds / 30) that the six-digit code matches within one step either side of
// now, skipping steps at or below last_used_step; none for anything else, malformed input included.
std::optional<std::int64_t> verify_code(std::string_view secret, std::string_view code,
                                        std::optional<std::int64_t> last_used_step);
// The same against an explicit clock.
std::optional<std::int64_t> verify_code_at(std::string_view secret, std::string_view code,
                                           std::optional<std::int64_t> last_used_step, std::int64_t unix_seconds);

// The six-digit HOTP value of a decoded secret at a counter.
std::string hotp(ByteView key, std::uint64_t counter);

}  // namespace tessaran::mfa
