// Real OpenSSH judges the CA key text and the certificates: ssh-keygen reads them and a loopback
// sshd lets a minted certificate log in. Nothing here is skipped: a missing tool is a failure.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <ctime>
#include <map>

#include "ssh_ca.hpp"
#include "support/openssh.hpp"
#include "util/base64.hpp"
#include "util/seal.hpp"

using namespace tessaran;
using test::fingerprint;
using test::lines_of;
using test::make_member_key;
using test::Ran;
using test::read_file;
using test::run;
using test::TempDir;
using test::trim;
using test::write_file;

namespace {

// One fixed 32-byte master key is shared by every CA generated here; unwrapping works only with
// the same key that generate_ca_key sealed under.
const Bytes master_key(32, 0x5a);

// A fresh CA, its public line and its opened private key.
struct Ca {
  std::string public_line;
  ssh_ca::WrappedCaKey wrapped;
  ssh_ca::CaPrivateKey key;
};

// Generates a sealed CA key and unwraps it at once with the same master key, so tests get the
// public line, the sealed form and the usable private key together.
Ca make_ca() {
  auto fresh = ssh_ca::generate_ca_key(master_key);
  EXPECT_TRUE(fresh) << fresh.error();
  auto key = ssh_ca::unwrap_ca_key(master_key, fresh->wrapped);
  EXPECT_TRUE(key) << key.error();
  return Ca{fresh->public_key, fresh->wrapped, *key};
}

// Wall-clock seconds since the epoch, the same unit as valid_after and valid_before, so
// certificate windows can be set relative to the clock sshd checks against.
std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

}  // namespace

TEST(OpenSsh, KeygenReadsTheSealedCaPrivateKey) {
  TempDir dir;
  auto fresh = ssh_ca::generate_ca_key(master_key);
  ASSERT_TRUE(fresh) << fresh.error();
  // Unseal the text as unwrap_ca_key does, only to hand it to ssh-keygen.
  const util::SealTexts texts{"nonce", "decrypt", "utf8", "encrypt"};
  // Opens the sealed text from the stored enc, salt and nonce, giving the plaintext OpenSSH
  // private key that ssh-keygen must read.
  auto text = util::open(master_key, fresh->wrapped.enc, fresh->wrapped.salt, fresh->wrapped.nonce, texts);
  ASSERT_TRUE(text) << text.error();
  write_file(dir / "ca", *text, 0600);
  // Wipes the plaintext key from memory once it is on disk with owner-only permissions.
  OPENSSL_cleanse(text->data(), text->size());
  write_file(dir / "ca_line.pub", fresh->public_key + "\n");

  // ssh-keygen -y derives the public key from the private file, so matching the stored public line
  // proves the unsealed text is a usable private key for that same CA.
  Ran derived = run({"ssh-keygen", "-y", "-f", dir / "ca"});
  ASSERT_EQ(derived.status, 0) << derived.output;
  EXPECT_EQ(trim(derived.output), fresh->public_key);
  const std::string fp = fingerprint(dir / "ca");
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u) << fp;
  // The private key file and the public line must give one fingerprint, tying both to a single
  // key.
  EXPECT_EQ(fp, fingerprint(dir / "ca_line.pub"));
}

TEST(OpenSsh, KeygenPrivateKeysParseAsCaKeys) {
  TempDir dir;
  // An empty passphrase keeps the file unencrypted for parse_private_key, and an empty comment
  // keeps the .pub line free of a trailing comment, so it can equal public_key_line exactly.
  Ran r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir / "k"});
  ASSERT_EQ(r.status, 0) << r.output;
  auto key = ssh_ca::parse_private_key(read_file(dir / "k"));
  ASSERT_TRUE(key) << key.error();
  std::string line = trim(read_file(dir / "k.pub"));
  EXPECT_EQ(ssh_ca::public_key_line(key->public_key), line);
}

