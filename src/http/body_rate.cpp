/*
 * Keeps a body's bytes in a ring of time buckets and works out when a sliding-window minimum rate
 * would fail. The constructor fixes the bucket width and the bytes each window needs. add moves
 * the newest bucket forward, clearing the buckets it skips. pause and resume shift the origin so
 * that paused time counts for no bucket. deadline walks back from the newest bucket.
 */
#include "http/body_rate.hpp"

#include <algorithm>
#include <limits>

namespace tessaran::http {

// Example: a window of 10 ticks gives width max(1, 10/30) = 1 tick, so window_ becomes max(10, 30)
// = 30 ticks.
BodyRate::BodyRate(Clock::time_point start, Clock::duration window, std::size_t min_rate)
    : origin_(start),
      width_(std::max<Clock::duration>(Clock::duration(1), window / static_cast<int>(buckets_per_window))),
      window_(std::max(window, width_ * static_cast<int>(buckets_per_window))) {
  const auto seconds = std::chrono::duration<long double>(window_).count();
  const long double needed = static_cast<long double>(min_rate) * seconds;
  // Example: min_rate 100 over a 30 s window gives needed_ 3000. A nonzero rate always needs at
  // least one byte.
  needed_ = min_rate == 0 ? 0
            : needed >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())
                ? std::numeric_limits<std::uint64_t>::max()
                : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(needed));
}

std::int64_t BodyRate::index_of(Clock::time_point at) const {
  if (at <= origin_) return 0;
  return static_cast<std::int64_t>((at - origin_) / width_);
}

void BodyRate::add(Clock::time_point at, std::uint64_t bytes) {
  // Bytes timed before the newest bucket go into the newest bucket, so the ring never moves back.
  const std::int64_t index = std::max(index_of(at), newest_);
  // A jump of ring_size buckets or more leaves no old bucket in the window.
  if (index - newest_ >= static_cast<std::int64_t>(ring_size)) {
    ring_.fill(0);
  } else {
    for (std::int64_t i = newest_ + 1; i <= index; ++i) ring_[static_cast<std::size_t>(i) % ring_size] = 0;
  }
  newest_ = index;
  auto& bucket = ring_[static_cast<std::size_t>(index) % ring_size];
  bucket = bytes > std::numeric_limits<std::uint64_t>::max() - bucket ? std::numeric_limits<std::uint64_t>::max()
                                                                      : bucket + bytes;
}

void BodyRate::pause(Clock::time_point at) {
  if (paused_) return;
  paused_ = true;
  paused_at_ = at;
}

void BodyRate::resume(Clock::time_point at) {
  if (!paused_) return;
  paused_ = false;
  // Moving the origin moves every bucket, and the deadline with them.
  if (at > paused_at_) origin_ += at - paused_at_;
}

BodyRate::Clock::time_point BodyRate::deadline() const {
  if (needed_ == 0 || paused_) return Clock::time_point::max();
  const auto grace_end = origin_ + window_;
  // Buckets leave the window oldest first: it falls short once the newest that still bring the
  // minimum between them lose the oldest of them.
  const std::int64_t oldest = std::max<std::int64_t>(0, newest_ - static_cast<std::int64_t>(ring_size) + 1);
  std::uint64_t since = 0;
  for (std::int64_t i = newest_; i >= oldest; --i) {
    const auto b = ring_[static_cast<std::size_t>(i) % ring_size];
    since = b > std::numeric_limits<std::uint64_t>::max() - since ? std::numeric_limits<std::uint64_t>::max() : since + b;
    // Example: width 1 s, window 30 s, minimum reached at bucket 5: the deadline is origin + 36 s.
    if (since >= needed_) return std::max(origin_ + width_ * (i + 1) + window_, grace_end);
  }
  return grace_end;
}

}  // namespace tessaran::http
