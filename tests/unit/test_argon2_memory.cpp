#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "mfa.hpp"
#include "util/argon2_memory.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
using util::Argon2Memory;

TEST(Argon2Memory, BlocksAreReusedWhileBusyAndUnmappedOnceIdle) {
  constexpr std::size_t size = 19456 * 1024;
  Argon2Memory memory(1s);
  const auto t0 = Argon2Memory::Clock::time_point{} + 100s;

  std::uint8_t* first = memory.take(size);
  ASSERT_NE(first, nullptr);
  std::memset(first, 0xa5, size);  // really mapped, all of it
  memory.give_back(first, size, t0);
  EXPECT_EQ(memory.take(size), first);
  EXPECT_EQ(memory.mappings(), 1u);

  // Two at once need two blocks; the one given back last is the one taken next, so that a trickle
  // of work keeps one block warm and lets the other go idle.
  std::uint8_t* second = memory.take(size);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(memory.mappings(), 2u);
  memory.give_back(second, size, t0);
  memory.give_back(first, size, t0 + 500ms);
  EXPECT_EQ(memory.kept(), 2u);
  EXPECT_EQ(memory.take(size), first);
  memory.give_back(first, size, t0 + 500ms);

  // A block of another size is never handed out for this one.
  std::uint8_t* small = memory.take(4096);
  ASSERT_NE(small, nullptr);
  EXPECT_NE(small, first);
  EXPECT_NE(small, second);
  memory.give_back(small, 4096, t0 + 500ms);
  EXPECT_EQ(memory.mappings(), 3u);

  // Nothing goes before a full idle limit; each block goes once its own limit has passed.
  EXPECT_EQ(memory.release_idle(t0 + 999ms), t0 + 1s);
  EXPECT_EQ(memory.kept(), 3u);
  EXPECT_EQ(memory.release_idle(t0 + 1s), t0 + 1500ms);
  EXPECT_EQ(memory.kept(), 2u);
  EXPECT_EQ(memory.release_idle(t0 + 1500ms), std::nullopt);
  EXPECT_EQ(memory.kept(), 0u);

  // After that a take maps afresh.
  std::uint8_t* again = memory.take(size);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(memory.mappings(), 4u);
  memory.give_back(again, size, t0 + 2s);
}

// Sealing and opening run on the process's kept memory: one mapping serves one derivation after
// another, and the memory is given back once idle.
TEST(Argon2Memory, SealAndOpenReuseTheProcessMemory) {
  Argon2Memory& memory = util::argon2_memory();
  const Bytes key(32, 3);
  auto sealed = mfa::seal_secret(key, "JBSWY3DPEHPK3PXP");
  ASSERT_TRUE(sealed) << sealed.error();
  const std::size_t mapped = memory.mappings();
  EXPECT_GE(memory.kept(), 1u);
  for (int i = 0; i < 2; ++i) {
    auto opened = mfa::open_secret(key, *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "JBSWY3DPEHPK3PXP");
  }
  EXPECT_EQ(memory.mappings(), mapped);

  memory.release_idle(Argon2Memory::Clock::now() + memory.idle_limit());
  EXPECT_EQ(memory.kept(), 0u);
  EXPECT_EQ(memory.idle_limit(), 1s);
}
