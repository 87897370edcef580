// verify_request on arbitrary headers and bodies, and on genuine signatures over arbitrary requests;
// the signature check against an independent strict one (OpenSSL's plain check, with no key or R of
// small order) on whatever keys and signatures decode, and the refusal chosen as the key's check and
// then the signature's would choose it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "auth.hpp"
#include "support/ed25519_reference.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

using namespace tessaran;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Splits off the text up to the next newline.
std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

constexpr std::int64_t server_time = 1'765'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view method = take_line(rest);
  const std::string_view path = take_line(rest);
  const std::string_view key = take_line(rest);
  const std::string_view ts_text = take_line(rest);
  const std::string_view signature = take_line(rest);
  const ByteView body = as_bytes(rest);

  const auto ts = auth::parse_timestamp(ts_text);
  const std::int64_t timestamp = ts.value_or(server_time);
  auto result = auth::verify_request(method, path, key, timestamp, signature, body, server_time);
  if (auto* device = std::get_if<VerifiedDevice>(&result)) require(device->device_pubkey == key);

  // The signature check answers as the reference does, on any key and signature bytes.
  const auto key_bytes = util::from_hex(key);
  const auto sig_bytes = util::from_hex(signature);
  if (key_bytes && key_bytes->size() == 32 && sig_bytes && sig_bytes->size() == 64) {
    util::Ed25519Public k;
    util::Ed25519Signature s;
    std::memcpy(k.data(), key_bytes->data(), k.size());
    std::memcpy(s.data(), sig_bytes->data(), s.size());
    const std::string signed_text = auth::signed_message(method, path, timestamp, body);
    const bool strict = test::strict_verify_reference(k.data(), as_bytes(signed_text), s.data());
    require(util::ed25519_verify(k, as_bytes(signed_text), s) == strict);
    // The key's check first, then the signature's, whichever of the two the request passes.
    const bool in_window = timestamp >= server_time - auth::time_window_ms && timestamp <= server_time + auth::time_window_ms;
    if (in_window) {
      const char* want = !util::ed25519_point_decodes(k) ? "X-Device-Pubkey is not a valid Ed25519 key"
                         : !strict                         ? "signature verification failed"
                                                           : nullptr;
      auto* refusal = std::get_if<std::string>(&result);
      require(want ? refusal && *refusal == want : refusal == nullptr);
    }
  }

  // The same request signed for real passes, and fails once the timestamp moves out of the window.
  util::Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size() && i < size; ++i) seed[i] = data[i];
  const std::string pub = util::to_hex(util::ed25519_public_from_seed(seed));
  const std::string message = auth::signed_message(method, path, timestamp, body);
  const std::string sig = util::to_hex(util::ed25519_sign(seed, as_bytes(message)));
  const bool in_window = timestamp >= server_time - auth::time_window_ms && timestamp <= server_time + auth::time_window_ms;
  auto genuine = auth::verify_request(method, path, pub, timestamp, sig, body, server_time);
  require(std::holds_alternative<VerifiedDevice>(genuine) == in_window);
  return 0;
}
