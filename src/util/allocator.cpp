#include "util/allocator.hpp"

#include <malloc.h>
#if defined(TESSARAN_ALLOCATOR_JEMALLOC)
#include <jemalloc/jemalloc.h>

#include <cstddef>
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

unsigned body_arena() noexcept {
  static const unsigned index = make_body_arena();
  return index;
}

}  // namespace

BodyArena::BodyArena(bool wanted) noexcept {
  if (!wanted) return;
  unsigned arena = body_arena();
  if (arena == no_arena) return;
  std::size_t size = sizeof previous_;
  switched_ = mallctl("thread.arena", &previous_, &size, &arena, sizeof arena) == 0;
}

BodyArena::~BodyArena() {
  if (switched_) mallctl("thread.arena", nullptr, nullptr, &previous_, sizeof previous_);
}
#else
BodyArena::BodyArena(bool) noexcept {}
BodyArena::~BodyArena() = default;
#endif

}  // namespace tessaran::util
