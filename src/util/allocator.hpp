#pragma once
// What the process asks of its allocator (jemalloc, mimalloc or glibc's, chosen at build time).
#include <cstddef>
#include <new>
#include <optional>
#include <string>

namespace tessaran::util {

// Hands the pages the allocator keeps for reuse back to the system, in every arena.
void return_free_memory() noexcept;

// Request bodies over this size take their memory from an arena of their own that keeps no freed
// pages, past every thread's cache: their memory is bounded by what is claimed, and bodies come and
// go on every I/O thread, where the pages each thread's arena would keep for reuse (with jemalloc,
// for seconds) add up to several times that bound. Each block names its arena and passes no cache
// on its way in or out, so an operator's MALLOC_CONF (per-CPU arenas, a thread cache for large
// sizes) neither moves a thread onto that arena nor hands a body's block to anything else. Nothing
// changes under other allocators.
inline constexpr std::size_t body_arena_from = 64 * 1024;

void* allocate_body(std::size_t bytes);
void free_body(void* block, std::size_t bytes) noexcept;

// The body arena's index and the arena a block came from, where the allocator tells them.
std::optional<unsigned> body_arena() noexcept;
std::optional<unsigned> arena_of(const void* block) noexcept;

template <class T>
struct BodyAllocator {
  using value_type = T;
  BodyAllocator() = default;
  template <class U>
  BodyAllocator(const BodyAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_body(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_body(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BodyAllocator<U>&) const noexcept {
    return true;
  }
};

// A request body's bytes.
using BodyString = std::basic_string<char, std::char_traits<char>, BodyAllocator<char>>;

}  // namespace tessaran::util
