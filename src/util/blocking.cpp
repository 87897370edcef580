#include "util/blocking.hpp"

#include <openssl/crypto.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "util/resume.hpp"

namespace tessaran::util {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Handler = asio::any_completion_handler<void(error_code)>;

}  // namespace

struct Slots::Waiter {
  Waiter(Slots& s, std::string d) : slots(s), destination(std::move(d)) {}
  // A slot handed over to a coroutine that never resumed to take it (its executor went away)
  // goes back.
  ~Waiter() {
    if (granted && !claimed) slots.give_back(destination);
  }
  Slots& slots;
  const std::string destination;
  // Set once the waiting coroutine has suspended; taken by whoever wakes it.
  std::optional<Handler> handler;
  bool decided = false;  // granted, timed out or cancelled; out of the line
  bool granted = false;
  bool claimed = false;
};

std::size_t Slots::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t Slots::in_use(const std::string& destination) const {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(destination);
  return it == held_.end() ? 0 : it->second;
}

std::size_t Slots::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

bool Slots::has_room(const std::string& destination) const {
  if (in_use_ >= count_) return false;
  const auto it = held_.find(destination);
  return it == held_.end() || it->second < per_destination_;
}

void Slots::take_one(const std::string& destination) {
  ++in_use_;
  ++held_[destination];
}

void Slots::give_back(const std::string& destination) noexcept {
  std::vector<Handler> woken;
  // Released after the lock: the last reference to a waiter gives back a slot it never claimed.
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    if (auto it = held_.find(destination); it != held_.end() && --it->second == 0) held_.erase(it);
    // Every waiter left in line is one whose destination had no room; a freed slot may give room to
    // one of them. The fewest held goes first, so that a destination with many in line cannot keep
    // the others waiting; among equals the one that asked first.
    while (in_use_ < count_) {
      auto best = line_.end();
      std::size_t fewest = 0;
      for (auto it = line_.begin(); it != line_.end(); ++it) {
        if (!has_room((*it)->destination)) continue;
        const auto found = held_.find((*it)->destination);
        const std::size_t held = found == held_.end() ? 0 : found->second;
        if (best == line_.end() || held < fewest) {
          best = it;
          fewest = held;
        }
      }
      if (best == line_.end()) break;
      std::shared_ptr<Waiter> next = std::move(*best);
      line_.erase(best);
      take_one(next->destination);
      next->decided = true;
      next->granted = true;
      if (auto handler = std::exchange(next->handler, std::nullopt)) woken.push_back(std::move(*handler));
      granted.push_back(std::move(next));
    }
  }
  for (Handler& handler : woken) resume(std::move(handler), {});
}

asio::awaitable<Slots::Held> Slots::take(std::chrono::steady_clock::time_point deadline) {
  co_return co_await take(std::string(), deadline);
}

asio::awaitable<Slots::Held> Slots::take(std::string destination, std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(*this, destination);
  enum class Now { taken, too_late, queued } now;
  {
    std::lock_guard lock(mutex_);
    // No waiter has room (each give-back hands room on at once), so one that has room goes ahead.
    if (has_room(destination)) {
      take_one(destination);
      now = Now::taken;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      now = Now::too_late;
    } else {
      line_.push_back(waiter);
      now = Now::queued;
    }
  }
  if (now == Now::taken) co_return Held(this, std::move(destination));
  if (now == Now::too_late) co_return Held();
  // Out of the line, unless a slot came first; the coroutine's own wake-up is `why`.
  auto leave = [this, waiter](error_code why) {
    std::unique_lock lock(mutex_);
    if (waiter->decided) return;
    waiter->decided = true;
    line_.remove(waiter);
    auto taken = std::exchange(waiter->handler, std::nullopt);
    lock.unlock();
    if (taken) resume(std::move(*taken), why);
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([leave](error_code ec) {
    if (!ec) leave({});
  });
  // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
  auto park = [this, waiter, leave](auto handler) {
    std::unique_lock lock(mutex_);
    if (waiter->decided) {
      lock.unlock();
      resume(Handler(std::move(handler)), {});
      return;
    }
    Handler h(std::move(handler));
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([leave](asio::cancellation_type) { leave(asio::error::operation_aborted); });
    }
    waiter->handler.emplace(std::move(h));
  };
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(park, asio::use_awaitable);
  } catch (...) {
    timer.cancel();
    throw;
  }
  timer.cancel();
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->claimed = waiter->granted;
  }
  co_return granted ? Held(this, std::move(destination)) : Held();
}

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
  // A lookup waits at most half a request's connect time; these are what a slow resolver can hold.
  static boost::asio::thread_pool pool(16);
  return pool;
}

Slots& outgoing_slots() {
  static Slots slots(outgoing_in_flight, outgoing_per_destination);
  return slots;
}

Slots& email_slots() {
  static Slots slots(email_in_flight);
  return slots;
}

}  // namespace tessaran::util
