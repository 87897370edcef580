#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "ssh_ca.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/seal.hpp"
#include "util/ssh_wire.hpp"

using namespace tessaran;
using util::ssh_wire::Reader;
using util::ssh_wire::Writer;

namespace {

const char* const ed25519_line =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPZYDKlqCD6B4jJzu7KPxYQPqsdxTD1HC3rAN0NR2nIn user@host";
const char* const rsa_line =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDNsLM0bZn7Ik3DhBSctmo38ulYcl8pzU8B6YVYDWE3UiLVjMi6YoT+XEA9pu9SrEYJzuzVTIaeFPlkQUI/"
    "KZQvSwyMTYXH7AEb28+Tr/Mazxvjc+2rJfvxdwoWYr/J1ajrLX0Y+mH45crHtXtIztQ7ArP+TAKurzZ8U5IThJOqgw== x";
const char* const ecdsa256_line =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBC1NKrDANV3kiGNekyBJIgo+jQlNlm+zOe+LK39DO1pVXd+"
    "dTFdLLLEJHsF0dh8uarV0x7ZiekmoqE6rM0tRIDc= x";
const char* const ecdsa384_line =
    "ecdsa-sha2-nistp384 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBGW7e9XcvCe4jD4aIxYoEO350QeQaflQ8YA/"
    "hrgnWkoZXCiSZroyMqKYc1tX654PVg8Y/Lj/4kpkKRQRNSs4UrbuGU3Dirs/y9nTf8VnloU56vcI8R7PjU1UFjafWYTdPw== x";
const char* const ecdsa521_line =
    "ecdsa-sha2-nistp521 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBACwwsUhL4qfudB1mNOkkdkYEMo4FxemB+Tmr7xVJisa+"
    "TP03i6yjRufC2TOdo1ae8jM"
    "ibdEisbLHJTHXT29ILm3DwEn8BFTJCIeIDP+GYfArUVXHE7TBv53i9W4YuEX9yg2ge3esZBVxlZ8SAJl8hbKfz9hPbDw/YSeCgnsi19kC/B5sw== "
    "x";
const char* const dss_line =
    "ssh-dss "
    "AAAAB3NzaC1kc3MAAACBAMseZ+Q5M2kRMJE8gS+M3zbOmV5dfXKOv/EpJk6jPMsyHCR/CRa965aEk7uaQ2E7gVgYdYd3Gzsn/"
    "iV2WRnkKYdLpziITaL36RJC6pk0lB3cQ1R9iCTPB1z8yg041SRTQllY6GBgjfTsoCC47Esl3GgdZvjIL60yNhpd2P6i189XAAAAFQDhLshcJv+"
    "QlLmC03p7q6kQGUDZnQAAAIAoL/Fan624g8hvOOWXC2VYO1X+9EUChwKnSUde/"
    "oiSPOJijYviU5OBMp5pSpVyZD2oBnz6Y2VrqywHYUoyOQnsUUPO79bv8CIB"
    "nJGITSB98480W4e5i0oFkzpkVzAYWmu40Qwl1p7d0yIH+StKa23+rNtAzdCvU5OOZj3+"
    "IbF5VgAAAIAaP7f1Ea7rvWSs2zQuIaryWuH4WEHLmBpegY7s/"
    "H68lzOApL1t13qtBdRgzsM8UfbgrmVZEMTxP/6bo1AJ/tIwqGUPdEPupj3TlJ0dTzqHd8+zjmxhsUexhThbYu3GB6Zj6iQJC3kn++OyyU/"
    "m4l2wWSwNwVchFRItebkmdW2v/w== x";

const std::string bad_key_prefix = "public_key is not a valid OpenSSH public key: ";
const std::string decrypt_text =
    "CA key could not be decrypted — CA_MASTER_KEY does not match the one this vault's CA was created under";

Bytes blob_of(std::string_view line) {
  auto start = line.find(' ') + 1;
  auto end = line.find(' ', start);
  return *util::base64_decode(line.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string line_of(std::string_view type, const Bytes& blob) {
  return std::string(type) + " " + util::base64_encode(blob);
}

// The pieces of a named key's blob after its type string.
std::vector<Bytes> fields_of(std::string_view line) {
  Bytes blob = blob_of(line);
  Reader r(blob);
  r.string();
  std::vector<Bytes> out;
  while (!r.at_end()) {
    auto s = r.string();
    out.emplace_back(s->begin(), s->end());
  }
  return out;
}

Bytes blob_from(std::string_view type, const std::vector<Bytes>& fields) {
  Writer w;
  w.string(type);
  for (const auto& f : fields) w.string(f);
  return w.take();
}

ssh_ca::CaPrivateKey test_ca(std::uint8_t fill = 0x42) {
  ssh_ca::CaPrivateKey ca;
  ca.seed.fill(fill);
  ca.public_key = util::ed25519_public_from_seed(ca.seed);
  return ca;
}

ssh_ca::MintRequest request_for(std::string key) {
  ssh_ca::MintRequest r;
  r.public_key = std::move(key);
  r.principals = {"alice"};
  r.key_id = "key id";
  r.serial = 7;
  r.valid_after = 1700000000;
  r.valid_before = 1700003600;
  return r;
}

struct Certificate {
  std::string type;
  Bytes nonce;
  Bytes key_fields;
  std::uint64_t serial = 0;
  std::uint32_t cert_type = 0;
  std::string key_id;
  std::vector<std::string> principals;
  std::uint64_t valid_after = 0, valid_before = 0;
  Bytes critical_options;
  std::vector<std::pair<std::string, std::string>> extensions;
  Bytes reserved;
  Bytes signature_key;
  std::string signature_type;
  Bytes signature;
  Bytes signed_part;
};

// Reads a certificate line back, given how many bytes the member key's own fields take.
Certificate read_certificate(const std::string& line, std::size_t key_fields_len) {
  Certificate c;
  auto space = line.find(' ');
  EXPECT_EQ(line.find(' ', space + 1), std::string::npos) << "a comment or extra field in " << line;
  Bytes blob = *util::base64_decode(line.substr(space + 1));
  auto bytes = [](std::optional<ByteView> v) { return Bytes(v->begin(), v->end()); };
  Reader r(blob);
  c.type = std::string(*r.text());
  EXPECT_EQ(line.substr(0, space), c.type);
  c.nonce = bytes(r.string());
  c.key_fields = bytes(r.raw(key_fields_len));
  c.serial = *r.u64();
  c.cert_type = *r.u32();
  c.key_id = std::string(*r.text());
  Bytes principals = bytes(r.string());
  for (Reader p(principals); !p.at_end();) c.principals.emplace_back(*p.text());
  c.valid_after = *r.u64();
  c.valid_before = *r.u64();
  c.critical_options = bytes(r.string());
  Bytes extensions = bytes(r.string());
  for (Reader e(extensions); !e.at_end();) {
    std::string name(*e.text());
    c.extensions.emplace_back(name, std::string(*e.text()));
  }
  c.reserved = bytes(r.string());
  c.signature_key = bytes(r.string());
  c.signed_part.assign(blob.begin(), blob.end() - static_cast<std::ptrdiff_t>(r.remaining()));
  Bytes sig = bytes(r.string());
  EXPECT_TRUE(r.at_end());
  Reader s(sig);
  c.signature_type = std::string(*s.text());
  c.signature = bytes(s.string());
  EXPECT_TRUE(s.at_end());
  return c;
}

std::size_t key_fields_len(std::string_view line) {
  Bytes blob = blob_of(line);
  Reader r(blob);
  r.string();
  return r.remaining();
}

bool signed_by(const Certificate& c, const ssh_ca::CaPrivateKey& ca) {
  if (sodium_init() < 0 || c.signature.size() != 64) return false;
  return crypto_sign_verify_detached(c.signature.data(), c.signed_part.data(), c.signed_part.size(),
                                     ca.public_key.data()) == 0;
}

Bytes master(std::uint8_t fill) { return Bytes(32, fill); }

}  // namespace

TEST(CaKey, GenerateGivesAFreshKeyThatUnwrapsUnderItsMasterKey) {
  auto a = ssh_ca::generate_ca_key(master(1));
  auto b = ssh_ca::generate_ca_key(master(1));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(a->public_key.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(a->public_key.find(' ', 12), std::string::npos);
  EXPECT_EQ(fields_of(a->public_key).size(), 1u);
  EXPECT_EQ(fields_of(a->public_key)[0].size(), 32u);
  EXPECT_EQ(a->wrapped.salt.size(), 16u);
  EXPECT_EQ(a->wrapped.nonce.size(), 12u);

  auto key = ssh_ca::unwrap_ca_key(master(1), a->wrapped);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(ssh_ca::public_key_line(key->public_key), a->public_key);
  EXPECT_EQ(util::ed25519_public_from_seed(key->seed), key->public_key);

  auto wrong = ssh_ca::unwrap_ca_key(master(2), a->wrapped);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), decrypt_text);
}

TEST(CaKey, UnwrapFailuresInOrder) {
  auto fresh = ssh_ca::generate_ca_key(master(3));
  ASSERT_TRUE(fresh);
  const util::SealTexts any{"a", "b", "c", "d"};
  auto sealed_text = [&](std::string_view text) {
    auto s = util::seal(master(3), text, any);
    return ssh_ca::WrappedCaKey{s->ct, s->salt, s->nonce};
  };
  struct Case {
    const char* name;
    std::function<void(ssh_ca::WrappedCaKey&)> damage;
    std::string expected;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"nonce of 11", [](auto& w) { w.nonce.resize(11); }, "stored CA key nonce is malformed"},
      {"nonce of 13 and no salt",
       [](auto& w) {
         w.nonce.resize(13);
         w.salt.clear();
       },
       "stored CA key nonce is malformed"},
      {"short salt", [](auto& w) { w.salt.resize(4); }, "argon2 failed"},
      {"ciphertext byte", [](auto& w) { w.enc[10] ^= 1; }, decrypt_text},
      {"salt byte", [](auto& w) { w.salt[0] ^= 1; }, decrypt_text},
      {"not UTF-8", [&](auto& w) { w = sealed_text("\xc3("); }, "stored CA key is not valid UTF-8"},
      {"not a key", [&](auto& w) { w = sealed_text("hello"); }, "stored CA key could not be parsed: "},
  };
  for (const auto& c : cases) {
    ssh_ca::WrappedCaKey w = fresh->wrapped;
    c.damage(w);
    auto key = ssh_ca::unwrap_ca_key(master(3), w);
    ASSERT_FALSE(key) << c.name;
    if (c.expected.ends_with(": ")) {
      EXPECT_EQ(key.error().rfind(c.expected, 0), 0u) << c.name << ": " << key.error();
      EXPECT_GT(key.error().size(), c.expected.size()) << c.name;
    } else {
      EXPECT_EQ(key.error(), c.expected) << c.name;
    }
  }
}

