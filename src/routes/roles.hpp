#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
class Session;
}

namespace tessaran::routes {

// Membership checks every vault route builds on. Each is one statement, on the request's session
// or on a connection of its own; a database failure propagates as pg::Error for the caller's
// module to answer.
inline constexpr const char* role_sql = "SELECT role FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2";
// The member check of the vault routes: role_sql's answer, by a function whose plan the server
// session keeps where statements go unnamed.
inline constexpr const char* member_role_sql = "SELECT role FROM tessaran_member_role($1, $2) AS role";
inline constexpr const char* admin_sql =
    "SELECT 1 FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2 AND role = 'admin'";
boost::asio::awaitable<bool> is_member(pg::Session& db, const Uuid& vault_id, std::string_view device_pubkey);
boost::asio::awaitable<bool> is_admin(pg::Session& db, const Uuid& vault_id, std::string_view device_pubkey);
boost::asio::awaitable<std::optional<std::string>> get_role(pg::Session& db, const Uuid& vault_id,
                                                            std::string_view device_pubkey);
boost::asio::awaitable<bool> is_member(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey);
boost::asio::awaitable<bool> is_admin(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey);
boost::asio::awaitable<std::optional<std::string>> get_role(pg::Pool& pool, const Uuid& vault_id,
                                                            std::string_view device_pubkey);

}  // namespace tessaran::routes
