/*
 * Holds the queries over jit_requests and vault_access_policy that other routes share: the
 * active-grant statement, its lookup as a request id with an end time, and the vault policy read
 * into AccessPolicy. Each lookup comes in a Session form that does the work and a Pool form that
 * opens its own Session for that one call. It also keeps the module's minute clamp and its error
 * answers.
 */
#include "routes/jit.hpp"

#include <algorithm>

#include "pg/pool.hpp"

namespace tessaran::routes::jit {

using boost::asio::awaitable;
using http::Response;

std::string active_grant_sql(std::string_view select_list) {
  // request_id breaks ties between grants that end together, so repeated lookups agree.
  std::string sql = "SELECT ";
  sql += select_list;
  // The three bind positions stay fixed whatever select list is spliced in front of them.
  sql +=
      " FROM jit_requests WHERE vault_id = $1 AND host_id = $2 AND requester_pubkey = $3 "
      "AND status = 'approved' AND grant_ends_at > now() ORDER BY grant_ends_at DESC, request_id LIMIT 1";
  return sql;
}

awaitable<std::optional<ActiveGrant>> find_active_grant(pg::Session& db, const Uuid& vault_id,
                                                        std::string_view host_id, std::string_view device_pubkey) {
  // Built on the first call and kept for the life of the process, so the text outlives query();
  // the two columns are read back by position.
  static const std::string sql = active_grant_sql("request_id, grant_ends_at");
  auto r = co_await db.query(sql, vault_id, host_id, device_pubkey);
  if (r.empty()) co_return std::nullopt;
  co_return ActiveGrant{r[0].get<Uuid>(0), r[0].get<util::SysTime>(1)};
}

awaitable<std::optional<ActiveGrant>> find_active_grant(pg::Pool& pool, const Uuid& vault_id,
                                                        std::string_view host_id, std::string_view device_pubkey) {
  pg::Session db(pool);
  co_return co_await find_active_grant(db, vault_id, host_id, device_pubkey);
}

const char* const access_policy_sql =
    "SELECT require_ticket, require_approval_mfa, require_jit_for_broker, posture_disk_encryption "
    "FROM vault_access_policy WHERE vault_id = $1";

AccessPolicy access_policy_of(const pg::Result& r) {
  AccessPolicy policy;
  // No policy row: all three switches stay false and posture stays 'off'.
  if (r.empty()) return policy;
  policy.require_ticket = r[0].get<bool>(0);
  policy.require_approval_mfa = r[0].get<bool>(1);
  policy.require_jit_for_broker = r[0].get<bool>(2);
  policy.posture_disk_encryption = r[0].get<std::string>(3);
  return policy;
}

awaitable<AccessPolicy> load_access_policy(pg::Session& db, const Uuid& vault_id) {
  auto r = co_await db.query(access_policy_sql, vault_id);
  co_return access_policy_of(r);
}

awaitable<AccessPolicy> load_access_policy(pg::Pool& pool, const Uuid& vault_id) {
  pg::Session db(pool);
  co_return co_await load_access_policy(db, vault_id);
}

// Example: 0 becomes 1, 600 becomes 480, and 30 stays 30.
std::int32_t clamp_minutes(std::int32_t minutes) { return std::clamp<std::int32_t>(minutes, 1, 480); }

Response bad_request(std::string message) { return module.bad_request(std::move(message)); }
Response internal_error(const std::exception& e) { return module.internal_error(e); }


}  // namespace tessaran::routes::jit
