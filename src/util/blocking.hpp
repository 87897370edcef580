#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tessaran::util {

// The process-wide pool for CPU-heavy or blocking work (Argon2id, sealing). Its fixed thread
// count bounds how many such jobs run at once, and so their memory.
boost::asio::thread_pool& blocking_pool();

// A number of slots that coroutines take and give back, each for a destination. One destination holds
// at most `per_destination` of them at once, so that it cannot take every slot from the others. Past
// that, takers wait in line holding no thread, each until its own deadline; a freed slot goes to the
// waiter whose destination holds the fewest, the earliest of those first.
class Slots {
 public:
  // per_destination 0: any destination may hold all of them.
  explicit Slots(std::size_t count, std::size_t per_destination = 0)
      : count_(count), per_destination_(per_destination == 0 ? count : per_destination) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A slot taken, given back when destroyed or by give_back (from any thread); empty when none
  // was taken.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)), destination_(std::move(other.destination_)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        give_back();
        slots_ = std::exchange(other.slots_, nullptr);
        destination_ = std::move(other.destination_);
      }
      return *this;
    }
    ~Held() { give_back(); }
    explicit operator bool() const { return slots_ != nullptr; }
    void give_back() noexcept {
      if (auto* s = std::exchange(slots_, nullptr)) s->give_back(destination_);
    }

   private:
    friend class Slots;
    Held(Slots* slots, std::string destination) : slots_(slots), destination_(std::move(destination)) {}
    Slots* slots_ = nullptr;
    std::string destination_;
  };

  // A slot, or an empty Held when `deadline` passes first. The caller resumes on its own executor.
  // A cancelled wait throws operation_aborted and leaves the line. The slots must outlive the call
  // and every Held.
  boost::asio::awaitable<Held> take(std::string destination, std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<Held> take(std::chrono::steady_clock::time_point deadline);

  std::size_t count() const { return count_; }
  std::size_t per_destination() const { return per_destination_; }
  std::size_t in_use() const;
  std::size_t in_use(const std::string& destination) const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  void give_back(const std::string& destination) noexcept;
  bool has_room(const std::string& destination) const;
  void take_one(const std::string& destination);

  const std::size_t count_;
  const std::size_t per_destination_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::map<std::string, std::size_t, std::less<>> held_;  // by destination, none at 0
  std::list<std::shared_ptr<Waiter>> line_;               // in the order they asked
};

// The pool for name lookups of hosts that go through a proxy, which block on the resolver; kept
// apart so that a slow resolver cannot hold up the CPU-heavy work above.
boost::asio::thread_pool& outgoing_pool();

// Calls to remote peers (identity providers and any other but the e-mail service) in flight at once
// in the process, and how many of them one destination may hold. The calls hold no thread.
inline constexpr std::size_t outgoing_in_flight = 256;
inline constexpr std::size_t outgoing_per_destination = outgoing_in_flight / 8;
Slots& outgoing_slots();
// The e-mail service's own, which no other call takes.
inline constexpr std::size_t email_in_flight = 32;
Slots& email_slots();

// Runs f on the pool and resumes the caller on its own executor with the result (exceptions
// propagate). Once the result is handed over, the pool thread holds nothing of the caller's: the
// result goes through the caller's io_context with an untracked executor, so a pool thread never
// outlives a context it still refers to.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "blocking jobs return their result");
  namespace asio = boost::asio;
  const auto caller = co_await asio::this_coro::executor;
  // Callers run on io_contexts; a job started from a pool thread answers through the handler's executor.
  asio::execution_context& context = asio::query(caller, asio::execution::context);
  asio::io_context* io = &context == &blocking_pool() || &context == &outgoing_pool()
                             ? nullptr
                             : static_cast<asio::io_context*>(&context);
  // g++ 12 destroys a closure temporary inside a co_await expression twice: keep it named.
  auto initiation = [&pool, io](auto handler, F job) {
    using Handler = decltype(handler);
    struct State {
      Handler handler;
      std::exception_ptr error;
      std::optional<R> value;
    };
    auto state = std::make_shared<State>(State{std::move(handler), nullptr, std::nullopt});
    asio::post(pool, [state, io, job = std::move(job)]() mutable {
      try {
        state->value.emplace(job());
      } catch (...) {
        state->error = std::current_exception();
      }
      auto deliver = [state]() mutable {
        Handler h = std::move(state->handler);
        auto executor = asio::get_associated_executor(h);
        asio::dispatch(executor, [h = std::move(h), e = state->error, v = std::move(state->value)]() mutable {
          std::move(h)(e, std::move(v));
        });
      };
      if (io) {
        asio::post(io->get_executor(), std::move(deliver));
      } else {
        deliver();
      }
    });
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(std::exception_ptr, std::optional<R>)>(
      std::move(initiation), asio::use_awaitable, std::move(f));
  co_return std::move(*result);
}

// Runs f on the blocking pool; the caller resumes on its own executor. Exceptions propagate.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  co_return co_await run_on(blocking_pool(), std::move(f));
}

}  // namespace tessaran::util
