/*
 * Signs JWS tokens and serves an OpenID Connect provider for tests, using OpenSSL and Boost.JSON
 * directly. SigningKey wraps a shared EVP_PKEY, exports it as a JWK or PEM, and signs JWS input,
 * turning ECDSA's DER output into fixed-width r‖s. sign_jws and sign_jws_hmac assemble
 * header.payload.signature with base64url. FakeIdp installs answer() as its FakeHttpServer's
 * handler, which serves the discovery document and key set from state guarded by mutex_ and counts
 * each request. OpenSSL failures that are checked throw std::runtime_error through fail().
 */
#include "support/fake_idp.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "util/clock.hpp"

namespace tessaran::test {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test signer: ") + what); }

// Reads a big-number key parameter as big-endian bytes. Width 0 gives its minimal length (RSA n
// and e); a positive width left-pads with zeros to a fixed size, as EC coordinates need.
// BN_bn2binpad returns -1 when the number needs more than width bytes.
std::string bn_bytes(const EVP_PKEY* key, const char* param, int width) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) fail("reading a key parameter");
  std::string out(static_cast<std::size_t>(width > 0 ? width : BN_num_bytes(bn)), '\0');
  const int written = width > 0 ? BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width)
                                : BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  if (written < 0) fail("writing a key parameter");
  return out;
}

// The hash is chosen from the last three characters, so RS256, PS256, ES256 and HS256 all map to
// SHA-256. Anything else, including EdDSA or a name shorter than three characters, throws.
const EVP_MD* digest(std::string_view alg) {
  const std::string_view bits = alg.size() >= 3 ? alg.substr(alg.size() - 3) : "";
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  fail("unknown algorithm");
}

// Frees the context on every path, including when fail() throws partway through signing.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// EVP_EncodeBlock writes padded standard base64 plus a NUL (hence the +1) and returns the length
// without the NUL; padding is then stripped and + and / swapped for - and _. For example, 1 input
// byte gives 4 characters, two of them '=', leaving 2.
std::string base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

SigningKey SigningKey::generate(KeyType type, std::string kid) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::rsa:
      // The cast matters: EVP_PKEY_Q_keygen takes the RSA bit count through varargs as size_t.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyType::p256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::p384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyType::ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (key == nullptr) fail("key generation");
  // shared_ptr, so copies of a SigningKey share one EVP_PKEY, which is freed with the last copy.
  return SigningKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), type, std::move(kid));
}

std::string SigningKey::default_alg() const {
  switch (type_) {
    case KeyType::rsa:
      return "RS256";
    case KeyType::p256:
      return "ES256";
    case KeyType::p384:
      return "ES384";
    case KeyType::ed25519:
      return "EdDSA";
  }
  // Reached only for a value outside the enum.
  return {};
}

boost::json::object SigningKey::jwk() const {
  boost::json::object out;
  switch (type_) {
    case KeyType::rsa:
      out["kty"] = "RSA";
      out["n"] = base64url(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_N, 0));
      out["e"] = base64url(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_E, 0));
      break;
    case KeyType::p256:
    case KeyType::p384: {
      // Coordinate width in bytes: 32 for P-256, 48 for P-384.
      const int width = type_ == KeyType::p256 ? 32 : 48;
      out["kty"] = "EC";
      out["crv"] = type_ == KeyType::p256 ? "P-256" : "P-384";
      out["x"] = base64url(bn_bytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, width));
      out["y"] = base64url(bn_bytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, width));
      break;
    }
    case KeyType::ed25519: {
      std::string raw(32, '\0');
      std::size_t size = raw.size();
      if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1)
        fail("reading an Ed25519 key");
      out["kty"] = "OKP";
      out["crv"] = "Ed25519";
      out["x"] = base64url(raw);
      break;
    }
  }
  if (!kid_.empty()) out["kid"] = kid_;
  return out;
}

