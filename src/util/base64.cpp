#include "util/base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tessaran::util {
namespace {

constexpr char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlsafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every pair of symbols for 12 bits: three bytes become two look-ups.
struct PairTable {
  explicit PairTable(const char* alphabet) {
    for (std::size_t i = 0; i < 4096; ++i) {
      pairs[2 * i] = alphabet[i >> 6];
      pairs[2 * i + 1] = alphabet[i & 63];
    }
  }
  char pairs[8192];
};

#if defined(__x86_64__) && defined(__GNUC__)
// 24 bytes into 32 symbols per step, with AVX2: the pulls' blobs are most of what the server encodes.
// Each step reads 4 bytes past its 24, so it runs while 28 remain; the caller encodes the rest.
// Returns the bytes it encoded.
__attribute__((target("avx2"))) std::size_t encode_avx2(char* o, const std::uint8_t* p, std::size_t n, bool url) {
  // Each triple a b c spread over 32 bits as b a c b: the 16-bit halves hold a:b and b:c.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a symbol's index to its character, by index class: 26-51, 52-61, 62, 63, 0-25.
  const char plus = url ? '-' : '+';
  const char slash = url ? '_' : '/';
  const __m128i lane = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                     '0' - 52, '0' - 52, '0' - 52, '0' - 52, static_cast<char>(plus - 62),
                                     static_cast<char>(slash - 63), 'A', 0, 0);
  const __m256i offsets = _mm256_broadcastsi128_si256(lane);
  std::size_t done = 0;
  for (; done + 28 <= n; done += 24, o += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    // The four 6-bit fields of each triple, one per byte, by shifts done as multiplications.
    const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                             _mm256_set1_epi32(0x04000040));
    const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
    const __m256i index = _mm256_or_si256(first, second);
    __m256i cls = _mm256_subs_epu8(index, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), index);
    cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, cls), index);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), text);
  }
  return done;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

void encode_into(char* o, ByteView in, const char* alphabet, bool pad) {
  static const PairTable standard_pairs(standard);
  static const PairTable urlsafe_pairs(urlsafe);
  const char* pairs = (alphabet == standard ? standard_pairs : urlsafe_pairs).pairs;
#if defined(__x86_64__) && defined(__GNUC__)
  if (in.size() >= 28 && has_avx2()) {
    const std::size_t done = encode_avx2(o, in.data(), in.size(), alphabet == urlsafe);
    o += done / 3 * 4;
    in = in.subspan(done);
  }
#endif
  const std::size_t full = in.size() / 3;
  const std::size_t rest = in.size() - full * 3;
  const std::uint8_t* p = in.data();
  for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 0xfff), 2);
  }
  if (rest > 0) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    if (rest == 2) o[2] = alphabet[v >> 6 & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
}

std::size_t encoded_length(std::size_t n, bool pad) {
  const std::size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

std::string encode(ByteView in, const char* alphabet, bool pad) {
  std::string out(encoded_length(in.size(), pad), '=');
  encode_into(out.data(), in, alphabet, pad);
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

void base64_append(std::string& out, ByteView bytes) {
  // Through a small buffer rather than resize(), which would first fill the room with zeros.
  constexpr std::size_t chunk = 3 * 1024;
  char text[chunk / 3 * 4];
  out.reserve(out.size() + base64_length(bytes.size()));
  while (!bytes.empty()) {
    const ByteView part = bytes.first(std::min(chunk, bytes.size()));
    encode_into(text, part, standard, true);
    out.append(text, base64_length(part.size()));
    bytes = bytes.subspan(part.size());
  }
}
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
