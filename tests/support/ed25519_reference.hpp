#pragma once
// Ed25519 verification built from parts that do not share the server's code: OpenSSL's plain
// RFC 8032 check, and a point's order found by doubling it with libsodium's group law.
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "util/bytes.hpp"

namespace tessaran::test {

// RFC 8032's cofactorless equation alone: small-order keys and R points pass when it holds.
inline bool openssl_plain_verify(const std::uint8_t* key, ByteView message, const std::uint8_t* sig) {
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32));
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, message.data(), message.size()) == 1;
}

// [8]P is the identity: P lies in the torsion subgroup. Non-canonical encodings are read modulo p.
inline bool small_order_point(const std::uint8_t* encoded) {
  std::array<unsigned char, 32> p;
  std::memcpy(p.data(), encoded, 32);
  for (int doubling = 0; doubling < 3; ++doubling) {
    if (crypto_core_ed25519_add(p.data(), p.data(), p.data()) != 0) return false;  // no point at all
  }
  static const std::array<unsigned char, 32> identity = {1};
  return p == identity;
}

// y >= p, a form RFC 8032 decodes no point from.
inline bool y_at_least_p(const std::uint8_t* encoded) {
  if ((encoded[31] & 0x7f) != 0x7f || encoded[0] < 0xed) return false;
  for (int i = 1; i < 31; ++i)
    if (encoded[i] != 0xff) return false;
  return true;
}

// The check the server must make: the plain equation, with no key or R of small order and no key
// written with y >= p.
inline bool strict_verify_reference(const std::uint8_t* key, ByteView message, const std::uint8_t* sig) {
  return !small_order_point(key) && !small_order_point(sig) && !y_at_least_p(key) &&
         openssl_plain_verify(key, message, sig);
}

}  // namespace tessaran::test
