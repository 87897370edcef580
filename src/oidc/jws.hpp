#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "oidc/jwk.hpp"
#include "util/bytes.hpp"
#include "util/seal.hpp"

namespace tessaran::oidc {

// The JWS algorithm names a token header may carry; only the ones `accepted` are ever verified.
enum class Algorithm { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };

std::optional<Algorithm> algorithm_named(std::string_view name);
std::string_view algorithm_name(Algorithm alg);
bool accepted(Algorithm alg);

// A compact JWS cut at its last two dots: the header is everything before the second-to-last one.
struct CompactParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signing_input;  // header "." payload, the signed bytes
};
std::optional<CompactParts> split_compact(std::string_view token);

struct JoseHeader {
  Algorithm alg;
  std::optional<std::string> kid;
};

// The header part decoded (base64url without padding), parsed and read: "alg" must name a known
// algorithm; "kid", when present and not null, must be a string. Other members are ignored.
util::Result<JoseHeader> read_header(std::string_view encoded);

// Whether the key's type fits the algorithm: RSA for RS* and PS*, P-256 for ES256, P-384 for ES384.
bool key_fits(Algorithm alg, const PublicKey& key);

// Verifies a JWS signature (for ES*, the fixed-size r‖s form) over the signing input. The key must
// fit the algorithm, which must be accepted; otherwise false.
bool verify_signature(Algorithm alg, const PublicKey& key, std::string_view signing_input, ByteView signature);

}  // namespace tessaran::oidc
