#pragma once
// A client on a plain loopback socket, for tests that send exactly what they say, at their own
// pace, and leave the ways real clients leave.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace tessaran::test {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0 && connected_; }
  // All of `bytes`; false once the server has closed.
  bool send(std::string_view bytes);
  // A close with SO_LINGER at zero: the kernel sends a reset, as a killed client's does.
  void reset();
  // The end of the client's stream; it can still read.
  void shut_sending();
  // Everything the server writes until it closes (true), or until `wait` has passed (false).
  bool read_until_closed(std::chrono::steady_clock::duration wait);
  std::string received;

 private:
  int fd_;
  bool connected_ = false;
};

// The head of a signed request with a JSON body, as a client writes it; the body follows it.
std::string signed_head(const TestDevice& device, const std::string& method, const std::string& path,
                        const std::string& body);

}  // namespace tessaran::test
