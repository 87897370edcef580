/*
 * Wraps OpenSSL for randomness, hashing and HMAC, and libsodium for Ed25519, and aborts the
 * process whenever either library reports a failure. An Ed25519KeyPair keeps the 64-byte secret
 * that libsodium signs with, seed then public key. The free signing functions either build a key
 * pair from a seed or assemble that layout directly. sodium_ready runs sodium_init once through a
 * function-local static, and the key-pair constructor, verify and the point check call it first.
 * The point check rejects some encodings itself before asking libsodium to add the key to a
 * constant point.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "util/hex.hpp"

namespace tessaran::util {

void random_fill(std::span<std::uint8_t> out) {
  // An empty span needs no bytes, and returning here skips the library call.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}

std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> b;
  random_fill(b);
  // The four bytes are assembled big-endian.
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint32_t random_below(std::uint32_t bound) {
  // Reject the top partial range so every value is equally likely.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    std::uint32_t v = random_u32();
    if (v < limit) return v % bound;
  }
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_Digest reports the length it wrote, and a length other than N means md and N disagree.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
std::string sha256_hex(ByteView data) { return to_hex(sha256(data)); }
std::array<std::uint8_t, 48> sha384(ByteView data) { return digest<48>(EVP_sha384(), data); }

std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  // An empty key still passes a non-null pointer, because data() of an empty view may be null.
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len))
    std::abort();
  return out;
}

namespace {

// libsodium picks its implementations on first use; sodium_init is idempotent and thread-safe.
void sodium_ready() {
  // The static runs sodium_init once, and each later call only checks its result.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

using SodiumSecret = std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES>;

Ed25519Signature sodium_sign(const SodiumSecret& secret, ByteView message) {
  Ed25519Signature sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data()) != 0) std::abort();
  return sig;
}

// y >= p: RFC 8032 decodes no point from it.
bool non_canonical_encoding(const std::uint8_t* point) {
  // Tests bytes little-endian, from the top byte with its sign bit masked to the lowest byte, and
  // returns false at the first byte that rules the encoding out.
  if ((point[31] & 0x7f) != 0x7f || point[0] < 0xed) return false;
  for (int i = 1; i < 31; ++i)
    if (point[i] != 0xff) return false;
  return true;
}

}  // namespace

Ed25519KeyPair::Ed25519KeyPair(const Ed25519Seed& seed) {
  sodium_ready();
  Ed25519Public pub;
  // The public key written to pub is not kept, because secret_ already holds it in its second
  // half.
  if (crypto_sign_seed_keypair(pub.data(), secret_.data(), seed.data()) != 0) std::abort();
}

// Each copy made by the defaulted copy operations wipes its own secret when it is destroyed.
Ed25519KeyPair::~Ed25519KeyPair() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Ed25519Seed Ed25519KeyPair::seed() const {
  Ed25519Seed out;
  std::memcpy(out.data(), secret_.data(), out.size());
  return out;
}

Ed25519Public Ed25519KeyPair::public_key() const {
  Ed25519Public out;
  // In libsodium's secret layout, the public key starts at offset 32.
  std::memcpy(out.data(), secret_.data() + 32, out.size());
  return out;
}

Ed25519Signature Ed25519KeyPair::sign(ByteView message) const { return sodium_sign(secret_, message); }

// Each call derives the whole key pair from the seed again.
Ed25519Public ed25519_public_from_seed(const Ed25519Seed& seed) { return Ed25519KeyPair(seed).public_key(); }

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) { return Ed25519KeyPair(seed).sign(message); }

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, const Ed25519Public& public_key, ByteView message) {
  SodiumSecret secret;
  std::memcpy(secret.data(), seed.data(), 32);
  std::memcpy(secret.data() + 32, public_key.data(), 32);
  auto sig = sodium_sign(secret, message);
  // Wipes the stack copy of the secret once signing is done.
  OPENSSL_cleanse(secret.data(), secret.size());
  return sig;
}

bool ed25519_verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& sig) {
  sodium_ready();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

bool ed25519_point_decodes(const Ed25519Public& key) {
  // y = 1 and y = p - 1 have x = 0, so written with the sign bit they name no point; libsodium's
  // decoding would take them, and takes y >= p too, which RFC 8032 does not.
  static const Ed25519Public one = {1};
  static const Ed25519Public minus_one = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  static const Ed25519Public base = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                     0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                     0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  if (non_canonical_encoding(key.data())) return false;
  // The bytes are refused here only with the sign bit set; without it, y = 1 and y = p - 1 go on
  // to libsodium's check.
  if (key[31] & 0x80) {
    Ed25519Public y = key;
    y[31] &= 0x7f;
    if (y == one || y == minus_one) return false;
  }
  sodium_ready();
  // Addition decodes both operands (recovering x from y) and refuses a y that has no x.
  Ed25519Public sum;
  return crypto_core_ed25519_add(sum.data(), key.data(), base.data()) == 0;
}

}  // namespace tessaran::util
