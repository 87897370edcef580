#pragma once
// The silence watch of a connection and the protocol's cancel request it sends; internal to src/pg.
#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pg/connection.hpp"

namespace tessaran::pg {

namespace detail {
// libpq's message without its trailing new line and blanks.
std::string trimmed(std::string_view s);
}  // namespace detail

struct CancelFree {
  void operator()(PGcancel* c) const noexcept { PQfreeCancel(c); }
};

// Bounds each wait for the socket: one that sees it neither readable nor writable for the silence
// limit, or that lasts past the deadline, is cut short by shutting the socket down. That wakes the
// waiter from any thread (a cancel would have to run on the waiter's own), and the session is lost
// either way. A silent statement is first sent the protocol's cancel request with the session's own
// key, and the socket shut once the request has been taken (or after cancel_grace). The timer is
// re-armed lazily, when it fires, so a wait costs a clock read and a lock.
class Connection::Watch : public std::enable_shared_from_this<Watch> {
 public:
  enum class Outcome { ready, silent, late };

  explicit Watch(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  Clock::duration limit() {
    std::lock_guard lock(mutex_);
    return limit_;
  }
  void set_limit(Clock::duration limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }
  void set_deadline(Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
  }
  // How long a round trip that only checks the session may take: as long as connecting may.
  Clock::duration check_bound() {
    std::lock_guard lock(mutex_);
    return check_bound_;
  }
  void set_check_bound(Clock::duration bound) {
    std::lock_guard lock(mutex_);
    check_bound_ = bound;
  }
  void set_cancel(std::shared_ptr<PGcancel> cancel) {
    std::lock_guard lock(mutex_);
    cancel_ = std::move(cancel);
  }
  // Before a wait on fd, which must stay open until end().
  void begin(int fd);
  Outcome end();
  // The socket is about to close.
  void stop();

 private:
  Clock::time_point due() const;
  void arm(Clock::time_point at);
  void expire(Clock::time_point at);
  // The cancel request on a thread of its own; false when none could start.
  bool start_cancel();
  // Ends the wait the cancel request was for, if it has not ended by itself.
  void cut(std::uint64_t wait);
  void shut();

  std::mutex mutex_;
  boost::asio::steady_timer timer_;
  Clock::duration limit_{};
  Clock::duration check_bound_{};
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point since_{};
  Clock::time_point armed_at_{};
  Clock::time_point cut_at_{};
  std::shared_ptr<PGcancel> cancel_;
  std::uint64_t wait_ = 0;
  bool armed_ = false;
  bool stopped_ = false;
  bool cutting_ = false;
  int fd_ = -1;
  Outcome cut_ = Outcome::ready;
};

}  // namespace tessaran::pg
