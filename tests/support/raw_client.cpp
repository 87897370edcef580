/*
 * A blocking TCP client on loopback. The constructor connects, send() writes every byte, reset()
 * and shut_sending() end the connection in two different ways, and read_until_closed() gathers
 * what the server writes into received.
 */
#include "support/raw_client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaran::test {

RawClient::RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connected_ stays false when either socket or connect fails; connected() also checks fd_, so it
  // turns false after reset().
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  if (!connected()) return false;
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, writing to a peer that has closed returns an error instead of raising
    // SIGPIPE; short writes loop until all bytes are sent.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

void RawClient::shut_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawClient::read_until_closed(std::chrono::steady_clock::duration wait) {
  if (fd_ < 0) return false;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    // Polling in 50 ms steps lets the deadline be checked; poll errors are retried until it
    // passes.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative value an error such as a reset; both count as closed.
    if (n <= 0) return true;
    received.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::string signed_head(const TestDevice& device, const std::string& method, const std::string& path,
                        const std::string& body) {
  // Content-Length comes last and is taken from body.size(); the signature headers cover the
  // method, path and body.
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
  for (const auto& [name, value] : device.sign(method, path, body)) head += name + ": " + value + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

}  // namespace tessaran::test
