#pragma once
#include <openssl/types.h>

#include <boost/json/memory_resource.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.hpp"
#include "util/seal.hpp"

namespace tessaran::oidc {

// One JSON Web Key's members as a key set publishes them; members this server has no use for are
// not read.
struct JwkParams {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> crv;
  std::optional<std::string> n;
  std::optional<std::string> e;
  std::optional<std::string> x;
  std::optional<std::string> y;
};

enum class KeyKind { rsa, ec_p256, ec_p384 };

// A verification key built from a JWK; cheap to copy, immutable, safe to share across threads.
class PublicKey {
 public:
  KeyKind kind() const { return kind_; }
  EVP_PKEY* get() const { return key_.get(); }
  // What the built key holds in memory, by a generous estimate from its parameters.
  std::size_t bytes() const { return bytes_; }

 private:
  friend util::Result<PublicKey> public_key(const JwkParams& jwk);
  PublicKey(std::shared_ptr<EVP_PKEY> key, KeyKind kind, std::size_t bytes)
      : key_(std::move(key)), kind_(kind), bytes_(bytes) {}
  std::shared_ptr<EVP_PKEY> key_;
  KeyKind kind_;
  std::size_t bytes_;
};

// RSA (n, e) keys that OpenSSL verifies with (a modulus of at most 16384 bits, an exponent below
// it, of at most 64 bits above 3072), and elliptic-curve P-256 and P-384 (crv, x, y) keys. Any
// other type, a missing or malformed member, or a point off its curve fails with a description
// that quotes nothing of the key.
util::Result<PublicKey> public_key(const JwkParams& jwk);

// A key that verification can use: its key id and the key built from it.
struct Jwk {
  std::optional<std::string> kid;
  PublicKey key;
};

// The usable keys of a provider's key set, in the set's order.
struct Jwks {
  std::vector<Jwk> keys;

  // The memory the set holds: its key ids and built keys.
  std::size_t bytes() const;
};

// More usable keys than this and a set is refused.
inline constexpr std::size_t max_usable_keys = 100;
// A key whose key id is longer than this is unusable: no token could name it in a text we quote.
inline constexpr std::size_t max_kid_bytes = 256;

// An object whose "keys" member is an array of keys, each an object with a string "kty" and, where
// present and not null, strings for the other members of JwkParams. Only the keys public_key can
// build and whose key id is at most max_kid_bytes long are kept; each dropped key's place and reason go to `dropped` when it is given. A set with
// more than max_usable_keys usable keys fails. The error names the place of the fault but quotes
// nothing of the document.
util::Result<Jwks> read_jwks(std::string_view text, std::vector<std::string>* dropped = nullptr);

// A parse error of a fetched document, told without quoting any of its bytes.
std::string fetched_parse_error(const json::Error& error);

// Memory for parsing one fetched document: blocks mapped from the system, and unmapped as they are
// released, so that the parse of a large document gives its memory back at once rather than leave
// it with the allocator. Not thread-safe; one per parse.
class MappedPages final : public boost::json::memory_resource {
 public:
  MappedPages() = default;
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;

  // Bytes mapped through all such objects of the process now (tests and figures).
  static std::size_t mapped_now();

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace tessaran::oidc
