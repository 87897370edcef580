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
// look up or store an entry, never across a fetch; a stored set is immutable and shared, so a
// sign-in takes a reference and copies nothing. Sign-ins that need a fetch for one issuer at the
// same time share one, waiting for it without a thread or a connection, on whichever executor each
// runs.
class JwksCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Keys = std::shared_ptr<const Jwks>;
  // `vault`: the one the fetch is made for, charged for it.
  using Fetch = std::function<boost::asio::awaitable<util::Result<Jwks>>(std::string issuer, std::string vault)>;
  // Whether a set can judge the sign-in's token; false when a newer set of the provider might
  // judge it otherwise (see wants_newer_keys).
  using Serves = std::function<bool(const Jwks&)>;

  // An entry this old no longer serves, and is dropped when another entry is stored.
  static constexpr std::chrono::seconds max_age{3600};
  // Past this many entries, sets and remembered failures together, or past max_bytes held by them,
  // a store evicts: entries that serve no set first (remembered failures, sets past max_age), then
  // the oldest sets. A good set is never evicted to keep a failure: the failure goes unremembered.
  static constexpr std::size_t max_entries = 1024;
  static constexpr std::size_t max_bytes = std::size_t{64} << 20;
  // After a fetch for an issuer ends, the next waits this long: tokens the set cannot serve,
  // forged ones too, and sign-ins for a provider that fails do not turn into traffic at it.
  static constexpr std::chrono::seconds cool_down{10};

  // Fills itself through fetch_jwks on `client`, which must outlive the cache.
  explicit JwksCache(const http::client::Client& client, FetchSettings settings = {},
                     Clock clock = std::chrono::steady_clock::now);
  JwksCache(Fetch fetch, Clock clock);

  // The issuer's key set for one sign-in: the cached one while it is younger than max_age and
  // `serves` accepts it; else the set of a fetch, shared with every sign-in that needs one for the
  // issuer meanwhile and returned whether or not it serves. Within cool_down of the end of the
  // issuer's last fetch no fetch is made: the cached set is returned as it is or, past max_age or
  // when no set was ever fetched, that fetch's failure. A failed fetch gives its text and leaves
  // the set as it was; a later success replaces the failure. A cancelled wait throws
  // operation_aborted; the fetch goes on. A fetch that failed with busy_text (the server refused
  // it its turn) is not remembered: the next sign-in fetches. The cache must outlive the call. A
  // fetch is made for `vault` (the sign-in's), and charged to it; one shared is charged to the vault
  // of the sign-in that began it.
  boost::asio::awaitable<util::Result<Keys>> jwks_for(std::string issuer, Serves serves, std::string vault = {});

  // A configuration save's check that the provider serves its key set: as a sign-in whose token no
  // cached set serves, so it shares the issuer's fetch in flight, is answered within the cool-down
  // by the last fetch's set or failure, and stores what it fetches as any sign-in's fetch does.
  boost::asio::awaitable<util::Result<Keys>> probe(std::string issuer, std::string vault = {});

  std::size_t size() const;
  // Bytes the entries hold by their own count: key sets, issuers and remembered failures.
  std::size_t bytes() const;
  // Sign-ins waiting for another's fetch for this issuer (tests and figures).
  std::size_t waiting(std::string_view issuer) const;

 private:
  struct Entry {
    std::uint64_t generation;  // of the stored set, one per store; 0 while there is none
    std::chrono::steady_clock::time_point fetched_at;
    Keys keys;  // null: no fetch for the issuer has succeeded, only its failure is remembered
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
  void settle(const std::string& key, Flight& flight, const util::Result<Keys>* fetched) noexcept;
  // The lock is held for these.
  void store(const std::string& key, Keys keys);
  void remember_failure(const std::string& key, std::string failure);
  // Drops what can serve no more and evicts past max_entries or max_bytes; `kept` goes only when
  // it is a failure and the rest are sets.
  void bound(std::chrono::steady_clock::time_point now, const std::string& kept);
  static std::size_t bytes_of(const std::string& key, const Entry& e);

  Fetch fetch_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::uint64_t generations_ = 0;
};

}  // namespace tessaran::oidc
