#include "oidc/cache.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <list>
#include <utility>
#include <vector>

#include "util/resume.hpp"

namespace tessaran::oidc {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Handler = asio::any_completion_handler<void(error_code)>;

using util::resume;

}  // namespace

struct JwksCache::Waiter {
  // Set once the waiting coroutine has suspended; taken by whoever wakes it.
  std::optional<Handler> handler;
  // The fetch ended, its leader went away, or the wait was cancelled.
  bool woken = false;
};

struct JwksCache::Flight {
  std::list<std::shared_ptr<Waiter>> waiters;
  // Set when the fetch ends; none when its leader went away without one.
  std::optional<util::Result<Keys>> result;

  // Marks every waiter woken; the handlers of those already suspended.
  std::vector<Handler> wake() {
    std::vector<Handler> handlers;
    for (auto& w : waiters) {
      w->woken = true;
      if (w->handler) handlers.push_back(std::move(*std::exchange(w->handler, std::nullopt)));
    }
    waiters.clear();
    return handlers;
  }
};

struct JwksCache::Look {
  std::uint64_t generation = 0;  // 0: no set stored
  Keys keys;                     // null: no set, or past max_age
};

struct JwksCache::Step {
  enum class Kind { answered, again, join, lead } kind;
  std::optional<util::Result<Keys>> answer = std::nullopt;
  std::shared_ptr<Flight> flight = nullptr;
  std::shared_ptr<Waiter> waiter = nullptr;
};

// The fetching sign-in's hold on its flight: when its coroutine ends without the fetch's result
// (an exception, or its frame destroyed with its io_context), the waiters are woken to try again.
class JwksCache::Lead {
 public:
  Lead(JwksCache& cache, const std::string& key, std::shared_ptr<Flight> flight)
      : cache_(cache), key_(key), flight_(std::move(flight)) {}
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;
  ~Lead() {
    if (flight_) cache_.settle(key_, *flight_, nullptr);
  }
  void land(const util::Result<Keys>& fetched) { cache_.settle(key_, *std::exchange(flight_, nullptr), &fetched); }

 private:
  JwksCache& cache_;
  const std::string& key_;
  std::shared_ptr<Flight> flight_;
};

JwksCache::JwksCache(const http::client::Client& client, FetchSettings settings, Clock clock)
    : JwksCache(
          [&client, settings](std::string issuer, std::string vault) {
            return fetch_jwks(client, std::move(issuer), settings, std::move(vault));
          },
          std::move(clock)) {}

JwksCache::JwksCache(Fetch fetch, Clock clock) : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

JwksCache::Look JwksCache::look(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  if (!it->second.keys || clock_() - it->second.fetched_at >= max_age) return {it->second.generation, nullptr};
  return {it->second.generation, it->second.keys};
}

JwksCache::Step JwksCache::next_step(const std::string& key, Look seen) {
  std::lock_guard lock(mutex_);
  if (const auto f = flights_.find(key); f != flights_.end()) {
    auto waiter = std::make_shared<Waiter>();
    f->second->waiters.push_back(waiter);
    return {Step::Kind::join, std::nullopt, f->second, std::move(waiter)};
  }
  const auto it = entries_.find(key);
  // A set stored while this sign-in judged the one it saw is judged in its turn.
  if ((it == entries_.end() ? 0 : it->second.generation) != seen.generation) return {Step::Kind::again};
  if (it != entries_.end() && clock_() - it->second.tried_at < cool_down) {
    if (seen.keys) return {Step::Kind::answered, std::move(seen.keys)};
    if (it->second.failure) return {Step::Kind::answered, util::Failure{*it->second.failure}};
  }
  auto flight = std::make_shared<Flight>();
  flights_.emplace(key, flight);
  return {Step::Kind::lead, std::nullopt, std::move(flight)};
}

asio::awaitable<void> JwksCache::wait(std::shared_ptr<Flight> flight, std::shared_ptr<Waiter> waiter) {
  // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
  auto park = [this, flight, waiter](auto handler) {
    std::unique_lock lock(mutex_);
    if (waiter->woken) {
      lock.unlock();
      resume(Handler(std::move(handler)), {});
      return;
    }
    Handler h(std::move(handler));
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([this, flight, waiter](asio::cancellation_type) {
        std::unique_lock cancelling(mutex_);
        if (waiter->woken) return;
        waiter->woken = true;
        flight->waiters.remove(waiter);
        auto taken = std::exchange(waiter->handler, std::nullopt);
        cancelling.unlock();
        if (taken) resume(std::move(*taken), asio::error::operation_aborted);
      });
    }
    waiter->handler.emplace(std::move(h));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(park, asio::use_awaitable);
}

