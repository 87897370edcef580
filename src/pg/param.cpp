/*
 * Turns a C++ value into the bytes, type and format that libpq sends for one parameter. The bytes
 * live in one of four places: nowhere (NULL), the caller's own value (external), a 40-byte inline
 * buffer for short fixed text, or an owned string. Text parameters leave length_ at 0 and binary_
 * false, and are sent up to their NUL. bytea and the array forms built by set_binary_array set
 * length_ and binary_. data() picks the pointer that matches the storage, and held() copies those
 * bytes into owned storage.
 */
#include "pg/param.hpp"

#include <charconv>
#include <cstring>

#include "pg/timestamp.hpp"

namespace tessaran::pg {
namespace {

// Rejects an embedded NUL: libpq would silently cut the value short there.
void check_text(std::string_view text) {
  // libpq sends text up to its first NUL; PostgreSQL text cannot hold one anyway.
  if (std::memchr(text.data(), 0, text.size()) != nullptr) throw Error("text parameter contains a NUL character");
}

// A quoted array element: backslash and double quote escaped, so any text round-trips.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // For example, the text a"b is written as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

Param::Param(const std::string& text) {
  check_text(text);
  storage_ = Storage::external;
  // Nothing is copied: the pointer stays valid only while the string lives unchanged.
  external_ = text.c_str();
}

Param::Param(const char* text) {
  // A null pointer leaves the storage at null, which is sent as SQL NULL.
  if (text == nullptr) return;
  storage_ = Storage::external;
  external_ = text;
}

Param::Param(std::string_view text) { set_text(text); }

Param::Param(ByteView bytes) {
  // length() later hands length_ back as an int, so anything past INT_MAX is refused here.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw Error("bytea parameter too large");
  storage_ = Storage::external;
  // A non-null pointer even for no bytes: a null one would mean SQL NULL.
  external_ = bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data());
  length_ = static_cast<std::uint32_t>(bytes.size());
  binary_ = true;
  oid_ = oid::bytea;
}

Param::Param(bool value) noexcept {
  storage_ = Storage::inline_buffer;
  inline_[0] = value ? 't' : 'f';
  inline_[1] = '\0';
  oid_ = oid::boolean;
}

void Param::set_int(std::int64_t value, Oid type) noexcept {
  storage_ = Storage::inline_buffer;
  // The range stops one byte short, leaving room for the NUL. Any int64 needs at most 20
  // characters, so -42, for example, becomes "-42\0".
  auto r = std::to_chars(inline_.data(), inline_.data() + inline_.size() - 1, value);
  *r.ptr = '\0';
  oid_ = type;
}

Param::Param(const Uuid& id) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  storage_ = Storage::inline_buffer;
  std::size_t n = 0;
  // 32 hex digits plus 4 dashes is 36 characters and a NUL, within the 40-byte buffer. The dashes
  // before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form.
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) inline_[n++] = '-';
    inline_[n++] = hex[id.data[i] >> 4];
    inline_[n++] = hex[id.data[i] & 0x0f];
  }
  inline_[n] = '\0';
  oid_ = oid::uuid;
}

Param::Param(util::SysTime time) {
  set_text(format_timestamptz(time));
  oid_ = oid::timestamptz;
}

Param::Param(const std::vector<std::string>& texts) {
  // Gives, for example, {"a","b\"c"} for two texts and {} for an empty vector. Quoting every
  // element keeps commas and braces inside values.
  std::string literal = "{";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    check_text(texts[i]);
    if (i > 0) literal += ',';
    append_quoted(literal, texts[i]);
  }
  literal += '}';
  storage_ = Storage::owned;
  owned_ = std::move(literal);
  oid_ = oid::text_array;
}

Param::Param(const std::vector<Uuid>& ids) {
  std::string literal = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) literal += ',';
    literal += util::to_string(ids[i]);
  }
  literal += '}';
  storage_ = Storage::owned;
  owned_ = std::move(literal);
  oid_ = oid::uuid_array;
}

