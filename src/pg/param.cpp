#include "pg/param.hpp"

#include <charconv>
#include <cstring>

#include "pg/timestamp.hpp"

namespace tessaran::pg {
namespace {

void check_text(std::string_view text) {
  // libpq sends text up to its first NUL; PostgreSQL text cannot hold one anyway.
  if (std::memchr(text.data(), 0, text.size()) != nullptr) throw Error("text parameter contains a NUL character");
}

// A quoted array element: backslash and double quote escaped, so any text round-trips.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

Param::Param(const std::string& text) {
  check_text(text);
  storage_ = Storage::external;
  external_ = text.c_str();
}

Param::Param(const char* text) {
  if (text == nullptr) return;
  storage_ = Storage::external;
  external_ = text;
}

Param::Param(std::string_view text) { set_text(text); }

Param::Param(ByteView bytes) {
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
  auto r = std::to_chars(inline_.data(), inline_.data() + inline_.size() - 1, value);
  *r.ptr = '\0';
  oid_ = type;
}

Param::Param(const Uuid& id) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  storage_ = Storage::inline_buffer;
  std::size_t n = 0;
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

void Param::set_text(std::string_view text) {
  check_text(text);
  storage_ = Storage::owned;
  owned_.assign(text.data(), text.size());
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
