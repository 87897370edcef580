// The OpenSSH key parsers: a member's public key line on its way into a certificate, and the
// openssh-key-v1 private key text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ssh_ca.hpp"

using namespace tessaran;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const ssh_ca::CaPrivateKey& ca() {
  static const ssh_ca::CaPrivateKey key = [] {
    ssh_ca::CaPrivateKey k;
    for (std::size_t i = 0; i < k.seed.size(); ++i) k.seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    k.public_key = util::ed25519_public_from_seed(k.seed);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ssh_ca::MintRequest request;
  request.public_key = std::string(text);
  request.principals = {"deploy"};
  request.extensions = {"permit-pty"};
  request.key_id = "fuzz";
  request.serial = 1;
  request.valid_after = 1000;
  request.valid_before = 2000;
  auto cert = ssh_ca::mint_certificate(ca(), request);
  if (cert) require(cert->find("-cert-v01@openssh.com ") != std::string::npos);

  auto key = ssh_ca::parse_private_key(text);
  if (key) {
    // A key that parses encodes back to text that parses to the same key.
    const std::string again = ssh_ca::encode_private_key(*key, 0x01020304);
    auto back = ssh_ca::parse_private_key(again);
    require(back && back->seed == key->seed && back->public_key == key->public_key);
  }
  return 0;
}
