#pragma once
// What the process asks of its allocator (jemalloc, mimalloc or glibc's, chosen at build time).

namespace tessaran::util {

// Hands the pages the allocator keeps for reuse back to the system, in every arena.
void return_free_memory() noexcept;

// While it lives (when wanted), this thread's allocations come from an arena of their own that
// keeps no freed pages: for request bodies, whose memory is bounded by what is claimed. Bodies
// come and go on every I/O thread, and the pages each thread's arena would keep for reuse (with
// jemalloc, for seconds) add up to several times that bound. Nothing changes under other
// allocators.
class BodyArena {
 public:
  explicit BodyArena(bool wanted) noexcept;
  ~BodyArena();
  BodyArena(const BodyArena&) = delete;
  BodyArena& operator=(const BodyArena&) = delete;

 private:
  unsigned previous_ = 0;
  bool switched_ = false;
};

}  // namespace tessaran::util
