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
  explicit Waiter(Slots& s) : slots(s) {}
  // A slot handed over to a coroutine that never resumed to take it (its executor went away)
  // goes back.
  ~Waiter() {
    if (granted && !claimed) slots.give_back();
  }
  Slots& slots;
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

std::size_t Slots::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

void Slots::give_back() noexcept {
  std::shared_ptr<Waiter> next;
  std::optional<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    if (line_.empty()) {
      --in_use_;
    } else {
      // The slot passes straight to the first in line.
      next = std::move(line_.front());
      line_.pop_front();
      next->decided = true;
      next->granted = true;
      handler = std::exchange(next->handler, std::nullopt);
    }
  }
  if (handler) resume(std::move(*handler), {});
}

asio::awaitable<Slots::Held> Slots::take(std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(*this);
  enum class Now { taken, too_late, queued } now;
  {
    std::lock_guard lock(mutex_);
    if (in_use_ < count_ && line_.empty()) {
      ++in_use_;
      now = Now::taken;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      now = Now::too_late;
    } else {
      line_.push_back(waiter);
      now = Now::queued;
    }
  }
  if (now == Now::taken) co_return Held(this);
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
  co_return granted ? Held(this) : Held();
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
  static boost::asio::thread_pool pool(outgoing_in_flight);
  return pool;
}

Slots& outgoing_slots() {
  static Slots slots(outgoing_in_flight);
  return slots;
}

}  // namespace tessaran::util
