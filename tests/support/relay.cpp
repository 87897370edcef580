/*
 * A TCP relay running on one thread of its own. accept_loop takes clients, applies the drop and
 * hold counts, connects each link upstream and starts two pumps per link. Public calls run their
 * work on that thread through on_thread, so paused, drops, holds and held are touched only there.
 * The client port list is guarded by a mutex because client_ports() reads it from the caller's
 * thread.
 */
#include "support/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <mutex>
#include <thread>

namespace tessaran::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Everything but the public calls runs on the relay's one thread.
struct Relay::State {
  asio::io_context io;
  tcp::endpoint upstream;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  // Never expires: paused pumps wait on it, and resume() cancels it to wake them all.
  asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
  bool paused = false;
  int drops = 0;
  int holds = 0;
  mutable std::mutex mutex;
  std::vector<std::uint16_t> clients;
  std::thread thread;

  asio::awaitable<void> wait_open() {
    // The loop is needed because cancel() wakes every waiter. After resume() clears paused the
    // waiters leave; the timer keeps its max expiry, so a later wait blocks again.
    while (paused) {
      error_code ec;
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  struct Link {
    explicit Link(asio::io_context& io) : client(io), server(io) {}
    tcp::socket client, server;
    void close() {
      error_code ignored;
      client.close(ignored);
      server.close(ignored);
    }
  };

  std::vector<std::shared_ptr<Link>> held;  // accepted, and left without a word

  asio::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buffer;
    for (;;) {
      // Gates stand both before the read and before the write. A read already pending when pause()
      // runs still completes, and its buffer waits at the second gate: at most one buffer per
      // direction.
      co_await wait_open();
      error_code ec;
      const std::size_t n =
          co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await wait_open();
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Either side's end ends the link; what the other side still sends is dropped.
    co_await wait_open();
    // Closing both sockets makes the other pump's pending operation fail, so it ends too. Waiting
    // at the gate first keeps every socket open while paused; the shared_ptr keeps the Link alive
    // until both pumps end.
    link->close();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto link = std::make_shared<Link>(io);
      error_code ec;
      co_await acceptor.async_accept(link->client, asio::redirect_error(asio::use_awaitable, ec));
      // operation_aborted means the acceptor was closed or cancelled, which ends the loop; other
      // errors move on to the next accept.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      {
        std::lock_guard lock(mutex);
        clients.push_back(link->client.remote_endpoint(ec).port());
      }
      // Drops are counted before holds; after drop_next(1) and hold_next(1), the first client is
      // closed, the second is held and the third is forwarded.
      if (drops > 0) {
        --drops;
        link->close();
        continue;
      }
      if (holds > 0) {
        --holds;
        held.push_back(link);
        continue;
      }
      // Awaited, so the next accept waits until this link's upstream connect has finished.
      co_await forward(link);
    }
  }

  asio::awaitable<void> forward(std::shared_ptr<Link> link) {
    error_code ec;
    co_await link->server.async_connect(upstream, asio::redirect_error(asio::use_awaitable, ec));
    // When upstream refuses, the client side is closed as well.
    if (ec) {
      link->close();
      co_return;
    }
    asio::co_spawn(io, pump(link, link->client, link->server), asio::detached);
    asio::co_spawn(io, pump(link, link->server, link->client), asio::detached);
  }

  // Runs f on the relay's thread and returns once it has.
  template <class F>
  void on_thread(F f) {
    // The future's get() blocks the caller until f has run on the relay thread, and rethrows
    // anything f threw.
    asio::dispatch(io, asio::use_future(std::move(f))).get();
  }
};

// Port 0 lets the kernel choose; listening starts before the thread, so early connections queue in
// the backlog.
Relay::Relay(const std::string& host, std::uint16_t port) : state_(std::make_unique<State>()) {
  state_->upstream = tcp::endpoint(asio::ip::make_address(host), port);
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(local.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(local);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

Relay::~Relay() {
  // Stops the loop and joins the thread before state_ is freed, since the thread uses the raw
  // State pointer.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t Relay::port() const { return state_->port; }

void Relay::pause() {
  state_->on_thread([s = state_.get()] { s->paused = true; });
}

void Relay::resume() {
  state_->on_thread([s = state_.get()] {
    s->paused = false;
    s->gate.cancel();
  });
}

void Relay::drop_next(int count) {
  // The count replaces any that remain rather than adding to them; hold_next does the same.
  state_->on_thread([s = state_.get(), count] { s->drops = count; });
}

void Relay::hold_next(int count) {
  state_->on_thread([s = state_.get(), count] { s->holds = count; });
}

void Relay::pass_held() {
  state_->on_thread([s = state_.get()] {
    // Whatever the clients sent meanwhile sits in the sockets' receive buffers, and the new pumps
    // read it.
    for (auto& link : s->held) asio::co_spawn(s->io, s->forward(std::move(link)), asio::detached);
    s->held.clear();
  });
}

std::vector<std::uint16_t> Relay::client_ports() const {
  std::lock_guard lock(state_->mutex);
  return state_->clients;
}

}  // namespace tessaran::test
