/*
 * Decides whether a request was signed by the Ed25519 device key it names. The signed text is the
 * method, the path, the decimal timestamp and the SHA-256 hex of the body, one per line.
 * require_signed_request takes the three headers from a live request, reads the body and hands all
 * of it to verify_request. verify_request checks the time window, then the signature, and only on
 * failure chooses a refusal. Refusals come back as text, and the coroutine answers 400 for missing
 * or malformed headers or body, 503 when busy, and 401 for a verify_request refusal.
 */
#include "auth.hpp"

#include <cstring>

#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/number.hpp"

namespace tessaran::auth {

std::optional<std::string_view> header_str(const http::Request& req, std::string_view name) {
  return req.header(name);
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) { return util::parse_i64(text); }

std::string signed_message(std::string_view method, std::string_view path, std::int64_t timestamp,
                           ByteView body) {
  std::string msg;
  // 24 leaves room for any decimal int64, whose longest form is 20 characters; 64 is the hex
  // digest and 3 the newlines.
  msg.reserve(method.size() + path.size() + 24 + 64 + 3);
  msg.append(method);
  msg += '\n';
  msg.append(path);
  msg += '\n';
  msg += std::to_string(timestamp);
  msg += '\n';
  msg += util::sha256_hex(body);
  return msg;
}

std::variant<VerifiedDevice, std::string> verify_request(std::string_view method, std::string_view path,
                                                         std::string_view device_pubkey, std::int64_t timestamp,
                                                         std::string_view signature, ByteView body,
                                                         std::int64_t server_time_ms) {
  // |server - timestamp| in unsigned arithmetic cannot overflow.
  const auto s = static_cast<std::uint64_t>(server_time_ms);
  const auto t = static_cast<std::uint64_t>(timestamp);
  // With s = 1000 and timestamp = -500, t is 2^64 - 500, and t - s wraps to exactly 1500.
  const std::uint64_t distance = server_time_ms >= timestamp ? s - t : t - s;
  // The window is inclusive: a distance equal to time_window_ms passes.
  if (distance > static_cast<std::uint64_t>(time_window_ms)) {
    return std::string("X-Timestamp is too far from server time — request rejected as a possible replay");
  }

  auto key_bytes = util::from_hex(device_pubkey);
  if (!key_bytes) return std::string("X-Device-Pubkey is not valid hex");
  // Checked after decoding, so the header must hold 64 hex digits.
  if (key_bytes->size() != 32) return std::string("X-Device-Pubkey must be 32 bytes");
  util::Ed25519Public key;
  std::memcpy(key.data(), key_bytes->data(), 32);
  auto sig_bytes = util::from_hex(signature);
  // A malformed signature leaves sig zeroed and is never verified.
  util::Ed25519Signature sig{};
  const bool sig_well_formed = sig_bytes && sig_bytes->size() == 64;
  if (sig_well_formed) std::memcpy(sig.data(), sig_bytes->data(), 64);
  const std::string message = signed_message(method, path, timestamp, body);

  // A signature that verifies is over a key that decodes, so the key's own check, which costs a
  // fifth of a verification, only has to choose the refusal.
  if (sig_well_formed && util::ed25519_verify(key, as_bytes(message), sig)) {
    return VerifiedDevice{std::string(device_pubkey)};
  }
  // Reached only when verification failed. The refusal names the first fault in this order: the
  // key point, the signature's hex, its length, and otherwise the signature itself.
  if (!util::ed25519_point_decodes(key)) return std::string("X-Device-Pubkey is not a valid Ed25519 key");
  if (!sig_bytes) return std::string("X-Signature is not valid hex");
  if (!sig_well_formed) return std::string("X-Signature must be 64 bytes");
  return std::string("signature verification failed");
}

boost::asio::awaitable<std::variant<VerifiedDevice, http::Response>> require_signed_request(http::Request& req) {
  auto key = header_str(req, "X-Device-Pubkey");
  if (!key) co_return http::Response::text(400, "missing X-Device-Pubkey");
  auto ts_text = header_str(req, "X-Timestamp");
  if (!ts_text) co_return http::Response::text(400, "missing X-Timestamp");
  auto sig = header_str(req, "X-Signature");
  if (!sig) co_return http::Response::text(400, "missing X-Signature");
  auto ts = parse_timestamp(*ts_text);
  if (!ts) co_return http::Response::text(400, "X-Timestamp is not a valid integer");
  // Copies: reading the body does not touch the headers, but keep the layer independent of that.
  std::string key_text(*key), sig_text(*sig);
  // The body is read only after all three headers are present and the timestamp parses. A request
  // failing those checks is refused before its body is read.
  const http::BodyStatus status = co_await req.read_body();
  // Busy gets 503 with the shared text, and every other body failure gets 400.
  if (status == http::BodyStatus::busy) co_return http::Response::text(503, http::busy_text);
  if (status != http::BodyStatus::ok) co_return http::Response::text(400, "body too large or unreadable");
  auto result = verify_request(req.method, req.path(), key_text, *ts, sig_text, as_bytes(req.body),
                               util::now_unix_ms());
  if (auto* refusal = std::get_if<std::string>(&result)) co_return http::Response::text(401, std::move(*refusal));
  co_return std::get<VerifiedDevice>(std::move(result));
}

}  // namespace tessaran::auth
