/*
 * Tests http::descriptor_reserve, the number of file descriptors held back for the contexts, the
 * database pool and outgoing transfers, and http::default_max_connections, which turns the soft
 * RLIMIT_NOFILE into a connection cap after that reserve. SoftLimit lowers the soft limit for a
 * single case and restores the saved pair when it is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "http/server.hpp"
#include "util/blocking.hpp"

using namespace tessaran;

namespace {

// Sets the soft descriptor limit for one case and restores it after.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t files) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit limit = saved_;
    // Clamped to the hard maximum, because setrlimit refuses to raise the soft limit above it.
    limit.rlim_cur = std::min(files, saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

}  // namespace

TEST(ConnectionCap, KeepsRoomForEveryContextsReactorThePoolAndTheOutgoingTransfers) {
  for (std::size_t contexts : {1u, 2u, 8u, 16u, 64u}) {
    for (std::size_t database : {1u, 10u, 100u}) {
      const std::size_t reserve = http::descriptor_reserve(database, contexts);
      EXPECT_GE(reserve, 3 * (contexts + 2) + 2 * database + util::outgoing_in_flight + util::email_in_flight)
          << contexts << " contexts, " << database << " database connections";
      // Each added context raises the reserve by exactly 3, whatever the pool size.
      EXPECT_EQ(http::descriptor_reserve(database, contexts + 1), reserve + 3);
    }
  }
}

// When the limit leaves at least min_connections after the reserve, the cap is the limit minus the
// reserve. Otherwise it is a quarter of the limit, for example 64 files give 16, and never less
// than 1, since 3 files give 1 rather than 0.
TEST(ConnectionCap, IsTheLimitLessTheReserveOrAQuarterOfALimitTooLowForIt) {
  rlimit hard{};
  getrlimit(RLIMIT_NOFILE, &hard);
  const std::size_t reserve = http::descriptor_reserve(10, 16);
  struct Case {
    rlim_t files;
    std::size_t cap;
  };
  const Case cases[] = {
      {static_cast<rlim_t>(reserve + http::min_connections), http::min_connections},
      {static_cast<rlim_t>(reserve + 5000), 5000},
      {static_cast<rlim_t>(reserve + http::min_connections - 1), (reserve + http::min_connections - 1) / 4},
      {64, 16},
      {3, 1},
  };
  for (const auto& c : cases) {
    // Limits above the hard maximum are skipped, because SoftLimit would clamp them and the
    // expected cap would no longer match.
    if (c.files > hard.rlim_max) continue;
    SoftLimit limit(c.files);
    EXPECT_EQ(http::default_max_connections(10, 16), c.cap) << c.files;
  }
}