TEST(CaKey, PrivateKeyTextLayout) {
  const auto ca = test_ca(0x11);
  const std::string text = ssh_ca::encode_private_key(ca, 0xdeadbeef);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  std::vector<std::string> body;
  for (std::size_t at = 36; at < text.size() - 34;) {
    auto nl = text.find('\n', at);
    body.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GE(body.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i + 1 < body.size()) {
      EXPECT_EQ(body[i].size(), 70u) << i;
    }
    EXPECT_LE(body[i].size(), 70u);
    joined += body[i];
  }
  Bytes raw = *util::base64_decode(joined);
  Reader r(raw);
  EXPECT_EQ(as_text(*r.raw(15)), std::string_view("openssh-key-v1\0", 15));
  EXPECT_EQ(r.text(), "none");
  EXPECT_EQ(r.text(), "none");
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.u32(), 1u);
  auto public_blob = *r.string();
  EXPECT_EQ(line_of("ssh-ed25519", Bytes(public_blob.begin(), public_blob.end())),
            ssh_ca::public_key_line(ca.public_key));
  auto priv_view = *r.string();
  Bytes priv(priv_view.begin(), priv_view.end());
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(priv.size() % 8, 0u);
  Reader p(priv);
  EXPECT_EQ(p.u32(), 0xdeadbeefu);
  EXPECT_EQ(p.u32(), 0xdeadbeefu);
  EXPECT_EQ(p.text(), "ssh-ed25519");
  EXPECT_EQ(p.string()->size(), 32u);
  auto secret = *p.string();
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_TRUE(std::equal(ca.seed.begin(), ca.seed.end(), secret.begin()));
  EXPECT_TRUE(std::equal(ca.public_key.begin(), ca.public_key.end(), secret.begin() + 32));
  EXPECT_EQ(p.text(), "");
  for (std::uint8_t pad = 1; !p.at_end(); ++pad) EXPECT_EQ(p.u8(), pad);

  auto back = ssh_ca::parse_private_key(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->seed, ca.seed);
  EXPECT_EQ(back->public_key, ca.public_key);
}

