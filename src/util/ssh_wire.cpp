/*
 * Encodes and decodes the big-endian SSH wire format declared in the header. Writer appends to a
 * buffer it owns, and when a length cannot fit a four-byte prefix it writes nothing and clears
 * ok() instead of throwing. Reader walks a borrowed view by position, and every read goes through
 * raw(n), the one bounds check. string() and mpint() give back what they consumed when they fail,
 * so a caller can try another reading from the same place.
 */
#include "util/ssh_wire.hpp"

#include <openssl/crypto.h>

namespace tessaran::util::ssh_wire {

void Writer::u8(std::uint8_t v) { out_.push_back(v); }

void Writer::u32(std::uint32_t v) {
  // Most significant byte first: shifts of 24, 16, 8 and 0 turn 0x01020304 into 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::string(ByteView data) {
  // On failure nothing is appended, so the bytes written so far are left intact and only ok()
  // records the loss.
  if (data.size() > max_string) {
    ok_ = false;
    return;
  }
  u32(static_cast<std::uint32_t>(data.size()));
  raw(data);
}

void Writer::mpint(ByteView magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  ByteView digits = magnitude.subspan(skip);
  // A set top bit would read as negative, so one 0x00 goes first: {0x80} is written as length 2
  // with bytes 00 80.
  const bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
  const std::size_t len = digits.size() + (pad ? 1 : 0);
  if (len > max_string) {
    ok_ = false;
    return;
  }
  u32(static_cast<std::uint32_t>(len));
  if (pad) out_.push_back(0);
  raw(digits);
}

void Writer::raw(ByteView data) { out_.insert(out_.end(), data.begin(), data.end()); }

void Writer::wipe() {
  // OPENSSL_cleanse overwrites the bytes in a way the optimiser may not drop; clear() alone would
  // only reset the size.
  OPENSSL_cleanse(out_.data(), out_.size());
  out_.clear();
}

std::optional<ByteView> Reader::raw(std::size_t n) {
  // Every other read relies on this single check, and the position moves only when it passes.
  if (n > remaining()) return std::nullopt;
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::uint8_t> Reader::u8() {
  auto b = raw(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<std::uint32_t> Reader::u32() {
  auto b = raw(4);
  if (!b) return std::nullopt;
  std::uint32_t v = 0;
  for (std::uint8_t x : *b) v = v << 8 | x;
  return v;
}

std::optional<std::uint64_t> Reader::u64() {
  auto b = raw(8);
  if (!b) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t x : *b) v = v << 8 | x;
  return v;
}

std::optional<ByteView> Reader::string() {
  const std::size_t start = pos_;
  auto len = u32();
  if (!len) return std::nullopt;
  auto body = raw(*len);
  // When the declared length runs past the data, the four length bytes are given back so the
  // reader sits where it started.
  if (!body) pos_ = start;
  return body;
}

std::optional<std::string_view> Reader::text() {
  auto s = string();
  if (!s) return std::nullopt;
  return as_text(*s);
}

std::optional<ByteView> Reader::mpint() {
  const std::size_t start = pos_;
  auto s = string();
  if (!s) return std::nullopt;
  ByteView v = *s;
  const bool negative = !v.empty() && (v[0] & 0x80) != 0;
  // A leading zero is only there to clear the sign of the next byte.
  const bool needless_zero = !v.empty() && v[0] == 0 && (v.size() == 1 || (v[1] & 0x80) == 0);
  if (negative || needless_zero) {
    pos_ = start;
    return std::nullopt;
  }
  // Drops the sign-clearing zero so callers get the plain magnitude: 00 80 yields 80, and an empty
  // string yields an empty view (zero).
  if (!v.empty() && v[0] == 0) v = v.subspan(1);
  return v;
}

}  // namespace tessaran::util::ssh_wire