namespace {

void append_be32(std::string& out, std::uint32_t v) {
  // Big-endian, most significant byte first, as PostgreSQL's binary format needs.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void append_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

template <class Append>
void Param::set_binary_array(Oid array_type, Oid element_type, std::size_t count, std::size_t bytes,
                             Append element) {
  // Header (dimensions, no-NULLs flag, element type), one dimension from 1, then each element's length
  // and bytes; an empty array has no dimension.
  const std::size_t total = 12 + (count > 0 ? 8 : 0) + 4 * count + bytes;
  // Three int8 elements, for example, need 12 + 8 + 3*4 + 24 = 56 bytes.
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      total > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw Error("array parameter too large");
  std::string out;
  out.reserve(total);
  // The header is the dimension count, a zero has-nulls flag and the element type. A non-empty
  // array then gets its length and a lower bound of 1.
  append_be32(out, count > 0 ? 1 : 0);
  append_be32(out, 0);
  append_be32(out, element_type);
  if (count > 0) {
    append_be32(out, static_cast<std::uint32_t>(count));
    append_be32(out, 1);
  }
  for (std::size_t i = 0; i < count; ++i) element(out, i);
  storage_ = Storage::owned;
  owned_ = std::move(out);
  length_ = static_cast<std::uint32_t>(owned_.size());
  binary_ = true;
  oid_ = array_type;
}

Param::Param(const std::vector<ByteView>& blobs) {
  std::size_t bytes = 0;
  for (const auto& b : blobs) {
    // Each blob is checked alone, because its length goes into a 32-bit field. The sum is checked
    // again as part of total.
    if (b.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw Error("array parameter too large");
    bytes += b.size();
  }
  set_binary_array(oid::bytea_array, oid::bytea, blobs.size(), bytes, [&](std::string& out, std::size_t i) {
    append_be32(out, static_cast<std::uint32_t>(blobs[i].size()));
    out.append(reinterpret_cast<const char*>(blobs[i].data()), blobs[i].size());
  });
}

Param::Param(const std::vector<std::int64_t>& values) {
  set_binary_array(oid::int8_array, oid::int8, values.size(), 8 * values.size(), [&](std::string& out, std::size_t i) {
    append_be32(out, 8);
    append_be64(out, static_cast<std::uint64_t>(values[i]));
  });
}

Param::Param(const std::vector<bool>& values) {
  set_binary_array(oid::bool_array, oid::boolean, values.size(), values.size(), [&](std::string& out, std::size_t i) {
    append_be32(out, 1);
    // Each boolean is one byte, 1 or 0, behind its length of 1.
    out += values[i] ? '\1' : '\0';
  });
}

void Param::set_text(std::string_view text) {
  check_text(text);
  storage_ = Storage::owned;
  // owned_.c_str() supplies the terminating NUL that libpq needs.
  owned_.assign(text.data(), text.size());
}

Param Param::held() const {
  // The copy starts as NULL and takes over type, format and length, so a NULL stays a NULL of the
  // same type.
  Param out(nullptr);
  out.binary_ = binary_;
  out.oid_ = oid_;
  out.length_ = length_;
  if (storage_ == Storage::null) return out;
  const char* bytes = data();
  out.storage_ = Storage::owned;
  // Binary data is copied by length_, zero bytes included. Text is copied up to its NUL, which is
  // exactly what libpq would have sent.
  out.owned_.assign(bytes, binary_ ? length_ : std::strlen(bytes));
  return out;
}

const char* Param::data() const noexcept {
  switch (storage_) {
    case Storage::null:
      return nullptr;
    case Storage::external:
      return external_;
    case Storage::inline_buffer:
      return inline_.data();
    case Storage::owned:
      return owned_.c_str();
  }
  return nullptr;
}

}  // namespace tessaran::pg
