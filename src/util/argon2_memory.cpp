/*
 * Backs libargon2's allocation callbacks with anonymous mmap blocks that are reused across
 * derivations. take hands out the most recently returned block of exactly the requested size, or
 * maps a new one. give_back records a block with the time it went idle, and release_idle unmaps
 * blocks idle past the limit and reports when the next one falls due. A process-wide Reaper owns
 * the pool and a timer on the blocking pool. Each argon2_free arms the timer if it is not already
 * armed, and each firing re-arms it only while blocks remain.
 */
#include "util/argon2_memory.hpp"

#include <argon2.h>
#include <sys/mman.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "util/blocking.hpp"

namespace tessaran::util {

Argon2Memory::~Argon2Memory() {
  for (const Block& b : kept_) munmap(b.data, b.bytes);
}

std::uint8_t* Argon2Memory::take(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->bytes != bytes) continue;
      std::uint8_t* data = it->data;
      // std::next(it).base() is the forward iterator to the same element, so erase removes exactly
      // the block being returned.
      kept_.erase(std::next(it).base());
      return data;
    }
  }
  // Mapped outside the lock so other takes and give_backs don't wait on the syscall; a failure
  // returns null, which argon2_allocate reports as ARGON2_MEMORY_ALLOCATION_ERROR.
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  std::lock_guard lock(mutex_);
  ++mappings_;
  return static_cast<std::uint8_t*>(data);
}

void Argon2Memory::give_back(std::uint8_t* block, std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  kept_.push_back(Block{block, bytes, now});
}

std::optional<Argon2Memory::Clock::time_point> Argon2Memory::release_idle(Clock::time_point now) {
  std::vector<Block> idle;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mutex_);
    auto due = [&](const Block& b) { return now - b.idle_since >= idle_limit_; };
    std::copy_if(kept_.begin(), kept_.end(), std::back_inserter(idle), due);
    std::erase_if(kept_, due);
    // Example with a 1 s limit at now=1.5: a block idle since 0.2 is unmapped, and one idle since
    // 0.7 stays, giving next=1.7.
    for (const Block& b : kept_) next = std::min(next.value_or(Clock::time_point::max()), b.idle_since + idle_limit_);
  }
  // Unmapped after the lock is released, so take and give_back are not held up by munmap.
  for (const Block& b : idle) munmap(b.data, b.bytes);
  return next;
}

std::size_t Argon2Memory::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::size_t Argon2Memory::mappings() const {
  std::lock_guard lock(mutex_);
  return mappings_;
}

namespace {

// The process's memory and the timer that gives it back. Never destroyed: at exit the timer may
// still wait on the blocking pool.
struct Reaper {
  Argon2Memory memory{std::chrono::seconds(1)};
  std::mutex mutex;
  boost::asio::steady_timer timer{blocking_pool()};
  bool armed = false;

  void arm(Argon2Memory::Clock::time_point at) {
    // Only one wait is outstanding at a time; the firing re-arms for the earliest remaining block,
    // so a later free need not move it. Callers hold mutex, which guards armed.
    if (armed) return;
    armed = true;
    timer.expires_at(at);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
  }
  void fire() {
    std::lock_guard lock(mutex);
    armed = false;
    if (auto next = memory.release_idle(Argon2Memory::Clock::now())) arm(*next);
  }
};

Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}

}  // namespace

Argon2Memory& argon2_memory() { return reaper().memory; }

int argon2_allocate(std::uint8_t** memory, std::size_t bytes) {
  *memory = reaper().memory.take(bytes);
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void argon2_free(std::uint8_t* memory, std::size_t bytes) {
  Reaper& r = reaper();
  const auto now = Argon2Memory::Clock::now();
  r.memory.give_back(memory, bytes, now);
  std::lock_guard lock(r.mutex);
  r.arm(now + r.memory.idle_limit());
}

}  // namespace tessaran::util
