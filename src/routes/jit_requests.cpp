// Access requests: creation, listing, reading, denial, revocation, and the caller's active grant.
#include <boost/json/parse.hpp>

#include "pg/pool.hpp"
#include "routes/invoke.hpp"
#include "routes/jit.hpp"
#include "util/unicode.hpp"

namespace tessaran::routes::jit {

using boost::asio::awaitable;
using http::Response;

namespace {

// A limit in bytes of the trimmed ticket, not characters, so a multi-byte UTF-8 reference reaches
// it sooner.
constexpr std::size_t max_ticket_bytes = 128;

Response no_such_request() { return module.not_found("no such request"); }

// From a full jit_requests row. Stored times are the database's; is_active is judged on the server clock.
JitRequestOut row_to_out(const pg::Row& row) {
  JitRequestOut out;
  // Columns are read by name, so the row must carry all twelve, as SELECT * does.
  out.request_id = row.get<Uuid>("request_id");
  out.host_id = row.get<std::string>("host_id");
  out.requester_pubkey = row.get<std::string>("requester_pubkey");
  out.reason = row.get<std::string>("reason");
  out.ticket = row.get<std::string>("ticket");
  out.requested_minutes = row.get<std::int32_t>("requested_minutes");
  out.status = row.get<std::string>("status");
  // Null until an admin approves or denies the request.
  out.approver_pubkey = row.get<std::optional<std::string>>("approver_pubkey");
  out.decision_note = row.get<std::string>("decision_note");
  // Set only by approval; pending and denied rows leave these null, so is_active stays false for
  // them.
  out.grant_starts_at = row.get<std::optional<util::SysTime>>("grant_starts_at");
  out.grant_ends_at = row.get<std::optional<util::SysTime>>("grant_ends_at");
  out.created_at = row.get<util::SysTime>("created_at");
  // Example: an 'approved' row ending a minute after the server's now is active; a revoked row
  // never is, since revocation moves its status off 'approved'.
  out.is_active = out.status == "approved" && out.grant_ends_at && *out.grant_ends_at > util::now();
  return out;
}

// The answer of active_grant_for_host: a flag, plus the full request only when a grant is found.
struct ActiveGrantOut {
  bool has_active_grant = false;
  std::optional<boost::json::value> request;  // a generic object, so its keys are written sorted
};
TESSARAN_JSON_DESCRIBE(ActiveGrantOut, field("has_active_grant", &ActiveGrantOut::has_active_grant),
                       field("request", &ActiveGrantOut::request));

}  // namespace

awaitable<Response> create_request(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                   http::Json<CreateJitRequestBody> body) {
  const CreateJitRequestBody& req = *body;
  pg::Session db(pool);
  // Any member may file a request; the requester stored is the caller's verified device key, never
  // a body field.
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  if (req.host_id.empty()) co_return bad_request("host_id is required");
  // A ticket of only whitespace trims to empty and then counts as no ticket.
  const std::string ticket(util::trim_unicode_whitespace(req.ticket));
  // Example: a 130-byte trimmed reference is refused, while 128 bytes passes.
  if (ticket.size() > max_ticket_bytes) co_return bad_request("ticket reference is too long");

  auto work = [&]() -> awaitable<Response> {
    // The policy is loaded only when no ticket was given, so a request that carries one never
    // depends on require_ticket.
    if (ticket.empty()) {
      const AccessPolicy policy = co_await load_access_policy(db, vault_id);
      if (policy.require_ticket) {
        co_return bad_request("this vault requires a ticket or change reference on every access request");
      }
    }
    // The id is made here, not by the database, so it can be answered without reading the row
    // back.
    const Uuid request_id = util::random_uuid();
    // Minutes are clamped as stored: 0 or a negative value becomes 1, anything above 480 becomes
    // 480; every new row starts 'pending'.
    co_await db.execute(
        "INSERT INTO jit_requests (request_id, vault_id, host_id, requester_pubkey, reason, ticket, "
        "requested_minutes, status) VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending')",
        request_id, vault_id, req.host_id, device.device_pubkey, req.reason, ticket,
        clamp_minutes(req.requested_minutes));
    co_return Response::json(json::write(CreatedOut{request_id}));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> list_requests(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                  http::Query<ListQuery> query) {
  pg::Session db(pool);
  // Listing is admin-only, while reading one request is open to any member.
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    // The status text is matched as sent: one that is no status finds nothing.
    pg::Result rows;
    // Both queries put the newest first and break ties on request_id, so rows created at the same
    // instant keep a fixed order.
    if (query->status) {
      rows = co_await db.query(
          "SELECT * FROM jit_requests WHERE vault_id = $1 AND status = $2 ORDER BY created_at DESC, request_id",
          vault_id, *query->status);
    } else {
      rows = co_await db.query(
          "SELECT * FROM jit_requests WHERE vault_id = $1 ORDER BY created_at DESC, request_id", vault_id);
    }
    std::vector<JitRequestOut> out;
    out.reserve(rows.size());
    for (auto row : rows) out.push_back(row_to_out(row));
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> get_request(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, Uuid request_id) {
  pg::Session db(pool);
  // Any member may read any request in the vault, not only the ones it filed.
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    auto rows =
        co_await db.query("SELECT * FROM jit_requests WHERE vault_id = $1 AND request_id = $2", vault_id, request_id);
    // A request id from another vault reads as not found, since vault_id is part of the filter.
    if (rows.empty()) co_return no_such_request();
    co_return Response::json(json::write(row_to_out(rows[0])));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> deny_request(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, Uuid request_id,
                                 http::Json<DenyBody> body) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    // The status = 'pending' guard makes denial one-shot: a second deny, or a deny after approval,
    // changes no row and is refused.
    auto changed = co_await db.execute(
        "UPDATE jit_requests SET status = 'denied', approver_pubkey = $1, decision_note = $2, decided_at = now() "
        "WHERE vault_id = $3 AND request_id = $4 AND status = 'pending'",
        device.device_pubkey, body->reason, vault_id, request_id);
    if (changed == 0) co_return bad_request("request was not pending — it may already have been decided");
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

awaitable<Response> revoke_request(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, Uuid request_id) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    // Only an approved grant still running can be revoked; setting its end to now() and its status
    // to 'revoked' makes the active-grant lookup skip it at once.
    auto changed = co_await db.execute(
        "UPDATE jit_requests SET status = 'revoked', grant_ends_at = now() "
        "WHERE vault_id = $1 AND request_id = $2 AND status = 'approved' AND grant_ends_at > now()",
        vault_id, request_id);
    if (changed == 0) co_return bad_request("no active grant to revoke for this request");
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

awaitable<Response> active_grant_for_host(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                          std::string host_id) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    // SELECT * so row_to_out gets every column it reads by name; built once so the text outlives
    // the query.
    static const std::string sql = active_grant_sql("*");
    // The caller's own device key is the requester filter, so a member sees only grants made to
    // itself.
    auto rows = co_await db.query(sql, vault_id, host_id, device.device_pubkey);
    ActiveGrantOut out;
    if (!rows.empty()) {
      out.has_active_grant = true;
      // Round-trips through text to turn the typed record into a generic JSON value for the
      // optional field.
      out.request = boost::json::parse(json::write(row_to_out(rows[0])));
    }
    // With no grant, request stays empty and has_active_grant stays false.
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::jit

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<jit::create_request>();
template Invoker invoker<jit::list_requests>();
template Invoker invoker<jit::get_request>();
template Invoker invoker<jit::deny_request>();
template Invoker invoker<jit::revoke_request>();
template Invoker invoker<jit::active_grant_for_host>();

}  // namespace tessaran::routes
