#include "routes/services.hpp"

#include "db.hpp"
#include "pg/pool.hpp"

namespace tessaran::routes {

boost::asio::awaitable<void> Services::start() { pool = co_await db::connect(config->database_url); }

}  // namespace tessaran::routes