namespace {
struct KeyFile {
  std::string cipher = "none", kdf = "none", kdf_options;
  std::uint32_t count = 1;
  std::uint32_t check1 = 5, check2 = 5;
  std::string outer_type = "ssh-ed25519", inner_type = "ssh-ed25519";
  util::Ed25519Public outer_pk{}, inner_pk{}, secret_pk{};
  util::Ed25519Seed seed{};
  std::size_t secret_len = 64;
  bool bad_padding = false;
  bool trailing = false;

  std::string armoured() const {
    Writer pub;
    pub.string(outer_type);
    pub.string(outer_pk);
    Writer priv;
    priv.u32(check1);
    priv.u32(check2);
    priv.string(inner_type);
    priv.string(inner_pk);
    Bytes secret(seed.begin(), seed.end());
    secret.insert(secret.end(), secret_pk.begin(), secret_pk.end());
    secret.resize(secret_len);
    priv.string(secret);
    priv.string(std::string_view("a comment"));
    for (std::uint8_t i = 1; priv.bytes().size() % 8 != 0; ++i) priv.u8(bad_padding ? 0 : i);
    Writer w;
    w.raw(as_bytes(std::string_view("openssh-key-v1\0", 15)));
    w.string(cipher);
    w.string(kdf);
    w.string(kdf_options);
    w.u32(count);
    w.string(pub.bytes());
    w.string(priv.bytes());
    if (trailing) w.u8(0);
    std::string b64 = util::base64_encode(w.bytes());
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END OPENSSH PRIVATE KEY-----\n";
  }
};
}  // namespace

