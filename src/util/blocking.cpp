#include "util/blocking.hpp"

#include <openssl/crypto.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cmath>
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
  Waiter(Slots& s, std::string d, Tenants::iterator t) : slots(s), destination(std::move(d)), tenant(t) {}
  // A slot handed over to a coroutine that never resumed to take it (its executor went away)
  // goes back.
  ~Waiter() {
    if (granted && !claimed) slots.give_back(holding);
  }
  Slots& slots;
  const std::string destination;
  const Tenants::iterator tenant;
  // Set once the waiting coroutine has suspended; taken by whoever wakes it.
  std::optional<Handler> handler;
  bool decided = false;  // granted, timed out or cancelled; out of the line
  bool granted = false;
  bool claimed = false;
  bool has_cut = false;  // it has cut a transfer to make room for itself
  Holdings::iterator holding;
};

struct Slots::Wakes {
  std::vector<Handler> woken;
  // Released after the lock: the last reference to a waiter gives back a slot it never claimed.
  std::vector<std::shared_ptr<Waiter>> granted;
  std::vector<std::function<void()>> cuts;

  void run() {
    for (Handler& handler : woken) resume(std::move(handler), {});
    for (auto& cut : cuts) cut();
  }
};

namespace {

double seconds(Slots::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Slots::Slots(std::size_t count, std::size_t per_destination) : Slots(count, per_destination, Rules{}) {}

Slots::Slots(std::size_t count, std::size_t per_destination, Rules rules)
    : count_(count),
      per_destination_(per_destination == 0 ? count : per_destination),
      rules_(rules),
      tenants_(rules.half_life, rules.max_idle_tenants) {
  if (rules_.cut_after.count() > 0) alarm_thread_ = std::thread([this] { run_alarm(); });
}

Slots::~Slots() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  alarm_changed_.notify_all();
  if (alarm_thread_.joinable()) alarm_thread_.join();
}

std::size_t Slots::in_use() const {
  std::lock_guard lock(mutex_);
  return holdings_.size();
}

std::size_t Slots::in_use(const std::string& destination) const {
  std::lock_guard lock(mutex_);
  return held_by(destination);
}

std::size_t Slots::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

double Slots::charge(const std::string& tenant) const {
  std::lock_guard lock(mutex_);
  return tenants_.charge(tenant, Clock::now());
}

std::size_t Slots::tenants() const {
  std::lock_guard lock(mutex_);
  return tenants_.size();
}

std::size_t Slots::held_by(const std::string& destination) const {
  const auto it = held_.find(destination);
  return it == held_.end() ? 0 : it->second;
}

bool Slots::has_room(const std::string& destination) const {
  return holdings_.size() < count_ && held_by(destination) < per_destination_;
}

Slots::Holdings::iterator Slots::take_one(const std::string& destination, Tenants::iterator tenant,
                                         Clock::time_point now) {
  ++held_[destination];
  tenants_.hold(tenant, now);
  return holdings_.insert(holdings_.end(), Holding{destination, tenant, now, {}, false});
}

void Slots::settle(Clock::time_point now, Wakes& wakes) {
  // Every waiter left in line is one whose destination had no room; a freed slot may give room to
  // one of them.
  while (holdings_.size() < count_) {
    auto best = line_.end();
    double best_charge = 0;
    std::size_t best_holding = 0;
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      if (!has_room((*it)->destination)) continue;
      const Charges::Tenant& t = (*it)->tenant->second;
      const double c = tenants_.charge(t, now);
      if (best == line_.end() || c < best_charge || (c == best_charge && t.holding < best_holding)) {
        best = it;
        best_charge = c;
        best_holding = t.holding;
      }
    }
    if (best == line_.end()) break;
    std::shared_ptr<Waiter> next = std::move(*best);
    line_.erase(best);
    next->holding = take_one(next->destination, next->tenant, now);
    tenants_.stop_waiting(next->tenant);
    next->decided = true;
    next->granted = true;
    if (auto handler = std::exchange(next->handler, std::nullopt)) wakes.woken.push_back(std::move(*handler));
    wakes.granted.push_back(std::move(next));
  }
  consider_cut(now, wakes);
}

void Slots::consider_cut(Clock::time_point now, Wakes& wakes) {
  if (rules_.cut_after.count() <= 0 || holdings_.size() < count_ || line_.empty()) return;
  // The waiter that the next freed slot goes to, of those whose destination would have room.
  Waiter* first = nullptr;
  double first_charge = 0;
  for (const auto& w : line_) {
    if (held_by(w->destination) >= per_destination_) continue;
    const double c = tenants_.charge(w->tenant->second, now);
    if (first == nullptr || c < first_charge) {
      first = w.get();
      first_charge = c;
    }
  }
  if (first == nullptr || first->has_cut) return;
  // Only a tenant charged more by over what the cut one has run at least, so that the slot never
  // goes to one that, having held it as long, would be the more charged of the two; else tenants of
  // like charges would cut each other's transfers in turn.
  const double above = first_charge + seconds(rules_.cut_after);
  auto victim = holdings_.end();
  double victim_charge = 0;
  std::optional<Clock::time_point> ripe;  // when the first of the others reaches cut_after
  // Holdings are in the order they were taken: of a tenant's, the first has run longest.
  for (auto it = holdings_.begin(); it != holdings_.end(); ++it) {
    if (!it->cut || it->was_cut || it->tenant == first->tenant) continue;
    if (now - it->since < rules_.cut_after) {
      if (!ripe) ripe = it->since + rules_.cut_after;
      continue;
    }
    const double c = tenants_.charge(it->tenant->second, now);
    if (c > above && (victim == holdings_.end() || c > victim_charge)) {
      victim = it;
      victim_charge = c;
    }
  }
  if (victim == holdings_.end()) {
    // Charges grow while slots are held: look again in a while, or when a transfer comes of age.
    alarm_at(std::min(ripe.value_or(now + rules_.cut_after), now + rules_.cut_after));
    return;
  }
  victim->was_cut = true;
  first->has_cut = true;
  wakes.cuts.push_back(victim->cut);
}

