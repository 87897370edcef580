#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "json/describe.hpp"
#include "oidc/jwk.hpp"
#include "util/seal.hpp"

namespace tessaran::oidc {

// The issuer as it is stored, compared and used as a cache key: surrounding white space and every
// trailing "/" removed.
std::string issuer_base(std::string_view issuer);

// What sign-in takes from a verified ID token's claims.
struct IdClaims {
  std::string sub;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> nonce;
};
TESSARAN_JSON_DESCRIBE(IdClaims, field("sub", &IdClaims::sub), field("email", &IdClaims::email),
                       field("email_verified", &IdClaims::email_verified), field("nonce", &IdClaims::nonce));

// Limits of each of the two requests of fetch_jwks.
struct FetchSettings {
  std::chrono::milliseconds timeout{10'000};  // connecting, sending and reading the whole body
  std::size_t body_cap = 1024 * 1024;         // a longer body fails as unreadable
  // Refuses loopback, private and other internal addresses unless the operator allows them.
  http::client::ConnectFilter connect_filter = http::client::is_public_endpoint;
};

// The settings for the operator's choice: with `allow_private_addresses` any address may be reached.
FetchSettings fetch_settings(bool allow_private_addresses);

// What a fetch fails with when one of its requests never started because its time ran out in the
// server's line for an outgoing request, or was cut to give its slot to a vault that has used less:
// the server's refusal, not the provider's failure, so nothing of it is remembered for the issuer.
inline constexpr std::string_view busy_text = http::client::busy_text;
// The status a failed fetch is answered with: 503 for busy_text, 502 for the provider's failures.
unsigned failure_status(std::string_view failure);

// Reads the identity provider's discovery document, checks that it names `issuer`, and fetches the
// key set it points to. Exactly two GET requests on success, none of them following a redirect.
// The key-set URL must be https, or plain http on localhost or 127.0.0.1 when the issuer itself is
// such a loopback http URL. The error text is meant for the client and quotes nothing of a fetched
// body but the document's "issuer". Both documents are parsed on the blocking pool, never on the
// caller's thread. Both requests are charged to `vault`, the one the fetch is made for (see
// http::client::Limits::tenant).
boost::asio::awaitable<util::Result<Jwks>> fetch_jwks(const http::client::Client& client, std::string issuer,
                                                      FetchSettings settings = {}, std::string vault = {});

}  // namespace tessaran::oidc