TEST(CaKey, ParsePrivateKeyIsStrict) {
  const auto ca = test_ca(0x22);
  KeyFile good;
  good.seed = ca.seed;
  good.outer_pk = good.inner_pk = good.secret_pk = ca.public_key;
  {
    // A comment and 64-column lines, as other writers make them, are fine.
    auto key = ssh_ca::parse_private_key(good.armoured());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->public_key, ca.public_key);
  }
  const auto other = test_ca(0x23).public_key;
  const std::pair<const char*, std::function<void(KeyFile&)>> faults[] = {
      {"encrypted", [](KeyFile& k) { k.cipher = "aes256-ctr"; }},
      {"kdf", [](KeyFile& k) { k.kdf = "bcrypt"; }},
      {"kdf options", [](KeyFile& k) { k.kdf_options = "x"; }},
      {"two keys", [](KeyFile& k) { k.count = 2; }},
      {"check values differ", [](KeyFile& k) { k.check2 = 6; }},
      {"outer type", [](KeyFile& k) { k.outer_type = "ssh-rsa"; }},
      {"inner type", [](KeyFile& k) { k.inner_type = "ssh-rsa"; }},
      {"inner public key", [&](KeyFile& k) { k.inner_pk = other; }},
      {"secret's public half", [&](KeyFile& k) { k.secret_pk = other; }},
      {"seed of another key", [&](KeyFile& k) { k.outer_pk = k.inner_pk = k.secret_pk = other; }},
      {"short secret", [](KeyFile& k) { k.secret_len = 63; }},
      {"padding", [](KeyFile& k) { k.bad_padding = true; }},
      {"trailing bytes", [](KeyFile& k) { k.trailing = true; }},
  };
  for (const auto& [name, fault] : faults) {
    KeyFile k = good;
    fault(k);
    auto key = ssh_ca::parse_private_key(k.armoured());
    EXPECT_FALSE(key) << name;
    EXPECT_FALSE(key.error().empty()) << name;
  }
  const std::string text = good.armoured();
  for (std::string bad :
       {std::string(""), text.substr(0, text.size() / 2), "x" + text, std::string(text).replace(40, 1, "*"),
        std::string(text).replace(text.find("OPENSSH"), 7, "RSA")}) {
    EXPECT_FALSE(ssh_ca::parse_private_key(bad)) << bad;
  }
}

