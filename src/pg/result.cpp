/*
 * Wraps a libpq result and decodes its column values into C++ types, accepting both the text and
 * the binary result formats. Result owns the pg_result and hands out Row views by index, and Row
 * checks the column index before each libpq accessor. Each detail::decode overload first calls
 * value_text, which rejects NULL, then branches on Row::binary. Binary values are read by the
 * column's type oid (big-endian integers, floats, raw uuid bytes, array headers), while text
 * values are parsed from PostgreSQL's output form. Any value that does not decode throws Error
 * naming the column, through fail.
 */
#include "pg/result.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "pg/param.hpp"
#include "pg/timestamp.hpp"
#include "util/hex.hpp"

namespace tessaran::pg {
namespace {

[[noreturn]] void fail(const Row& row, int col, std::string_view expected) {
  throw Error(fmt::format("column \"{}\": stored value does not decode as {}", row.column_name(col), expected));
}

std::string_view value_text(const Row& row, int col) {
  // NULL is refused here, so every decoder below sees a present value; callers must test is_null
  // themselves for nullable columns.
  if (row.is_null(col)) throw Error(fmt::format("column \"{}\": unexpected NULL", row.column_name(col)));
  return row.text(col);
}

// Type oids of the binary forms read here.
namespace type {
constexpr Oid boolean = 16, bytea = 17, char_ = 18, name = 19, int8 = 20, int2 = 21, int4 = 23, text = 25, oid = 26,
              json = 114, float4 = 700, float8 = 701, unknown = 705, bpchar = 1042, varchar = 1043,
              timestamp = 1114, timestamptz = 1184, uuid = 2950, jsonb = 3802;
}  // namespace type

// A big-endian integer of exactly sizeof(U) bytes, as the binary result format sends it.
template <class U>
U read_be(const Row& row, int col, std::string_view t, std::string_view name) {
  // The width must match exactly, so an int4 value handed to a 64-bit read fails instead of being
  // padded.
  if (t.size() != sizeof(U)) fail(row, col, name);
  U v = 0;
  // For example, bytes 00 00 01 2C give v = 0x12C = 300. The cast trims the int promotion back to
  // U for narrow types.
  for (unsigned char c : t) v = static_cast<U>(v << 8 | c);
  return v;
}

// Types whose binary form is their text: the bytes as they stand.
bool textual(Oid t) {
  return t == type::text || t == type::varchar || t == type::bpchar || t == type::name || t == type::char_ ||
         t == type::unknown || t == type::json;
}

// A binary integer column of any width (what the text form would have read), none for other types.
std::optional<std::int64_t> binary_integer(const Row& row, int col, std::string_view t, std::string_view name) {
  switch (row.type(col)) {
    case type::int2:
      // Casting to the signed type of the same width restores the sign: bytes FF FF read as 0xFFFF
      // become -1 before widening to int64.
      return static_cast<std::int16_t>(read_be<std::uint16_t>(row, col, t, name));
    case type::int4:
      return static_cast<std::int32_t>(read_be<std::uint32_t>(row, col, t, name));
    case type::oid:
      // oid is unsigned, so values up to 4294967295 stay positive, and they fit in int64.
      return read_be<std::uint32_t>(row, col, t, name);
    case type::int8:
      return static_cast<std::int64_t>(read_be<std::uint64_t>(row, col, t, name));
    default:
      return std::nullopt;
  }
}

template <class I>
void decode_int(const Row& row, int col, I& out, std::string_view name) {
  std::string_view t = value_text(row, col);
  if (row.binary(col)) {
    const auto v = binary_integer(row, col, t, name);
    // A non-integer type fails, and so does a value outside I: an int4 holding 40000 decoded into
    // int16 throws rather than wrapping.
    if (!v || *v < std::numeric_limits<I>::min() || *v > std::numeric_limits<I>::max()) fail(row, col, name);
    out = static_cast<I>(*v);
    return;
  }
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) fail(row, col, name);
}

// The text of a binary column that holds text: jsonb's is behind its format version.
std::optional<std::string_view> binary_text(const Row& row, int col, std::string_view t) {
  const Oid oid = row.type(col);
  if (textual(oid)) return t;
  if (oid == type::jsonb) {
    // Binary jsonb starts with a version byte; an empty value or any version but 1 is refused.
    if (t.empty() || t[0] != 1) return std::nullopt;
    return t.substr(1);
  }
  return std::nullopt;
}

// The elements of a one-dimensional array in the binary format: NULL elements are none. Nested
// arrays are not ours.
std::optional<std::vector<std::optional<std::string_view>>> parse_binary_array(std::string_view s) {
  auto int32 = [&s](std::int32_t& out) {
    if (s.size() < 4) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[i]);
    out = static_cast<std::int32_t>(v);
    s.remove_prefix(4);
    return true;
  };
  // The header is three words: the dimension count, a flags word and the element type oid. The
  // element type is not checked here.
  std::int32_t dims = 0, flags = 0, element_type = 0;
  if (!int32(dims) || !int32(flags) || !int32(element_type)) return std::nullopt;
  std::vector<std::optional<std::string_view>> out;
  // A zero-dimension array is an empty array, but only if nothing follows the header.
  if (dims == 0) return s.empty() ? std::optional(out) : std::nullopt;
  std::int32_t count = 0, lower = 0;
  // The lower bound is read only to move past it; more than one dimension is refused.
  if (dims != 1 || !int32(count) || !int32(lower) || count < 0) return std::nullopt;
  // Each element takes at least its length word.
  if (static_cast<std::size_t>(count) > s.size() / 4) return std::nullopt;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t length = 0;
    if (!int32(length)) return std::nullopt;
    // A length of -1 marks a NULL element, which has no data bytes.
    if (length == -1) {
      out.emplace_back(std::nullopt);
      continue;
    }
    // Each element must fit in what remains, so a corrupt length cannot read past the value.
    if (length < 0 || static_cast<std::size_t>(length) > s.size()) return std::nullopt;
    out.emplace_back(s.substr(0, static_cast<std::size_t>(length)));
    s.remove_prefix(static_cast<std::size_t>(length));
  }
  // Leftover bytes mean the count did not describe the data, so the whole value is refused.
  if (!s.empty()) return std::nullopt;
  return out;
}

