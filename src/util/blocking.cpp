#include "util/blocking.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

namespace tessaran::util {

boost::asio::thread_pool& blocking_pool() {
  // OpenSSL must be set up before the pool exists, so its exit-time cleanup runs after the pool is gone.
  static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)openssl_ready;
  // Four jobs at once keeps Argon2id (19 MiB each) well under 100 MiB however many requests wait.
  static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  return pool;
}

boost::asio::thread_pool& outgoing_pool() {
  static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)openssl_ready;
  static boost::asio::thread_pool pool(16);
  return pool;
}

}  // namespace tessaran::util
