#pragma once
// Tickets for the PAM broker and the share-link relay: the claims, their compact JSON, the
// URL-safe base64 payload and its Ed25519 signature in hex. The verifiers are outside this server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "util/seal.hpp"
#include "util/uuid.hpp"

namespace tessaran::tickets {

inline constexpr const char* scope_record = "record";
inline constexpr const char* scope_vault = "vault";

// Written in this order; grant_ends_ms, jti and once are left out when absent.
struct TicketClaims {
  std::string vault_id;
  std::string record_id;  // empty on admin tickets
  std::string device_pubkey;
  std::string role;
  std::int64_t exp_ms = 0;
  std::string scope;
  std::optional<std::int64_t> grant_ends_ms;
  std::optional<std::string> jti;
  bool once = false;
};

// The compact claims JSON, or the error of a text claim that is not UTF-8.
util::Result<std::string> claims_json(const TicketClaims& claims);

// payload "." signature: the claims JSON in URL-safe unpadded base64, then the Ed25519 signature
// over the payload text in lower-case hex. Deterministic; no clock, no randomness.
util::Result<std::string> sign_ticket(const TicketSigningKey& key, const TicketClaims& claims);

// The record id a client-named host maps to in a vault: UUID v5 in the ISO OID name space over
// "tessaran-cloud-host:{vault_id}:{host_id}", host_id exactly as sent.
Uuid host_record_id(const Uuid& vault_id, std::string_view host_id);

inline constexpr std::int64_t record_ticket_lifetime_ms = 60'000;
inline constexpr std::int64_t share_min_lifetime_ms = 60'000;
inline constexpr std::int64_t share_max_lifetime_ms = 28'800'000;
inline constexpr std::int64_t share_default_lifetime_ms = 3'600'000;

// A share link's lifetime for the wanted ttl_seconds: one hour when absent or not positive, else
// the seconds in ms held between one minute and eight hours, however large the wish.
std::int64_t share_lifetime_ms(std::optional<std::int64_t> ttl_seconds);

// now + lifetime without wrapping, capped at the grant end when there is one.
std::int64_t ticket_expiry_ms(std::int64_t now_ms, std::int64_t lifetime_ms, std::optional<std::int64_t> grant_ends_ms);

}  // namespace tessaran::tickets