// The escape output of bytea: "\\" for a backslash, "\ooo" for other bytes that are not printable.
bool decode_bytea_escape(std::string_view t, Bytes& out) {
  out.clear();
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '\\') {
      out.push_back(static_cast<std::uint8_t>(t[i++]));
      continue;
    }
    // A doubled backslash stands for one backslash byte.
    if (i + 1 < t.size() && t[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    // Any other backslash needs three octal digits after it, four characters in all.
    if (t.size() - i < 4) return false;
    unsigned v = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      const char c = t[i + k];
      if (c < '0' || c > '7') return false;
      v = v * 8 + static_cast<unsigned>(c - '0');
    }
    // Three octal digits reach 511, so for example "\400" (256) is refused as more than a byte.
    if (v > 255) return false;
    out.push_back(static_cast<std::uint8_t>(v));
    i += 4;
  }
  return true;
}


// The elements of a one-dimensional array in text output form; NULL elements are none.
std::optional<std::vector<std::optional<std::string>>> parse_array(std::string_view s) {
  std::vector<std::optional<std::string>> out;
  // Only the outer braces are stripped; any brace inside an unquoted element is refused below.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  // "{}" is an empty array.
  if (s.empty()) return out;
  std::size_t i = 0;
  while (true) {
    std::string element;
    bool quoted = false;
    // A quoted element runs to the next unescaped quote, and a backslash takes the next character
    // literally, so "a\"b" yields a"b.
    if (i < s.size() && s[i] == '"') {
      quoted = true;
      ++i;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        char c = s[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= s.size()) return std::nullopt;
          c = s[i++];
        }
        element += c;
      }
    } else {
      // An unquoted element runs to the next comma.
      while (i < s.size() && s[i] != ',') {
        char c = s[i++];
        if (c == '{' || c == '}' || c == '"') return std::nullopt;  // nested arrays are not ours
        if (c == '\\') {
          if (i >= s.size()) return std::nullopt;
          c = s[i++];
        }
        element += c;
      }
      // An empty unquoted element, as in "{a,,b}", is malformed.
      if (element.empty()) return std::nullopt;
    }
    // Only an unquoted NULL, in any letter case, is a null element; a quoted "NULL" stays the
    // four-letter string.
    bool is_null = !quoted && element.size() == 4 && (element[0] | 0x20) == 'n' && (element[1] | 0x20) == 'u' &&
                   (element[2] | 0x20) == 'l' && (element[3] | 0x20) == 'l';
    if (is_null) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(element));
    }
    // After each element there must be the end or a comma, so "{"a"b}" is refused.
    if (i == s.size()) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace

void Result::Clear::operator()(pg_result* res) const noexcept { PQclear(res); }

// A Result without a pg_result reads as empty: zero rows and zero columns.
std::size_t Result::size() const noexcept { return res_ ? static_cast<std::size_t>(PQntuples(res_.get())) : 0; }

int Result::columns() const noexcept { return res_ ? PQnfields(res_.get()) : 0; }

Row Result::operator[](std::size_t row) const {
  // The bounds check comes before the narrowing cast to libpq's int row index.
  if (row >= size()) throw Error(fmt::format("row {} out of range ({} rows)", row, size()));
  return Row(res_.get(), static_cast<int>(row));
}

