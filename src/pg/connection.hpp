#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pg/error.hpp"
#include "pg/param.hpp"
#include "pg/result.hpp"

struct pg_conn;

namespace tessaran::pg {

// The log target of the database layer: slow statements and acquisitions, server notices.
inline constexpr std::string_view log_target = "tessaran_cloud_server::pg";

// Connection options parsed once from a URL (or key=value text); what they leave out libpq
// takes from the PG* environment variables and the password file when connecting.
class ConnectParams {
 public:
  // Throws Error with libpq's description when the text does not parse.
  static ConnectParams parse(std::string_view conninfo);

  const char* const* keywords() const noexcept { return keyword_ptrs_.data(); }
  const char* const* values() const noexcept { return value_ptrs_.data(); }

 private:
  std::vector<std::string> keywords_, values_;
  std::vector<const char*> keyword_ptrs_, value_ptrs_;
};

struct ConnectionSettings {
  std::chrono::steady_clock::duration slow_statement = std::chrono::seconds(1);
  std::size_t statement_cache = 100;  // prepared statements kept per connection; 0 prepares nothing
};

enum class TxState { idle, in_transaction, failed, unknown };

// One PostgreSQL session driven without blocking: libpq in non-blocking mode, its socket watched
// by Asio. Used by one coroutine at a time; the Pool hands it out.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, then fixes the session settings the result decoders rely on (UTC, ISO dates, hex
  // bytea). Throws Error: libpq's description, or the pool time-out text once the deadline passes.
  static boost::asio::awaitable<std::unique_ptr<Connection>> open(boost::asio::any_io_executor executor,
                                                                  std::shared_ptr<const ConnectParams> params,
                                                                  ConnectionSettings settings,
                                                                  Clock::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with parameters (extended protocol; prepared and cached per connection).
  boost::asio::awaitable<Result> run(Sql sql, std::span<const Param> params);
  // Statements without parameters in one simple query; the result of the last one.
  boost::asio::awaitable<Result> batch(Sql sql);
  // A round trip with the server, bounded by the deadline; false when the session is gone.
  boost::asio::awaitable<bool> ping(Clock::time_point deadline);

  // Open, not broken, and no statement left half-done.
  bool usable() const noexcept;
  TxState tx_state() const noexcept;
  Clock::time_point created_at() const noexcept { return created_at_; }
  // Moves the socket's readiness waits to the executor of the task about to use the connection,
  // so its statements complete on that task's own thread. Only while no operation is pending.
  void bind_to(const boost::asio::any_io_executor& executor);
  int backend_pid() const noexcept;

 private:
  struct Prepared {
    std::string name;
    std::vector<Oid> types;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  Connection(const boost::asio::any_io_executor& executor, pg_conn* conn, ConnectionSettings settings);
  static boost::asio::awaitable<std::unique_ptr<Connection>> open_here(boost::asio::any_io_executor io,
                                                                       std::shared_ptr<const ConnectParams> params,
                                                                       ConnectionSettings settings,
                                                                       Clock::time_point deadline);
  boost::asio::awaitable<void> flush();
  boost::asio::awaitable<Result> collect();
  [[noreturn]] void fail_connection();
  void log_statement(std::string_view sql, Clock::time_point start) const;

  pg_conn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  ConnectionSettings settings_;
  Clock::time_point created_at_;
  bool broken_ = false;
  bool busy_ = false;
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_;
  std::size_t next_statement_ = 0;
};

}  // namespace tessaran::pg