TEST(MintCertificate, RefusalsInOrder) {
  const auto ca = test_ca();
  const std::uint64_t two63 = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::vector<std::string> principals;
    std::string key;
    std::uint64_t after, before;
    std::string expected;  // a prefix when it ends in ": "; empty: accepted
  };
  const Case cases[] = {
      {"no principals, empty window, bad key", {}, "junk", 5, 5, "refusing to issue a certificate with no principals"},
      {"no principals", {}, ed25519_line, 0, 100, "refusing to issue a certificate with no principals"},
      {"equal bounds, bad key",
       {"a"},
       "junk",
       10,
       10,
       "refusing to issue a certificate whose validity window is empty"},
      {"reversed bounds",
       {"a"},
       ed25519_line,
       11,
       10,
       "refusing to issue a certificate whose validity window is empty"},
      {"bad key before the bound check", {"a"}, "junk", 0, two63, bad_key_prefix},
      {"before of 2^63", {"a"}, ed25519_line, 0, two63, "certificate builder rejected the validity window: "},
      {"both above 2^63", {"a"}, ed25519_line, two63, UINT64_MAX, "certificate builder rejected the validity window: "},
      {"largest bound", {"a"}, ed25519_line, two63 - 2, two63 - 1, ""},
      {"one second", {"a"}, ed25519_line, 100, 101, ""},
      {"empty principal", {""}, ed25519_line, 100, 101, ""},
  };
  for (const auto& c : cases) {
    auto req = request_for(c.key);
    req.principals = c.principals;
    req.valid_after = c.after;
    req.valid_before = c.before;
    auto cert = ssh_ca::mint_certificate(ca, req);
    if (c.expected.empty()) {
      EXPECT_TRUE(cert) << c.name << ": " << cert.error();
    } else if (c.expected.ends_with(": ")) {
      ASSERT_FALSE(cert) << c.name;
      EXPECT_EQ(cert.error().rfind(c.expected, 0), 0u) << c.name << ": " << cert.error();
      EXPECT_GT(cert.error().size(), c.expected.size()) << c.name;
    } else {
      ASSERT_FALSE(cert) << c.name;
      EXPECT_EQ(cert.error(), c.expected) << c.name;
    }
  }
}

