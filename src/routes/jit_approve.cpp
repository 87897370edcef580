// Approval of access requests, with the approver's one-time code where the vault asks for one.
#include <fmt/format.h>

#include "pg/pool.hpp"
#include "routes/invoke.hpp"
#include "routes/jit.hpp"
#include "routes/mfa_routes.hpp"

namespace tessaran::routes::jit {

using boost::asio::awaitable;
using http::Response;

awaitable<Response> approve_request(pg::Pool& pool, const VerifiedDevice& device, const Config& config, Uuid vault_id,
                                    Uuid request_id, http::Json<ApproveBody> body) {
  const ApproveBody& req = *body;
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  // Checking the code opens the sealed secret on the blocking pool: no connection waits meanwhile.
  db.release();
  auto check = co_await mfa::check_approval_mfa(pool, config, vault_id, device.device_pubkey, req.totp_code);
  if (auto* refusal = std::get_if<Response>(&check)) co_return std::move(*refusal);
  const std::optional<std::int64_t> step = std::get<std::optional<std::int64_t>>(check);

  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await db.query("SELECT requested_minutes, status FROM jit_requests WHERE vault_id = $1 "
                                  "AND request_id = $2",
                                  vault_id, request_id);
    if (rows.empty()) co_return module.not_found("no such request");
    const auto requested = rows[0].get<std::int32_t>(0);
    const auto status = rows[0].get<std::string>(1);
    if (status != "pending") co_return bad_request(fmt::format("request is already '{}', not pending", status));
    const std::int32_t minutes = clamp_minutes(req.minutes.value_or(requested));

    // The approval and the spent code stand or fall together: a code claimed by a concurrent
    // approval undoes this one, and a lost step write cannot leave the code reusable.
    auto tx = co_await db.begin();
    auto changed = co_await tx.execute(
        "UPDATE jit_requests SET status = 'approved', approver_pubkey = $1, decision_note = $2, decided_at = now(), "
        "grant_starts_at = now(), grant_ends_at = now() + make_interval(mins => $3) "
        "WHERE vault_id = $4 AND request_id = $5 AND status = 'pending'",
        device.device_pubkey, req.note, minutes, vault_id, request_id);
    if (changed == 0) co_return bad_request("request was no longer pending — it may already have been decided");
    if (step) {
      if (auto refusal = co_await mfa::claim_step(tx, vault_id, device.device_pubkey, *step)) {
        co_return std::move(*refusal);
      }
    }
    co_await tx.commit();
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::jit

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<jit::approve_request>();

}  // namespace tessaran::routes