TEST(OpenSsh, KeygenListsMintedCertificates) {
  TempDir dir;
  const Ca ca = make_ca();
  write_file(dir / "ca.pub", ca.public_line + "\n");
  const std::string ca_fp = fingerprint(dir / "ca.pub");

  struct KeyCase {
    std::string name;
    std::vector<std::string> args;
    std::string cert_type, fp_label;
  };
  // Each member key type pairs its certificate type name with the label ssh-keygen -L prints; the
  // signing CA stays Ed25519 in every case.
  const KeyCase cases[] = {
      {"ed25519", {"-t", "ed25519"}, "ssh-ed25519-cert-v01@openssh.com", "ED25519-CERT"},
      {"rsa", {"-t", "rsa", "-b", "2048"}, "ssh-rsa-cert-v01@openssh.com", "RSA-CERT"},
      {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ECDSA-CERT"},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ECDSA-CERT"},
      {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ECDSA-CERT"},
      {"dsa", {"-t", "dsa"}, "ssh-dss-cert-v01@openssh.com", "DSA-CERT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh_ca::MintRequest req;
    req.public_key = make_member_key(dir, c.name, c.args);
    // The duplicate principal and duplicate extension check how minting treats repeats.
    req.principals = {"alice", "ops-team", "alice"};
    req.extensions = {"permit-pty", "permit-agent-forwarding", "permit-pty", "permit-port-forwarding"};
    req.key_id = "tessaran device 7";
    // The serial is larger than 2^32, so it only survives if the full 64 bits are encoded.
    req.serial = 1234567890123ULL;
    req.valid_after = 1700000000;   // 2023-11-14T22:13:20Z
    // The window is 3601 seconds long, so the listed end differs from the start by an hour and one
    // second, showing both bounds to the second.
    req.valid_before = 1700003601;  // 2023-11-14T23:13:21Z
    auto cert = ssh_ca::mint_certificate(ca.key, req);
    ASSERT_TRUE(cert) << cert.error();
    const std::string cert_path = dir / (c.name + "-minted.pub");
    write_file(cert_path, *cert + "\n");

    // TZ=UTC makes ssh-keygen print the validity window in UTC, so the expected Valid line does
    // not depend on the host's zone.
    Ran listed = run({"ssh-keygen", "-L", "-f", cert_path}, {{"TZ", "UTC"}});
    ASSERT_EQ(listed.status, 0) << listed.output;
    const auto lines = lines_of(listed.output);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    const std::string member_fp = fingerprint(dir / (c.name + ".pub"));
    for (const std::string& expect : {
             "Type: " + c.cert_type + " user certificate",
             "Public key: " + c.fp_label + " " + member_fp,
             "Signing CA: ED25519 " + ca_fp + " (using ssh-ed25519)",
             std::string("Key ID: \"tessaran device 7\""),
             std::string("Serial: 1234567890123"),
             std::string("Valid: from 2023-11-14T22:13:20 to 2023-11-14T23:13:21"),
             std::string("Critical Options: (none)"),
         })
      EXPECT_TRUE(has(expect)) << expect << "\n" << listed.output;
    // Principals in order with the duplicate kept; extensions sorted, each once.
    auto at = std::find(lines.begin(), lines.end(), "Principals:");
    ASSERT_NE(at, lines.end()) << listed.output;
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 4), (std::vector<std::string>{"alice", "ops-team", "alice"}));
    // The line right after the three principals is Critical Options, so no extra principal was
    // listed.
    EXPECT_EQ(*(at + 4), "Critical Options: (none)");
    auto ext = std::find(lines.begin(), lines.end(), "Extensions:");
    ASSERT_NE(ext, lines.end()) << listed.output;
    // Everything from Extensions to the end must be exactly these three, so no extension is
    // repeated or added.
    EXPECT_EQ(std::vector<std::string>(ext + 1, lines.end()),
              (std::vector<std::string>{"permit-agent-forwarding", "permit-port-forwarding", "permit-pty"}));

    // ssh-keygen checks the CA signature: one changed byte under it makes the certificate unreadable.
    std::string blob_text = cert->substr(cert->find(' ') + 1);
    Bytes blob = *util::base64_decode(blob_text);
    // Flips the lowest bit of the middle byte, which lies in the signed data.
    blob[blob.size() / 2] ^= 0x01;
    write_file(dir / (c.name + "-tampered.pub"), c.cert_type + " " + util::base64_encode(blob) + "\n");
    Ran tampered = run({"ssh-keygen", "-L", "-f", dir / (c.name + "-tampered.pub")});
    EXPECT_NE(tampered.status, 0) << tampered.output;
  }
}

