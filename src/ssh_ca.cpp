#include "ssh_ca.hpp"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "util/base64.hpp"
#include "util/blocking.hpp"
#include "util/debug_quote.hpp"
#include "util/ssh_wire.hpp"

namespace tessaran::ssh_ca {
namespace {

using util::ssh_wire::Reader;
using util::ssh_wire::Writer;

constexpr util::SealTexts texts{
    "stored CA key nonce is malformed",
    "CA key could not be decrypted — CA_MASTER_KEY does not match the one this vault's CA was created under",
    "stored CA key is not valid UTF-8",
    "CA key encryption failed",
};

constexpr std::string_view ed25519_name = "ssh-ed25519";
constexpr std::string_view pem_begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view pem_end = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view key_magic{"openssh-key-v1\0", 15};
constexpr std::size_t pem_line = 70;
constexpr std::size_t cipher_block = 8;
constexpr std::uint32_t user_certificate = 1;
constexpr std::uint64_t max_bound = INT64_MAX;
// OpenSSH reads no larger integer than this.
constexpr std::size_t max_mpint_bits = 16384;

// Wipes a buffer of key material however the scope is left.
template <class Buffer>
struct Wipe {
  Buffer& buffer;
  ~Wipe() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};
template <class Buffer>
Wipe(Buffer&) -> Wipe<Buffer>;

enum class Shape { ed25519, rsa, dss, ecdsa, sk_ed25519, sk_ecdsa };

struct KeyType {
  std::string_view name;
  std::string_view cert_name;
  Shape shape;
  std::string_view curve = {};
  int nid = 0;
  std::size_t field_len = 0;
};

const KeyType key_types[] = {
    {"ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", Shape::ed25519},
    {"ssh-rsa", "ssh-rsa-cert-v01@openssh.com", Shape::rsa},
    {"ssh-dss", "ssh-dss-cert-v01@openssh.com", Shape::dss},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com", Shape::ecdsa, "nistp256", NID_X9_62_prime256v1,
     32},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com", Shape::ecdsa, "nistp384", NID_secp384r1, 48},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com", Shape::ecdsa, "nistp521", NID_secp521r1, 66},
    {"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com", Shape::sk_ed25519},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", Shape::sk_ecdsa, "nistp256",
     NID_X9_62_prime256v1, 32},
};

const KeyType* find_key_type(std::string_view name) {
  for (const auto& t : key_types)
    if (t.name == name) return &t;
  return nullptr;
}

std::size_t bit_length(ByteView magnitude) {
  if (magnitude.empty()) return 0;
  std::size_t bits = (magnitude.size() - 1) * 8;
  for (std::uint8_t top = magnitude[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

// A positive integer OpenSSH can read; its magnitude, or the fault.
Result<ByteView> positive_mpint(Reader& r, const std::string& what) {
  auto v = r.mpint();
  if (!v) return Failure{what + " is missing or not a canonical non-negative integer"};
  if (v->empty()) return Failure{what + " is zero"};
  if (bit_length(*v) > max_mpint_bits) return Failure{what + " is too large"};
  return *v;
}

bool on_curve(int nid, ByteView point) {
  struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
  };
  struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  };
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(nid));
  if (!group) return false;
  std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(group.get()));
  if (!p) return false;
  return EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) == 1 &&
         EC_POINT_is_at_infinity(group.get(), p.get()) == 0;
}

