#pragma once
// A ticket verifier of the tests' own, on libsodium, doing what the broker and the relay do:
// split at the full stop, check the signature over the payload text, only then decode it.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace tessaran::test {

using TicketPublicKey = std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES>;

// The claims JSON of a ticket that verifies under `key`, or why it does not.
struct TicketRefused {
  std::string why;
};
inline std::variant<std::string, TicketRefused> verify_ticket(const std::string& ticket, const TicketPublicKey& key) {
  if (sodium_init() < 0) return TicketRefused{"libsodium did not start"};
  const auto dot = ticket.find('.');
  if (dot == std::string::npos || ticket.find('.', dot + 1) != std::string::npos) {
    return TicketRefused{"not exactly one full stop"};
  }
  const std::string payload = ticket.substr(0, dot);
  const std::string sig_hex = ticket.substr(dot + 1);
  if (sig_hex.size() != 2 * crypto_sign_BYTES ||
      sig_hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return TicketRefused{"signature is not 128 lower-case hex characters"};
  }
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::size_t sig_len = 0;
  if (sodium_hex2bin(sig.data(), sig.size(), sig_hex.data(), sig_hex.size(), nullptr, &sig_len, nullptr) != 0 ||
      sig_len != sig.size()) {
    return TicketRefused{"signature hex does not decode"};
  }
  if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                  key.data()) != 0) {
    return TicketRefused{"signature does not verify"};
  }
  std::string json(payload.size(), '\0');
  std::size_t json_len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(json.data()), json.size(), payload.data(), payload.size(),
                        nullptr, &json_len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return TicketRefused{"payload is not unpadded URL-safe base64"};
  }
  json.resize(json_len);
  return json;
}

// The Ed25519 public key of a 32-byte seed, as libsodium makes it.
inline TicketPublicKey public_key_of_seed(const std::array<std::uint8_t, crypto_sign_SEEDBYTES>& seed) {
  TicketPublicKey pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

}  // namespace tessaran::test
