#include "util/clock.hpp"

#include <atomic>

namespace tessaran::util {
namespace {
std::atomic<std::int64_t> pinned_ns{0};
}

SysTime now() {
  std::int64_t p = pinned_ns.load(std::memory_order_relaxed);
  if (p != 0) return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(p)));
  return std::chrono::system_clock::now();
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

void set_clock_for_tests(SysTime fixed) {
  pinned_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(fixed.time_since_epoch()).count(),
                  std::memory_order_relaxed);
}

}  // namespace tessaran::util
