/*
 * Makes the shared services from the configuration in order: the database pool, the outbound HTTP
 * client, the JWKS cache and the lock queue.
 */
#include "routes/services.hpp"

#include "db.hpp"
#include "http/client.hpp"
#include "oidc/cache.hpp"
#include "pg/lock_queue.hpp"
#include "pg/pool.hpp"

namespace tessaran::routes {

boost::asio::awaitable<void> Services::start() {
  pg::PoolOptions options;
  options.max_connections = config->database_max_connections;
  options.statement_cache = config->database_statement_cache;
  pool = co_await db::connect(config->database_url, options);
  client = std::make_shared<const http::client::Client>(
      http::client::Trust{config->ssl_cert_file, config->ssl_cert_dir});
  // Needs `client` already set, since the cache is built from *client.
  jwks = std::make_shared<oidc::JwksCache>(*client, oidc::fetch_settings(config->sso_allow_private_idp));
  locks = pg::LockQueue::create();
}

}  // namespace tessaran::routes