void JwksCache::settle(const std::string& key, Flight& flight, const util::Result<Keys>* fetched) noexcept {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (const auto f = flights_.find(key); f != flights_.end() && f->second.get() == &flight) flights_.erase(f);
    if (fetched) {
      if (*fetched) {
        store(key, **fetched);
      } else if (fetched->error() != busy_text) {
        remember_failure(key, fetched->error());
      }
      flight.result = *fetched;
    }
    handlers = flight.wake();
  }
  for (auto& h : handlers) resume(std::move(h), {});
}

void JwksCache::store(const std::string& key, Keys keys) {
  const auto now = clock_();
  entries_.insert_or_assign(key, Entry{++generations_, now, std::move(keys), now, std::nullopt});
  bound(now, key);
}

void JwksCache::remember_failure(const std::string& key, std::string failure) {
  const auto now = clock_();
  // The issuer's failure is kept even where no set ever came: without it each sign-in for a
  // provider that is down would be a fetch, and a nonce is issued to any signed device.
  auto [it, added] = entries_.try_emplace(key, Entry{0, {}, nullptr, now, std::nullopt});
  it->second.tried_at = now;
  it->second.failure = std::move(failure);
  if (added) bound(now, key);
}

std::size_t JwksCache::bytes_of(const std::string& key, const Entry& e) {
  // The map's node and the entry, the issuer, and what the entry holds.
  constexpr std::size_t node = 64 + sizeof(std::string) + sizeof(Entry);
  return node + key.capacity() + (e.keys ? e.keys->bytes() : 0) + (e.failure ? e.failure->capacity() : 0);
}

void JwksCache::bound(std::chrono::steady_clock::time_point now, const std::string& kept) {
  auto serves_no_more = [now](const Entry& e) { return !e.keys || now - e.fetched_at >= max_age; };
  // An entry with no set that serves is only a failure to remember; once its cool-down is over,
  // dropping it changes nothing but the memory it holds.
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    return item.first != kept && serves_no_more(e) && now - e.tried_at >= cool_down;
  });
  std::size_t held = 0;
  for (const auto& [key, e] : entries_) held += bytes_of(key, e);
  auto since = [](const Entry& e) { return e.keys ? e.fetched_at : e.tried_at; };
  // Failures go before sets, and the older before the newer.
  auto goes_before = [&](const Entry& a, const Entry& b) {
    if (serves_no_more(a) != serves_no_more(b)) return serves_no_more(a);
    return since(a) < since(b);
  };
  while (entries_.size() > max_entries || held > max_bytes) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != kept && (victim == entries_.end() || goes_before(it->second, victim->second))) victim = it;
    }
    if (const auto k = entries_.find(kept);
        k != entries_.end() && serves_no_more(k->second) && (victim == entries_.end() || !serves_no_more(victim->second)))
      victim = k;
    if (victim == entries_.end()) return;
    held -= bytes_of(victim->first, victim->second);
    entries_.erase(victim);
  }
}

asio::awaitable<util::Result<JwksCache::Keys>> JwksCache::jwks_for(std::string issuer, Serves serves, std::string vault) {
  const std::string key = issuer_base(issuer);
  for (;;) {
    Look seen = look(key);
    if (seen.keys && serves(*seen.keys)) co_return std::move(seen.keys);
    Step step = next_step(key, std::move(seen));
    if (step.kind == Step::Kind::answered) co_return std::move(*step.answer);
    if (step.kind == Step::Kind::join) {
      co_await wait(step.flight, step.waiter);
      std::optional<util::Result<Keys>> result;
      {
        std::lock_guard lock(mutex_);
        result = step.flight->result;
      }
      if (result) co_return std::move(*result);
    } else if (step.kind == Step::Kind::lead) {
      Lead lead(*this, key, std::move(step.flight));
      util::Result<Jwks> fetched = co_await fetch_(issuer, std::move(vault));
      const util::Result<Keys> shared = fetched ? util::Result<Keys>(std::make_shared<const Jwks>(std::move(*fetched)))
                                                : util::Result<Keys>(util::Failure{fetched.error()});
      lead.land(shared);
      co_return shared;
    }
  }
}

asio::awaitable<util::Result<JwksCache::Keys>> JwksCache::probe(std::string issuer, std::string vault) {
  Serves never = [](const Jwks&) { return false; };  // named: see wait()
  co_return co_await jwks_for(std::move(issuer), std::move(never), std::move(vault));
}

std::size_t JwksCache::bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t held = 0;
  for (const auto& [key, e] : entries_) held += bytes_of(key, e);
  return held;
}

std::size_t JwksCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t JwksCache::waiting(std::string_view issuer) const {
  std::lock_guard lock(mutex_);
  const auto f = flights_.find(issuer_base(issuer));
  return f == flights_.end() ? 0 : f->second->waiters.size();
}

}  // namespace tessaran::oidc