// Checks the fields after the type name; the reader must end exactly at the blob's end.
std::optional<std::string> check_key_fields(const KeyType& type, Reader& r) {
  auto ed25519 = [&]() -> std::optional<std::string> {
    auto pk = r.string();
    if (!pk) return "the Ed25519 key is missing";
    if (pk->size() != 32) return "an Ed25519 key must be 32 bytes";
    return std::nullopt;
  };
  auto ecdsa = [&]() -> std::optional<std::string> {
    auto curve = r.text();
    if (!curve) return "the curve name is missing";
    if (*curve != type.curve) return "the curve name does not match the key type";
    auto point = r.string();
    if (!point) return "the ECDSA point is missing";
    if (point->size() != 1 + 2 * type.field_len || (*point)[0] != 0x04)
      return "the ECDSA point is not an uncompressed point of " + std::string(type.curve);
    if (!on_curve(type.nid, *point)) return "the ECDSA point is not on curve " + std::string(type.curve);
    return std::nullopt;
  };
  auto application = [&]() -> std::optional<std::string> {
    auto app = r.text();
    if (!app) return "the security key application is missing";
    if (app->find('\0') != std::string_view::npos) return "the security key application holds a NUL byte";
    return std::nullopt;
  };

  std::optional<std::string> fault;
  switch (type.shape) {
    case Shape::ed25519:
      fault = ed25519();
      break;
    case Shape::sk_ed25519:
      fault = ed25519();
      if (!fault) fault = application();
      break;
    case Shape::ecdsa:
      fault = ecdsa();
      break;
    case Shape::sk_ecdsa:
      fault = ecdsa();
      if (!fault) fault = application();
      break;
    case Shape::rsa: {
      auto e = positive_mpint(r, "the RSA exponent");
      if (!e) return e.error();
      auto n = positive_mpint(r, "the RSA modulus");
      if (!n) return n.error();
      if (bit_length(*n) < 1024) return "the RSA modulus is shorter than 1024 bits";
      break;
    }
    case Shape::dss:
      for (const char* part : {"the DSA p", "the DSA q", "the DSA g", "the DSA public value"}) {
        auto v = positive_mpint(r, part);
        if (!v) return v.error();
      }
      break;
  }
  if (fault) return fault;
  if (!r.at_end()) return "the key blob has trailing bytes";
  return std::nullopt;
}

struct MemberKey {
  const KeyType* type = nullptr;
  Bytes blob;
  std::size_t fields_at = 0;  // where the fields after the type name start
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

Result<MemberKey> parse_public_key_line(std::string_view line) {
  auto is_space = [](char c) { return is_blank(c) || c == '\r' || c == '\n'; };
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  std::size_t name_end = 0;
  while (name_end < line.size() && !is_blank(line[name_end])) ++name_end;
  std::string_view name = line.substr(0, name_end);
  std::size_t blob_at = name_end;
  while (blob_at < line.size() && is_blank(line[blob_at])) ++blob_at;
  std::size_t blob_end = blob_at;
  while (blob_end < line.size() && !is_blank(line[blob_end])) ++blob_end;
  std::string_view encoded = line.substr(blob_at, blob_end - blob_at);
  if (name.empty() || encoded.empty()) return Failure{"expected a key type, a blank and the base64 key blob"};

  const KeyType* type = find_key_type(name);
  if (!type) return Failure{"unsupported key type"};
  auto blob = util::base64_decode(encoded);
  if (!blob) return Failure{"the key blob is not valid base64"};
  Reader r(*blob);
  auto inner = r.text();
  if (!inner) return Failure{"the key blob has no key type"};
  if (*inner != type->name) return Failure{"the key type of the line does not match the key blob"};
  const std::size_t fields_at = blob->size() - r.remaining();
  if (auto fault = check_key_fields(*type, r)) return Failure{*fault};
  return MemberKey{type, std::move(*blob), fields_at};
}

Bytes ed25519_blob(const util::Ed25519Public& key) {
  Writer w(64);
  w.string(ed25519_name);
  w.string(key);
  return w.take();
}

}  // namespace

CaPrivateKey::~CaPrivateKey() { OPENSSL_cleanse(seed.data(), seed.size()); }

