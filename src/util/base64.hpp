#pragma once
#include <optional>

#include "util/bytes.hpp"

namespace tessaran::util {

// Standard alphabet with padding.
std::string base64_encode(ByteView bytes);
// The same text appended to out, without a string of its own.
void base64_append(std::string& out, ByteView bytes);
// The length of the padded text for n bytes.
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }
// Strict: standard alphabet, padding required, no white space, unused trailing bits zero.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url_encode(ByteView bytes);
// Strict: URL-safe alphabet, no padding, unused trailing bits zero.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace tessaran::util
