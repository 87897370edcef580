#pragma once
#include <array>
#include <optional>

#include "util/bytes.hpp"

namespace tessaran::util {

// Operating-system seeded CSPRNG; aborts the process if the source fails, as no caller could recover.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
std::uint32_t random_u32();
// Uniform in [0, bound) without modulo bias.
std::uint32_t random_below(std::uint32_t bound);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(ByteView data);
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view s) { return sha256_hex(as_bytes(s)); }
std::array<std::uint8_t, 48> sha384(ByteView data);
std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data);

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Public = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A key pair made once from its seed and kept in the form signing uses, so that signing derives
// nothing again. Wiped when it goes.
class Ed25519KeyPair {
 public:
  explicit Ed25519KeyPair(const Ed25519Seed& seed);
  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
  ~Ed25519KeyPair();

  Ed25519Seed seed() const;
  Ed25519Public public_key() const;
  // Deterministic (RFC 8032): one key and one message always give the same bytes.
  Ed25519Signature sign(ByteView message) const;

 private:
  std::array<std::uint8_t, 64> secret_{};  // the seed, then the public key
};

Ed25519Public ed25519_public_from_seed(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);
// For a caller that holds both halves already; the public key must be the seed's.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, const Ed25519Public& public_key, ByteView message);
// RFC 8032's cofactorless equation, refused outright for a key or an R of small order (against
// which one forged signature fits every message) and for a key written with y >= p.
bool ed25519_verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& sig);
// True when the 32 bytes decode as a point of the curve (RFC 8032 section 5.1.3).
bool ed25519_point_decodes(const Ed25519Public& key);

}  // namespace tessaran::util
