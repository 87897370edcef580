#include "tickets.hpp"

#include <algorithm>
#include <limits>

#include "json/write.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/unicode.hpp"

namespace tessaran::tickets {
namespace {

// RFC 4122 name space for ISO OIDs.
const Uuid iso_oid_namespace = *util::parse_uuid("6ba7b812-9dad-11d1-80b4-00c04fd430c8");

}  // namespace

util::Result<std::string> claims_json(const TicketClaims& c) {
  std::string out;
  out.reserve(256);
  bool first = true;
  bool bad_text = false;
  auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ':';
  };
  auto text = [&](std::string_view name, std::string_view value) {
    if (!util::is_valid_utf8(value)) bad_text = true;
    key(name);
    json::write_string(out, value);
  };
  auto integer = [&](std::string_view name, std::int64_t value) {
    key(name);
    json::write_to(out, value);
  };
  out += '{';
  text("vault_id", c.vault_id);
  text("record_id", c.record_id);
  text("device_pubkey", c.device_pubkey);
  text("role", c.role);
  integer("exp_ms", c.exp_ms);
  text("scope", c.scope);
  if (c.grant_ends_ms) integer("grant_ends_ms", *c.grant_ends_ms);
  if (c.jti) text("jti", *c.jti);
  if (c.once) {
    key("once");
    out += "true";
  }
  out += '}';
  if (bad_text) return util::Failure{"a ticket claim is not valid UTF-8"};
  return out;
}

util::Result<std::string> sign_ticket(const TicketSigningKey& key, const TicketClaims& claims) {
  auto json = claims_json(claims);
  if (!json) return util::Failure{json.error()};
  std::string ticket = util::base64url_encode(as_bytes(*json));
  const auto signature = key.sign(as_bytes(ticket));
  ticket += '.';
  ticket += util::to_hex(signature);
  return ticket;
}

Uuid host_record_id(const Uuid& vault_id, std::string_view host_id) {
  std::string name = "tessaran-cloud-host:";
  name += util::to_string(vault_id);
  name += ':';
  name += host_id;
  return util::uuid_v5(iso_oid_namespace, name);
}

std::int64_t share_lifetime_ms(std::optional<std::int64_t> ttl_seconds) {
  if (!ttl_seconds || *ttl_seconds <= 0) return share_default_lifetime_ms;
  // Compared in seconds first, so the product is never formed for a wish beyond the cap.
  if (*ttl_seconds >= share_max_lifetime_ms / 1000) return share_max_lifetime_ms;
  return std::max(*ttl_seconds * 1000, share_min_lifetime_ms);
}

std::int64_t ticket_expiry_ms(std::int64_t now_ms, std::int64_t lifetime_ms, std::optional<std::int64_t> grant_ends_ms) {
  std::int64_t expiry;
  if (__builtin_add_overflow(now_ms, lifetime_ms, &expiry)) {
    expiry = lifetime_ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  if (grant_ends_ms && *grant_ends_ms < expiry) expiry = *grant_ends_ms;
  return expiry;
}

}  // namespace tessaran::tickets
