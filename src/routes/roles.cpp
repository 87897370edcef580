/*
 * Answers vault membership questions with one vault_members query each: whether a row exists for
 * the vault and device key, whether that row has role 'admin', or the role text itself. The
 * Session overloads run on the caller's connection, and the Pool overloads open a Session of their
 * own for the one query.
 */
#include "routes/roles.hpp"

#include "pg/pool.hpp"

namespace tessaran::routes {

boost::asio::awaitable<bool> is_member(pg::Session& db, const Uuid& vault_id, std::string_view device_pubkey) {
  auto r = co_await db.query("SELECT 1 FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2", vault_id,
                             device_pubkey);
  co_return !r.empty();
}

boost::asio::awaitable<bool> is_admin(pg::Session& db, const Uuid& vault_id, std::string_view device_pubkey) {
  auto r = co_await db.query(admin_sql, vault_id, device_pubkey);
  co_return !r.empty();
}

boost::asio::awaitable<std::optional<std::string>> get_role(pg::Session& db, const Uuid& vault_id,
                                                            std::string_view device_pubkey) {
  auto r = co_await db.query(role_sql, vault_id, device_pubkey);
  // No row means not a member, which gives nullopt rather than an empty role; otherwise the answer
  // is the first column of the first row.
  if (r.empty()) co_return std::nullopt;
  co_return r[0].get<std::string>(0);
}

boost::asio::awaitable<bool> is_member(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey) {
  pg::Session db(pool);
  co_return co_await is_member(db, vault_id, device_pubkey);
}

boost::asio::awaitable<bool> is_admin(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey) {
  pg::Session db(pool);
  co_return co_await is_admin(db, vault_id, device_pubkey);
}

boost::asio::awaitable<std::optional<std::string>> get_role(pg::Pool& pool, const Uuid& vault_id,
                                                            std::string_view device_pubkey) {
  pg::Session db(pool);
  co_return co_await get_role(db, vault_id, device_pubkey);
}

}  // namespace tessaran::routes
