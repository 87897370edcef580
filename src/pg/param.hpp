#pragma once
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/error.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {

using Oid = unsigned int;

namespace oid {
inline constexpr Oid unknown = 0;  // the server infers the type from the statement
inline constexpr Oid boolean = 16;
inline constexpr Oid bytea = 17;
inline constexpr Oid int8 = 20;
inline constexpr Oid int4 = 23;
inline constexpr Oid bool_array = 1000;
inline constexpr Oid bytea_array = 1001;
inline constexpr Oid text_array = 1009;
inline constexpr Oid int8_array = 1016;
inline constexpr Oid timestamptz = 1184;
inline constexpr Oid uuid = 2950;
inline constexpr Oid uuid_array = 2951;
}  // namespace oid

// SQL text handed to libpq, which needs it NUL-terminated: a literal or a std::string that outlives the call.
// Rows of statements with parameters come in the binary format, which no session setting changes.
class Sql {
 public:
  Sql(const char* text) noexcept : text_(text) {}
  Sql(const std::string& text) noexcept : text_(text.c_str()) {}
  const char* c_str() const noexcept { return text_; }

 private:
  const char* text_;
};

// One statement parameter made from a C++ value:
//   std::nullopt / nullptr      NULL
//   std::string, const char*    text (type inferred by the server; a std::string is not copied)
//   std::string_view            text (copied, as libpq needs NUL-terminated text)
//   Bytes, ByteView, byte array bytea, sent in binary
//   integers                    int4 when 32 bits or fewer and signed, else int8
//   bool                        boolean
//   Uuid                        uuid
//   util::SysTime               timestamptz, microsecond precision
//   std::vector<std::string>    text[]
//   std::vector<Uuid>           uuid[]
//   std::vector<ByteView>       bytea[], sent in binary (the bytes are copied)
//   std::vector<std::int64_t>   int8[], sent in binary
//   std::vector<bool>           boolean[], sent in binary
//   std::optional<T>            T, or a NULL of T's type when empty
// A Param may point into the value it was made from: it must not outlive that value.
class Param {
 public:
  Param(std::nullopt_t) noexcept {}
  Param(std::nullptr_t) noexcept {}
  Param(const std::string& text);
  Param(const char* text);
  Param(std::string_view text);
  Param(ByteView bytes);
  Param(const Bytes& bytes) : Param(ByteView(bytes)) {}
  template <std::size_t N>
  Param(const std::array<std::uint8_t, N>& bytes) : Param(ByteView(bytes)) {}
  Param(bool value) noexcept;
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Param(I value) {
    if constexpr (std::is_signed_v<I> && sizeof(I) <= 4) {
      set_int(static_cast<std::int64_t>(value), oid::int4);
    } else {
      if constexpr (!std::is_signed_v<I> && sizeof(I) >= 8) {
        if (value > static_cast<I>(std::numeric_limits<std::int64_t>::max()))
          throw Error("integer parameter out of range");
      }
      set_int(static_cast<std::int64_t>(value), oid::int8);
    }
  }
  Param(const Uuid& id) noexcept;
  Param(util::SysTime time);
  Param(const std::vector<std::string>& texts);
  Param(const std::vector<Uuid>& ids);
  Param(const std::vector<ByteView>& blobs);
  Param(const std::vector<std::int64_t>& values);
  Param(const std::vector<bool>& values);
  template <class T>
  Param(const std::optional<T>& value) : Param(value ? Param(*value) : null_like(T{})) {}

  bool is_null() const noexcept { return storage_ == Storage::null; }
  Oid type() const noexcept { return oid_; }
  bool is_binary() const noexcept { return binary_; }
  // The bytes libpq sends: NUL-terminated text, or binary data of length() bytes; nullptr for NULL.
  const char* data() const noexcept;
  int length() const noexcept { return static_cast<int>(length_); }
  // The same parameter holding its own copy of the bytes, free of the value it was made from.
  Param held() const;

 private:
  enum class Storage : std::uint8_t { null, external, inline_buffer, owned };

  template <class T>
  static Param null_like(const T& sample) {
    Param p(sample);
    Param n(nullptr);
    n.oid_ = p.oid_;
    n.binary_ = p.binary_;
    return n;
  }
  void set_int(std::int64_t value, Oid type) noexcept;
  void set_text(std::string_view text);
  // A one-dimensional array in PostgreSQL's binary form, of `count` elements that `element` appends.
  template <class Append>
  void set_binary_array(Oid array_type, Oid element_type, std::size_t count, std::size_t bytes, Append element);

  Storage storage_ = Storage::null;
  bool binary_ = false;
  Oid oid_ = oid::unknown;
  std::uint32_t length_ = 0;
  const char* external_ = nullptr;
  std::array<char, 40> inline_{};
  std::string owned_;
};

}  // namespace tessaran::pg
