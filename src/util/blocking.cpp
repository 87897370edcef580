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
    if (granted && !claimed) slots.give_back(holding, End::ours);
  }
  Slots& slots;
  const std::string destination;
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

// A waiter's place in the order of granting.
struct Slots::Rank {
  bool standing = false;
  std::size_t held = 0;
  Clock::time_point since{};

  // Whether a waiter of this rank goes before one of `other`'s that asked earlier.
  bool before(const Rank& other) const {
    if (standing != other.standing) return standing;
    if (held != other.held) return held < other.held;
    return standing && since < other.since;
  }
};

Slots::Slots(std::size_t count, std::size_t per_destination) : Slots(count, per_destination, Rules{}) {}

Slots::Slots(std::size_t count, std::size_t per_destination, Rules rules)
    : count_(count), per_destination_(per_destination == 0 ? count : per_destination), rules_(rules) {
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

bool Slots::has_standing(const std::string& destination) const {
  std::lock_guard lock(mutex_);
  return standing_of(destination, Clock::now()) != nullptr;
}

const Slots::Standing* Slots::standing_of(const std::string& destination, Clock::time_point now) const {
  const auto it = standing_.find(destination);
  if (it == standing_.end() || now - it->second.answered >= rules_.standing_for) return nullptr;
  return &it->second;
}

std::size_t Slots::held_by(const std::string& destination) const {
  const auto it = held_.find(destination);
  return it == held_.end() ? 0 : it->second;
}

std::size_t Slots::held_without_standing(Clock::time_point now) const {
  std::size_t n = 0;
  for (const auto& [destination, held] : held_) {
    if (!standing_of(destination, now)) n += held;
  }
  return n;
}

bool Slots::has_room(const std::string& destination, bool standing, std::size_t without_standing) const {
  if (holdings_.size() >= count_ || held_by(destination) >= per_destination_) return false;
  return standing || without_standing < (rules_.without_standing == 0 ? count_ : rules_.without_standing);
}

Slots::Rank Slots::rank_of(const Waiter& w, Clock::time_point now) const {
  const Standing* s = standing_of(w.destination, now);
  return {s != nullptr, held_by(w.destination), s ? s->since : Clock::time_point{}};
}

Slots::Holdings::iterator Slots::take_one(const std::string& destination, Clock::time_point now) {
  ++held_[destination];
  return holdings_.insert(holdings_.end(), Holding{destination, now, {}, false});
}

void Slots::note(const std::string& destination, End end, Clock::time_point now) {
  if (end == End::ours) return;
  const auto it = standing_.find(destination);
  if (end == End::failed) {
    if (it != standing_.end()) standing_.erase(it);
    return;
  }
  if (it != standing_.end()) {
    if (now - it->second.answered >= rules_.standing_for) it->second.since = now;
    it->second.answered = now;
    return;
  }
  if (standing_.size() >= rules_.max_destinations) {
    std::erase_if(standing_, [&](const auto& entry) { return now - entry.second.answered >= rules_.standing_for; });
  }
  if (standing_.size() < rules_.max_destinations) standing_.emplace(destination, Standing{now, now});
}

void Slots::settle(Clock::time_point now, Wakes& wakes) {
  // Every waiter left in line is one whose destination had no room; a freed slot, or a destination
  // that gained standing, may give room to one of them.
  std::size_t without_standing = held_without_standing(now);
  while (holdings_.size() < count_) {
    auto best = line_.end();
    Rank best_rank;
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      const Rank rank = rank_of(**it, now);
      if (!has_room((*it)->destination, rank.standing, without_standing)) continue;
      if (best == line_.end() || rank.before(best_rank)) {
        best = it;
        best_rank = rank;
      }
    }
    if (best == line_.end()) break;
    std::shared_ptr<Waiter> next = std::move(*best);
    line_.erase(best);
    next->holding = take_one(next->destination, now);
    if (!best_rank.standing) ++without_standing;
    next->decided = true;
    next->granted = true;
    if (auto handler = std::exchange(next->handler, std::nullopt)) wakes.woken.push_back(std::move(*handler));
    wakes.granted.push_back(std::move(next));
  }
  consider_cut(now, wakes);
}

void Slots::consider_cut(Clock::time_point now, Wakes& wakes) {
  if (rules_.cut_after.count() <= 0 || holdings_.size() < count_) return;
  // The waiter that the next freed slot goes to, if its destination has standing.
  Waiter* first = nullptr;
  Rank first_rank;
  for (const auto& w : line_) {
    const Rank rank = rank_of(*w, now);
    if (!rank.standing || rank.held >= per_destination_) continue;
    if (first == nullptr || rank.before(first_rank)) {
      first = w.get();
      first_rank = rank;
    }
  }
  if (first == nullptr || first->has_cut) return;
  // Only a transfer of a destination junior to the waiter's: one without standing, or whose run of
  // answers began later. Else destinations that gained standing together would cut each other's
  // transfers in turn, each wave of them young again, and a provider of long standing would wait
  // for each wave to reach cut_after.
  auto junior = [&](const Holding& h) {
    const Standing* s = standing_of(h.destination, now);
    return s == nullptr || s->since > first_rank.since;
  };
  // Holdings are in the order they were taken: the first that can be cut has run longest.
  const auto victim = std::find_if(holdings_.begin(), holdings_.end(),
                                   [&](const Holding& h) { return h.cut && !h.was_cut && junior(h); });
  if (victim == holdings_.end()) return;
  if (now - victim->since < rules_.cut_after) {
    alarm_at(victim->since + rules_.cut_after);
    return;
  }
  victim->was_cut = true;
  first->has_cut = true;
  // As if it had timed out: a destination whose transfers are cut has shown no answer.
  standing_.erase(victim->destination);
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

void Slots::give_back(Holdings::iterator holding, End end) noexcept {
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const std::string destination = std::move(holding->destination);
    holdings_.erase(holding);
    if (auto it = held_.find(destination); it != held_.end() && --it->second == 0) held_.erase(it);
    note(destination, end, now);
    settle(now, wakes);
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
  co_return co_await take(std::string(), deadline);
}

asio::awaitable<Slots::Held> Slots::take(std::string destination, Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(*this, destination);
  enum class Now { taken, too_late, queued } now;
  Holdings::iterator taken;
  {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      const auto at = Clock::now();
      // No waiter has room (each change hands room on at once), so one that has room goes ahead.
      if (has_room(destination, standing_of(destination, at) != nullptr, held_without_standing(at))) {
        taken = take_one(destination, at);
        now = Now::taken;
      } else if (at >= deadline) {
        now = Now::too_late;
      } else {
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
  static Slots slots(outgoing_in_flight, outgoing_per_destination,
                     Slots::Rules{outgoing_without_standing, outgoing_cut_after});
  return slots;
}

Slots& email_slots() {
  static Slots slots(email_in_flight);
  return slots;
}

}  // namespace tessaran::util
