#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessaran::http {

// A body's bytes over time, for a minimum rate that holds over every window rather than on
// average: past its first `window`, every `window` in a row must bring min_rate bytes a second, so
// a burst buys no silence after it. The bytes are kept in time buckets, a fixed few whatever the
// number of reads.
class BodyRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t buckets_per_window = 30;

  // A min_rate of 0 never cuts.
  BodyRate(Clock::time_point start, Clock::duration window, std::size_t min_rate);

  void add(Clock::time_point at, std::uint64_t bytes);

  // Time from pause to resume is not the body's own: it waits for room, reading nothing.
  void pause(Clock::time_point at);
  void resume(Clock::time_point at);

  // When the body falls short if nothing more comes: the first moment past its first window at
  // which the last window holds fewer than window * min_rate bytes. A bucket's bytes count as
  // coming at its end, so a body is never cut early by the bucketing.
  Clock::time_point deadline() const;

 private:
  // One more bucket than a window's: a window that ends inside a bucket spans 31 of them.
  static constexpr std::size_t ring_size = buckets_per_window + 1;

  std::int64_t index_of(Clock::time_point at) const;

  Clock::time_point origin_;
  Clock::duration width_;
  Clock::duration window_;
  std::uint64_t needed_;  // bytes a window must bring; 0: no minimum
  std::array<std::uint64_t, ring_size> ring_{};
  std::int64_t newest_ = 0;  // bucket index of the newest bytes, from origin_
  Clock::time_point paused_at_{};
  bool paused_ = false;
};

}  // namespace tessaran::http
