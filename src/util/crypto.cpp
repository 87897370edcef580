#include "util/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "util/hex.hpp"

namespace tessaran::util {

void random_fill(std::span<std::uint8_t> out) {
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
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
}  // namespace

Sha256Digest sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
std::string sha256_hex(ByteView data) { return to_hex(sha256(data)); }
std::array<std::uint8_t, 48> sha384(ByteView data) { return digest<48>(EVP_sha384(), data); }

std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len))
    std::abort();
  return out;
}

Ed25519Public ed25519_public_from_seed(const Ed25519Seed& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) std::abort();
  Ed25519Public pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) std::abort();
  return pub;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) std::abort();
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    std::abort();
  return sig;
}

bool ed25519_verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& sig) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

bool ed25519_point_decodes(const Ed25519Public& key) {
  // Recover x from y: x^2 = (y^2 - 1) / (d y^2 + 1) mod p must have a root, y < p,
  // and x = 0 may not carry the sign bit.
  struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) std::abort();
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
  if (!one) std::abort();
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

}  // namespace tessaran::util
