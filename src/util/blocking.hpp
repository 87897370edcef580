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
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/charges.hpp"

namespace tessaran::util {

// The process-wide pool for CPU-heavy or blocking work (Argon2id, sealing). Its fixed thread
// count bounds how many such jobs run at once, and so their memory.
boost::asio::thread_pool& blocking_pool();

// Makes the services that I/O objects on `context` use, its reactor among them (an epoll descriptor,
// an eventfd and a timer descriptor), which Asio otherwise makes with the first such object: made at
// start-up, running short of descriptors later fails one socket instead of throwing where nothing
// catches it. Throws boost::system::system_error when they cannot be made.
void make_io_services(boost::asio::io_context& context);
// The blocking pools, with the services of the timers their jobs set.
void start_pools();

// A number of slots that coroutines take and give back, each for a destination and a tenant. One
// destination holds at most `per_destination` of them at once, so that it cannot take every slot
// from the others. Past that, takers wait in line holding no thread, each until its own deadline.
//
// Slots are shared by what each tenant has used: a tenant is charged slot-time while each of its
// slots is held, and its charge decays (Rules::half_life), so that what it used long ago counts
// little. A freed slot goes to the waiter whose tenant has the least charge; among equals, to the
// one that asked first. A tenant that has used none is served at the next freed slot, whoever holds
// the rest; nothing but not holding slots lowers a charge. And when every slot is taken, the first
// in line may cut a transfer of a tenant charged more than itself by over Rules::cut_after (in
// slot-seconds), once that transfer has run cut_after: the one of the tenant charged most, the
// longest running of that tenant's. The cut one's holder ends it as the server's refusal.
class Slots {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rules {
    // How long a transfer runs before a waiter of a tenant charged less may cut it; 0: none is ever cut.
    std::chrono::milliseconds cut_after{0};
    // How long a charge takes to halve.
    std::chrono::milliseconds half_life{std::chrono::minutes(1)};
    // The most tenants whose charge is remembered while they neither hold nor wait (see Charges).
    std::size_t max_idle_tenants = 4096;
  };

  // per_destination 0: any destination may hold all of them.
  explicit Slots(std::size_t count, std::size_t per_destination = 0);
  Slots(std::size_t count, std::size_t per_destination, Rules rules);
  ~Slots();
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

 private:
  using Tenants = Charges;
  struct Holding {
    std::string destination;
    Tenants::iterator tenant;
    Clock::time_point since;
    std::function<void()> cut;  // empty: the holder cannot be cut
    bool was_cut = false;
  };
  using Holdings = std::list<Holding>;

 public:
  // A slot taken, given back when destroyed or by give_back (from any thread); empty when none
  // was taken.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)), holding_(other.holding_) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        give_back();
        slots_ = std::exchange(other.slots_, nullptr);
        holding_ = other.holding_;
      }
      return *this;
    }
    ~Held() { give_back(); }
    explicit operator bool() const { return slots_ != nullptr; }
    void give_back() noexcept {
      if (auto* s = std::exchange(slots_, nullptr)) s->give_back(holding_);
    }
    // Lets a waiter cut this holder: `cut` is called at most once, from any thread and never under
    // the slots' lock, and ends the holder's transfer, which then gives the slot back.
    void on_cut(std::function<void()> cut);
    // Whether a waiter cut it (its holder is to end at once, as the server's refusal).
    bool was_cut() const;

   private:
    friend class Slots;
    Held(Slots* slots, Holdings::iterator holding) : slots_(slots), holding_(holding) {}
    Slots* slots_ = nullptr;
    Holdings::iterator holding_;
  };

  // A slot, or an empty Held when `deadline` passes first. The caller resumes on its own executor.
  // A cancelled wait throws operation_aborted and leaves the line. The slots must outlive the call
  // and every Held. Takes without a tenant share one.
  boost::asio::awaitable<Held> take(std::string destination, std::string tenant, Clock::time_point deadline);
  boost::asio::awaitable<Held> take(std::string destination, Clock::time_point deadline);
  boost::asio::awaitable<Held> take(Clock::time_point deadline);

  std::size_t count() const { return count_; }
  std::size_t per_destination() const { return per_destination_; }
  std::size_t in_use() const;
  std::size_t in_use(const std::string& destination) const;
  std::size_t waiting() const;
  // A tenant's charge now, in slot-seconds; 0 for one not remembered.
  double charge(const std::string& tenant) const;
  // Tenants remembered, those that hold or wait among them.
  std::size_t tenants() const;

 private:
  struct Waiter;
  // What a change of the slots leaves to do once the lock is released.
  struct Wakes;

  void give_back(Holdings::iterator holding) noexcept;
  // These need the lock.
  std::size_t held_by(const std::string& destination) const;
  bool has_room(const std::string& destination) const;
  Holdings::iterator take_one(const std::string& destination, Tenants::iterator tenant, Clock::time_point now);
  // Hands freed room to the line, then lets the first in line cut.
  void settle(Clock::time_point now, Wakes& wakes);
  void consider_cut(Clock::time_point now, Wakes& wakes);
  void alarm_at(Clock::time_point at);
  void run_alarm();

  const std::size_t count_;
  const std::size_t per_destination_;
  const Rules rules_;
  mutable std::mutex mutex_;
  Holdings holdings_;                                     // in the order they were taken
  std::map<std::string, std::size_t, std::less<>> held_;  // by destination, none at 0
  Charges tenants_;
  std::list<std::shared_ptr<Waiter>> line_;  // in the order they asked
  // Wakes the line when the oldest transfer reaches cut_after; only with cutting on.
  std::optional<Clock::time_point> alarm_;
  std::condition_variable alarm_changed_;
  bool stopping_ = false;
  std::thread alarm_thread_;
};

// The pool for name lookups of hosts that go through a proxy, which block on the resolver; kept
// apart so that a slow resolver cannot hold up the CPU-heavy work above.
boost::asio::thread_pool& outgoing_pool();

// Calls to remote peers (identity providers and any other but the e-mail service) in flight at once
// in the process, and how many of them one destination may hold. The calls hold no thread; each is
// charged to the vault it is made for.
inline constexpr std::size_t outgoing_in_flight = 256;
inline constexpr std::size_t outgoing_per_destination = outgoing_in_flight / 8;
// How long an outgoing request runs before a request of a vault charged less may cut it.
inline constexpr std::chrono::milliseconds outgoing_cut_after{2000};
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
