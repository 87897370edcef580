/*
 * Handlers for a vault's fleet of live sessions. A member device reports its open and ended
 * sessions and gets back the ids an admin asked it to end. An admin lists a vault's open sessions
 * or flags one for termination. Each handler opens a session on the pool, checks access through
 * the module's rules, and only then runs its database work inside module.guard. The flag that
 * request_terminate sets reaches the device only through the terminate list of its next report.
 */
#include "routes/fleet.hpp"

#include <algorithm>

#include "log.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"

namespace tessaran::routes::fleet {

using boost::asio::awaitable;
using http::Response;

namespace {

// Carries the fleet log target to the access checks, refusals and guard below.
constexpr access::Module module{target};

}  // namespace

Response internal_error(const std::exception& e) { return module.internal_error(e); }

awaitable<Response> report(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, http::Json<ReportBody> body) {
  pg::Session db(pool);
  // Membership is checked before the body is used at all, so a non-member gets the access refusal
  // even when the body is malformed.
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  const auto& sessions = body->sessions;
  const auto& ended = body->ended_session_ids;
  // Each array is capped on its own: 250 sessions and 10 ended ids give 200 upserts, 10 ends, and
  // a warning.
  const std::size_t kept = std::min(sessions.size(), max_reported);
  if (sessions.size() > max_reported) {
    log::warn(target, "device {} reported {} sessions, truncated to {}", device.device_pubkey, sessions.size(),
              max_reported);
  }

  auto work = [&]() -> awaitable<Response> {
    // Each session is its own statement: a refusal or failure part way keeps the ones before it.
    for (std::size_t i = 0; i < kept; ++i) {
      const ReportedSession& s = sessions[i];
      // These fields are required by the JSON shape but may still be empty strings, which this
      // check refuses.
      if (s.session_id.empty() || s.protocol.empty()) {
        co_return module.bad_request("each reported session needs a session_id and protocol");
      }
      // A repeated report of the same (vault, device, session) refreshes the row and last_seen_at,
      // and reopens it by clearing ended_at.
      co_await db.execute(
          "INSERT INTO fleet_sessions (vault_id, session_id, device_pubkey, protocol, target_host, target_port, "
          "target_username, started_at_ms, last_seen_at, ended_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8, now(), NULL) "
          "ON CONFLICT (vault_id, device_pubkey, session_id) DO UPDATE SET protocol = EXCLUDED.protocol, "
          "target_host = EXCLUDED.target_host, target_port = EXCLUDED.target_port, "
          "target_username = EXCLUDED.target_username, started_at_ms = EXCLUDED.started_at_ms, "
          "last_seen_at = now(), ended_at = NULL",
          vault_id, s.session_id, device.device_pubkey, s.protocol, s.target_host, s.target_port, s.target_username,
          s.started_at_ms);
    }
    // After the upserts, so a session both reported and ended in one body ends up ended.
    const std::size_t ends = std::min(ended.size(), max_reported);
    for (std::size_t i = 0; i < ends; ++i) {
      // Only this device's still-open rows are ended. An unknown id or one already ended changes
      // nothing and is not reported.
      co_await db.execute(
          "UPDATE fleet_sessions SET ended_at = now(), last_seen_at = now() "
          "WHERE vault_id = $1 AND device_pubkey = $2 AND session_id = $3 AND ended_at IS NULL",
          vault_id, device.device_pubkey, ended[i]);
    }
    // The sessions of this device that an admin flagged and that are still open. The device learns
    // of a termination only through this list.
    auto rows = co_await db.query(
        "SELECT session_id FROM fleet_sessions "
        "WHERE vault_id = $1 AND device_pubkey = $2 AND terminate_requested = true AND ended_at IS NULL",
        vault_id, device.device_pubkey);
    ReportResponse out;
    out.terminate.reserve(rows.size());
    for (auto row : rows) out.terminate.push_back(row.get<std::string>(0));
    // accepted counts the sessions taken after the cap, not the ended ids.
    out.accepted = kept;
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> list(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  // Listing needs admin rights, not just membership.
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await db.query(
        "SELECT session_id, device_pubkey, protocol, target_host, target_port, target_username, started_at_ms, "
        "last_seen_at, terminate_requested FROM fleet_sessions WHERE vault_id = $1 AND ended_at IS NULL "
        "ORDER BY started_at_ms DESC",
        vault_id);
    // One clock reading serves every row, so all rows are judged against the same instant.
    const util::SysTime now = util::now();
    std::vector<FleetSessionOut> out;
    out.reserve(rows.size());
    for (auto row : rows) {
      FleetSessionOut s{
          row.get<std::string>(0), row.get<std::string>(1),  row.get<std::string>(2),
          row.get<std::string>(3), row.get<std::int32_t>(4), row.get<std::string>(5),
          row.get<std::int64_t>(6), row.get<util::SysTime>(7), false, row.get<bool>(8),
      };
      // The comparison is strict, so a row last seen exactly 150 s ago is not yet stale, and one
      // seen 151 s ago is.
      s.stale = now - s.last_seen_at > stale_after;
      out.push_back(std::move(s));
    }
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> request_terminate(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                      std::string device_pubkey, std::string session_id) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    // terminate_by takes the admin's key ($1), while $3 is the path's device key that identifies
    // the session's owner.
    const auto changed = co_await db.execute(
        "UPDATE fleet_sessions SET terminate_requested = true, terminate_by = $1, terminate_at = now() "
        "WHERE vault_id = $2 AND device_pubkey = $3 AND session_id = $4 AND ended_at IS NULL",
        device.device_pubkey, vault_id, device_pubkey, session_id);
    // Both an unknown session and an ended one give 400. Flagging an open session a second time
    // still matches one row and answers 204.
    if (changed == 0) co_return module.bad_request("no such open session in this vault");
    co_return Response::empty(204);
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::fleet

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<fleet::report>();
template Invoker invoker<fleet::list>();
template Invoker invoker<fleet::request_terminate>();

}  // namespace tessaran::routes
