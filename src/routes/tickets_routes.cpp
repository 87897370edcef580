/*
 * Issues signed broker tickets in three kinds: one for a record, a shareable record ticket that is
 * also written to share_links, and a whole-vault admin ticket. Each handler first requires a
 * signing key. It then calls admit, which queues every read the checks need on one pipeline:
 * membership, the record's visibility, the access policy and host grant, the posture gate and the
 * SSO gate. judge takes the results back in that same order and stops at the first refusal, and
 * admit settles the pipeline whatever the outcome. An admitted caller's role, grant end and
 * posture warnings then feed the claims and the expiry before signing.
 */
#include "routes/tickets_routes.hpp"

#include <chrono>

#include "log.hpp"
#include "pg/pool.hpp"
#include "routes/invoke.hpp"
#include "routes/jit.hpp"
#include "routes/posture.hpp"
#include "routes/records.hpp"
#include "routes/sso.hpp"
#include "tickets.hpp"

namespace tessaran::routes::broker {

using boost::asio::awaitable;
using http::Response;

namespace {

constexpr const char* unconfigured_text = "PAM broker is not configured on this server";
constexpr const char* not_visible_text = "this record is not visible to your device";
constexpr const char* wrong_host_text = "host_id does not belong to this record";
constexpr const char* host_needed_text =
    "this vault requires a just-in-time access grant for brokered sessions, and this Tessaran version does not send "
    "the host it is connecting to — update Tessaran";
constexpr const char* no_grant_text =
    "this host requires an approved just-in-time access grant, and this device does not currently hold one";
constexpr const char* grant_expired_text = "the access grant for this host has expired";
constexpr const char* fleet_admin_text = "observing the fleet requires an admin role";

// Without a configured signing key, every ticket route answers 503 before touching the database.
Response unconfigured() { return Response::text(503, unconfigured_text); }

// The detailed error goes only to the log; the caller sees a bare 500.
Response signing_failed(const char* what, const std::string& error) {
  log::error(target, "{}: {}", what, error);
  return Response::text(500, "internal error");
}

// What the ticket routes learn on their way to the expiry.
struct Admitted {
  // The member's role text, copied into the ticket's claims.
  std::string role;
  // Set only for a non-admin under a policy that requires just-in-time access for the broker; it
  // limits the ticket's expiry.
  std::optional<std::int64_t> grant_ends_ms;
  // Warnings from the posture gate, returned beside the ticket.
  std::vector<std::string> posture_warnings;
};

// The record a ticket names and the host the client says it stands for; an admin ticket names none.
struct RecordTarget {
  Uuid record_id;
  // The host the client names, or empty when the client sent none.
  std::optional<std::string> host_id;
};

// The caller's visibility of the record in one statement that needs no role: no row when the
// record is not in the vault (an admin sees any that is), else whether a non-admin sees it.
const std::string& visibility_sql() {
  // admit binds $3 to false and $4 to the device key for the predicate. The string is built once
  // and reused.
  static const std::string sql = "SELECT " + records::visible_predicate(3, 4) +
                                 " FROM records r WHERE r.vault_id = $1 AND r.id = $2 LIMIT 1";
  return sql;
}

const std::string& grant_sql() {
  // judge_record reads the grant's end from column 0 of this query.
  static const std::string sql = jit::active_grant_sql("grant_ends_at");
  return sql;
}

// The record's checks taken from the pipeline: visibility, then the host binding and the grant.
awaitable<std::optional<Response>> judge_record(pg::Pipeline& pipe, const Uuid& vault_id, const RecordTarget& target,
                                                bool admin, bool grant_queued, Admitted& admitted) {
  // Results must be taken in admit's queue order: visibility, then policy, then the grant only
  // when it was queued.
  auto visibility = co_await pipe.next();
  // No row refuses everyone; an admin passes on any row, and a non-admin needs the predicate to be
  // true.
  if (visibility.empty() || (!admin && !visibility[0].get<bool>(0))) co_return forbidden(not_visible_text);

  const auto& host_id = target.host_id;
  // A host that maps to another record is refused before the policy and grant results are taken.
  if (host_id && tickets::host_record_id(vault_id, *host_id) != target.record_id) {
    co_return module.bad_request(wrong_host_text);
  }
  try {
    auto policy_rows = co_await pipe.next();
    std::optional<pg::Result> grant;
    // Taking the grant only when it was queued keeps later results aligned with the queue.
    if (grant_queued) grant = co_await pipe.next();
    if (!admin && jit::access_policy_of(policy_rows).require_jit_for_broker) {
      if (!host_id) co_return forbidden(host_needed_text);
      // By this point a host_id has matched the record, which is exactly when admit queued the
      // grant, so `grant` holds a result.
      if (grant->empty()) co_return forbidden(no_grant_text);
      admitted.grant_ends_ms = util::unix_ms((*grant)[0].get<util::SysTime>(0));
    }
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
  co_return std::nullopt;
}

// The checks' results taken from the pipeline in its order; the first refusal answers. Without a
// record only an admin passes on to the gates.
awaitable<std::variant<Admitted, Response>> judge(pg::Pipeline& pipe, const Uuid& vault_id,
                                                  const std::optional<RecordTarget>& record, bool grant_queued) {
  // Membership is always the first queued result; a non-member's refusal ends the checks.
  auto role = co_await access::take_member(module, pipe);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);
  Admitted admitted;
  const bool admin = std::get<access::Role>(role).is_admin();
  admitted.role = std::move(std::get<access::Role>(role).text);

  // With no record, such as an admin ticket, a non-admin is refused before the gates are read.
  if (!record) {
    if (!admin) co_return forbidden(fleet_admin_text);
  } else if (auto refusal = co_await judge_record(pipe, vault_id, *record, admin, grant_queued, admitted)) {
    co_return std::move(*refusal);
  }

  auto posture_gate = co_await posture::take_gate(pipe);
  if (auto* refusal = std::get_if<Response>(&posture_gate)) co_return std::move(*refusal);
  admitted.posture_warnings = std::move(std::get<std::vector<std::string>>(posture_gate));

  // The SSO gate is last, matching its place in the queue.
  if (auto refusal = co_await sso::take_gate(pipe)) co_return std::move(*refusal);
  co_return admitted;
}

// Membership, then for a record its visibility, host binding and grant, or else the admin role;
// then the posture gate and the SSO gate, in that order. Their reads need nothing from each
// other, so they go out as one pipeline.
awaitable<std::variant<Admitted, Response>> admit(pg::Session& db, const VerifiedDevice& device, const Uuid& vault_id,
                                                  const std::optional<RecordTarget>& record) {
  auto pipe = co_await db.pipeline();
  access::queue_member(pipe, vault_id, device.device_pubkey);
  bool grant_queued = false;
  if (record) {
    pipe.add(visibility_sql(), vault_id, record->record_id, false, device.device_pubkey);
    pipe.add(jit::access_policy_sql, vault_id);
    // A grant only counts for the host the record stands for.
    const auto& host_id = record->host_id;
    // A grant for a host that maps to another record is never read; judge_record reports the
    // mismatch instead.
    grant_queued = host_id && tickets::host_record_id(vault_id, *host_id) == record->record_id;
    if (grant_queued) pipe.add(grant_sql(), vault_id, *host_id, device.device_pubkey);
  }
  posture::queue_gate(pipe, vault_id, device.device_pubkey);
  sso::queue_gate(pipe, vault_id, device.device_pubkey);
  pipe.sync();
  // This placeholder 500 is overwritten by judge's result or by the database error below.
  std::variant<Admitted, Response> outcome = Response::text(500, "internal error");
  try {
    outcome = co_await judge(pipe, vault_id, record, grant_queued);
  } catch (const pg::Error& e) {
    outcome = internal_error(e);
  }
  // Settling runs after any outcome: admission, refusal or caught error.
  co_await pipe.settle();
  co_return outcome;
}

// The scope string is stored as given; callers pass scope_record or scope_vault.
tickets::TicketClaims claims_for(const Uuid& vault_id, std::string record_id, const VerifiedDevice& device,
                                 std::string role, std::int64_t exp_ms, const char* scope) {
  tickets::TicketClaims claims;
  claims.vault_id = util::to_string(vault_id);
  claims.record_id = std::move(record_id);
  claims.device_pubkey = device.device_pubkey;
  claims.role = std::move(role);
  claims.exp_ms = exp_ms;
  claims.scope = scope;
  return claims;
}

}  // namespace

Response forbidden(std::string message) { return module.forbidden(std::move(message)); }
Response internal_error(const std::exception& e) { return module.internal_error(e); }

awaitable<Response> create_ticket(pg::Pool& pool, const VerifiedDevice& device, const Config& config, Uuid vault_id,
                                  Uuid record_id, http::OptionalJson<TicketBody> body) {
  if (!config.ticket_signing_key) co_return unconfigured();
  // A record ticket always names a record; the host comes from the body if one was sent.
  const std::optional<RecordTarget> record =
      RecordTarget{record_id, body.value ? body.value->host_id : std::nullopt};
  pg::Session db(pool);
  auto work = [&]() -> awaitable<Response> {
    auto admitted = co_await admit(db, device, vault_id, record);
    if (auto* refusal = std::get_if<Response>(&admitted)) co_return std::move(*refusal);
    Admitted& a = std::get<Admitted>(admitted);

    const std::int64_t now_ms = util::now_unix_ms();
    // The expiry comes from the standard record lifetime and, when set, the grant's end.
    const std::int64_t exp_ms = tickets::ticket_expiry_ms(now_ms, tickets::record_ticket_lifetime_ms, a.grant_ends_ms);
    // An expiry that is not after now is refused with the grant-expired answer instead of yielding
    // a dead ticket.
    if (exp_ms <= now_ms) co_return forbidden(grant_expired_text);

    auto claims = claims_for(vault_id, util::to_string(record_id), device, std::move(a.role), exp_ms,
                             tickets::scope_record);
    claims.grant_ends_ms = a.grant_ends_ms;
    auto ticket = tickets::sign_ticket(*config.ticket_signing_key, claims);
    if (!ticket) co_return signing_failed("ticket signing failed", ticket.error());
    co_return Response::json(json::write(TicketOut{exp_ms, std::move(a.posture_warnings), std::move(*ticket)}));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> create_share_ticket(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                        Uuid vault_id, Uuid record_id, http::OptionalJson<ShareTicketBody> body) {
  if (!config.ticket_signing_key) co_return unconfigured();
  // A missing body means no host, the default lifetime for an empty ttl, and single use.
  const ShareTicketBody wanted = body.value.value_or(ShareTicketBody{});
  const std::optional<RecordTarget> record = RecordTarget{record_id, wanted.host_id};
  pg::Session db(pool);
  auto work = [&]() -> awaitable<Response> {
    auto admitted = co_await admit(db, device, vault_id, record);
    if (auto* refusal = std::get_if<Response>(&admitted)) co_return std::move(*refusal);
    Admitted& a = std::get<Admitted>(admitted);

    const std::int64_t now_ms = util::now_unix_ms();
    const std::int64_t exp_ms =
        tickets::ticket_expiry_ms(now_ms, tickets::share_lifetime_ms(wanted.ttl_seconds), a.grant_ends_ms);
    if (exp_ms <= now_ms) co_return forbidden(grant_expired_text);

    // The same random jti goes into the claims and the share_links row, which links a presented
    // ticket to its register entry.
    const Uuid jti = util::random_uuid();
    const bool single_use = wanted.single_use.value_or(true);
    auto claims = claims_for(vault_id, util::to_string(record_id), device, std::move(a.role), exp_ms,
                             tickets::scope_record);
    claims.grant_ends_ms = a.grant_ends_ms;
    claims.jti = util::to_string(jti);
    claims.once = single_use;
    auto ticket = tickets::sign_ticket(*config.ticket_signing_key, claims);
    if (!ticket) co_return signing_failed("share ticket signing failed", ticket.error());

    // No ticket leaves without its row in the register.
    co_await db.execute(
        "INSERT INTO share_links (jti, vault_id, record_id, device_pubkey, single_use, expires_at) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        jti, vault_id, record_id, device.device_pubkey, single_use,
        util::SysTime(std::chrono::milliseconds(exp_ms)));
    co_return Response::json(
        json::write(ShareTicketOut{exp_ms, jti, std::move(a.posture_warnings), std::move(*ticket)}));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> create_admin_ticket(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                        Uuid vault_id) {
  if (!config.ticket_signing_key) co_return unconfigured();
  // The ticket names no record and no host, so no grant is read; its answer carries no posture warnings.
  const std::optional<RecordTarget> whole_vault;
  pg::Session db(pool);
  auto work = [&]() -> awaitable<Response> {
    auto admitted = co_await admit(db, device, vault_id, whole_vault);
    if (auto* refusal = std::get_if<Response>(&admitted)) co_return std::move(*refusal);

    // No grant end is passed, so only the standard lifetime limits the admin ticket.
    const std::int64_t exp_ms =
        tickets::ticket_expiry_ms(util::now_unix_ms(), tickets::record_ticket_lifetime_ms, std::nullopt);
    auto ticket = tickets::sign_ticket(
        *config.ticket_signing_key,
        claims_for(vault_id, "", device, std::move(std::get<Admitted>(admitted).role), exp_ms, tickets::scope_vault));
    if (!ticket) co_return signing_failed("ticket signing failed", ticket.error());
    co_return Response::json(json::write(AdminTicketOut{exp_ms, std::move(*ticket)}));
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::broker

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<broker::create_ticket>();
template Invoker invoker<broker::create_share_ticket>();
template Invoker invoker<broker::create_admin_ticket>();

}  // namespace tessaran::routes
