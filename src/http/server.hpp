#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "http/message.hpp"

namespace tessaran::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// HTTP/1.0 and 1.1 with keep-alive; one coroutine per connection, one request after another.
class Server {
 public:
  Server(boost::asio::io_context& io, Handler handler);
  // Connections are spread over the contexts in turn; the first also accepts and resolves.
  Server(std::vector<boost::asio::io_context*> contexts, Handler handler);
  ~Server();

  // Resolves host:port and listens on the first resolved address that binds.
  // Throws std::runtime_error with the resolver's or the system's description.
  void bind(const std::string& address);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Starts accepting. on_drained runs once draining has finished (every connection closed).
  void start(std::function<void()> on_drained);

  // Stops accepting, closes idle connections, lets busy ones finish their request.
  void drain();

 private:
  struct Connection;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> conn);
  void finished(const std::shared_ptr<Connection>& conn);
  // Marks the connection idle unless draining; false means it must close.
  bool set_idle(const std::shared_ptr<Connection>& conn, bool idle);

  boost::asio::io_context& io_;
  std::vector<boost::asio::io_context*> contexts_;
  std::size_t next_context_ = 0;
  Handler handler_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::function<void()> on_drained_;

  std::mutex mutex_;
  bool draining_ = false;
  bool accept_done_ = false;
  bool drained_called_ = false;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
};

}  // namespace tessaran::http
