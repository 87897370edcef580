#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace tessaran::http {

// The memory all request bodies not yet handled may hold, over every connection of the process.
// A body claims its bytes before it reads them; one that finds no room waits in line, reading
// nothing (a body that has begun and needs more, ahead of those that have not). Bodies of at most
// small_body may use all of it; larger ones together only what is left after a reserve for small
// ones (an eighth, at least 1 MiB), so that large bodies cannot keep small requests out.
//
// While bodies wait, a holder keeps its room only while it makes progress worth it: one that has
// brought nothing for `stall`, or whose remaining bytes at its recent pace (its last `pace_window`)
// would take more than `pace_limit`, gives way, the one furthest from done first, as far as the
// line needs its room. A body waiting in line to grow counts as bringing nothing meanwhile.
// Claims, releases and the look for who gives way cost a logarithm of the holders and waiters.
class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t small_body = 64 * 1024;
  static constexpr Clock::duration stall = std::chrono::seconds(5);
  static constexpr Clock::duration pace_window = std::chrono::seconds(10);
  static constexpr Clock::duration pace_limit = std::chrono::seconds(60);

  explicit BodyBudget(std::size_t bytes);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t large_share() const { return large_share_; }

  struct Usage {
    std::size_t held = 0;        // bytes granted, over all claims
    std::size_t held_large = 0;  // of which by claims larger than small_body
    std::size_t waiting = 0;     // claims in line
  };
  Usage usage() const;

  class Claim;

  // While claims wait, makes the holders that give way for them do so. When to call again: the
  // earliest moment another holder could have to, or never while nobody waits.
  Clock::time_point make_way(Clock::time_point now);

  // One body's hold on the budget. Everything it holds is given back when it is released or ends.
  class Claim {
   public:
    enum class State { idle, holding, waiting, cut };

    // `wake` is called, on whatever thread changed it and outside the budget's lock, when a wait
    // ends in a grant or the body is to give way.
    Claim(std::shared_ptr<BodyBudget> budget, std::function<void()> wake);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Asks to hold `total` bytes in all. True when they are held now; false when the claim waits
    // in line for them (it keeps what it held meanwhile).
    bool request(std::size_t total);
    // While it waits to grow, holds only `total` of what it held (what its body has filled).
    void shrink(std::size_t total);
    // Leaves the line; true when the request was granted all the same.
    bool leave();
    // Gives everything back and leaves the line.
    void release();

    State state() const;
    std::size_t held() const;

    // `bytes` of the body have arrived.
    void progress(Clock::time_point at, std::size_t bytes);
    // The body is whole: it no longer gives way, and a cut not yet acted on is withdrawn.
    void done_reading();

   private:
    friend class BodyBudget;
    // The bytes that arrived in each second of the holder's last pace_window.
    struct Pace {
      static constexpr std::size_t ring_size = 11;
      Clock::time_point origin{};
      Clock::time_point last{};
      std::array<std::uint64_t, ring_size> ring{};
      std::int64_t newest = 0;  // bucket index of the newest bytes, from origin
      std::uint64_t received = 0;
    };

    std::shared_ptr<BodyBudget> budget_;
    std::function<void()> wake_;
    // Guarded by the budget's mutex.
    State state_ = State::idle;
    std::size_t held_ = 0;
    std::size_t wanted_ = 0;
    bool in_line_ = false;
    bool line_large_ = false;
    bool line_growing_ = false;
    std::list<Claim*>::iterator line_at_;
    // Among the holders whose pace is watched: pending (due at its key at the earliest) or due.
    enum class Watch { none, pending, due } watch_ = Watch::none;
    std::pair<std::int64_t, Claim*> watch_key_{};
    // Guarded by its own mutex: written on the body's thread, read by make_way under the budget's.
    mutable std::mutex pace_mutex_;
    Pace pace_;
  };

 private:
  struct Room {
    std::size_t total;
    std::size_t large;
  };
  // What a holder's pace says of it at a moment.
  struct Verdict {
    bool due;
    Clock::time_point next;  // when it could be due at the earliest, if not now
    std::size_t remaining;
  };
  static bool is_large(std::size_t bytes) { return bytes > small_body; }
  // What granting `claim` its wanted bytes takes from the total and from the large share.
  static Room needs(const Claim& claim);
  Room free_room() const;
  static bool fits(Room need, Room free) { return need.total <= free.total && need.large <= free.large; }
  static Verdict judge(const Claim& claim, Clock::time_point now);
  void grant(Claim& claim, std::vector<std::function<void()>>* wake);
  void set_held(Claim& claim, std::size_t total);
  void enqueue(Claim& claim);
  void dequeue(Claim& claim);
  void watch(Claim& claim, Claim::Watch as, std::int64_t key);
  void unwatch(Claim& claim);
  void cut(Claim& claim, std::vector<std::function<void()>>& wake);
  Claim* head(bool large) const;
  // Grants the line in order as room allows: small and large claims each keep their own order.
  void grant_line(std::vector<std::function<void()>>& wake);
  static void call(std::vector<std::function<void()>>& wake);

  const std::size_t capacity_;
  const std::size_t large_share_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t held_large_ = 0;
  // Held by claims cut and not yet released: room that is on its way back.
  std::size_t cut_total_ = 0;
  std::size_t cut_large_ = 0;
  // The line, for small and large claims, bodies that have begun first.
  std::list<Claim*> line_[2][2];  // [large][growing]
  std::size_t waiting_[2] = {0, 0};
  // Holders by when they could be due at the earliest, and those found due by what they have
  // left, most first, for small and large holders; with the room the due ones hold.
  std::set<std::pair<std::int64_t, Claim*>> pending_;
  std::set<std::pair<std::int64_t, Claim*>, std::greater<>> due_[2];
  std::size_t due_held_[2] = {0, 0};
  Clock::time_point next_check_ = Clock::time_point::min();
};

}  // namespace tessaran::http