std::uint64_t Result::affected() const noexcept {
  if (!res_) return 0;
  // PQcmdTuples gives an empty string for commands that report no count, so from_chars fails and
  // the result is 0.
  std::string_view t = PQcmdTuples(res_.get());
  std::uint64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  return r.ec == std::errc() ? n : 0;
}

std::string_view Result::command() const noexcept { return res_ ? PQcmdStatus(res_.get()) : ""; }

void Row::check_column(int column) const {
  // Every Row accessor runs this check first, so a bad index throws instead of reaching libpq.
  if (column < 0 || column >= PQnfields(res_)) throw Error(fmt::format("column {} out of range", column));
}

bool Row::is_null(int column) const {
  check_column(column);
  return PQgetisnull(res_, row_, column) != 0;
}

int Row::column_index(const char* name) const {
  int i = PQfnumber(res_, name);
  // PQfnumber returns -1 for an unknown name; that becomes an Error.
  if (i < 0) throw Error(fmt::format("no column \"{}\" in result", name));
  return i;
}

std::string_view Row::column_name(int column) const {
  check_column(column);
  return PQfname(res_, column);
}

Oid Row::type(int column) const {
  check_column(column);
  return PQftype(res_, column);
}

bool Row::binary(int column) const {
  check_column(column);
  // Format code 1 is binary and 0 is text.
  return PQfformat(res_, column) == 1;
}

std::string_view Row::text(int column) const {
  check_column(column);
  // The length comes from PQgetlength, so binary values with zero bytes inside are kept whole.
  return {PQgetvalue(res_, row_, column), static_cast<std::size_t>(PQgetlength(res_, row_, column))};
}