TEST(OpenSsh, SshdAcceptsMintedCertificatesForItsPrincipalOnly) {
  TempDir dir;
  const Ca ca = make_ca();
  write_file(dir / "ca.pub", ca.public_line + "\n");
  // sshd accepts only certificates naming this principal.
  write_file(dir / "principals", "tessaran-login\n");
  test::Sshd sshd(dir, dir / "ca.pub", dir / "principals");
  // wait_ready returns an empty string once sshd is serving, or a description of why it is not.
  const std::string not_ready = sshd.wait_ready();
  ASSERT_EQ(not_ready, "");

  const std::uint64_t now = unix_now();
  auto mint = [&](const ssh_ca::CaPrivateKey& signer, const std::string& public_line,
                  std::vector<std::string> principals, std::uint64_t after, std::uint64_t before) {
    ssh_ca::MintRequest req;
    req.public_key = public_line;
    req.principals = std::move(principals);
    req.extensions = {"permit-pty"};
    req.key_id = "login test";
    req.serial = 1;
    req.valid_after = after;
    req.valid_before = before;
    auto cert = ssh_ca::mint_certificate(signer, req);
    EXPECT_TRUE(cert) << cert.error();
    // On a mint failure an empty certificate is returned, so the login attempt fails instead of
    // reading an empty result.
    return cert ? *cert : std::string();
  };

  const std::pair<std::string, std::vector<std::string>> members[] = {
      {"ed25519", {"-t", "ed25519"}},
      {"rsa", {"-t", "rsa", "-b", "2048"}},
      {"ecdsa", {"-t", "ecdsa", "-b", "256"}},
  };
  std::map<std::string, std::string> lines;
  for (const auto& [name, args] : members) {
    lines[name] = make_member_key(dir, name, args);
    // The certificate also names an unrelated principal; one match with the principals file is
    // enough. The window opens a minute early to tolerate small clock differences.
    Ran ok = sshd.login(name, mint(ca.key, lines[name], {"someone", "tessaran-login"}, now - 60, now + 600));
    EXPECT_EQ(ok.status, 0) << name << ": " << ok.output << "\n" << sshd.log();
  }

  // A second CA that sshd was never told to trust.
  const Ca other = make_ca();
  // Each refused certificate differs from an accepted one in just one respect: window, principal
  // or signer.
  const std::pair<const char*, std::string> refused[] = {
      {"expired", mint(ca.key, lines["ed25519"], {"tessaran-login"}, now - 7200, now - 3600)},
      {"not yet valid", mint(ca.key, lines["ed25519"], {"tessaran-login"}, now + 3600, now + 7200)},
      {"without the principal", mint(ca.key, lines["ed25519"], {"someone-else"}, now - 60, now + 600)},
      {"another CA", mint(other.key, lines["ed25519"], {"tessaran-login"}, now - 60, now + 600)},
  };
  for (const auto& [name, cert] : refused) {
    Ran r = sshd.login("ed25519", cert);
    EXPECT_NE(r.status, 0) << name;
    // Requiring Permission denied separates an authentication refusal from a connection or server
    // failure.
    EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << name << ": " << r.output;
  }
  // Still serving after the refusals, so they were refusals and not a dead server.
  Ran again = sshd.login("ed25519", mint(ca.key, lines["ed25519"], {"tessaran-login"}, now - 60, now + 600));
  EXPECT_EQ(again.status, 0) << again.output;
  sshd.stop();
}
