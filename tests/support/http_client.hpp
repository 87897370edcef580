#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/crypto.hpp"

namespace tessaran::test {

struct HttpResponse {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  bool closed = false;                         // the server closed the connection after answering
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a new loopback connection.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = "");

// Sends raw bytes and returns everything the server wrote until it closed or went quiet.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, int quiet_ms = 2000);

// A device with its own Ed25519 key that signs requests the way a client does.
class TestDevice {
 public:
  TestDevice();
  explicit TestDevice(const util::Ed25519Seed& seed);

  const std::string& pubkey() const { return pubkey_hex_; }
  const util::Ed25519Seed& seed() const { return seed_; }

  // The three signature headers for this request at the given time (now by default).
  Headers sign(const std::string& method, const std::string& path, const std::string& body,
               std::int64_t timestamp_ms) const;
  Headers sign(const std::string& method, const std::string& path, const std::string& body) const;

  // A signed request; the query string (if any) stays unsigned, as clients do.
  HttpResponse send(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& content_type = "application/json") const;

 private:
  util::Ed25519Seed seed_;
  std::string pubkey_hex_;
};

}  // namespace tessaran::test
