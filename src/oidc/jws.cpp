/*
 * Parses and verifies compact JWS tokens. Callers split a token with split_compact, read its
 * header part with read_header, and then verify the signature over signing_input with
 * verify_signature, which checks key_fits and acceptance again itself. Only RSA (PKCS#1 v1.5 and
 * PSS) and ECDSA on P-256 or P-384 with SHA-2 are verified. digest_for alone decides which
 * algorithms are accepted, so HS* and EdDSA parse but never verify. ES signatures arrive as
 * fixed-width r‖s and are rebuilt as DER before OpenSSL checks them.
 */
#include "oidc/jws.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/json/monotonic_resource.hpp>

#include <array>
#include <memory>
#include <utility>

#include "json/json.hpp"
#include "util/base64.hpp"
#include "util/debug_quote.hpp"

namespace tessaran::oidc {

namespace {

// Both name lookups walk this table, and names match exactly, case included, so "rs256" is
// unknown.
constexpr std::array<std::pair<Algorithm, std::string_view>, 12> names{{
    {Algorithm::HS256, "HS256"},
    {Algorithm::HS384, "HS384"},
    {Algorithm::HS512, "HS512"},
    {Algorithm::ES256, "ES256"},
    {Algorithm::ES384, "ES384"},
    {Algorithm::RS256, "RS256"},
    {Algorithm::RS384, "RS384"},
    {Algorithm::RS512, "RS512"},
    {Algorithm::PS256, "PS256"},
    {Algorithm::PS384, "PS384"},
    {Algorithm::PS512, "PS512"},
    {Algorithm::EdDSA, "EdDSA"},
}};

struct RawHeader {
  std::string alg;
  std::optional<std::string> kid;
};
TESSARAN_JSON_DESCRIBE(RawHeader, field("alg", &RawHeader::alg), field("kid", &RawHeader::kid));

// Null means not accepted: accepted() and verify_with_openssl both test for it, so giving an
// algorithm a digest here makes it verifiable.
const EVP_MD* digest_for(Algorithm alg) {
  switch (alg) {
    case Algorithm::RS256:
    case Algorithm::PS256:
    case Algorithm::ES256:
      return EVP_sha256();
    case Algorithm::RS384:
    case Algorithm::PS384:
    case Algorithm::ES384:
      return EVP_sha384();
    case Algorithm::RS512:
    case Algorithm::PS512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

bool is_pss(Algorithm alg) { return alg == Algorithm::PS256 || alg == Algorithm::PS384 || alg == Algorithm::PS512; }

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// r‖s, each as wide as the curve's order, to the DER form OpenSSL verifies.
std::optional<Bytes> ecdsa_der(ByteView signature, std::size_t width) {
  // For P-256 (width 32) the signature must be exactly 64 bytes; any other length gives no DER.
  if (signature.size() != 2 * width) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(width), nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + width, static_cast<int>(width), nullptr);
  // ECDSA_SIG_set0 takes r and s only when it succeeds, so on this path they are still ours to
  // free; BN_free ignores null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // The first call with a null output only measures the DER length, and the second writes it,
  // advancing `out` but not `der`.
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return std::nullopt;
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != length) return std::nullopt;
  return der;
}

}  // namespace

std::optional<Algorithm> algorithm_named(std::string_view name) {
  for (const auto& [alg, text] : names) {
    if (text == name) return alg;
  }
  return std::nullopt;
}

std::string_view algorithm_name(Algorithm alg) {
  for (const auto& [a, text] : names) {
    if (a == alg) return text;
  }
  return {};
}

bool accepted(Algorithm alg) { return digest_for(alg) != nullptr; }

std::optional<CompactParts> split_compact(std::string_view token) {
  // For "a.b.c", last is 3 and middle is 1, giving header "a", payload "b", signature "c" and
  // signing input "a.b". For "a.b.c.d" the header is "a.b". The last == 0 guard keeps last - 1
  // from wrapping.
  const std::size_t last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t middle = token.rfind('.', last - 1);
  if (middle == std::string_view::npos) return std::nullopt;
  CompactParts parts;
  parts.header = token.substr(0, middle);
  parts.payload = token.substr(middle + 1, last - middle - 1);
  parts.signature = token.substr(last + 1);
  parts.signing_input = token.substr(0, last);
  return parts;
}

util::Result<JoseHeader> read_header(std::string_view encoded) {
  auto bytes = util::base64url_decode(encoded);
  if (!bytes) return util::Failure{"the header is not base64url without padding"};
  // The arena dies with this call; RawHeader copies alg and kid into its own strings first.
  boost::json::monotonic_resource arena;
  auto parsed = json::parse(as_text(*bytes), &arena);
  if (!parsed) return util::Failure{"the header is not JSON: " + parsed.error().message};
  auto raw = json::read<RawHeader>(*parsed);
  if (!raw) return util::Failure{"the header is not a JOSE header: " + raw.error()};
  auto alg = algorithm_named(raw->alg);
  // Only unknown names fail here; a known but unaccepted one such as HS256 passes and is refused
  // by the caller or by verify_signature.
  if (!alg) return util::Failure{"unknown algorithm " + util::debug_quoted(raw->alg)};
  return JoseHeader{*alg, std::move(raw->kid)};
}

bool key_fits(Algorithm alg, const PublicKey& key) {
  switch (alg) {
    case Algorithm::RS256:
    case Algorithm::RS384:
    case Algorithm::RS512:
    case Algorithm::PS256:
    case Algorithm::PS384:
    case Algorithm::PS512:
      return key.kind() == KeyKind::rsa;
    case Algorithm::ES256:
      return key.kind() == KeyKind::ec_p256;
    case Algorithm::ES384:
      return key.kind() == KeyKind::ec_p384;
    default:
      return false;
  }
}

namespace {

bool verify_with_openssl(Algorithm alg, const PublicKey& key, std::string_view signing_input, ByteView signature) {
  const EVP_MD* md = digest_for(alg);
  // Repeated here so that verify_signature answers false for any unfit key or unaccepted algorithm
  // whatever the caller checked.
  if (md == nullptr || !key_fits(alg, key)) return false;
  Bytes der;
  if (key.kind() != KeyKind::rsa) {
    // key_fits has left only P-256 (32-byte r and s) or P-384 (48) here.
    auto converted = ecdsa_der(signature, key.kind() == KeyKind::ec_p256 ? 32 : 48);
    if (!converted) return false;
    der = std::move(*converted);
    // From here `signature` views `der`, which stays alive until EVP_DigestVerify has run.
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed with it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1) return false;
  if (key.kind() == KeyKind::rsa) {
    // RS* use PKCS#1 v1.5 and PS* use PSS.
    const int padding = is_pss(alg) ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, padding) != 1) return false;
    // The salt is as long as the digest, and MGF1 uses the same digest.
    if (is_pss(alg) && (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1))
      return false;
  }
  // Only 1 means valid; 0 (mismatch) and negative values (errors) both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

}  // namespace

bool verify_signature(Algorithm alg, const PublicKey& key, std::string_view signing_input, ByteView signature) {
  const bool valid = verify_with_openssl(alg, key, signing_input, signature);
  // A refused signature leaves OpenSSL's per-thread error queue filled; nothing reads it after us.
  ERR_clear_error();
  return valid;
}

}  // namespace tessaran::oidc
