#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "oidc/discovery.hpp"
#include "oidc/jwk.hpp"
#include "util/seal.hpp"

namespace tessaran::oidc {

// The process's identity-provider key sets, one entry per issuer base. The lock is held only to
// look up or store an entry, never across a fetch; sets are copied out, never shared.
class JwksCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<boost::asio::awaitable<util::Result<Jwks>>(std::string issuer)>;

  // An entry this old no longer serves, and is dropped when the next set is stored.
  static constexpr std::chrono::seconds max_age{3600};
  // Past this many entries a store evicts the oldest.
  static constexpr std::size_t max_entries = 1024;

  // Fills itself through fetch_jwks on `client`, which must outlive the cache.
  explicit JwksCache(const http::client::Client& client, FetchSettings settings = {},
                     Clock clock = std::chrono::steady_clock::now);
  JwksCache(Fetch fetch, Clock clock);

  // The issuer's key set: the cached one while it is younger than max_age and, when the token
  // names a key id, holds a key with that id; else a fresh fetch, stored whether or not it holds
  // the id. A failed fetch gives its text and leaves the cache as it was.
  boost::asio::awaitable<util::Result<Jwks>> jwks_for(std::string issuer, std::optional<std::string> kid);

  std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point fetched_at;
    Jwks keys;
  };
  std::optional<Jwks> serving(const std::string& key, const std::optional<std::string>& kid) const;
  void store(const std::string& key, const Jwks& keys);

  Fetch fetch_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tessaran::oidc
