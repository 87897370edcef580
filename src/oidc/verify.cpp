#include "oidc/verify.hpp"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <chrono>

#include "json/json.hpp"
#include "oidc/jws.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"

namespace tessaran::oidc {

namespace {

using util::Failure;

constexpr std::int64_t exp_leeway_seconds = 60;

std::optional<double> numeric(const boost::json::value& v) {
  if (const std::int64_t* i = v.if_int64()) return static_cast<double>(*i);
  if (const std::uint64_t* u = v.if_uint64()) return static_cast<double>(*u);
  if (const double* d = v.if_double()) return *d;
  return std::nullopt;
}

bool audience_holds(const boost::json::value& aud, std::string_view client_id) {
  if (const boost::json::string* s = aud.if_string()) return *s == client_id;
  const boost::json::array* list = aud.if_array();
  if (list == nullptr) return false;
  bool found = false;
  for (const auto& item : *list) {
    const boost::json::string* s = item.if_string();
    if (s == nullptr) return false;
    found = found || *s == client_id;
  }
  return found;
}

// A token's key id as an error text quotes it: its first quoted_kid_chars characters, then "…".
constexpr std::size_t quoted_kid_chars = 64;

std::string quoted_kid(std::string_view kid) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < kid.size(); ++i) {
    // Counted at each character's first byte; the header was read as UTF-8.
    if ((static_cast<unsigned char>(kid[i]) & 0xC0) != 0x80 && chars++ == quoted_kid_chars)
      return std::string(kid.substr(0, i)) + "…";
  }
  return std::string(kid);
}

struct Picked {
  CompactParts parts;
  Algorithm alg;
  const PublicKey* key;  // in the caller's set
};

// The token cut at its dots, its header read and the key it picks from the set: the first of its
// key id, or the only key when it names none. The error is the client's text; `key_id_missing` is
// set when the set lacks the key id the header names.
util::Result<Picked> pick(std::string_view token, const Jwks& keys, bool* key_id_missing = nullptr) {
  auto parts = split_compact(token);
  if (!parts) return Failure{"not a JWT: the token does not have three parts separated by \".\""};
  auto header = read_header(parts->header);
  if (!header) return Failure{"not a JWT: " + header.error()};
  if (!accepted(header->alg))
    return Failure{fmt::format("ID token uses algorithm {}, which is not accepted", algorithm_name(header->alg))};

  const Jwk* chosen = nullptr;
  if (header->kid) {
    const auto it =
        std::find_if(keys.keys.begin(), keys.keys.end(), [&](const Jwk& k) { return k.kid == header->kid; });
    if (it == keys.keys.end()) {
      // No set keeps a key under a longer id, so a newer one cannot hold it either.
      if (key_id_missing) *key_id_missing = header->kid->size() <= max_kid_bytes;
      return Failure{"the IdP's keys do not include key id " + quoted_kid(*header->kid)};
    }
    chosen = &*it;
  } else {
    if (keys.keys.size() != 1) return Failure{"ID token names no key id and the IdP publishes several keys"};
    chosen = &keys.keys.front();
  }
  return Picked{*parts, header->alg, &chosen->key};
}

struct SignatureFault {
  std::string text;
  bool other_key = false;  // the key cannot have made it; another key might have
};

// Why the signature does not verify under `key`; none when it does.
std::optional<SignatureFault> signature_fault(const CompactParts& parts, Algorithm alg, const PublicKey& key) {
  if (!key_fits(alg, key)) return SignatureFault{"the IdP's key does not fit the token's algorithm", true};
  auto signature = util::base64url_decode(parts.signature);
  if (!signature) return SignatureFault{"the signature is not base64url without padding"};
  if (!verify_signature(alg, key, parts.signing_input, *signature)) return SignatureFault{"invalid signature", true};
  return std::nullopt;
}

// The signature and the standard claims; the error becomes "ID token rejected: {error}".
util::Result<boost::json::object> check(const CompactParts& parts, Algorithm alg, const PublicKey& key,
                                        std::string_view issuer, std::string_view client_id) {
  if (auto fault = signature_fault(parts, alg, key)) return Failure{std::move(fault->text)};

  auto payload = util::base64url_decode(parts.payload);
  if (!payload) return Failure{"the payload is not base64url without padding"};
  auto parsed = json::parse(as_text(*payload));
  if (!parsed) return Failure{"the payload is not JSON: " + parsed.error().message};
  boost::json::object* claims = parsed->if_object();
  if (claims == nullptr) return Failure{"the payload is not a JSON object"};
  for (std::string_view name : {"exp", "iss", "aud", "sub"}) {
    if (!claims->contains(name)) return Failure{fmt::format("missing required claim `{}`", name)};
  }

  const auto exp = numeric(claims->at("exp"));
  if (!exp) return Failure{"the `exp` claim is not a number"};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
  if (*exp < static_cast<double>(now - exp_leeway_seconds)) return Failure{"the token has expired"};

  const std::string base = issuer_base(issuer);
  const boost::json::string* iss = claims->at("iss").if_string();
  if (iss == nullptr || !(*iss == base || *iss == base + "/")) return Failure{"the token names another issuer"};
  if (!audience_holds(claims->at("aud"), client_id)) return Failure{"the token is not meant for this client"};
  return std::move(*claims);
}

}  // namespace

std::optional<std::string> unverified_nonce(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = util::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  boost::json::monotonic_resource arena;
  auto parsed = json::parse(as_text(*bytes), &arena);
  if (!parsed) return std::nullopt;
  const boost::json::object* claims = parsed->if_object();
  const boost::json::value* nonce = claims ? claims->if_contains("nonce") : nullptr;
  const boost::json::string* text = nonce ? nonce->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::string(text->data(), text->size());
}

util::Result<VerifiedToken> verify_id_token(std::string_view token, const Jwks& keys, std::string_view issuer,
                                            std::string_view client_id, std::string_view expected_nonce) {
  auto picked = pick(token, keys);
  if (!picked) return Failure{picked.error()};
  auto claims = check(picked->parts, picked->alg, *picked->key, issuer, client_id);
  if (!claims) return Failure{"ID token rejected: " + claims.error()};

  auto id = json::read<IdClaims>(boost::json::value(*claims));
  if (!id) return Failure{"ID token claims: " + id.error()};
  if (id->nonce != expected_nonce) return Failure{"ID token was not issued for this sign-in (nonce mismatch)"};
  return VerifiedToken{std::move(*claims), std::move(*id)};
}

bool wants_newer_keys(std::string_view token, const Jwks& keys) {
  bool key_id_missing = false;
  auto picked = pick(token, keys, &key_id_missing);
  if (!picked) return key_id_missing;
  auto fault = signature_fault(picked->parts, picked->alg, *picked->key);
  return fault && fault->other_key;
}

}  // namespace tessaran::oidc
