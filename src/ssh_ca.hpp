#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/crypto.hpp"
#include "util/seal.hpp"

namespace tessaran::ssh_ca {

using util::Failure;
using util::Result;

// A vault CA private key sealed under the CA master key (vault_ssh_ca: ca_private_enc,
// ca_private_salt, ca_private_nonce).
struct WrappedCaKey {
  Bytes enc, salt, nonce;
};

// An opened vault CA key; the seed is wiped when the value goes.
struct CaPrivateKey {
  util::Ed25519Seed seed{};
  util::Ed25519Public public_key{};

  CaPrivateKey() = default;
  CaPrivateKey(const CaPrivateKey&) = default;
  CaPrivateKey(CaPrivateKey&&) = default;
  CaPrivateKey& operator=(const CaPrivateKey&) = default;
  CaPrivateKey& operator=(CaPrivateKey&&) = default;
  ~CaPrivateKey();
};

struct NewCaKey {
  std::string public_key;  // "ssh-ed25519 <base64>", no comment (ca_public_key)
  WrappedCaKey wrapped;
};

struct MintRequest {
  std::string public_key;  // the member's OpenSSH public key line; a comment is ignored
  std::vector<std::string> principals;
  std::vector<std::string> extensions;
  std::string key_id;
  std::uint64_t serial = 0;
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = 0;
};

// Both pay one Argon2id derivation; from a coroutine use the _async forms, which run on the blocking
// pool (the master key must outlive the await).
Result<NewCaKey> generate_ca_key(ByteView master_key);
Result<CaPrivateKey> unwrap_ca_key(ByteView master_key, const WrappedCaKey& wrapped);
boost::asio::awaitable<Result<NewCaKey>> generate_ca_key_async(ByteView master_key);
boost::asio::awaitable<Result<CaPrivateKey>> unwrap_ca_key_async(ByteView master_key, WrappedCaKey wrapped);

// A user certificate for the request's key, signed by the CA, as "<cert type> <base64>".
Result<std::string> mint_certificate(const CaPrivateKey& ca, const MintRequest& request);

// "SHA256:" and the unpadded base64 of the SHA-256 of the key blob, as ssh-keygen -l shows it;
// "unavailable" when the line is not a public key this module reads.
std::string fingerprint(std::string_view public_key_line);

// "ssh-ed25519 <base64 of the public key blob>".
std::string public_key_line(const util::Ed25519Public& key);

// The unencrypted openssh-key-v1 text of the key (empty comment, LF line ends, 70-column base64).
// The caller wipes it.
std::string encode_private_key(const CaPrivateKey& key, std::uint32_t check);
// The reverse, strictly: one unencrypted Ed25519 key whose halves agree. The error is a description
// of the fault.
Result<CaPrivateKey> parse_private_key(std::string_view text);

}  // namespace tessaran::ssh_ca
