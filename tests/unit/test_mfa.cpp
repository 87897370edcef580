/*
 * Checks mfa::seal_secret and mfa::open_secret: the sizes of the sealed salt, nonce and
 * ciphertext, fresh randomness on each seal, and decryption by a separate libsodium and OpenSSL
 * path. It also covers the exact error texts for a wrong key, damaged fields and a bad nonce
 * length, a refusal of non-UTF-8 plaintext, and keys given as bytes regardless of hex case. The
 * async forms must round-trip on a pool and reject a wrong key with the same text.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <functional>

#include "mfa.hpp"
#include "util/hex.hpp"
#include "util/seal.hpp"

using namespace tessaran;

namespace {

// Expected errors are compared as exact strings.
const char* const decrypt_text =
    "MFA secret could not be decrypted — MFA_MASTER_KEY does not match the one this enrollment was created under";
const char* const nonce_text = "stored MFA secret nonce is malformed";

// A 32-byte master key made of one repeated byte.
Bytes master(std::uint8_t fill) { return Bytes(32, fill); }

// Opens with a key derived by libsodium and decrypted by plain EVP calls, so a change to the
// derivation parameters or the ciphertext layout shows up here.
std::optional<std::string> open_independently(ByteView key_material, const mfa::SealedSecret& s) {
  std::uint8_t key[32];
  if (sodium_init() < 0) return std::nullopt;
  if (crypto_pwhash(key, sizeof key, reinterpret_cast<const char*>(key_material.data()), key_material.size(),
                    s.salt.data(), 2, 19456 * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return std::nullopt;
  // Checked after derivation; a ct shorter than 16 bytes holds no tag.
  if (s.ct.size() < 16 || s.nonce.size() != 12) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(s.ct.size() - 16, '\0');
  int len = 0;
  int fin = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, s.nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, s.ct.data(),
                        static_cast<int>(out.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(s.ct.data() + out.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

TEST(SealSecret, RoundTripsWithFreshRandomnessEachTime) {
  const Bytes key = master(7);
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  auto a = mfa::seal_secret(key, secret);
  auto b = mfa::seal_secret(key, secret);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // 16-byte salt, 12-byte nonce, and ct equal to the 32-character secret plus the 16-byte tag, 48
  // in all.
  EXPECT_EQ(a->salt.size(), 16u);
  EXPECT_EQ(a->nonce.size(), 12u);
  EXPECT_EQ(a->ct.size(), 48u);
  // Fresh salt and nonce on each call make the two ciphertexts differ as well.
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ct, b->ct);
  for (const auto* s : {&*a, &*b}) {
    auto opened = mfa::open_secret(key, *s);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, secret);
    EXPECT_EQ(open_independently(key, *s), secret);
  }
}

TEST(SealSecret, EmptyTextSealsToTheTagAlone) {
  auto s = mfa::seal_secret(master(1), "");
  ASSERT_TRUE(s);
  // Empty plaintext leaves only the 16-byte tag.
  EXPECT_EQ(s->ct.size(), 16u);
  auto opened = mfa::open_secret(master(1), *s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");
}

TEST(SealSecret, TamperingAndWrongKeysGiveTheirTexts) {
  const Bytes key = master(3);
  auto sealed = mfa::seal_secret(key, "secret text");
  ASSERT_TRUE(sealed);

  struct Case {
    const char* name;
    std::function<void(mfa::SealedSecret&, Bytes&)> damage;
    std::string expected;
  };
  // Every failure to derive or authenticate maps to one decrypt text, whatever was damaged; only a
  // nonce of the wrong length gets its own text.
  const Case cases[] = {
      {"wrong master key", [](mfa::SealedSecret&, Bytes& k) { k[31] ^= 1; }, decrypt_text},
      {"ciphertext byte", [](mfa::SealedSecret& s, Bytes&) { s.ct[0] ^= 0x80; }, decrypt_text},
      {"tag byte", [](mfa::SealedSecret& s, Bytes&) { s.ct.back() ^= 1; }, decrypt_text},
      {"truncated below a tag", [](mfa::SealedSecret& s, Bytes&) { s.ct.resize(15); }, decrypt_text},
      {"salt byte", [](mfa::SealedSecret& s, Bytes&) { s.salt[5] ^= 1; }, decrypt_text},
      {"nonce byte", [](mfa::SealedSecret& s, Bytes&) { s.nonce[11] ^= 1; }, decrypt_text},
      {"nonce of 11", [](mfa::SealedSecret& s, Bytes&) { s.nonce.resize(11); }, nonce_text},
      {"nonce of 13", [](mfa::SealedSecret& s, Bytes&) { s.nonce.push_back(0); }, nonce_text},
      // The nonce is judged before any derivation, so an unusable salt does not get that far.
      {"nonce of 11 and no salt",
       [](mfa::SealedSecret& s, Bytes&) {
         s.nonce.resize(11);
         s.salt.clear();
       },
       nonce_text},
      {"salt Argon2 refuses", [](mfa::SealedSecret& s, Bytes&) { s.salt.resize(7); }, "argon2 failed"},
      {"empty salt", [](mfa::SealedSecret& s, Bytes&) { s.salt.clear(); }, "argon2 failed"},
  };
  // Each case damages its own copies of the sealed value and the key.
  for (const auto& c : cases) {
    mfa::SealedSecret s = *sealed;
    Bytes k = key;
    c.damage(s, k);
    auto opened = mfa::open_secret(k, s);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name;
  }
  // A salt of eight bytes is Argon2's minimum: it derives, and fails only at the tag.
  mfa::SealedSecret s = *sealed;
  // Truncating the salt from 16 to 8 bytes changes the derived key.
  s.salt.resize(8);
  EXPECT_EQ(mfa::open_secret(key, s).error(), decrypt_text);
}

TEST(SealSecret, PlaintextThatIsNotUtf8IsRefusedOnOpen) {
  const Bytes key = master(9);
  // util::seal is called directly to store a plaintext that seal_secret would not produce. The
  // four texts do not matter, since this seal is expected to succeed.
  const util::SealTexts any{"a", "b", "c", "d"};
  auto raw = util::seal(key, std::string_view("\xff\xfe\x41", 3), any);
  ASSERT_TRUE(raw);
  // SealedSecret is built in the order ct, salt, nonce.
  auto opened = mfa::open_secret(key, mfa::SealedSecret{raw->ct, raw->salt, raw->nonce});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "stored MFA secret is not valid UTF-8");
}

TEST(SealSecret, MasterKeyBytesNotTheirHexCase) {
  // The second half is uppercase; both spellings decode to the same 32 bytes, so sealing and
  // opening depend only on the bytes.
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto upper = util::from_hex(hex);
  std::string lower_hex = hex;
  for (char& c : lower_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto lower = util::from_hex(lower_hex);
  ASSERT_TRUE(upper && lower);
  auto sealed = mfa::seal_secret(*upper, "text");
  ASSERT_TRUE(sealed);
  auto opened = mfa::open_secret(*lower, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "text");
}

TEST(SealSecret, AsyncFormsRunOnThePoolAndRoundTrip) {
  // OpenSSL and its configuration must be loaded here before the pool's threads first use it;
  // otherwise its exit-time cleanup runs before the pool is joined and their state shows as leaked.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  boost::asio::io_context io;
  const Bytes key = master(5);
  // use_future lets the result be read after io.run returns, and the coroutine folds every outcome
  // into one string.
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        auto sealed = co_await mfa::seal_secret_async(key, "async secret");
        if (!sealed) co_return "seal: " + sealed.error();
        auto opened = co_await mfa::open_secret_async(key, *sealed);
        // The wrong key must fail with the same decrypt text as the synchronous form.
        auto wrong = co_await mfa::open_secret_async(master(6), *sealed);
        if (wrong) co_return std::string("opened under the wrong key");
        co_return opened ? *opened + " / " + wrong.error() : "open: " + opened.error();
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), std::string("async secret / ") + decrypt_text);
}
