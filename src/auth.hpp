#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/message.hpp"
#include "util/bytes.hpp"

namespace tessaran {

// The authenticated caller: the X-Device-Pubkey text exactly as sent.
struct VerifiedDevice {
  std::string device_pubkey;
};

namespace auth {

inline constexpr std::int64_t time_window_ms = 300000;

std::optional<std::string_view> header_str(const http::Request& req, std::string_view name);

// "+5", "-5" and "007" parse; blanks, fractions and values beyond 64 bits do not.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// The message a device signs: method, path, timestamp and body digest on four lines.
std::string signed_message(std::string_view method, std::string_view path, std::int64_t timestamp,
                           ByteView body);

// Pure check of one signed request against the given server time; the refusal text on failure.
std::variant<VerifiedDevice, std::string> verify_request(std::string_view method, std::string_view path,
                                                         std::string_view device_pubkey, std::int64_t timestamp,
                                                         std::string_view signature, ByteView body,
                                                         std::int64_t server_time_ms);

// The signed-request layer: reads the headers, then the body, then verifies. Either the verified
// device (with the body left in the request) or the refusal to send.
boost::asio::awaitable<std::variant<VerifiedDevice, http::Response>> require_signed_request(http::Request& req);

}  // namespace auth
}  // namespace tessaran
