#include "util/base64.hpp"

#include <array>

namespace tessaran::util {
namespace {

constexpr char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlsafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView in, const char* alphabet, bool pad) {
  const std::size_t full = in.size() / 3;
  const std::size_t rest = in.size() - full * 3;
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
  char* o = out.data();
  const std::uint8_t* p = in.data();
  for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest > 0) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    if (rest == 2) o[2] = alphabet[v >> 6 & 63];
  }
  return out;
}

std::array<int, 256> table_for(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

std::optional<Bytes> decode(std::string_view in, const std::array<int, 256>& table, bool padded) {
  std::size_t data_len = in.size();
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
    if (in.size() - data_len > 0 && data_len % 4 < 2) return std::nullopt;
  }
  if (data_len % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xff));
    }
  }
  // Leftover bits must be zero, so each byte string has exactly one text form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, standard, true); }
std::string base64url_encode(ByteView bytes) { return encode(bytes, urlsafe, false); }

std::optional<Bytes> base64_decode(std::string_view text) {
  static const auto table = table_for(standard);
  return decode(text, table, true);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  static const auto table = table_for(urlsafe);
  return decode(text, table, false);
}

}  // namespace tessaran::util