std::string SigningKey::public_pem() const {
  // BIO_get_mem_data points into the BIO's own buffer, so the string copy must be made before
  // BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio, key_.get()) != 1) fail("writing PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// EdDSA passes a null digest because Ed25519 signs the message itself; every other alg picks its
// hash by suffix. pctx belongs to md.ctx and is not freed separately.
std::string SigningKey::sign(std::string_view alg, std::string_view input) const {
  MdCtx md;
  EVP_PKEY_CTX* pctx = nullptr;
  const bool eddsa = alg == "EdDSA";
  if (EVP_DigestSignInit(md.ctx, &pctx, eddsa ? nullptr : digest(alg), nullptr, key_.get()) != 1)
    fail("sign init");
  // PS*: PSS with a salt as long as the hash; RS*: PKCS#1 v1.5. Any other alg keeps the key type's
  // own scheme.
  if (alg.starts_with("PS")) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
      fail("PSS parameters");
  } else if (alg.starts_with("RS")) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) fail("PKCS#1 parameters");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t size = 0;
  // One-shot signing, called twice: first with a null buffer to learn the maximum size, then to
  // sign, which shrinks size to the real length. DER ECDSA lengths vary from one signature to the
  // next.
  if (EVP_DigestSign(md.ctx, nullptr, &size, data, input.size()) != 1) fail("signature size");
  std::string sig(size, '\0');
  if (EVP_DigestSign(md.ctx, reinterpret_cast<unsigned char*>(sig.data()), &size, data, input.size()) != 1)
    fail("signing");
  sig.resize(size);
  // RSA and EdDSA signatures are already in their JWS form.
  if (!alg.starts_with("ES")) return sig;

  // DER to the fixed-width r‖s of JWS.
  const int width = type_ == KeyType::p384 ? 48 : 32;
  const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
  if (parsed == nullptr) fail("reading an ECDSA signature");
  // r and s are each left-padded to width, giving 64 bytes for P-256 and 96 for P-384; the width
  // follows the key type, not alg.
  std::string out(static_cast<std::size_t>(2 * width), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(parsed), o, width) == width &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), o + width, width) == width;
  ECDSA_SIG_free(parsed);
  if (!ok) fail("writing r and s");
  return out;
}

boost::json::object jose_header(std::string_view alg, std::optional<std::string> kid) {
  boost::json::object h;
  h["alg"] = alg;
  if (kid) h["kid"] = *kid;
  return h;
}

// The signature covers exactly the two base64url parts joined by '.'. The header must hold a
// string "alg", or at() and as_string() throw.
std::string sign_jws(const boost::json::object& header, const boost::json::object& claims, const SigningKey& key) {
  const std::string input =
      base64url(boost::json::serialize(header)) + "." + base64url(boost::json::serialize(claims));
  const auto& alg = header.at("alg").as_string();
  return input + "." + base64url(key.sign(std::string_view(alg.data(), alg.size()), input));
}

std::string sign_jws_hmac(const boost::json::object& header, const boost::json::object& claims,
                          std::string_view secret) {
  const std::string input =
      base64url(boost::json::serialize(header)) + "." + base64url(boost::json::serialize(claims));
  const auto& alg = header.at("alg").as_string();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // mac has room for any digest; size receives the real length (32, 48 or 64 bytes for HS256,
  // HS384 or HS512).
  if (HMAC(digest(std::string_view(alg.data(), alg.size())), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size) == nullptr)
    fail("HMAC");
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), size));
}

// Spawns one take per slot on a private io_context and runs them all. Each take waits up to 30 s,
// and a Held that tests false throws. get() also rethrows any exception from its take.
std::vector<util::Slots::Held> take_every_outgoing_slot() {
  util::Slots& slots = util::outgoing_slots();
  boost::asio::io_context io;
  std::vector<std::future<util::Slots::Held>> taking;
  for (std::size_t i = 0; i < slots.count(); ++i)
    // A destination of its own for each, as one destination holds only its share.
    taking.push_back(boost::asio::co_spawn(
        io, slots.take("held-" + std::to_string(i), std::chrono::steady_clock::now() + std::chrono::seconds(30)),
        boost::asio::use_future));
  // run() returns only when every take has finished, so each future is ready below.
  io.run();
  std::vector<util::Slots::Held> held;
  for (auto& t : taking) {
    held.push_back(t.get());
    if (!held.back()) throw std::runtime_error("an outgoing slot stayed taken for 30 s");
  }
  return held;
}