std::string fingerprint(std::string_view public_key_line) {
  auto key = parse_public_key_line(public_key_line);
  if (!key) return "unavailable";
  std::string encoded = util::base64_encode(util::sha256(key->blob));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

std::string public_key_line(const util::Ed25519Public& key) {
  return std::string(ed25519_name) + " " + util::base64_encode(ed25519_blob(key));
}

std::string encode_private_key(const CaPrivateKey& key, std::uint32_t check) {
  // Every buffer that sees the seed is sized up front so no reallocation leaves a copy behind.
  std::array<std::uint8_t, 64> secret{};
  Wipe secret_wipe{secret};
  std::copy(key.seed.begin(), key.seed.end(), secret.begin());
  std::copy(key.public_key.begin(), key.public_key.end(), secret.begin() + 32);

  Writer priv(256);
  priv.u32(check);
  priv.u32(check);
  priv.string(ed25519_name);
  priv.string(key.public_key);
  priv.string(secret);
  priv.string(std::string_view{});
  for (std::uint8_t pad = 1; priv.bytes().size() % cipher_block != 0; ++pad) priv.u8(pad);

  Writer whole(512);
  whole.raw(as_bytes(key_magic));
  whole.string(std::string_view("none"));
  whole.string(std::string_view("none"));
  whole.string(std::string_view{});
  whole.u32(1);
  whole.string(ed25519_blob(key.public_key));
  whole.string(priv.bytes());
  priv.wipe();

  std::string encoded = util::base64_encode(whole.bytes());
  whole.wipe();
  Wipe encoded_wipe{encoded};
  std::string text;
  text.reserve(pem_begin.size() + pem_end.size() + encoded.size() + encoded.size() / pem_line + 4);
  text += pem_begin;
  text += '\n';
  for (std::size_t at = 0; at < encoded.size(); at += pem_line) {
    text.append(encoded, at, pem_line);
    text += '\n';
  }
  text += pem_end;
  text += '\n';
  return text;
}

Result<CaPrivateKey> parse_private_key(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 2 || lines.front() != pem_begin || lines.back() != pem_end)
    return Failure{"not an OpenSSH private key (armour missing)"};
  std::string encoded;
  Wipe encoded_wipe{encoded};
  std::size_t total = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) total += lines[i].size();
  encoded.reserve(total);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) encoded += lines[i];
  auto decoded = util::base64_decode(encoded);
  if (!decoded) return Failure{"the key body is not valid base64"};
  Wipe decoded_wipe{*decoded};

  Reader r(*decoded);
  auto magic = r.raw(key_magic.size());
  if (!magic || as_text(*magic) != key_magic) return Failure{"the key body does not start with openssh-key-v1"};
  auto cipher = r.text();
  auto kdf = r.text();
  auto kdf_options = r.string();
  auto count = r.u32();
  if (!cipher || !kdf || !kdf_options || !count) return Failure{"the key header is truncated"};
  if (*cipher != "none" || *kdf != "none" || !kdf_options->empty()) return Failure{"the key is encrypted"};
  if (*count != 1) return Failure{"the file must hold exactly one key"};
  auto public_blob = r.string();
  auto private_section = r.string();
  if (!public_blob || !private_section) return Failure{"the key body is truncated"};
  if (!r.at_end()) return Failure{"the key body has trailing bytes"};

  Reader pub(*public_blob);
  auto pub_type = pub.text();
  auto pub_key = pub.string();
  if (!pub_type || *pub_type != ed25519_name || !pub_key || pub_key->size() != 32 || !pub.at_end())
    return Failure{"the public key is not an Ed25519 key"};

  if (private_section->size() % cipher_block != 0) return Failure{"the private section is not padded to a block"};
  Reader priv(*private_section);
  auto check1 = priv.u32();
  auto check2 = priv.u32();
  if (!check1 || !check2) return Failure{"the private section is truncated"};
  if (*check1 != *check2) return Failure{"the check values differ"};
  auto priv_type = priv.text();
  auto priv_public = priv.string();
  auto priv_secret = priv.string();
  auto comment = priv.string();
  if (!priv_type || !priv_public || !priv_secret || !comment) return Failure{"the private section is truncated"};
  if (*priv_type != ed25519_name) return Failure{"the private key is not an Ed25519 key"};
  if (priv_public->size() != 32 || !std::equal(priv_public->begin(), priv_public->end(), pub_key->begin()))
    return Failure{"the private section's public key differs from the file's"};
  if (priv_secret->size() != 64 || !std::equal(priv_secret->begin() + 32, priv_secret->end(), pub_key->begin()))
    return Failure{"the Ed25519 private key is malformed"};
  for (std::uint8_t expect = 1; !priv.at_end(); ++expect)
    if (*priv.u8() != expect) return Failure{"the padding is malformed"};

  CaPrivateKey key;
  std::copy(priv_secret->begin(), priv_secret->begin() + 32, key.seed.begin());
  std::copy(pub_key->begin(), pub_key->end(), key.public_key.begin());
  if (util::ed25519_public_from_seed(key.seed) != key.public_key)
    return Failure{"the public key does not belong to the private key"};
  return key;
}

