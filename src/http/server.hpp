#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/body_budget.hpp"
#include "http/message.hpp"

namespace tessaran::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Largest request head, and largest chunk line or trailer of a chunked body.
inline constexpr std::size_t head_limit = 64 * 1024;

// The descriptors the process may need besides its client connections, with a database pool of
// that many connections and that many I/O contexts.
std::size_t descriptor_reserve(std::size_t database_connections, std::size_t contexts);
// The process's descriptor limit (RLIMIT_NOFILE's soft limit).
std::size_t descriptor_limit();
// Below this many client connections beside the reserve, the limit is too low to serve as meant.
inline constexpr std::size_t min_connections = 64;
// The server's own open connections: the descriptor limit less the reserve, or a quarter of the
// limit when that leaves fewer than min_connections.
std::size_t default_max_connections(std::size_t database_connections = 10,
                                    std::size_t contexts = std::max(1u, std::thread::hardware_concurrency()));

// Socket deadlines. A handler's own running time is never limited.
struct ServerLimits {
  using duration = std::chrono::steady_clock::duration;
  duration head_timeout = std::chrono::seconds(30);   // a whole request head, from its first byte
  duration body_timeout = std::chrono::seconds(30);   // a body read that receives nothing
  // Past its first body_grace, every body_grace in a row must bring body_min_rate bytes a second: a
  // slow link is served, a connection held open is not, and a burst buys no silence after it.
  duration body_grace = std::chrono::seconds(30);
  std::size_t body_min_rate = 500;                    // 0: no minimum rate
  duration idle_timeout = std::chrono::seconds(60);   // waiting for the next request
  duration write_timeout = std::chrono::seconds(30);  // a write that sends nothing
  // As for bodies: past its first write_grace, every write_grace in a row of an answer must bring
  // its reader write_min_rate bytes a second.
  duration write_grace = std::chrono::seconds(30);
  std::size_t write_min_rate = 500;                   // 0: no minimum rate
  duration drain_grace = std::chrono::seconds(2);     // a body still arriving once draining
  std::size_t max_connections = default_max_connections();
  // What the bodies of all requests not yet handled may hold together: see BodyBudget. A body that
  // finds no room waits, reading nothing, as long as a read may receive nothing (body_timeout).
  std::size_t body_memory = std::size_t{256} << 20;
  // What the answers not yet sent may hold together: see AnswerBudget.
  std::size_t answer_memory = AnswerBudget::default_capacity;
};

// HTTP/1.0 and 1.1 with keep-alive; one coroutine per connection, one request after another.
class Server {
 public:
  Server(boost::asio::io_context& io, Handler handler, ServerLimits limits = {});
  // Connections are spread over the contexts in turn; the first also accepts and resolves.
  Server(std::vector<boost::asio::io_context*> contexts, Handler handler, ServerLimits limits = {});
  ~Server();

  // Resolves host:port and listens on the first resolved address that binds. The port is decimal,
  // 0 to 65535. Throws std::runtime_error with the resolver's or the system's description.
  void bind(const std::string& address);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  const BodyBudget& body_budget() const { return *budget_; }
  AnswerBudget& answer_budget() const { return *answers_; }

  // Starts accepting. on_drained runs once draining has finished (every connection closed).
  void start(std::function<void()> on_drained);

  // Stops accepting, closes connections waiting for a request, cuts reads that have stalled, and
  // lets requests being handled finish.
  void drain();

  class Connection;

 private:
  boost::asio::awaitable<void> accept_loop();
  // Takes an accepted connection in, or closes it at the cap; throws when it cannot be served.
  void admit(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> conn);
  boost::asio::awaitable<void> serve_requests(Connection& conn);
  void finished(const std::shared_ptr<Connection>& conn);

  boost::asio::io_context& io_;
  std::vector<boost::asio::io_context*> contexts_;
  std::size_t next_context_ = 0;
  // When the accept loop last logged closing a connection at the cap.
  std::chrono::steady_clock::time_point last_cap_warning_{};
  // When it last logged failing to take a connection in.
  std::chrono::steady_clock::time_point last_accept_error_{};
  Handler handler_;
  ServerLimits limits_;
  std::shared_ptr<BodyBudget> budget_;
  std::unique_ptr<AnswerBudget> answers_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::function<void()> on_drained_;

  std::mutex mutex_;
  std::atomic<bool> draining_ = false;
  bool accept_done_ = false;
  bool drained_called_ = false;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
};

}  // namespace tessaran::http