TEST(MintCertificate, PublicKeyLinesThatAreRefused) {
  const auto ca = test_ca();
  const auto ed = fields_of(ed25519_line);
  const auto ec = fields_of(ecdsa256_line);
  Bytes off_curve_point = ec[1];
  off_curve_point.back() ^= 1;
  Bytes compressed(ec[1].begin(), ec[1].begin() + 33);
  compressed[0] = 0x02;
  Bytes ed_trailing = blob_from("ssh-ed25519", ed);
  ed_trailing.push_back(0);
  auto rsa_with = [](std::string_view e_wire, std::string_view n_wire) {
    Writer w;
    w.string(std::string_view("ssh-rsa"));
    w.raw(*util::from_hex(e_wire));
    w.raw(*util::from_hex(n_wire));
    return line_of("ssh-rsa", w.bytes());
  };
  const std::string n512 = "0000004100" + std::string(128, 'c');  // 512-bit modulus
  const std::string n1024 = "0000008100" + std::string(256, 'c');
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"type only", "ssh-ed25519"},
      {"not base64", "ssh-ed25519 AAAA!!!!"},
      {"unknown type", line_of("ssh-foo", blob_from("ssh-foo", ed))},
      {"certificate as key",
       line_of("ssh-ed25519-cert-v01@openssh.com", blob_from("ssh-ed25519-cert-v01@openssh.com", ed))},
      {"type mismatch", line_of("ssh-rsa", blob_from("ssh-ed25519", ed))},
      {"no fields", line_of("ssh-ed25519", blob_from("ssh-ed25519", {}))},
      {"short ed25519", line_of("ssh-ed25519", blob_from("ssh-ed25519", {Bytes(31, 1)}))},
      {"trailing bytes", line_of("ssh-ed25519", ed_trailing)},
      {"wrong curve",
       line_of("ecdsa-sha2-nistp256", blob_from("ecdsa-sha2-nistp256", {ec[0], fields_of(ecdsa384_line)[1]}))},
      {"curve name", line_of("ecdsa-sha2-nistp256",
                             blob_from("ecdsa-sha2-nistp256", {Bytes{'n', 'i', 's', 't', 'p', '3', '8', '4'}, ec[1]}))},
      {"off the curve", line_of("ecdsa-sha2-nistp256", blob_from("ecdsa-sha2-nistp256", {ec[0], off_curve_point}))},
      {"compressed point", line_of("ecdsa-sha2-nistp256", blob_from("ecdsa-sha2-nistp256", {ec[0], compressed}))},
      {"rsa modulus too small", rsa_with("00000003010001", n512)},
      {"rsa negative exponent", rsa_with("0000000381ffff", n1024)},
      {"rsa zero exponent", rsa_with("00000000", n1024)},
      {"rsa padded exponent", rsa_with("0000000400010001", n1024)},
      {"sk without application", line_of("sk-ssh-ed25519@openssh.com", blob_from("sk-ssh-ed25519@openssh.com", ed))},
  };
  for (const auto& [name, line] : cases) {
    auto cert = ssh_ca::mint_certificate(ca, request_for(line));
    ASSERT_FALSE(cert) << name;
    EXPECT_EQ(cert.error().rfind(bad_key_prefix, 0), 0u) << name << ": " << cert.error();
    EXPECT_GT(cert.error().size(), bad_key_prefix.size()) << name;
  }
  // The same RSA shape with a 1024-bit modulus is a key.
  EXPECT_TRUE(ssh_ca::mint_certificate(ca, request_for(rsa_with("00000003010001", n1024))));
}