// The server is already listening here, so until on_request runs it answers with its default 200
// and an empty body.
FakeIdp::FakeIdp() {
  keys_.push_back(SigningKey::generate(KeyType::rsa, "rsa-1"));
  server_.on_request([this](const RecordedRequest& r) { return answer(r); });
}

std::string FakeIdp::issuer() const { return server_.base_url(); }

// base_url() has no trailing slash and jwks_path starts with '/', so the join gives a single
// slash.
std::string FakeIdp::jwks_uri() const { return issuer() + std::string(jwks_path); }

void FakeIdp::publish(std::vector<SigningKey> keys) {
  std::lock_guard lock(mutex_);
  keys_ = std::move(keys);
}

std::vector<SigningKey> FakeIdp::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::string FakeIdp::jwks_json() const {
  boost::json::array list;
  // keys() returns a copy made under the lock, so jwk() runs unlocked.
  for (const SigningKey& k : keys()) list.push_back(k.jwk());
  return boost::json::serialize(boost::json::object{{"keys", std::move(list)}});
}

void FakeIdp::answer_discovery(std::optional<FakeResponse> response) {
  std::lock_guard lock(mutex_);
  discovery_answer_ = std::move(response);
}

void FakeIdp::answer_jwks(std::optional<FakeResponse> response) {
  std::lock_guard lock(mutex_);
  jwks_answer_ = std::move(response);
}

std::size_t FakeIdp::discovery_requests() const {
  std::lock_guard lock(mutex_);
  return discovery_requests_;
}

std::size_t FakeIdp::jwks_requests() const {
  std::lock_guard lock(mutex_);
  return jwks_requests_;
}

void FakeIdp::answer_after(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

// The sleep runs on the server's single io thread, so a delay also holds up every other
// connection.
FakeResponse FakeIdp::answer(const RecordedRequest& request) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = delay_;
  }
  std::this_thread::sleep_for(delay);
  // Exact match on the target: a query string makes the request a 404.
  if (request.target == discovery_path) {
    std::lock_guard lock(mutex_);
    // The counter rises before the fixed answer is checked, so fixed answers are counted too.
    ++discovery_requests_;
    if (discovery_answer_) return *discovery_answer_;
    // Built on each request, so it always names the current port.
    return reply(200, boost::json::serialize(boost::json::object{{"issuer", issuer()}, {"jwks_uri", jwks_uri()}}));
  }
  if (request.target == jwks_path) {
    {
      std::lock_guard lock(mutex_);
      ++jwks_requests_;
      if (jwks_answer_) return *jwks_answer_;
    }
    // Kept outside the inner block because jwks_json() takes mutex_ itself through keys(), and
    // std::mutex is not recursive.
    return reply(200, jwks_json());
  }
  return reply(404, "not found", "text/plain");
}

boost::json::object FakeIdp::claims(std::string_view client_id, std::string_view nonce) const {
  // Whole seconds since the epoch of util::now(); for example, now 1000 gives iat 1000 and exp
  // 1600.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
  return boost::json::object{{"iss", issuer()},           {"aud", client_id}, {"sub", "user-1"},
                             {"email", "user@example.com"}, {"email_verified", true}, {"iat", now},
                             {"exp", now + 600},            {"nonce", nonce}};
}

std::string FakeIdp::id_token(std::string_view client_id, std::string_view nonce) const {
  // front() needs at least one published key. The key is a copy, so a concurrent publish cannot
  // change it while signing.
  const SigningKey key = keys().front();
  // An empty kid becomes nullopt, so the header carries no "kid".
  return sign_jws(jose_header(key.default_alg(), key.kid().empty() ? std::nullopt : std::optional(key.kid())),
                  claims(client_id, nonce), key);
}

}  // namespace tessaran::test
