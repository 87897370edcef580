/*
 * Helpers for tests to talk to the server. http_request sends one request over a fresh loopback
 * connection with Beast and returns the status, lower-cased headers and body. raw_exchange writes
 * arbitrary bytes and gathers whatever comes back until the line goes quiet. TestDevice holds an
 * Ed25519 seed and signs requests into three X- headers over auth::signed_message, and send()
 * combines that signing with http_request.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "auth.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"

namespace tessaran::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  // A blocking connection per call; the throwing overload raises if nothing listens on the port.
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  // A body goes out when there is one or the method usually carries one, so an empty POST still
  // sends Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  // The server may answer and stop reading before the whole body is sent (413); read the answer anyway.
  boost::system::error_code write_error;
  bhttp::write(socket, req, write_error);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // Throws if the server closes without a complete answer, even when the write above failed.
  bhttp::read(socket, buffer, parser);
  auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Names are lower-cased into a map, so a repeated header keeps only its last value.
    out.headers[name] = std::string(f.value());
  }
  if (auto it = out.headers.find("content-type"); it != out.headers.end()) out.content_type = it->second;
  out.body = res.body();
  out.closed = !res.keep_alive();
  return out;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, int quiet_ms) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    // poll returns 0 after quiet_ms with nothing to read and a negative value on error; either way
    // collection stops.
    if (::poll(&pfd, 1, quiet_ms) <= 0) break;
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    // Ends on the peer closing or a read error, returning what was gathered so far.
    if (ec || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

TestDevice::TestDevice() {
  util::random_fill(seed_);
  pubkey_hex_ = util::to_hex(util::ed25519_public_from_seed(seed_));
}

TestDevice::TestDevice(const util::Ed25519Seed& seed) : seed_(seed) {
  pubkey_hex_ = util::to_hex(util::ed25519_public_from_seed(seed_));
}

Headers TestDevice::sign(const std::string& method, const std::string& path, const std::string& body,
                         std::int64_t timestamp_ms) const {
  // The same bytes the server's auth code builds, so a signature made here matches what it checks.
  const std::string message = auth::signed_message(method, path, timestamp_ms, as_bytes(body));
  const auto sig = util::ed25519_sign(seed_, as_bytes(message));
  return {{"X-Device-Pubkey", pubkey_hex_},
          {"X-Timestamp", std::to_string(timestamp_ms)},
          {"X-Signature", util::to_hex(sig)}};
}

Headers TestDevice::sign(const std::string& method, const std::string& path, const std::string& body) const {
  return sign(method, path, body, util::now_unix_ms());
}

HttpResponse TestDevice::send(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& body, const std::string& content_type) const {
  // Only the path before '?' is signed; the full target, with its query, is still sent.
  const std::string path = target.substr(0, target.find('?'));
  Headers h = sign(method, path, body);
  // A Content-Type header is added only when there is also a non-empty body.
  if (!content_type.empty() && !body.empty()) h.emplace_back("Content-Type", content_type);
  return http_request(port, method, target, h, body);
}

}  // namespace tessaran::test