namespace detail {

void decode(const Row& row, int col, std::string& out) {
  std::string_view t = value_text(row, col);
  // Text-format values are copied as they stand.
  if (!row.binary(col)) {
    out = t;
    return;
  }
  if (auto text = binary_text(row, col, t)) {
    out = *text;
    return;
  }
  // Other binary columns as their text output would have read.
  switch (row.type(col)) {
    case type::int2:
    case type::int4:
    case type::int8:
    case type::oid:
      // These cases are exactly the types binary_integer reads, so it returns a value here.
      out = std::to_string(*binary_integer(row, col, t, "text"));
      return;
    case type::boolean: {
      bool b = false;
      // The binary bool overload checks the width and type before the value is rendered as "t" or
      // "f".
      decode(row, col, b);
      out = b ? "t" : "f";
      return;
    }
    case type::uuid: {
      Uuid id;
      decode(row, col, id);
      out = util::to_string(id);
      return;
    }
    case type::bytea:
      // bytea is rendered in the hex output form: "\x" followed by two hex digits per byte.
      out = "\\x" + util::to_hex(as_bytes(t));
      return;
    case type::timestamptz: {
      util::SysTime time;
      decode(row, col, time);
      out = format_timestamptz(time);
      return;
    }
    default:
      // Other binary types, floats among them, have no text rendering here and throw.
      fail(row, col, "text");
  }
}

void decode(const Row& row, int col, std::string_view& out) {
  std::string_view t = value_text(row, col);
  if (!row.binary(col)) {
    out = t;
    return;
  }
  // A view cannot hold converted text, so only types whose binary bytes are already the text are
  // accepted.
  auto text = binary_text(row, col, t);
  if (!text) fail(row, col, "text");
  out = *text;
}

void decode(const Row& row, int col, std::int64_t& out) { decode_int(row, col, out, "bigint"); }
void decode(const Row& row, int col, std::int32_t& out) { decode_int(row, col, out, "integer"); }
void decode(const Row& row, int col, std::int16_t& out) { decode_int(row, col, out, "smallint"); }

void decode(const Row& row, int col, double& out) {
  std::string_view t = value_text(row, col);
  if (row.binary(col)) {
    if (row.type(col) == type::float4) {
      // A binary float4 is widened to double.
      out = std::bit_cast<float>(read_be<std::uint32_t>(row, col, t, "double"));
    } else if (row.type(col) == type::float8) {
      out = std::bit_cast<double>(read_be<std::uint64_t>(row, col, t, "double"));
    } else if (auto v = binary_integer(row, col, t, "double")) {
      out = static_cast<double>(*v);
    } else {
      fail(row, col, "double");
    }
    return;
  }
  // PostgreSQL's spellings of the special values are matched exactly before any number parsing.
  if (t == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (t == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (t == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    // Trailing characters after the number are refused.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) fail(row, col, "double");
  }
}

void decode(const Row& row, int col, bool& out) {
  std::string_view t = value_text(row, col);
  if (row.binary(col)) {
    if (row.type(col) != type::boolean || t.size() != 1) fail(row, col, "boolean");
    // Any nonzero byte reads as true.
    out = t[0] != 0;
    return;
  }
  // Text output of boolean is exactly "t" or "f"; other spellings fail.
  if (t == "t") {
    out = true;
  } else if (t == "f") {
    out = false;
  } else {
    fail(row, col, "boolean");
  }
}

void decode(const Row& row, int col, Bytes& out) {
  std::string_view t = value_text(row, col);
  if (row.binary(col)) {
    if (row.type(col) != type::bytea) fail(row, col, "bytea");
    out.assign(t.begin(), t.end());
    return;
  }
  // Text output follows the session's bytea_output: hex, or escape.
  if (!t.starts_with("\\x")) {
    if (!decode_bytea_escape(t, out)) fail(row, col, "bytea");
    return;
  }
  // The "\x" prefix and pairs of digits give an even length: "\x0aff" is 6 characters and yields 2
  // bytes.
  if (t.size() % 2 != 0) fail(row, col, "bytea");
  out.resize((t.size() - 2) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = util::hex_digit_value(t[2 + 2 * i]);
    int lo = util::hex_digit_value(t[3 + 2 * i]);
    if (hi < 0 || lo < 0) fail(row, col, "bytea");
    // For example, the digits "0a" give hi 0 and lo 10, so the byte is 10.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
}

void decode(const Row& row, int col, ByteView& out) {
  std::string_view t = value_text(row, col);
  // Only binary bytea is accepted, since the view points into libpq's value memory and text would
  // need decoding.
  if (!row.binary(col) || row.type(col) != type::bytea) fail(row, col, "bytea in binary format");
  out = as_bytes(t);
}

void decode(const Row& row, int col, Uuid& out) {
  if (row.binary(col)) {
    std::string_view t = value_text(row, col);
    if (row.type(col) != type::uuid || t.size() != 16) fail(row, col, "uuid");
    // The binary uuid is its 16 raw bytes, copied as they stand.
    std::memcpy(out.data, t.data(), 16);
    return;
  }
  // Text uuids go through util::parse_uuid; a null result fails.
  auto id = util::parse_uuid(value_text(row, col));
  if (!id) fail(row, col, "uuid");
  out = *id;
}

void decode(const Row& row, int col, util::SysTime& out) {
  std::optional<util::SysTime> t;
  if (row.binary(col)) {
    // timestamp without time zone has the same form; the schema's columns all carry one.
    if (row.type(col) != type::timestamptz && row.type(col) != type::timestamp) fail(row, col, "timestamptz");
    // The 8 bytes are read big-endian, reinterpreted as signed, and handed to
    // timestamptz_from_binary.
    t = timestamptz_from_binary(
        static_cast<std::int64_t>(read_be<std::uint64_t>(row, col, value_text(row, col), "timestamptz")));
  } else {
    t = parse_timestamptz(value_text(row, col));
  }
  // Both paths yield an optional, so a failed conversion on either path throws here.
  if (!t) fail(row, col, "timestamptz");
  out = *t;
}

namespace {

// The elements of an array column, text or binary, as texts (uuid elements of a binary array as
// their 16 bytes).
std::optional<std::vector<std::optional<std::string>>> array_elements(const Row& row, int col) {
  std::string_view t = value_text(row, col);
  // Text arrays are parsed directly from their output form.
  if (!row.binary(col)) return parse_array(t);
  auto elements = parse_binary_array(t);
  if (!elements) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  out.reserve(elements->size());
  // Element views are copied into owned strings. Binary elements stay raw element bytes, not text.
  for (const auto& e : *elements) out.emplace_back(e ? std::optional<std::string>(*e) : std::nullopt);
  return out;
}

}  // namespace

void decode(const Row& row, int col, std::vector<std::string>& out) {
  auto elements = array_elements(row, col);
  if (!elements) fail(row, col, "text[]");
  out.clear();
  out.reserve(elements->size());
  for (auto& e : *elements) {
    // NULL elements cannot be placed in a vector of strings, so they throw.
    if (!e) fail(row, col, "text[] without NULL elements");
    out.push_back(std::move(*e));
  }
}

void decode(const Row& row, int col, std::vector<Uuid>& out) {
  auto elements = array_elements(row, col);
  if (!elements) fail(row, col, "uuid[]");
  out.clear();
  out.reserve(elements->size());
  for (auto& e : *elements) {
    if (!e) fail(row, col, "uuid[]");
    // Binary uuid elements must be exactly their 16 raw bytes; text elements are parsed as uuid
    // strings.
    if (row.binary(col)) {
      if (e->size() != 16) fail(row, col, "uuid[]");
      Uuid id;
      std::memcpy(id.data, e->data(), 16);
      out.push_back(id);
      continue;
    }
    auto id = util::parse_uuid(*e);
    if (!id) fail(row, col, "uuid[]");
    out.push_back(*id);
  }
}

}  // namespace detail
}  // namespace tessaran::pg
