// ID tokens and key sets. The first byte picks what the rest is:
//   even: a key-set document, a line feed, then a token a client sends, checked against that set;
//   odd:  a JOSE header, a line feed, then claims, signed here so that the checks after the
//         signature run on them too.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oidc/jwk.hpp"
#include "oidc/verify.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"

using namespace tessaran;

namespace {

constexpr std::string_view issuer = "https://idp.example";
constexpr std::string_view client_id = "client";
constexpr std::string_view nonce = "fuzz-nonce";

void require(bool ok) {
  if (!ok) std::abort();
}

struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  oidc::Jwks jwks;

  Signer() {
    require(key != nullptr);
    auto read = oidc::read_jwks(R"({"keys":[{"kty":"RSA","kid":"fuzz","n":")" + member(OSSL_PKEY_PARAM_RSA_N) +
                                R"(","e":")" + member(OSSL_PKEY_PARAM_RSA_E) + R"("}]})");
    require(read && read->keys.size() == 1);
    jwks = std::move(*read);
  }

  std::string member(const char* name) const {
    BIGNUM* bn = nullptr;
    require(EVP_PKEY_get_bn_param(key.get(), name, &bn) == 1);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return util::base64url_encode(out);
  }

  // RS256 over `input`.
  Bytes sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    require(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1);
    require(EVP_DigestSign(ctx.get(), nullptr, &length, as_bytes(input).data(), input.size()) == 1);
    Bytes out(length);
    require(EVP_DigestSign(ctx.get(), out.data(), &length, as_bytes(input).data(), input.size()) == 1);
    out.resize(length);
    return out;
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

void check(std::string_view token, const oidc::Jwks& keys) {
  (void)oidc::unverified_nonce(token);
  const bool wants_newer = oidc::wants_newer_keys(token, keys);
  auto verified = oidc::verify_id_token(token, keys, issuer, client_id, nonce);
  if (verified) {
    require(!wants_newer);
    require(verified->id.nonce == nonce);
    require(verified->claims.contains("sub") && verified->claims.contains("aud"));
  } else {
    require(!verified.error().empty());
    // A key id is quoted by at most 64 characters and the mark after them.
    constexpr std::string_view missing = "the IdP's keys do not include key id ";
    if (verified.error().starts_with(missing)) require(verified.error().size() <= missing.size() + 64 * 4 + 3);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\n');
  const std::string_view first = rest.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);

  if (data[0] % 2 == 0) {
    std::vector<std::string> dropped;
    auto read = oidc::read_jwks(first, &dropped);
    // A set keeps only keys it could build, never more than the bound.
    require(!read || read->keys.size() <= oidc::max_usable_keys);
    for (const auto& reason : dropped) require(!reason.empty());
    // Its key ids are bounded, and its count of bytes covers them; the parse's pages are gone.
    std::size_t kid_bytes = 0;
    for (const auto& k : read ? read->keys : std::vector<oidc::Jwk>{}) {
      require(!k.kid || k.kid->size() <= oidc::max_kid_bytes);
      kid_bytes += k.kid ? k.kid->size() : 0;
    }
    require(!read || read->bytes() >= kid_bytes);
    require(oidc::MappedPages::mapped_now() == 0);
    const oidc::Jwks keys = read ? std::move(*read) : oidc::Jwks{};
    check(second, keys);
  } else {
    const std::string input = util::base64url_encode(as_bytes(first)) + "." + util::base64url_encode(as_bytes(second));
    check(input + "." + util::base64url_encode(signer().sign(input)), signer().jwks);
  }
  return 0;
}