TEST(MintCertificate, WritesTheRequestedFieldsAndSignsThem) {
  const auto ca = test_ca();
  auto req = request_for(ed25519_line);
  req.principals = {"alice", "bob", "alice", ""};
  req.extensions = {"permit-pty", "permit-agent-forwarding", "permit-X11-forwarding", "permit-pty"};
  req.key_id = "device \"7\" caf\xc3\xa9";
  req.serial = UINT64_MAX;
  req.valid_after = 0;
  req.valid_before = INT64_MAX;
  auto line = ssh_ca::mint_certificate(ca, req);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(line->find("user@host"), std::string::npos);
  Certificate c = read_certificate(*line, key_fields_len(ed25519_line));
  EXPECT_EQ(c.type, "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_EQ(c.nonce.size(), 16u);
  const Bytes member = blob_of(ed25519_line);
  EXPECT_EQ(c.key_fields, Bytes(member.begin() + 15, member.end()));  // after the 4 + 11 byte type
  EXPECT_EQ(c.serial, UINT64_MAX);
  EXPECT_EQ(c.cert_type, 1u);
  EXPECT_EQ(c.key_id, req.key_id);
  EXPECT_EQ(c.principals, req.principals);
  EXPECT_EQ(c.valid_after, 0u);
  EXPECT_EQ(c.valid_before, static_cast<std::uint64_t>(INT64_MAX));
  EXPECT_TRUE(c.critical_options.empty());
  const std::vector<std::pair<std::string, std::string>> sorted = {
      {"permit-X11-forwarding", ""}, {"permit-agent-forwarding", ""}, {"permit-pty", ""}};
  EXPECT_EQ(c.extensions, sorted);
  EXPECT_TRUE(c.reserved.empty());
  EXPECT_EQ(line_of("ssh-ed25519", c.signature_key), ssh_ca::public_key_line(ca.public_key));
  EXPECT_EQ(c.signature_type, "ssh-ed25519");
  EXPECT_TRUE(signed_by(c, ca));
  EXPECT_FALSE(signed_by(c, test_ca(0x43)));

  // A second certificate for the same request differs in its nonce, so in its signature too.
  auto again = ssh_ca::mint_certificate(ca, req);
  ASSERT_TRUE(again);
  Certificate c2 = read_certificate(*again, key_fields_len(ed25519_line));
  EXPECT_NE(c.nonce, c2.nonce);
  EXPECT_NE(c.signature, c2.signature);

  req.extensions.clear();
  auto bare = ssh_ca::mint_certificate(ca, req);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(read_certificate(*bare, key_fields_len(ed25519_line)).extensions.empty());
}

TEST(MintCertificate, EveryMemberKeyTypeGetsItsCertificateType) {
  const auto ca = test_ca();
  const auto ed = fields_of(ed25519_line);
  const auto ec = fields_of(ecdsa256_line);
  const Bytes app{'s', 's', 'h', ':'};
  const std::pair<std::string, std::string> cases[] = {
      {ed25519_line, "ssh-ed25519-cert-v01@openssh.com"},
      {rsa_line, "ssh-rsa-cert-v01@openssh.com"},
      {dss_line, "ssh-dss-cert-v01@openssh.com"},
      {ecdsa256_line, "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
      {ecdsa384_line, "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
      {ecdsa521_line, "ecdsa-sha2-nistp521-cert-v01@openssh.com"},
      {line_of("sk-ssh-ed25519@openssh.com", blob_from("sk-ssh-ed25519@openssh.com", {ed[0], app})),
       "sk-ssh-ed25519-cert-v01@openssh.com"},
      {line_of("sk-ecdsa-sha2-nistp256@openssh.com",
               blob_from("sk-ecdsa-sha2-nistp256@openssh.com", {ec[0], ec[1], app})),
       "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"},
  };
  for (const auto& [key, type] : cases) {
    auto line = ssh_ca::mint_certificate(ca, request_for(key));
    ASSERT_TRUE(line) << type << ": " << line.error();
    Certificate c = read_certificate(*line, key_fields_len(key));
    EXPECT_EQ(c.type, type);
    Bytes blob = blob_of(key);
    EXPECT_EQ(c.key_fields, Bytes(blob.end() - static_cast<std::ptrdiff_t>(key_fields_len(key)), blob.end()));
    EXPECT_EQ(c.principals, std::vector<std::string>{"alice"});
    EXPECT_TRUE(signed_by(c, ca)) << type;
  }
  // Blanks around and inside the line are tolerated; the comment is not part of the key.
  auto spaced = ssh_ca::mint_certificate(ca, request_for(std::string("  ") + ed25519_line + " more words\n"));
  ASSERT_TRUE(spaced) << spaced.error();
}

TEST(CaKey, AsyncFormsRoundTrip) {
  // OpenSSL and its configuration must be loaded here before the pool's threads first use it;
  // otherwise its exit-time cleanup runs before the pool is joined and their state shows as leaked.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  boost::asio::io_context io;
  const Bytes key = master(8);
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<bool> {
        auto fresh = co_await ssh_ca::generate_ca_key_async(key);
        if (!fresh) co_return false;
        auto opened = co_await ssh_ca::unwrap_ca_key_async(key, fresh->wrapped);
        co_return opened&& ssh_ca::public_key_line(opened->public_key) == fresh->public_key;
      },
      boost::asio::use_future);
  io.run();
  EXPECT_TRUE(done.get());
}
