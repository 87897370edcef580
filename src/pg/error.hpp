#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaran::pg {

// What an acquisition that ran out of time fails with.
inline constexpr std::string_view pool_timeout_message = "pool timed out while waiting for an open connection";

// What a statement of a pipeline fails with when the server skipped it after an earlier failure.
inline constexpr std::string_view pipeline_skipped_message = "statement skipped: an earlier statement of the pipeline failed";

// Every failure of the database layer: the server's error (with its SQLSTATE), a lost connection,
// a pool time-out, or a stored value that cannot be decoded. what() is the description to log.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string sqlstate = {}, std::string constraint = {})
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)), constraint_(std::move(constraint)) {}

  // Five-character SQLSTATE from the server ("23505"); empty for client-side failures.
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  // Name of the violated constraint, when the server reports one.
  const std::string& constraint() const noexcept { return constraint_; }

  bool is_unique_violation() const noexcept { return sqlstate_ == "23505"; }
  bool is_foreign_key_violation() const noexcept { return sqlstate_ == "23503"; }
  bool is_check_violation() const noexcept { return sqlstate_ == "23514"; }

 private:
  std::string sqlstate_;
  std::string constraint_;
};

}  // namespace tessaran::pg
