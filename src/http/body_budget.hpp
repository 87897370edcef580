#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaran::http {

// The memory all request bodies not yet handled may hold, over every connection of the process.
// A body claims its bytes before it reads them; one that finds no room waits in line, reading
// nothing (a body that has begun and needs more, ahead of those that have not). Bodies of at most small_body may use all of it; larger ones together only what is left
// after a reserve for small ones (an eighth, at least 1 MiB), so that large bodies cannot keep
// small requests out. While bodies wait, a body that has brought nothing for `stall` is cut, the
// longest-stalled first, as far as the line needs its room: a body that keeps coming goes before
// one that stalls.
class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t small_body = 64 * 1024;
  static constexpr Clock::duration stall = std::chrono::seconds(5);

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

  // One body's hold on the budget. Everything it holds is given back when it is released or ends.
  class Claim {
   public:
    enum class State { idle, holding, waiting, cut };

    // `wake` is called, on whatever thread changed it and outside the budget's lock, when a wait
    // ends in a grant or the body is to be cut.
    Claim(std::shared_ptr<BodyBudget> budget, std::function<void()> wake);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Asks to hold `total` bytes in all. True when they are held now; false when the claim waits
    // in line for them (it keeps what it held meanwhile).
    bool request(std::size_t total);
    // Leaves the line; true when the request was granted all the same.
    bool leave();
    // Gives everything back and leaves the line.
    void release();

    State state() const;
    std::size_t held() const;

    // Bytes of the body have arrived.
    void progress(Clock::time_point at);
    // The body is whole: it is no longer cut for stalling, and a cut not yet acted on is withdrawn.
    void done_reading();

   private:
    friend class BodyBudget;
    std::shared_ptr<BodyBudget> budget_;
    std::function<void()> wake_;
    // Guarded by the budget's mutex.
    State state_ = State::idle;
    std::size_t held_ = 0;
    std::size_t wanted_ = 0;
    bool reading_ = false;  // among the readers: granted, its body not yet whole
    std::list<Claim*>::iterator in_line_, in_readers_;
    std::atomic<Clock::rep> last_progress_{0};
  };

  // While claims wait, cuts stalled readers whose room the line needs. When to call again: the
  // earliest moment another reader could count as stalled, or never while nobody waits.
  Clock::time_point cut_stalled(Clock::time_point now);

 private:
  struct Room {
    std::size_t total;
    std::size_t large;
  };
  static bool is_large(std::size_t bytes) { return bytes > small_body; }
  // What granting `claim` its wanted bytes takes from the total and from the large share.
  static Room needs(const Claim& claim);
  Room free_room() const;
  static bool fits(Room need, Room free) { return need.total <= free.total && need.large <= free.large; }
  void grant(Claim& claim, std::vector<std::function<void()>>* wake);
  void set_held(Claim& claim, std::size_t total);
  void set_reading(Claim& claim, bool reading);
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
  std::list<Claim*> line_;
  std::size_t waiting_[2] = {0, 0};  // in line, small and large
  std::list<Claim*> readers_;
  Clock::time_point next_check_ = Clock::time_point::min();
};

}  // namespace tessaran::http
