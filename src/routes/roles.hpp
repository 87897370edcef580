#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
}

namespace tessaran::routes {

// Membership checks every vault route builds on. Each is one statement on the pool; a database
// failure propagates as pg::Error for the caller's module to answer.
boost::asio::awaitable<bool> is_member(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey);
boost::asio::awaitable<bool> is_admin(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey);
boost::asio::awaitable<std::optional<std::string>> get_role(pg::Pool& pool, const Uuid& vault_id,
                                                            std::string_view device_pubkey);

}  // namespace tessaran::routes
