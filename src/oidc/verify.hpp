#pragma once
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "oidc/discovery.hpp"
#include "oidc/jwk.hpp"
#include "util/seal.hpp"

namespace tessaran::oidc {

// The "nonce" claim of the token's payload, read without verifying anything; none when the payload
// does not decode, is not JSON, or holds no string "nonce".
std::optional<std::string> unverified_nonce(std::string_view token);

struct VerifiedToken {
  boost::json::object claims;
  IdClaims id;
};

// Verifies an ID token against the identity provider's key set: an accepted algorithm and only the
// header's, the key it names (or the only key), the signature, "exp" with 60 s of leeway, "iss" as
// the issuer base with or without one "/", "aud" holding `client_id`, then the nonce. The error
// text is meant for the client; it quotes a key id the set lacks by its first 64 characters, with
// "…" after them when it is longer.
util::Result<VerifiedToken> verify_id_token(std::string_view token, const Jwks& keys, std::string_view issuer,
                                            std::string_view client_id, std::string_view expected_nonce);

// Whether a newer key set of the provider might judge the token otherwise than `keys` does: the
// token names a key id that `keys` lacks and a set could keep (a key the set published but
// verification cannot use was never kept; no key id longer than max_kid_bytes ever is), or the key it picks (the one of its key id, or the only key) cannot have made its
// signature (another type, or the signature does not verify). A token that is not a JWT, an
// algorithm refused or a signature that is not base64url stay as they are whatever the set.
bool wants_newer_keys(std::string_view token, const Jwks& keys);

}  // namespace tessaran::oidc
