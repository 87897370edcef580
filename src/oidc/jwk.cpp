/*
 * Turns a fetched key-set document into OpenSSL public keys. read_jwks parses the text into an
 * arena whose blocks come from MappedPages, copies each key's string members into JwkParams, and
 * hands them to public_key, which checks the numbers and builds an EVP_PKEY through a parameter
 * builder and from_params. A key that cannot be built is skipped, while a malformed document or
 * entry fails the whole set. Each built key carries a size estimate that Jwks::bytes sums with its
 * key ids.
 */
#include "oidc/jwk.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "json/parse.hpp"
#include "util/base64.hpp"

namespace tessaran::oidc {

namespace {

using util::Failure;

// OpenSSL's bounds for RSA verification; the texts below name their values.
constexpr int max_rsa_bits = OPENSSL_RSA_MAX_MODULUS_BITS;
constexpr int small_rsa_bits = OPENSSL_RSA_SMALL_MODULUS_BITS;
constexpr int max_rsa_exponent_bits = OPENSSL_RSA_MAX_PUBEXP_BITS;
// The failure texts below write these numbers out, so a build against other limits stops here.
static_assert(max_rsa_bits == 16384 && small_rsa_bits == 3072 && max_rsa_exponent_bits == 64);

// at(2, "kid") gives "`keys[2].kid`" and at(2) gives "`keys[2]`": a place in the set, never its
// content.
std::string at(std::size_t index, std::string_view member = {}) {
  std::string out = "`keys[" + std::to_string(index) + "]";
  if (!member.empty()) {
    out += '.';
    out += member;
  }
  out += '`';
  return out;
}

// Absent and null are none; a string is kept; anything else is an error.
bool optional_text(const boost::json::object& key, std::string_view name, std::optional<std::string>& out) {
  const boost::json::value* v = key.if_contains(name);
  if (v == nullptr || v->is_null()) return true;
  const boost::json::string* s = v->if_string();
  if (s == nullptr) return false;
  out.emplace(s->data(), s->size());
  return true;
}

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BuildDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Builds a public key of the named type from the builder's parameters in the default library
// context; the shared_ptr frees it with EVP_PKEY_free when the last copy goes, and any failed step
// gives null.
std::shared_ptr<EVP_PKEY> from_params(const char* type, OSSL_PARAM_BLD* build) {
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(build));
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();  // nothing reads the reason after us
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// A required base64url member of the key, decoded.
std::string fmt_missing(std::string_view type, std::string_view name) {
  return std::string(type) + " key has no `" + std::string(name) + "` member";
}

// An absent member fails with the missing-member text; a value that does not decode, or decodes to
// no bytes, fails without quoting the value.
util::Result<Bytes> member(const std::optional<std::string>& value, std::string_view type, std::string_view name) {
  if (!value) return Failure{fmt_missing(type, name)};
  auto bytes = util::base64url_decode(*value);
  if (!bytes || bytes->empty()) return Failure{std::string(type) + " key member `" + std::string(name) +
                                               "` is not base64url-encoded bytes"};
  return std::move(*bytes);
}

util::Result<PublicKey> failure(std::string text) { return Failure{std::move(text)}; }

// What OpenSSL's objects of a built key hold besides its numbers, measured with some margin: the
// key, its provider data, and for RSA the Montgomery form its first verification caches (about
// three times the modulus).
constexpr std::size_t rsa_fixed_bytes = 2048;
// For a 2048-bit key with a 3-byte exponent, public_key charges 2048 + 4 × 256 + 3 = 3075 bytes.
constexpr std::size_t rsa_bytes_per_modulus_byte = 4;
// A P-256 key is charged 2560 + 65 bytes for its encoded point, and a P-384 key 2560 + 97.
constexpr std::size_t ec_fixed_bytes = 2560;

// The counter is atomic because MappedPages objects on different threads update it.
std::atomic<std::size_t> mapped_bytes{0};

// The page size is read once; with 4096-byte pages, a request of 100 bytes rounds to 4096 and one
// of 4097 to 8192.
std::size_t page_rounded(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

std::size_t MappedPages::mapped_now() { return mapped_bytes.load(); }

// Each mapping starts with its own length: a block may be given back with another size than it was
// asked for (Boost.JSON's monotonic resource leaves out its block header).
constexpr std::size_t mapping_header = alignof(std::max_align_t);

// The returned pointer sits mapping_header bytes past a page start, so it is aligned only to that,
// and a larger alignment is refused. With a 16-byte header and 4096-byte pages, a 65536-byte
// request maps 65552 bytes, rounded up to 69632.
void* MappedPages::do_allocate(std::size_t bytes, std::size_t align) {
  if (align > mapping_header) throw std::bad_alloc();
  const std::size_t size = page_rounded(bytes + mapping_header);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  // The whole rounded mapping is counted, header included, so mapped_now reports the pages held,
  // not the bytes asked for.
  mapped_bytes += size;
  return static_cast<unsigned char*>(p) + mapping_header;
}

// Ignores the size and alignment it is handed and unmaps the whole length that the header
// recorded.
void MappedPages::do_deallocate(void* p, std::size_t, std::size_t) {
  void* start = static_cast<unsigned char*>(p) - mapping_header;
  const std::size_t size = *static_cast<std::size_t*>(start);
  munmap(start, size);
  mapped_bytes -= size;
}

// Counts the vector's capacity rather than its size, each key id's string capacity, and each key's
// estimate from public_key.
std::size_t Jwks::bytes() const {
  std::size_t total = sizeof(Jwks) + keys.capacity() * sizeof(Jwk);
  for (const Jwk& k : keys) total += (k.kid ? k.kid->capacity() : 0) + k.key.bytes();
  return total;
}

std::string fetched_parse_error(const json::Error& error) {
  // Only a repeated key's message names something of the document: its key.
  if (error.kind == json::ErrorKind::duplicate_key) return "a key is repeated in an object";
  return error.message;
}

util::Result<Jwks> read_jwks(std::string_view text, std::vector<std::string>* dropped) {
  MappedPages pages;
  boost::json::monotonic_resource arena(64 * 1024, &pages);
  auto parsed = json::parse(text, &arena);
  if (!parsed) return Failure{fetched_parse_error(parsed.error())};
  const boost::json::object* root = parsed->if_object();
  const boost::json::value* keys = root ? root->if_contains("keys") : nullptr;
  const boost::json::array* list = keys ? keys->if_array() : nullptr;
  // A non-object document, a missing keys member and a non-array keys member all fail with this
  // one text.
  if (list == nullptr) return Failure{"expected an object whose `keys` member is an array"};
  Jwks out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const boost::json::object* key = (*list)[i].if_object();
    // A malformed entry fails the whole set, whereas an entry that is well-formed but unusable is
    // only dropped below.
    if (key == nullptr) return Failure{at(i) + " is not an object"};
    JwkParams jwk;
    const boost::json::value* kty = key->if_contains("kty");
    const boost::json::string* kty_text = kty ? kty->if_string() : nullptr;
    if (kty_text == nullptr) return Failure{at(i, "kty") + " is missing or not a string"};
    jwk.kty.assign(kty_text->data(), kty_text->size());
    const std::pair<std::string_view, std::optional<std::string> JwkParams::*> members[] = {
        {"kid", &JwkParams::kid}, {"crv", &JwkParams::crv}, {"n", &JwkParams::n},
        {"e", &JwkParams::e},     {"x", &JwkParams::x},     {"y", &JwkParams::y}};
    for (const auto& [name, field] : members) {
      if (!optional_text(*key, name, jwk.*field)) return Failure{at(i, name) + " is not a string"};
    }
    // Only what verification can use is kept: a set's memory is bounded by its usable keys, not
    // by however many others it publishes, nor by how long their key ids are.
    auto built = jwk.kid && jwk.kid->size() > max_kid_bytes
                     ? failure(fmt::format("the key id is longer than {} bytes", max_kid_bytes))
                     : public_key(jwk);
    // An overlong key id is refused before public_key runs, so it costs no decoding or OpenSSL
    // work; either refusal only drops the key.
    if (!built) {
      if (dropped) dropped->push_back(at(i) + ": " + built.error());
      continue;
    }
    // Only usable keys count, so a set of 150 entries of which 60 build succeeds, while a 101st
    // usable key fails the set.
    if (out.keys.size() == max_usable_keys)
      return Failure{fmt::format("the set holds more than {} usable keys", max_usable_keys)};
    out.keys.push_back(Jwk{std::move(jwk.kid), std::move(*built)});
  }
  return out;
}

util::Result<PublicKey> public_key(const JwkParams& jwk) {
  if (jwk.kty != "RSA" && jwk.kty != "EC") return failure("the key type is not supported (only RSA and EC)");
  std::unique_ptr<OSSL_PARAM_BLD, BuildDeleter> build(OSSL_PARAM_BLD_new());
  if (!build) return failure("out of memory");
  if (jwk.kty == "RSA") {
    auto n = member(jwk.n, "RSA", "n");
    if (!n) return failure(n.error());
    auto e = member(jwk.e, "RSA", "e");
    if (!e) return failure(e.error());
    Bn n_bn(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
    Bn e_bn(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
    if (!n_bn || !e_bn) return failure("out of memory");
    // OpenSSL refuses to verify under these, so such a key could never check a signature.
    if (BN_num_bits(n_bn.get()) > max_rsa_bits) return failure("the RSA modulus is longer than 16384 bits");
    if (BN_ucmp(n_bn.get(), e_bn.get()) <= 0) return failure("the RSA exponent is not below its modulus");
    // A 4096-bit modulus with the exponent 65537, which is 17 bits long, passes; the same modulus
    // with a 65-bit exponent is refused, while a 3072-bit modulus accepts it.
    if (BN_num_bits(n_bn.get()) > small_rsa_bits && BN_num_bits(e_bn.get()) > max_rsa_exponent_bits)
      return failure("the RSA exponent is longer than 64 bits for a modulus above 3072 bits");
    if (OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n_bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e_bn.get()) != 1)
      return failure("out of memory");
    auto key = from_params("RSA", build.get());
    if (!key) return failure("the RSA key parameters are not a valid public key");
    return PublicKey(std::move(key), KeyKind::rsa,
                     rsa_fixed_bytes + rsa_bytes_per_modulus_byte * n->size() + e->size());
  }
  if (jwk.kty == "EC") {
    if (!jwk.crv) return failure(fmt_missing("EC", "crv"));
    KeyKind kind;
    std::size_t size;
    // Each coordinate must be the curve's field size in bytes: 32 for P-256 and 48 for P-384.
    if (*jwk.crv == "P-256") {
      kind = KeyKind::ec_p256;
      size = 32;
    } else if (*jwk.crv == "P-384") {
      kind = KeyKind::ec_p384;
      size = 48;
    } else {
      return failure("the EC key's curve is not supported (only P-256 and P-384)");
    }
    auto x = member(jwk.x, "EC", "x");
    if (!x) return failure(x.error());
    auto y = member(jwk.y, "EC", "y");
    if (!y) return failure(y.error());
    // The length must be exact, so a coordinate sent without its leading zero bytes, for example
    // 31 bytes on P-256, is refused.
    if (x->size() != size || y->size() != size) return failure("the EC key's coordinates do not fit its curve");
    // The point is 0x04 followed by x and y, which makes 65 bytes on P-256 and 97 on P-384.
    Bytes point{0x04};  // uncompressed form
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    const char* group = kind == KeyKind::ec_p256 ? "P-256" : "P-384";
    if (OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
      return failure("out of memory");
    auto key = from_params("EC", build.get());
    if (!key) return failure("the EC key's point is not on its curve");
    return PublicKey(std::move(key), kind, ec_fixed_bytes + point.size());
  }
  return failure("the key type is not supported (only RSA and EC)");
}

}  // namespace tessaran::oidc
