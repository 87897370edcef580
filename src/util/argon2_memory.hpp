#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tessaran::util {

// Argon2id working memory kept mapped between derivations. Every seal and open needs 19 MiB, and
// mapping, faulting in and unmapping that afresh costs nearly as much as the derivation itself. A
// block not used for the idle limit is unmapped, so that an idle server stays small.
class Argon2Memory {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Argon2Memory(Clock::duration idle_limit) : idle_limit_(idle_limit) {}
  Argon2Memory(const Argon2Memory&) = delete;
  Argon2Memory& operator=(const Argon2Memory&) = delete;
  // Unmaps the kept blocks; none may be taken still.
  ~Argon2Memory();

  // The kept block of this size given back last, else a fresh mapping; null when none can be had.
  std::uint8_t* take(std::size_t bytes);
  // Keeps a taken block for the next take, idle from now.
  void give_back(std::uint8_t* block, std::size_t bytes, Clock::time_point now);
  // Unmaps every block idle for the idle limit or longer at now. When blocks remain, the time the
  // next of them falls due.
  std::optional<Clock::time_point> release_idle(Clock::time_point now);

  Clock::duration idle_limit() const { return idle_limit_; }
  // Blocks mapped and waiting for a take.
  std::size_t kept() const;
  // Blocks mapped over the object's life.
  std::size_t mappings() const;

 private:
  struct Block {
    std::uint8_t* data;
    std::size_t bytes;
    Clock::time_point idle_since;
  };
  const Clock::duration idle_limit_;
  mutable std::mutex mutex_;
  std::vector<Block> kept_;  // the last given back at the end
  std::size_t mappings_ = 0;
};

// The process's Argon2id memory: a block is unmapped a second after its last use, by a timer on
// the blocking pool.
Argon2Memory& argon2_memory();

// libargon2's allocate_cbk and free_cbk, over argon2_memory().
int argon2_allocate(std::uint8_t** memory, std::size_t bytes);
void argon2_free(std::uint8_t* memory, std::size_t bytes);

}  // namespace tessaran::util
