#include "oidc/cache.hpp"

#include <algorithm>

namespace tessaran::oidc {

JwksCache::JwksCache(const http::client::Client& client, FetchSettings settings, Clock clock)
    : JwksCache([&client, settings](std::string issuer) { return fetch_jwks(client, std::move(issuer), settings); },
                std::move(clock)) {}

JwksCache::JwksCache(Fetch fetch, Clock clock) : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

std::optional<Jwks> JwksCache::serving(const std::string& key, const std::optional<std::string>& kid) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || clock_() - it->second.fetched_at >= max_age) return std::nullopt;
  const auto& keys = it->second.keys.keys;
  if (kid && std::none_of(keys.begin(), keys.end(), [&](const Jwk& k) { return k.kid == *kid; })) return std::nullopt;
  return it->second.keys;
}

void JwksCache::store(const std::string& key, const Jwks& keys) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // A stale entry never serves, so dropping it changes nothing but the memory it holds.
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.fetched_at >= max_age; });
  entries_.insert_or_assign(key, Entry{now, keys});
  while (entries_.size() > max_entries) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.fetched_at < b.second.fetched_at;
    }));
  }
}

boost::asio::awaitable<util::Result<Jwks>> JwksCache::jwks_for(std::string issuer, std::optional<std::string> kid) {
  const std::string key = issuer_base(issuer);
  if (auto cached = serving(key, kid)) co_return std::move(*cached);
  util::Result<Jwks> fetched = co_await fetch_(std::move(issuer));
  if (fetched) store(key, *fetched);
  co_return fetched;
}

std::size_t JwksCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tessaran::oidc