void Slots::alarm_at(Clock::time_point at) {
  if (alarm_ && *alarm_ <= at) return;
  alarm_ = at;
  alarm_changed_.notify_all();
}

void Slots::run_alarm() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!alarm_) {
      alarm_changed_.wait(lock);
      continue;
    }
    const auto at = *alarm_;
    if (Clock::now() < at) {
      alarm_changed_.wait_until(lock, at);
      continue;
    }
    alarm_.reset();
    {
      Wakes wakes;
      consider_cut(Clock::now(), wakes);
      lock.unlock();
      wakes.run();
    }
    lock.lock();
  }
}

void Slots::give_back(Holdings::iterator holding) noexcept {
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    tenants_.let_go(holding->tenant, now);
    if (auto it = held_.find(holding->destination); it != held_.end() && --it->second == 0) held_.erase(it);
    holdings_.erase(holding);
    settle(now, wakes);
    tenants_.forget(now);
  }
  wakes.run();
}

void Slots::Held::on_cut(std::function<void()> cut) {
  if (slots_ == nullptr) return;
  Wakes wakes;
  {
    std::lock_guard lock(slots_->mutex_);
    holding_->cut = std::move(cut);
    // A waiter that found nothing to cut may find this one.
    slots_->consider_cut(Clock::now(), wakes);
  }
  wakes.run();
}

bool Slots::Held::was_cut() const {
  if (slots_ == nullptr) return false;
  std::lock_guard lock(slots_->mutex_);
  return holding_->was_cut;
}

asio::awaitable<Slots::Held> Slots::take(Clock::time_point deadline) {
  co_return co_await take(std::string(), std::string(), deadline);
}

asio::awaitable<Slots::Held> Slots::take(std::string destination, Clock::time_point deadline) {
  co_return co_await take(std::move(destination), std::string(), deadline);
}

asio::awaitable<Slots::Held> Slots::take(std::string destination, std::string tenant_name, Clock::time_point deadline) {
  std::shared_ptr<Waiter> waiter;
  enum class Now { taken, too_late, queued } now;
  Holdings::iterator taken;
  {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      const auto at = Clock::now();
      const auto t = tenants_.tenant(tenant_name, at);
      // No waiter has room (each change hands room on at once), so one that has room goes ahead.
      if (has_room(destination)) {
        taken = take_one(destination, t, at);
        now = Now::taken;
      } else if (at >= deadline) {
        now = Now::too_late;
        tenants_.forget(at);
      } else {
        waiter = std::make_shared<Waiter>(*this, destination, t);
        tenants_.wait(t);
        line_.push_back(waiter);
        now = Now::queued;
        consider_cut(at, wakes);
      }
    }
    wakes.run();
  }
  if (now == Now::taken) co_return Held(this, taken);
  if (now == Now::too_late) co_return Held();
  // Out of the line, unless a slot came first; the coroutine's own wake-up is `why`.
  auto leave = [this, waiter](error_code why) {
    Wakes wakes;
    std::optional<Handler> parked;
    {
      std::lock_guard lock(mutex_);
      if (waiter->decided) return;
      waiter->decided = true;
      line_.remove(waiter);
      tenants_.stop_waiting(waiter->tenant);
      tenants_.forget(Clock::now());
      parked = std::exchange(waiter->handler, std::nullopt);
      // The next in line may be one that has cut nothing yet.
      consider_cut(Clock::now(), wakes);
    }
    if (parked) resume(std::move(*parked), why);
    wakes.run();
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
  co_return granted ? Held(this, waiter->holding) : Held();
}

boost::asio::thread_pool& blocking_pool() {
  // OpenSSL must be set up before the pool exists, so its exit-time cleanup runs after the pool is gone.
  static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)openssl_ready;
  // Four jobs at once keeps Argon2id (19 MiB each) well under 100 MiB however many requests wait.
  static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  return pool;
}

void make_io_services(asio::io_context& context) {
  // Each object makes its service once for the context; the first of them makes the reactor.
  asio::steady_timer timer(context);
  asio::ip::tcp::socket socket(context);
  asio::posix::stream_descriptor descriptor(context);
}

void start_pools() {
  for (asio::thread_pool* pool : {&blocking_pool(), &outgoing_pool()}) asio::steady_timer timer(*pool);
}

boost::asio::thread_pool& outgoing_pool() {
  static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)openssl_ready;
  // A lookup waits at most half a request's connect time; these are what a slow resolver can hold.
  static boost::asio::thread_pool pool(16);
  return pool;
}

Slots& outgoing_slots() {
  static Slots slots(outgoing_in_flight, outgoing_per_destination, Slots::Rules{outgoing_cut_after});
  return slots;
}

Slots& email_slots() {
  static Slots slots(email_in_flight);
  return slots;
}

}  // namespace tessaran::util
