#pragma once
#include <cstdint>
#include <optional>

#include "util/bytes.hpp"

// The SSH binary encoding (RFC 4251 section 5) as OpenSSH keys and certificates use it.
namespace tessaran::util::ssh_wire {

// The largest length a string can declare.
inline constexpr std::size_t max_string = UINT32_MAX;

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void u8(std::uint8_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  // A length-prefixed string; one that cannot be prefixed marks the writer failed and writes nothing.
  void string(ByteView data);
  void string(std::string_view text) { string(as_bytes(text)); }
  // An unsigned big-endian magnitude as a non-negative mpint (leading zeros dropped, a zero byte added
  // when the top bit is set).
  void mpint(ByteView magnitude);
  void raw(ByteView data);

  // False once any string was too long to prefix.
  bool ok() const { return ok_; }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }
  // Zeroes the buffer (for private key material) and empties it.
  void wipe();

 private:
  Bytes out_;
  bool ok_ = true;
};

// Reads from a buffer it does not own; every read is bounded by what is left and yields none when
// the data runs out, leaving the position where it was.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<ByteView> string();
  // A string read as text (no encoding check).
  std::optional<std::string_view> text();
  // A positive or zero mpint in its canonical form (no needless leading zero byte, no sign bit);
  // the magnitude without the leading zero. None for a negative or non-canonical value.
  std::optional<ByteView> mpint();
  std::optional<ByteView> raw(std::size_t n);

  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteView rest() const { return data_.subspan(pos_); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace tessaran::util::ssh_wire
