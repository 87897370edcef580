#include "routes/services.hpp"

#include "db.hpp"
#include "pg/pool.hpp"

namespace tessaran::routes {

boost::asio::awaitable<void> Services::start() {
  pool = co_await db::connect(config->database_url);
  http_client = std::make_shared<const http::client::Client>();
  jwks_cache = std::make_shared<oidc::JwksCache>(*http_client);
}

}  // namespace tessaran::routes
