/*
 * Implements two share-link handlers of the broker module: a listing and a revoke mark. Each first
 * checks vault membership on its own Session and returns that refusal unchanged. It then runs its
 * queries inside module.guard, and the admin flag from the membership check decides which links
 * those queries may touch.
 */
#include <vector>

#include "pg/pool.hpp"
#include "routes/invoke.hpp"
#include "routes/tickets_routes.hpp"

namespace tessaran::routes::broker {

using boost::asio::awaitable;
using http::Response;

awaitable<Response> list_share_links(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  auto role = co_await access::require_member(module, db, vault_id, device.device_pubkey);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);
  // The membership answer is reused as the admin flag, so the role is read once per request.
  const bool admin = std::get<access::Role>(role).is_admin();
  auto work = [&]() -> awaitable<Response> {
    // `$2 OR device_pubkey = $3` lets an admin see every link in the vault, and anyone else only
    // the links their own device shared; newest first, at most 200.
    auto rows = co_await db.query(
        "SELECT jti, record_id, device_pubkey, single_use, issued_at, expires_at, revoked_at, revoked_by "
        "FROM share_links WHERE vault_id = $1 AND ($2 OR device_pubkey = $3) ORDER BY issued_at DESC LIMIT 200",
        vault_id, admin, device.device_pubkey);
    std::vector<ShareLinkOut> out;
    out.reserve(rows.size());
    for (auto row : rows) {
      out.push_back(ShareLinkOut{row.get<Uuid>(0), row.get<Uuid>(1), row.get<std::string>(2), row.get<bool>(3),
                                 row.get<util::SysTime>(4), row.get<util::SysTime>(5),
                                 row.get<std::optional<util::SysTime>>(6), row.get<std::optional<std::string>>(7)});
    }
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> mark_share_link_revoked(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, Uuid jti) {
  pg::Session db(pool);
  auto role = co_await access::require_member(module, db, vault_id, device.device_pubkey);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);
  const bool admin = std::get<access::Role>(role).is_admin();
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await db.query("SELECT device_pubkey FROM share_links WHERE vault_id = $1 AND jti = $2",
                                  vault_id, jti);
    // A jti from another vault is treated the same as one that does not exist.
    if (rows.empty()) co_return module.not_found("no such share link in this vault");
    if (!admin && rows[0].get<std::string>(0) != device.device_pubkey) {
      co_return forbidden("only an admin or the device that shared this link can revoke it");
    }
    // The first recorded revocation keeps its time and its device.
    co_await db.execute(
        "UPDATE share_links SET revoked_at = now(), revoked_by = $3 "
        "WHERE vault_id = $1 AND jti = $2 AND revoked_at IS NULL",
        vault_id, jti, device.device_pubkey);
    // Still 204 when the link was already revoked: the update then matches no row and the first
    // revocation stands.
    co_return Response::empty(204);
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::broker

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<broker::list_share_links>();
template Invoker invoker<broker::mark_share_link_revoked>();

}  // namespace tessaran::routes