Result<NewCaKey> generate_ca_key(ByteView master_key) {
  const std::uint32_t check = util::random_u32();
  CaPrivateKey key;
  util::random_fill(key.seed);
  key.public_key = util::ed25519_public_from_seed(key.seed);

  NewCaKey out;
  out.public_key = public_key_line(key.public_key);
  std::string text = encode_private_key(key, check);
  auto sealed = util::seal(master_key, text, texts);
  OPENSSL_cleanse(text.data(), text.size());
  if (!sealed) return Failure{sealed.error()};
  out.wrapped = WrappedCaKey{std::move(sealed->ct), std::move(sealed->salt), std::move(sealed->nonce)};
  return out;
}

Result<CaPrivateKey> unwrap_ca_key(ByteView master_key, const WrappedCaKey& wrapped) {
  auto text = util::open(master_key, wrapped.enc, wrapped.salt, wrapped.nonce, texts);
  if (!text) return Failure{text.error()};
  Wipe text_wipe{*text};
  auto key = parse_private_key(*text);
  if (!key) return Failure{"stored CA key could not be parsed: " + key.error()};
  return key;
}

// The jobs capture only pointers and views into this frame, which outlives the await: g++ 12
// destroys a closure temporary in a co_await expression twice, harmless only when its destructor is
// trivial. The optional is there because the pool hands results back through a default-constructed slot.
boost::asio::awaitable<Result<NewCaKey>> generate_ca_key_async(ByteView master_key) {
  auto job = [master_key] { return std::optional<Result<NewCaKey>>(generate_ca_key(master_key)); };
  auto r = co_await util::run_blocking(job);
  co_return std::move(*r);
}

boost::asio::awaitable<Result<CaPrivateKey>> unwrap_ca_key_async(ByteView master_key, WrappedCaKey wrapped) {
  const WrappedCaKey* stored = &wrapped;
  auto job = [master_key, stored] { return std::optional<Result<CaPrivateKey>>(unwrap_ca_key(master_key, *stored)); };
  auto r = co_await util::run_blocking(job);
  co_return std::move(*r);
}

Result<std::string> mint_certificate(const CaPrivateKey& ca, const MintRequest& request) {
  if (request.principals.empty()) return Failure{"refusing to issue a certificate with no principals"};
  if (request.valid_after >= request.valid_before)
    return Failure{"refusing to issue a certificate whose validity window is empty"};
  auto member = parse_public_key_line(request.public_key);
  if (!member) return Failure{"public_key is not a valid OpenSSH public key: " + member.error()};

  std::array<std::uint8_t, 16> nonce{};
  util::random_fill(nonce);
  if (request.valid_after > max_bound || request.valid_before > max_bound)
    return Failure{
        "certificate builder rejected the validity window: a bound is above the largest signed 64-bit value"};
  if (request.key_id.size() > util::ssh_wire::max_string)
    return Failure{"certificate builder rejected a field: the key id is too long"};

  Writer principals;
  for (const auto& p : request.principals) {
    principals.string(p);
    if (!principals.ok() || principals.bytes().size() > util::ssh_wire::max_string)
      return Failure{"certificate builder rejected principal " + util::debug_quoted(p) + ": the principal list is too long"};
  }

  std::vector<std::string_view> names(request.extensions.begin(), request.extensions.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Writer extensions;
  for (std::string_view name : names) {
    extensions.string(name);
    extensions.string(std::string_view{});
  }

  const std::string_view cert_type = member->type->cert_name;
  Writer body(member->blob.size() + principals.bytes().size() + extensions.bytes().size() + request.key_id.size() +
              256);
  body.string(cert_type);
  body.string(nonce);
  body.raw(ByteView(member->blob).subspan(member->fields_at));
  body.u64(request.serial);
  body.u32(user_certificate);
  body.string(request.key_id);
  body.string(principals.bytes());
  body.u64(request.valid_after);
  body.u64(request.valid_before);
  body.string(ByteView{});  // critical options
  body.string(extensions.bytes());
  body.string(ByteView{});  // reserved
  body.string(ed25519_blob(ca.public_key));
  if (!body.ok()) return Failure{"certificate encode failed: the certificate is too large"};

  const auto signature = util::ed25519_sign(ca.seed, ca.public_key, body.bytes());
  Writer sig(96);
  sig.string(ed25519_name);
  sig.string(signature);
  body.string(sig.bytes());
  if (!body.ok()) return Failure{"certificate encode failed: the certificate is too large"};

  return std::string(cert_type) + " " + util::base64_encode(body.bytes());
}

}  // namespace tessaran::ssh_ca
