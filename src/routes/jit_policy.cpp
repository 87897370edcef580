// The vault access policy and the approval readiness.
#include <algorithm>

#include "pg/pool.hpp"
#include "routes/invoke.hpp"
#include "routes/jit.hpp"

namespace tessaran::routes::jit {

using boost::asio::awaitable;
using http::Response;

namespace {

// Only a confirmed authenticator counts.
awaitable<bool> has_confirmed_authenticator(pg::Session& db, const Uuid& vault_id, std::string_view device_pubkey) {
  // Only whether a row exists matters; the selected constant is never read.
  auto r = co_await db.query(
      "SELECT 1 AS ok FROM member_mfa WHERE vault_id = $1 AND device_pubkey = $2 AND confirmed_at IS NOT NULL",
      vault_id, device_pubkey);
  co_return !r.empty();
}

// Exact, case-sensitive match, so 'Warn' or ' off' is refused.
bool is_posture_setting(std::string_view v) { return v == "off" || v == "warn" || v == "block"; }

}  // namespace

awaitable<Response> get_access_policy(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  // Any member may read the policy, while changing it needs admin.
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    // A vault without a policy row answers the struct's defaults.
    const AccessPolicyOut policy = co_await load_access_policy(db, vault_id);
    co_return Response::json(json::write(policy));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> set_access_policy(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                      Uuid vault_id, http::Json<SetAccessPolicyBody> body) {
  const SetAccessPolicyBody& req = *body;
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  // An absent setting skips this check and keeps its stored value; a present one is checked before
  // any database work.
  if (req.posture_disk_encryption && !is_posture_setting(*req.posture_disk_encryption)) {
    co_return bad_request("posture_disk_encryption must be off, warn or block");
  }
  // require_ticket and require_approval_mfa are overwritten with the body's values on every call,
  // and updated_by records the calling device.
  auto work = [&]() -> awaitable<Response> {
    // Only switching approval MFA on is checked: it needs the server's master key and a confirmed
    // authenticator on the calling device, while switching it off needs neither.
    if (req.require_approval_mfa) {
      if (!config.mfa_master_key) {
        co_return bad_request(
            "this server cannot hold MFA enrollments (MFA_MASTER_KEY is unset), so approval MFA cannot be required");
      }
      // Only the caller's own device is tested, not the other admins'.
      if (!co_await has_confirmed_authenticator(db, vault_id, device.device_pubkey)) {
        co_return bad_request("enrol an authenticator on this device before requiring MFA for approvals");
      }
    }
    // A switch left out keeps its stored value, or takes its default on a new row.
    co_await db.execute(
        "INSERT INTO vault_access_policy (vault_id, require_ticket, require_approval_mfa, require_jit_for_broker, "
        "posture_disk_encryption, updated_at, updated_by) "
        "VALUES ($1, $2, $3, COALESCE($5, false), COALESCE($6, 'off'), now(), $4) "
        "ON CONFLICT (vault_id) DO UPDATE SET require_ticket = EXCLUDED.require_ticket, "
        "require_approval_mfa = EXCLUDED.require_approval_mfa, "
        "require_jit_for_broker = COALESCE($5, vault_access_policy.require_jit_for_broker), "
        "posture_disk_encryption = COALESCE($6, vault_access_policy.posture_disk_encryption), "
        "updated_at = now(), updated_by = EXCLUDED.updated_by",
        vault_id, req.require_ticket, req.require_approval_mfa, device.device_pubkey, req.require_jit_for_broker,
        req.posture_disk_encryption);
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

awaitable<Response> get_approval_readiness(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  // Readiness is admin-only, unlike reading the policy.
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    // Every admin row counts, the recovery member's included.
    auto r = co_await db.query(
        "SELECT count(*), count(m.confirmed_at) FROM vault_members v LEFT JOIN member_mfa m "
        "ON m.vault_id = v.vault_id AND m.device_pubkey = v.device_pubkey "
        "WHERE v.vault_id = $1 AND v.role = 'admin'",
        vault_id);
    ApprovalReadiness out;
    // The aggregate yields one row even for a vault without admins, so r[0] exists;
    // count(m.confirmed_at) counts only joined MFA rows that have a confirmation time. Example:
    // three admins, one confirmed, gives 3 and 1.
    out.admin_count = r[0].get<std::int64_t>(0);
    out.admins_with_mfa = r[0].get<std::int64_t>(1);
    // Clamped at zero so the field is never negative; with 3 and 1 it is 2.
    out.admins_without_mfa = std::max<std::int64_t>(out.admin_count - out.admins_with_mfa, 0);
    // Tested with the same rule set_access_policy applies before switching approval MFA on.
    out.self_enrolled = co_await has_confirmed_authenticator(db, vault_id, device.device_pubkey);
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::jit

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<jit::get_access_policy>();
template Invoker invoker<jit::set_access_policy>();
template Invoker invoker<jit::get_approval_readiness>();

}  // namespace tessaran::routes
