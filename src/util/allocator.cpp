#include "util/allocator.hpp"

#include <malloc.h>
#if defined(TESSARAN_ALLOCATOR_JEMALLOC)
#include <jemalloc/jemalloc.h>

#include <cstdio>
#include <initializer_list>
#include <sys/types.h>
#elif defined(TESSARAN_ALLOCATOR_MIMALLOC)
#include <mimalloc.h>
#endif

namespace tessaran::util {

void return_free_memory() noexcept {
#if defined(TESSARAN_ALLOCATOR_JEMALLOC)
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // every arena
#elif defined(TESSARAN_ALLOCATOR_MIMALLOC)
  mi_collect(true);
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

#if defined(TESSARAN_ALLOCATOR_JEMALLOC)
namespace {

constexpr unsigned no_arena = ~0u;

// A manual arena, which no thread is given on its own, whose freed pages go back at once.
unsigned make_body_arena() noexcept {
  unsigned index = 0;
  std::size_t size = sizeof index;
  if (mallctl("arenas.create", &index, &size, nullptr, 0) != 0) return no_arena;
  for (const char* decay : {"dirty_decay_ms", "muzzy_decay_ms"}) {
    ssize_t at_once = 0;
    char name[64];
    std::snprintf(name, sizeof name, "arena.%u.%s", index, decay);
    if (mallctl(name, nullptr, nullptr, &at_once, sizeof at_once) != 0) return no_arena;
  }
  return index;
}

unsigned body_arena_index() noexcept {
  static const unsigned index = make_body_arena();
  return index;
}

}  // namespace

void* allocate_body(std::size_t bytes) {
  const unsigned arena = bytes > body_arena_from ? body_arena_index() : no_arena;
  if (arena == no_arena) return ::operator new(bytes);
  void* block = mallocx(bytes, MALLOCX_ARENA(arena) | MALLOCX_TCACHE_NONE);
  if (!block) throw std::bad_alloc();
  return block;
}

void free_body(void* block, std::size_t bytes) noexcept {
  const unsigned arena = bytes > body_arena_from ? body_arena_index() : no_arena;
  if (arena == no_arena) return ::operator delete(block);
  dallocx(block, MALLOCX_TCACHE_NONE);
}

std::optional<unsigned> body_arena() noexcept {
  const unsigned arena = body_arena_index();
  if (arena == no_arena) return std::nullopt;
  return arena;
}

std::optional<unsigned> arena_of(const void* block) noexcept {
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (mallctl("arenas.lookup", &arena, &size, &block, sizeof block) != 0) return std::nullopt;
  return arena;
}
#else
void* allocate_body(std::size_t bytes) { return ::operator new(bytes); }
void free_body(void* block, std::size_t) noexcept { ::operator delete(block); }
std::optional<unsigned> body_arena() noexcept { return std::nullopt; }
std::optional<unsigned> arena_of(const void*) noexcept { return std::nullopt; }
#endif

}  // namespace tessaran::util
