#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "auth.hpp"
#include "config.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "routes/access.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
class Result;
class Session;
}  // namespace tessaran::pg

// Just-in-time access: requests for hosts, their approval into grants, and the vault access policy.
namespace tessaran::routes::jit {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::jit";

// ---- Used by certificate signing, tickets and posture ----

// The caller's active grant for a host, with the caller's own select list over jit_requests:
// approved, ending strictly after the database's now(), the one that ends last. Parameters are
// $1 vault_id, $2 host_id, $3 device_pubkey. Build it once (a function-local static) and pass it
// to query(): the text must outlive the call.
std::string active_grant_sql(std::string_view select_list);

struct ActiveGrant {
  Uuid request_id;
  util::SysTime grant_ends_at;
};
// The common case of the rule above; none without a grant. Throws pg::Error.
boost::asio::awaitable<std::optional<ActiveGrant>> find_active_grant(pg::Pool& pool, const Uuid& vault_id,
                                                                     std::string_view host_id,
                                                                     std::string_view device_pubkey);
boost::asio::awaitable<std::optional<ActiveGrant>> find_active_grant(pg::Session& db, const Uuid& vault_id,
                                                                     std::string_view host_id,
                                                                     std::string_view device_pubkey);

// A vault's access policy; a vault without a policy row has these defaults.
struct AccessPolicy {
  bool require_ticket = false;
  bool require_approval_mfa = false;
  bool require_jit_for_broker = false;
  std::string posture_disk_encryption = "off";  // "off", "warn" or "block"
};
TESSARAN_JSON_DESCRIBE(AccessPolicy, field("require_ticket", &AccessPolicy::require_ticket),
                       field("require_approval_mfa", &AccessPolicy::require_approval_mfa),
                       field("require_jit_for_broker", &AccessPolicy::require_jit_for_broker),
                       field("posture_disk_encryption", &AccessPolicy::posture_disk_encryption));
// Throws pg::Error, also for a stored value that does not decode.
boost::asio::awaitable<AccessPolicy> load_access_policy(pg::Pool& pool, const Uuid& vault_id);
boost::asio::awaitable<AccessPolicy> load_access_policy(pg::Session& db, const Uuid& vault_id);
// The statement load_access_policy runs ($1 vault_id), and its result read as the policy, for a
// handler that reads it in a pipeline. Throws pg::Error as above.
extern const char* const access_policy_sql;
AccessPolicy access_policy_of(const pg::Result& rows);

// ---- The module's own answers ----

inline constexpr access::Module module{target};

// A grant's length in minutes, asked for or granted, is kept within 1..480.
std::int32_t clamp_minutes(std::int32_t minutes);

http::Response bad_request(std::string message);
http::Response internal_error(const std::exception& e);

// ---- Records ----

struct CreateJitRequestBody {
  std::string host_id;
  std::string reason;
  std::string ticket;
  std::int32_t requested_minutes = 0;
};
TESSARAN_JSON_DESCRIBE(CreateJitRequestBody, field("host_id", &CreateJitRequestBody::host_id),
                       defaulted("reason", &CreateJitRequestBody::reason),
                       defaulted("ticket", &CreateJitRequestBody::ticket),
                       field("requested_minutes", &CreateJitRequestBody::requested_minutes));

struct CreatedOut {
  Uuid request_id;
};
TESSARAN_JSON_DESCRIBE(CreatedOut, field("request_id", &CreatedOut::request_id));

struct DenyBody {
  std::string reason;
};
TESSARAN_JSON_DESCRIBE(DenyBody, defaulted("reason", &DenyBody::reason));

struct ListQuery {
  std::optional<std::string> status;
};
TESSARAN_JSON_DESCRIBE(ListQuery, field("status", &ListQuery::status));

struct ApproveBody {
  std::optional<std::string> totp_code;
  std::optional<std::int32_t> minutes;
  std::string note;
};
TESSARAN_JSON_DESCRIBE(ApproveBody, field("totp_code", &ApproveBody::totp_code),
                       field("minutes", &ApproveBody::minutes), defaulted("note", &ApproveBody::note));

struct JitRequestOut {
  Uuid request_id;
  std::string host_id;
  std::string requester_pubkey;
  std::string reason;
  std::string ticket;
  std::int32_t requested_minutes = 0;
  std::string status;
  std::optional<std::string> approver_pubkey;
  std::string decision_note;
  std::optional<util::SysTime> grant_starts_at;
  std::optional<util::SysTime> grant_ends_at;
  util::SysTime created_at;
  bool is_active = false;
};
TESSARAN_JSON_DESCRIBE(JitRequestOut, field("request_id", &JitRequestOut::request_id),
                       field("host_id", &JitRequestOut::host_id),
                       field("requester_pubkey", &JitRequestOut::requester_pubkey),
                       field("reason", &JitRequestOut::reason), field("ticket", &JitRequestOut::ticket),
                       field("requested_minutes", &JitRequestOut::requested_minutes),
                       field("status", &JitRequestOut::status),
                       field("approver_pubkey", &JitRequestOut::approver_pubkey),
                       field("decision_note", &JitRequestOut::decision_note),
                       field("grant_starts_at", &JitRequestOut::grant_starts_at),
                       field("grant_ends_at", &JitRequestOut::grant_ends_at),
                       field("created_at", &JitRequestOut::created_at),
                       field("is_active", &JitRequestOut::is_active));

struct SetAccessPolicyBody {
  bool require_ticket = false;
  bool require_approval_mfa = false;
  std::optional<bool> require_jit_for_broker;
  std::optional<std::string> posture_disk_encryption;
};
TESSARAN_JSON_DESCRIBE(SetAccessPolicyBody, field("require_ticket", &SetAccessPolicyBody::require_ticket),
                       field("require_approval_mfa", &SetAccessPolicyBody::require_approval_mfa),
                       field("require_jit_for_broker", &SetAccessPolicyBody::require_jit_for_broker),
                       field("posture_disk_encryption", &SetAccessPolicyBody::posture_disk_encryption));

// The policy as the read route answers it.
using AccessPolicyOut = AccessPolicy;

struct ApprovalReadiness {
  std::int64_t admin_count = 0;
  std::int64_t admins_with_mfa = 0;
  std::int64_t admins_without_mfa = 0;
  bool self_enrolled = false;
};
TESSARAN_JSON_DESCRIBE(ApprovalReadiness, field("admin_count", &ApprovalReadiness::admin_count),
                       field("admins_with_mfa", &ApprovalReadiness::admins_with_mfa),
                       field("admins_without_mfa", &ApprovalReadiness::admins_without_mfa),
                       field("self_enrolled", &ApprovalReadiness::self_enrolled));

// ---- Routes ----

boost::asio::awaitable<http::Response> create_request(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                      http::Json<CreateJitRequestBody> body);
boost::asio::awaitable<http::Response> list_requests(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                     http::Query<ListQuery> query);
boost::asio::awaitable<http::Response> get_request(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                   Uuid request_id);
boost::asio::awaitable<http::Response> deny_request(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                    Uuid request_id, http::Json<DenyBody> body);
boost::asio::awaitable<http::Response> revoke_request(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                      Uuid request_id);
boost::asio::awaitable<http::Response> active_grant_for_host(pg::Pool& pool, const VerifiedDevice& device,
                                                             Uuid vault_id, std::string host_id);
boost::asio::awaitable<http::Response> approve_request(pg::Pool& pool, const VerifiedDevice& device,
                                                       const Config& config, Uuid vault_id, Uuid request_id,
                                                       http::Json<ApproveBody> body);
boost::asio::awaitable<http::Response> get_access_policy(pg::Pool& pool, const VerifiedDevice& device,
                                                         Uuid vault_id);
boost::asio::awaitable<http::Response> set_access_policy(pg::Pool& pool, const VerifiedDevice& device,
                                                         const Config& config, Uuid vault_id,
                                                         http::Json<SetAccessPolicyBody> body);
boost::asio::awaitable<http::Response> get_approval_readiness(pg::Pool& pool, const VerifiedDevice& device,
                                                              Uuid vault_id);

}  // namespace tessaran::routes::jit
