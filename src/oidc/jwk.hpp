#pragma once
#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.hpp"
#include "util/seal.hpp"

namespace tessaran::oidc {

// One JSON Web Key as a key set publishes it; members this server has no use for are not kept.
struct Jwk {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> crv;
  std::optional<std::string> n;
  std::optional<std::string> e;
  std::optional<std::string> x;
  std::optional<std::string> y;
};

struct Jwks {
  std::vector<Jwk> keys;
};

// An object whose "keys" member is an array of keys, each an object with a string "kty" and, where
// present and not null, strings for the other members above. The error names the place of the fault
// but quotes nothing of the document.
util::Result<Jwks> read_jwks(std::string_view text);

// A parse error of a fetched document, told without quoting any of its bytes.
std::string fetched_parse_error(const json::Error& error);

enum class KeyKind { rsa, ec_p256, ec_p384 };

// A verification key built from a JWK; cheap to copy, immutable, safe to share across threads.
class PublicKey {
 public:
  KeyKind kind() const { return kind_; }
  EVP_PKEY* get() const { return key_.get(); }

 private:
  friend util::Result<PublicKey> public_key(const Jwk& jwk);
  PublicKey(std::shared_ptr<EVP_PKEY> key, KeyKind kind) : key_(std::move(key)), kind_(kind) {}
  std::shared_ptr<EVP_PKEY> key_;
  KeyKind kind_;
};

// RSA (n, e) and elliptic-curve P-256 and P-384 (crv, x, y) keys. Any other type, a missing or
// malformed member, or a point off its curve fails with a description that quotes nothing of the key.
util::Result<PublicKey> public_key(const Jwk& jwk);

}  // namespace tessaran::oidc
