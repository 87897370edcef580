/*
 * Declares the JSON shapes and handler coroutines of the vault SSH certificate authority routes,
 * along with the module's text constants and its shared error answers. Request bodies reach
 * handlers as http::Json values, and responses and listings are written through the same
 * TESSARAN_JSON_DESCRIBE descriptions, which pair each JSON key with a member. Every handler takes
 * the connection pool, the verified calling device and the vault id, and yields an http::Response.
 * The pg types are only forward-declared because every handler takes them by reference.
 */
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.hpp"
#include "config.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
class LockQueue;
}

// The vault certificate authority routes. The key and certificate library itself is tessaran::ssh_ca
// (ssh_ca.hpp).
namespace tessaran::routes::ssh_ca {

// A module path string in the same form as sso's target, which sso.cpp passes to its
// access::Module.
inline constexpr std::string_view target = "tessaran_cloud_server::routes::ssh_ca";

inline constexpr const char* not_configured_text =
    "this server is not configured as an SSH certificate authority (CA_MASTER_KEY is unset)";
// An OpenSSH sshd_config directive line that points a target's sshd at the CA public key file, so
// the daemon accepts user certificates signed by this CA; CaInfo carries this text in its
// trusted_user_ca_keys_hint member.
inline constexpr const char* trusted_user_ca_keys_hint = "TrustedUserCAKeys /etc/ssh/tessaran_ca.pub";
inline constexpr const char* rotation_warning =
    "every certificate previously issued by this vault stops working as each target is updated with this new "
    "public key";
// Certificates never live longer than this, whatever a policy says.
inline constexpr std::int32_t max_lifetime_seconds = 3600;

// ---- Signing ----

struct SignRequest {
  std::string host_id;
  std::string public_key;
  // Optional in the JSON, so a request may omit it. Being 64-bit, it can hold values far beyond
  // max_lifetime_seconds, such as 86400 for a day, which is 24 times the 3600-second ceiling.
  std::optional<std::int64_t> requested_ttl_seconds;
};
TESSARAN_JSON_DESCRIBE(SignRequest, field("host_id", &SignRequest::host_id),
                       field("public_key", &SignRequest::public_key),
                       field("requested_ttl_seconds", &SignRequest::requested_ttl_seconds));

// Without "posture_warnings": the handler adds that key only when there are warnings.
struct SignResponse {
  std::string certificate;
  std::uint64_t serial = 0;
  std::vector<std::string> principals;
  // A plain integer in this answer, whereas IssuedOut holds its valid_before as a util::SysTime.
  std::int64_t valid_before = 0;
};
TESSARAN_JSON_DESCRIBE(SignResponse, field("certificate", &SignResponse::certificate),
                       field("serial", &SignResponse::serial), field("principals", &SignResponse::principals),
                       field("valid_before", &SignResponse::valid_before));

// ---- Policies ----

struct PolicyEntry {
  std::string role;
  std::vector<std::string> principals;
  std::vector<std::string> extensions;
  // Both are optional on the way in, so a policy entry may leave them out; PolicyOut, the outgoing
  // form, holds them as plain values defaulting to 0 and false.
  std::optional<std::int32_t> max_ttl_seconds;
  std::optional<bool> require_jit;
};
TESSARAN_JSON_DESCRIBE(PolicyEntry, field("role", &PolicyEntry::role),
                       defaulted("principals", &PolicyEntry::principals),
                       defaulted("extensions", &PolicyEntry::extensions),
                       field("max_ttl_seconds", &PolicyEntry::max_ttl_seconds),
                       field("require_jit", &PolicyEntry::require_jit));

// One body carries a list of role entries rather than a single one.
struct SetPolicyRequest {
  std::vector<PolicyEntry> policies;
};
TESSARAN_JSON_DESCRIBE(SetPolicyRequest, field("policies", &SetPolicyRequest::policies));

struct PolicyOut {
  std::string role;
  std::vector<std::string> principals;
  std::vector<std::string> extensions;
  std::int32_t max_ttl_seconds = 0;
  bool require_jit = false;
};
TESSARAN_JSON_DESCRIBE(PolicyOut, field("role", &PolicyOut::role), field("principals", &PolicyOut::principals),
                       field("extensions", &PolicyOut::extensions),
                       field("max_ttl_seconds", &PolicyOut::max_ttl_seconds),
                       field("require_jit", &PolicyOut::require_jit));

// ---- The CA and its log ----

struct CaInfo {
  std::string ca_public_key;
  std::string fingerprint;
  std::string trusted_user_ca_keys_hint;
  util::SysTime created_at;
  // Optional, while created_at is always present in a CaInfo.
  std::optional<util::SysTime> rotated_at;
  std::int64_t next_serial = 0;
};
TESSARAN_JSON_DESCRIBE(CaInfo, field("ca_public_key", &CaInfo::ca_public_key),
                       field("fingerprint", &CaInfo::fingerprint),
                       field("trusted_user_ca_keys_hint", &CaInfo::trusted_user_ca_keys_hint),
                       field("created_at", &CaInfo::created_at), field("rotated_at", &CaInfo::rotated_at),
                       field("next_serial", &CaInfo::next_serial));

// One issuance record: the device key, the host and the principals it was certified for, and the
// window from issued_at to valid_before; jit_request_id may be absent.
struct IssuedOut {
  std::int64_t serial = 0;
  std::string device_pubkey;
  std::string host_id;
  std::vector<std::string> principals;
  std::optional<Uuid> jit_request_id;
  util::SysTime issued_at;
  util::SysTime valid_before;
};
TESSARAN_JSON_DESCRIBE(IssuedOut, field("serial", &IssuedOut::serial),
                       field("device_pubkey", &IssuedOut::device_pubkey), field("host_id", &IssuedOut::host_id),
                       field("principals", &IssuedOut::principals),
                       field("jit_request_id", &IssuedOut::jit_request_id),
                       field("issued_at", &IssuedOut::issued_at), field("valid_before", &IssuedOut::valid_before));

// ---- The module's common answers ----

http::Response bad_request(std::string message);
http::Response forbidden(std::string message);
http::Response internal_error(const std::exception& e);
// Logs "ssh-ca unavailable: {message}" at error level; 503 with the message.
http::Response ca_unavailable(std::string message);

// The first 16 characters of a device key, as certificate key ids name the device.
std::string short_pubkey(std::string_view device_pubkey);

// ---- Handlers ----

boost::asio::awaitable<http::Response> sign(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device,
                                            const Config& config, Uuid vault_id, http::Json<SignRequest> body);

boost::asio::awaitable<http::Response> get_policy(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);
boost::asio::awaitable<http::Response> set_policy(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                  http::Json<SetPolicyRequest> body);

boost::asio::awaitable<http::Response> get_ca(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);
// Only sign and rotate are given the lock queue and the server Config; the four other handlers
// take neither.
boost::asio::awaitable<http::Response> rotate(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device,
                                              const Config& config, Uuid vault_id);
boost::asio::awaitable<http::Response> list_issued(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);

}  // namespace tessaran::routes::ssh_ca
