/*
 * Declares the vault membership routes: the JSON shapes for join requests, the roster, roles and
 * vault key rotation, and the coroutine handlers that take or return them. TESSARAN_JSON_DESCRIBE
 * ties each struct member to its wire name. request_join is the only handler that takes no
 * VerifiedDevice. The four handlers approve_member, set_role, revoke_member and rotate_recovery
 * also take a pg::LockQueue, beside the pool that every handler takes. Wrapped keys stay as raw
 * boost::json values in every shape that carries one.
 */
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
// Forward declarations are enough here because every handler takes the pool and lock queue by
// reference only.
class Pool;
class LockQueue;
}

namespace tessaran::routes::members {

// Log target for this module; internal_error files its failures under this name.
inline constexpr std::string_view target = "tessaran_cloud_server::routes::members";

// ---- Join requests ----

struct RequestJoinBody {
  std::string device_pubkey;
  std::string sealing_pubkey;
  // Only label is described with defaulted below, while both keys are plain fields, and its
  // default member value is empty.
  std::string label;
};
TESSARAN_JSON_DESCRIBE(RequestJoinBody, field("device_pubkey", &RequestJoinBody::device_pubkey),
                       field("sealing_pubkey", &RequestJoinBody::sealing_pubkey),
                       defaulted("label", &RequestJoinBody::label));

struct ApproveBody {
  std::string device_pubkey;
  // Kept as an untyped JSON value, so this header fixes no layout for the wrapped key.
  boost::json::value wrapped_key;
  // Described with defaulted, so a body that leaves out role keeps "editor" from this initializer.
  std::string role = "editor";
};
TESSARAN_JSON_DESCRIBE(ApproveBody, field("device_pubkey", &ApproveBody::device_pubkey),
                       field("wrapped_key", &ApproveBody::wrapped_key), defaulted("role", &ApproveBody::role));

struct PendingOut {
  std::string device_pubkey;
  std::string sealing_pubkey;
  std::string label;
  util::SysTime requested_at;
  // The four sso_ members are optional, unlike the three strings and the timestamp above them.
  std::optional<std::string> sso_role;
  std::optional<std::string> sso_email;
  std::optional<std::string> sso_id_token;
  std::optional<std::string> sso_random;
};
TESSARAN_JSON_DESCRIBE(PendingOut, field("device_pubkey", &PendingOut::device_pubkey),
                       field("sealing_pubkey", &PendingOut::sealing_pubkey), field("label", &PendingOut::label),
                       field("requested_at", &PendingOut::requested_at), field("sso_role", &PendingOut::sso_role),
                       field("sso_email", &PendingOut::sso_email), field("sso_id_token", &PendingOut::sso_id_token),
                       field("sso_random", &PendingOut::sso_random));

// ---- Roster and roles ----

struct SetRoleBody {
  std::string role;
};
TESSARAN_JSON_DESCRIBE(SetRoleBody, field("role", &SetRoleBody::role));

struct MemberOut {
  std::string device_pubkey;
  std::string sealing_pubkey;
  std::string role;
  // Starts false, so a MemberOut built without setting it reports an ordinary member.
  bool is_recovery = false;
  std::string label;
  util::SysTime added_at;
};
TESSARAN_JSON_DESCRIBE(MemberOut, field("device_pubkey", &MemberOut::device_pubkey),
                       field("sealing_pubkey", &MemberOut::sealing_pubkey), field("role", &MemberOut::role),
                       field("is_recovery", &MemberOut::is_recovery), field("label", &MemberOut::label),
                       field("added_at", &MemberOut::added_at));

// ---- Vault keys ----

struct RekeyEntry {
  std::string device_pubkey;
  boost::json::value wrapped_key;
};
TESSARAN_JSON_DESCRIBE(RekeyEntry, field("device_pubkey", &RekeyEntry::device_pubkey),
                       field("wrapped_key", &RekeyEntry::wrapped_key));

// coverage_refusal states the rule for this body: its entries must cover every current member, and
// a body that fails it changes nothing.
struct RekeyBody {
  std::vector<RekeyEntry> wrapped_keys;
};
TESSARAN_JSON_DESCRIBE(RekeyBody, field("wrapped_keys", &RekeyBody::wrapped_keys));

struct RotateRecoveryBody {
  std::string device_pubkey;
  std::string sealing_pubkey;
  boost::json::value wrapped_key;
};
TESSARAN_JSON_DESCRIBE(RotateRecoveryBody, field("device_pubkey", &RotateRecoveryBody::device_pubkey),
                       field("sealing_pubkey", &RotateRecoveryBody::sealing_pubkey),
                       field("wrapped_key", &RotateRecoveryBody::wrapped_key));

struct MyKeyOut {
  boost::json::value wrapped_key;
};
TESSARAN_JSON_DESCRIBE(MyKeyOut, field("wrapped_key", &MyKeyOut::wrapped_key));

// Refusal text for a role change that would leave the vault with no admin.
inline constexpr const char* last_admin_refusal = "can't demote the last admin — promote someone else first";
inline constexpr const char* coverage_refusal =
    "wrapped_keys must cover every current member — rotation aborted, nothing changed";

// ---- The module's common answers ----

http::Response bad_request(std::string message);
// Logs the failure under the module's target; the client sees only "internal error".
http::Response internal_error(const std::exception& e);
// The role itself when it is exactly one of the three role names, else the 400 to answer with.
std::variant<std::string, http::Response> validate_role(std::string_view role);

// ---- Handlers ----

boost::asio::awaitable<http::Response> request_join(pg::Pool& pool, Uuid vault_id, http::Json<RequestJoinBody> body);
// list_pending and the other handlers below take a VerifiedDevice, which request_join does not.
boost::asio::awaitable<http::Response> list_pending(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);
boost::asio::awaitable<http::Response> deny_pending(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                    std::string device_pubkey);
// Unlike deny_pending, approving also takes the lock queue, as do set_role, revoke_member and
// rotate_recovery.
boost::asio::awaitable<http::Response> approve_member(pg::Pool& pool, pg::LockQueue& locks,
                                                      const VerifiedDevice& device, Uuid vault_id,
                                                      http::Json<ApproveBody> body);

boost::asio::awaitable<http::Response> list_members(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);
boost::asio::awaitable<http::Response> set_role(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device,
                                                Uuid vault_id, std::string device_pubkey, http::Json<SetRoleBody> body);
boost::asio::awaitable<http::Response> revoke_member(pg::Pool& pool, pg::LockQueue& locks,
                                                     const VerifiedDevice& device, Uuid vault_id,
                                                     std::string device_pubkey);

boost::asio::awaitable<http::Response> my_key(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);
// rekey takes no lock queue, unlike rotate_recovery.
boost::asio::awaitable<http::Response> rekey(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                             http::Json<RekeyBody> body);
boost::asio::awaitable<http::Response> rotate_recovery(pg::Pool& pool, pg::LockQueue& locks,
                                                       const VerifiedDevice& device, Uuid vault_id,
                                                       http::Json<RotateRecoveryBody> body);

}  // namespace tessaran::routes::members
