#include "pg/watch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <thread>

#include "log.hpp"

namespace tessaran::pg {
using boost::system::error_code;

namespace {

// Cancel requests in flight, each on a thread of its own: PQcancel blocks until the server (or a
// pooler in front of it) has taken the request, and a path that accepts but never answers would
// hold its thread. Past this many, a silent connection is closed without one.
constexpr int max_cancels_in_flight = 4;
std::atomic<int> cancels_in_flight{0};

// How long a silent wait is kept open for its cancel request: a pooler forwards the request only
// while the session it names is still connected.
constexpr auto cancel_grace = std::chrono::seconds(2);

}  // namespace

std::string detail::trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

void Connection::Watch::begin(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
  ++wait_;
  since_ = Clock::now();
  cut_ = Outcome::ready;
  const auto at = due();
  if (at != Clock::time_point::max() && (!armed_ || armed_at_ > at)) arm(at);
}

Connection::Watch::Outcome Connection::Watch::end() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
  cutting_ = false;
  return std::exchange(cut_, Outcome::ready);
}

void Connection::Watch::stop() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
  stopped_ = true;
  timer_.cancel();
}

Connection::Clock::time_point Connection::Watch::due() const {
  if (cutting_) return cut_at_;
  return limit_ > Clock::duration::zero() ? std::min(deadline_, since_ + limit_) : deadline_;
}

void Connection::Watch::arm(Clock::time_point at) {
  armed_ = true;
  armed_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), at](const error_code& ec) {
    if (!ec) self->expire(at);
  });
}

void Connection::Watch::expire(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !armed_ || at != armed_at_) return;  // re-armed meanwhile
  armed_ = false;
  if (fd_ < 0) return;  // no wait now; the next one arms again
  const auto now = Clock::now();
  const auto until = due();
  if (now < until) {
    arm(until);
    return;
  }
  if (cutting_) {
    shut();  // the cancel request took too long
    return;
  }
  if (now >= deadline_) {
    cut_ = Outcome::late;
    shut();
    return;
  }
  cut_ = Outcome::silent;
  if (!cancel_ || !start_cancel()) {
    shut();
    return;
  }
  cutting_ = true;
  cut_at_ = now + cancel_grace;
  arm(cut_at_);
}

bool Connection::Watch::start_cancel() {
  if (cancels_in_flight.fetch_add(1) >= max_cancels_in_flight) {
    --cancels_in_flight;
    log::debug(log_target, "no cancel request for a silent session: {} are in flight", max_cancels_in_flight);
    return false;
  }
  try {
    std::thread([self = shared_from_this(), cancel = cancel_, wait = wait_] {
      std::array<char, 256> error{};
      if (PQcancel(cancel.get(), error.data(), static_cast<int>(error.size()))) {
        log::debug(log_target, "sent a cancel request for a silent session");
      } else {
        log::debug(log_target, "a cancel request for a silent session failed: {}", detail::trimmed(error.data()));
      }
      self->cut(wait);
      --cancels_in_flight;
    }).detach();
  } catch (const std::system_error&) {
    --cancels_in_flight;
    return false;
  }
  return true;
}

void Connection::Watch::cut(std::uint64_t wait) {
  std::lock_guard lock(mutex_);
  if (!stopped_ && cutting_ && wait == wait_) shut();
}

void Connection::Watch::shut() {
  ::shutdown(fd_, SHUT_RDWR);
  fd_ = -1;
  cutting_ = false;
}

}  // namespace tessaran::pg
