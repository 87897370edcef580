// Run by scripts/test in the release build (jemalloc) also under MALLOC_CONF=percpu_arena:percpu and
// MALLOC_CONF=tcache_max:4194304: the arena's promise may not depend on the operator's settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/allocator.hpp"

using namespace tessaran;

namespace {
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// A block that is not a body, from wherever this thread's allocations come from.
std::optional<unsigned> arena_of_other(std::size_t bytes) {
  auto block = std::make_unique<char[]>(bytes);
  block[0] = 1;
  return util::arena_of(block.get());
}
}  // namespace

TEST(BodyArena, BodiesOverSmallSizeComeFromTheirArenaAndNothingElseDoes) {
  const auto arena = util::body_arena();
  if (!arena) GTEST_SKIP() << "this build's allocator has no arenas to tell apart (sanitizers, glibc, mimalloc)";
  const char* conf = std::getenv("MALLOC_CONF");
  SCOPED_TRACE(conf ? conf : "MALLOC_CONF unset");

  for (const std::size_t size : {util::body_arena_from + 1, 1 * MiB, 2 * MiB}) {
    SCOPED_TRACE(size);
    {
      util::BodyString body;
      body.resize(size, 'b');
      EXPECT_EQ(util::arena_of(body.data()), arena);
      // What the thread allocates meanwhile stays off the body arena.
      EXPECT_NE(arena_of_other(size), arena);
    }
    // A body's block, once freed, is not handed to the next allocation of its size that is not a
    // body, nor to any of the next few.
    for (int i = 0; i < 4; ++i) EXPECT_NE(arena_of_other(size), arena) << i;
  }
  // A body grown from small to large moves to the arena; small ones stay where the thread allocates.
  util::BodyString grown(48 * KiB, 'g');
  EXPECT_NE(util::arena_of(grown.data()), arena);
  grown.append(100 * KiB, 'g');
  EXPECT_EQ(util::arena_of(grown.data()), arena);
  grown.resize(16);
  grown.shrink_to_fit();
  EXPECT_EQ(std::string_view(grown), std::string(16, 'g'));
}
