#pragma once
// A loopback OpenID Connect identity provider for tests, and a token signer that shares no code
// with the server's verifier (keys, signatures and base64url straight from OpenSSL; JSON through
// Boost.JSON).
//
//   test::FakeIdp idp;                       // publishes one RSA key, kid "rsa-1"
//   config.issuer = idp.issuer();            // "http://127.0.0.1:<port>"
//   std::string token = idp.id_token("client-1", nonce);
//   ... the code under test fetches the discovery document and the key set ...
//   EXPECT_EQ(idp.jwks_requests(), 1u);
//
//   idp.publish({test::SigningKey::generate(test::KeyType::p256, "ec-2")});  // key rotation
//
// Every member is safe to call from any thread while the provider runs.
#include <openssl/types.h>

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "support/fake_http_server.hpp"
#include "util/blocking.hpp"

namespace tessaran::test {

enum class KeyType { rsa, p256, p384, ed25519 };

class SigningKey {
 public:
  // A fresh key (RSA keys are 2048 bits). An empty kid leaves "kid" out of the JWK.
  static SigningKey generate(KeyType type, std::string kid);

  KeyType type() const { return type_; }
  const std::string& kid() const { return kid_; }
  // The algorithm an identity provider would use with it: RS256, ES256, ES384 or EdDSA.
  std::string default_alg() const;
  // The public key as a JWK ("kty", "kid", and "n"/"e", "crv"/"x"/"y" or "crv"/"x").
  boost::json::object jwk() const;
  // The public key as SubjectPublicKeyInfo PEM.
  std::string public_pem() const;
  // The JWS signature of `input` under `alg` (RS*, PS*, ES* as r‖s, EdDSA), as raw bytes.
  std::string sign(std::string_view alg, std::string_view input) const;

 private:
  SigningKey(std::shared_ptr<EVP_PKEY> key, KeyType type, std::string kid)
      : key_(std::move(key)), type_(type), kid_(std::move(kid)) {}
  std::shared_ptr<EVP_PKEY> key_;
  KeyType type_;
  std::string kid_;
};

// URL-safe base64 without padding.
std::string base64url(std::string_view bytes);

// header.payload.signature with the header and claims as compact JSON; `key` signs under the
// header's "alg".
std::string sign_jws(const boost::json::object& header, const boost::json::object& claims, const SigningKey& key);
// The same signed with HMAC (HS256, HS384, HS512) under `secret`.
std::string sign_jws_hmac(const boost::json::object& header, const boost::json::object& claims,
                          std::string_view secret);
// {"alg": alg, "kid": kid}, without "kid" when none.
boost::json::object jose_header(std::string_view alg, std::optional<std::string> kid);

// A steady clock that moves only when the test moves it, for the key-set cache under test. Copies
// share one time; safe from any thread.
class ManualClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [ms = ms_] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) const { *ms_ += d.count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
};

// Every one of the process's outgoing request slots, taken until the returned objects go: a fetch
// started meanwhile waits out its time in the line, as none of them can be cut.
std::vector<util::Slots::Held> take_every_outgoing_slot();

class FakeIdp {
 public:
  static constexpr std::string_view discovery_path = "/.well-known/openid-configuration";
  static constexpr std::string_view jwks_path = "/jwks";

  // Serves the discovery document (naming issuer() and its key-set URL) and the key set of the
  // published keys; publishes one fresh RSA key with kid "rsa-1".
  FakeIdp();

  std::string issuer() const;
  std::string jwks_uri() const;
  FakeHttpServer& server() { return server_; }

  // These keys, in this order, from now on.
  void publish(std::vector<SigningKey> keys);
  std::vector<SigningKey> keys() const;
  // The key set as served now.
  std::string jwks_json() const;

  // Fixed answers in place of the generated discovery document or key set; none: generated again.
  void answer_discovery(std::optional<FakeResponse> response);
  void answer_jwks(std::optional<FakeResponse> response);

  // Each answer goes out this long after its request came, from now on (the provider's own thread
  // waits meanwhile).
  void answer_after(std::chrono::milliseconds delay);

  std::size_t discovery_requests() const;
  std::size_t jwks_requests() const;

  // The claims an ID token of this provider carries: iss, aud, sub, email, email_verified, iat,
  // exp (ten minutes from the server's clock) and nonce.
  boost::json::object claims(std::string_view client_id, std::string_view nonce) const;
  // Those claims signed by the first published key under its default algorithm, naming its kid.
  std::string id_token(std::string_view client_id, std::string_view nonce) const;

 private:
  FakeResponse answer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::vector<SigningKey> keys_;
  std::optional<FakeResponse> discovery_answer_;
  std::optional<FakeResponse> jwks_answer_;
  std::chrono::milliseconds delay_{0};
  std::size_t discovery_requests_ = 0;
  std::size_t jwks_requests_ = 0;
  // Last, so that it stops (and calls answer() no more) before the rest goes.
  FakeHttpServer server_;
};

}  // namespace tessaran::test
