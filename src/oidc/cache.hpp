#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "oidc/discovery.hpp"
#include "oidc/jwk.hpp"
#include "util/seal.hpp"

namespace tessaran::oidc {

// The process's identity-provider key sets, one entry per issuer base. The lock is held only to
// look up or store an entry, never across a fetch; sets are copied out, never shared. Sign-ins
// that need a fetch for one issuer at the same time share one, waiting for it without a thread
// or a connection, on whichever executor each runs.
class JwksCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<boost::asio::awaitable<util::Result<Jwks>>(std::string issuer)>;
  // Whether a set can judge the sign-in's token; false when a newer set of the provider might
  // judge it otherwise (see wants_newer_keys).
  using Serves = std::function<bool(const Jwks&)>;

  // An entry this old no longer serves, and is dropped when another set is stored.
  static constexpr std::chrono::seconds max_age{3600};
  // Past this many entries a store evicts the oldest.
  static constexpr std::size_t max_entries = 1024;
  // After a fetch ends for an issuer that has an entry, the next waits this long: tokens the set
  // cannot serve, forged ones too, do not turn into traffic at the provider.
  static constexpr std::chrono::seconds cool_down{10};

  // Fills itself through fetch_jwks on `client`, which must outlive the cache.
  explicit JwksCache(const http::client::Client& client, FetchSettings settings = {},
                     Clock clock = std::chrono::steady_clock::now);
  JwksCache(Fetch fetch, Clock clock);

  // The issuer's key set for one sign-in: the cached one while it is younger than max_age and
  // `serves` accepts it; else the set of a fetch, shared with every sign-in that needs one for the
  // issuer meanwhile and returned whether or not it serves. Within cool_down of the end of the
  // issuer's last fetch no fetch is made: the cached set is returned as it is or, past max_age,
  // that fetch's failure. An issuer without an entry always fetches. A failed fetch gives its text
  // and leaves the set as it was. A cancelled wait throws operation_aborted; the fetch goes on.
  // The cache must outlive the call.
  boost::asio::awaitable<util::Result<Jwks>> jwks_for(std::string issuer, Serves serves);

  std::size_t size() const;
  // Sign-ins waiting for another's fetch for this issuer (tests and figures).
  std::size_t waiting(std::string_view issuer) const;

 private:
  struct Entry {
    std::uint64_t generation;  // of the stored set, one per store
    std::chrono::steady_clock::time_point fetched_at;
    Jwks keys;
    // The end of the issuer's last fetch, and its failure when it failed.
    std::chrono::steady_clock::time_point tried_at;
    std::optional<std::string> failure;
  };
  struct Flight;
  struct Waiter;
  struct Look;
  // What a sign-in does once the cached set did not serve it.
  struct Step;
  class Lead;

  Look look(const std::string& key) const;
  Step next_step(const std::string& key, Look seen);
  boost::asio::awaitable<void> wait(std::shared_ptr<Flight> flight, std::shared_ptr<Waiter> waiter);
  // Ends a flight: stores what its fetch gave, if it gave anything, and wakes its waiters.
  void settle(const std::string& key, Flight& flight, const util::Result<Jwks>* fetched) noexcept;
  // The lock is held.
  void store(const std::string& key, const Jwks& keys);

  Fetch fetch_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::uint64_t generations_ = 0;
};

}  // namespace tessaran::oidc
