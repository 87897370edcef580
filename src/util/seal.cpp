/*
 * Seals a string under a master key. A fresh random salt derives a 32-byte key with Argon2id, and
 * AES-256-GCM encrypts with a fresh random nonce, so the salt, the nonce and the ciphertext with
 * its 16-byte tag are all needed to open it. Opening derives the same key from the stored salt,
 * decrypts and checks the tag, and accepts only valid UTF-8. It wipes the plaintext on each
 * failure after decryption. Once derivation succeeds, KeyGuard wipes the key on every return from
 * seal and open.
 */
#include "util/seal.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "util/argon2_memory.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace tessaran::util {
namespace {

constexpr std::size_t salt_len = 16;
constexpr std::size_t nonce_len = 12;
constexpr std::size_t tag_len = 16;
constexpr std::size_t key_len = 32;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes the derived key however the caller leaves.
struct KeyGuard {
  Bytes& key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

bool gcm_encrypt(const Bytes& key, ByteView nonce, std::string_view plaintext, Bytes& out) {
  // The output, plaintext plus tag, must fit an int, the length type that OpenSSL's update calls
  // take.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - tag_len) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // Holds the ciphertext and then the tag; GCM output is exactly as long as its input.
  out.assign(plaintext.size() + tag_len, 0);
  int len = 0;
  int total = 0;
  // The cipher is set first, then the IV length, and only then the key and nonce, since GCM must
  // know the nonce length before loading it.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return false;
  // An empty plaintext skips the update, but Final and the tag still run, so it seals to a bare
  // 16-byte tag.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
      return false;
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return false;
  total += len;
  // GCM is a stream mode, so the bytes produced must equal the plaintext length.
  if (static_cast<std::size_t>(total) != plaintext.size()) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), out.data() + total) == 1;
}

// False for a failed tag check, and for anything too short or too long to carry one.
bool gcm_decrypt(const Bytes& key, ByteView nonce, ByteView ct, std::string& out) {
  if (ct.size() < tag_len || ct.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const std::size_t body = ct.size() - tag_len;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  out.assign(body, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The tag is copied out of the input before any decryption.
  Bytes tag(ct.end() - tag_len, ct.end());
  int len = 0;
  int total = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  if (ok && body > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), dst, &len, ct.data(), static_cast<int>(body)) == 1;
    total = len;
  }
  // The expected tag has to be set before DecryptFinal, which compares against it and fails on a
  // mismatch.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), dst + total, &len) == 1 && static_cast<std::size_t>(total + len) == body;
  if (!ok) {
    // Unauthenticated plaintext never leaves.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return ok;
}

constexpr const char* argon2_failed_text = "argon2 failed";

std::optional<Bytes> derive_seal_key(ByteView master_key, ByteView salt) {
  // Argon2 takes 32-bit lengths, so larger inputs are refused instead of truncated.
  if (master_key.size() > UINT32_MAX || salt.size() > UINT32_MAX) return std::nullopt;
  Bytes key(key_len);
  // argon2_ctx only reads the password and salt; the flags leave them unwiped.
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  ctx.pwd = const_cast<std::uint8_t*>(master_key.data());
  ctx.pwdlen = static_cast<std::uint32_t>(master_key.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = 2;
  ctx.m_cost = 19456;
  ctx.lanes = 1;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Kept memory: libargon2 wipes it before handing it back.
  ctx.allocate_cbk = argon2_allocate;
  ctx.free_cbk = argon2_free;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

}  // namespace

Result<Sealed> seal(ByteView master_key, std::string_view plaintext, const SealTexts& texts) {
  Sealed out;
  out.salt = random_bytes(salt_len);
  out.nonce = random_bytes(nonce_len);
  auto key = derive_seal_key(master_key, out.salt);
  // A fresh 16-byte salt is always accepted; only an absurd master key length could land here.
  if (!key) return Failure{argon2_failed_text};
  KeyGuard guard{*key};
  if (!gcm_encrypt(*key, out.nonce, plaintext, out.ct)) return Failure{texts.encrypt_failed};
  return out;
}

Result<std::string> open(ByteView master_key, ByteView ct, ByteView salt, ByteView nonce, const SealTexts& texts) {
  // The nonce length is checked before the costly key derivation.
  if (nonce.size() != nonce_len) return Failure{texts.nonce_malformed};
  auto key = derive_seal_key(master_key, salt);
  if (!key) return Failure{argon2_failed_text};
  KeyGuard guard{*key};
  std::string plaintext;
  if (!gcm_decrypt(*key, nonce, ct, plaintext)) return Failure{texts.decrypt_failed};
  // Text that passed the tag check can still be refused as non-UTF-8, and it is wiped before the
  // failure returns.
  if (!is_valid_utf8(plaintext)) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Failure{texts.not_utf8};
  }
  return plaintext;
}

}  // namespace tessaran::util
