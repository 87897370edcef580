#include "pg/result.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "pg/timestamp.hpp"
#include "util/hex.hpp"

namespace tessaran::pg {
namespace {

[[noreturn]] void fail(const Row& row, int col, std::string_view expected) {
  throw Error(fmt::format("column \"{}\": stored value does not decode as {}", row.column_name(col), expected));
}

std::string_view value_text(const Row& row, int col) {
  if (row.is_null(col)) throw Error(fmt::format("column \"{}\": unexpected NULL", row.column_name(col)));
  return row.text(col);
}

// A big-endian integer of exactly sizeof(U) bytes, as the binary result format sends it.
template <class U>
U read_be(const Row& row, int col, std::string_view t, std::string_view name) {
  if (t.size() != sizeof(U)) fail(row, col, name);
  U v = 0;
  for (unsigned char c : t) v = static_cast<U>(v << 8 | c);
  return v;
}

template <class I>
void decode_int(const Row& row, int col, I& out, std::string_view name) {
  std::string_view t = value_text(row, col);
  if (row.binary(col)) {
    out = static_cast<I>(read_be<std::make_unsigned_t<I>>(row, col, t, name));
    return;
  }
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) fail(row, col, name);
}


// The elements of a one-dimensional array in text output form; NULL elements are none.
std::optional<std::vector<std::optional<std::string>>> parse_array(std::string_view s) {
  std::vector<std::optional<std::string>> out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  if (s.empty()) return out;
  std::size_t i = 0;
  while (true) {
    std::string element;
    bool quoted = false;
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
      while (i < s.size() && s[i] != ',') {
        char c = s[i++];
        if (c == '{' || c == '}' || c == '"') return std::nullopt;  // nested arrays are not ours
        if (c == '\\') {
          if (i >= s.size()) return std::nullopt;
          c = s[i++];
        }
        element += c;
      }
      if (element.empty()) return std::nullopt;
    }
    bool is_null = !quoted && element.size() == 4 && (element[0] | 0x20) == 'n' && (element[1] | 0x20) == 'u' &&
                   (element[2] | 0x20) == 'l' && (element[3] | 0x20) == 'l';
    if (is_null) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(element));
    }
    if (i == s.size()) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace

void Result::Clear::operator()(pg_result* res) const noexcept { PQclear(res); }

std::size_t Result::size() const noexcept { return res_ ? static_cast<std::size_t>(PQntuples(res_.get())) : 0; }

int Result::columns() const noexcept { return res_ ? PQnfields(res_.get()) : 0; }

Row Result::operator[](std::size_t row) const {
  if (row >= size()) throw Error(fmt::format("row {} out of range ({} rows)", row, size()));
  return Row(res_.get(), static_cast<int>(row));
}

std::uint64_t Result::affected() const noexcept {
  if (!res_) return 0;
  std::string_view t = PQcmdTuples(res_.get());
  std::uint64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  return r.ec == std::errc() ? n : 0;
}

std::string_view Result::command() const noexcept { return res_ ? PQcmdStatus(res_.get()) : ""; }

void Row::check_column(int column) const {
  if (column < 0 || column >= PQnfields(res_)) throw Error(fmt::format("column {} out of range", column));
}

bool Row::is_null(int column) const {
  check_column(column);
  return PQgetisnull(res_, row_, column) != 0;
}

int Row::column_index(const char* name) const {
  int i = PQfnumber(res_, name);
  if (i < 0) throw Error(fmt::format("no column \"{}\" in result", name));
  return i;
}

std::string_view Row::column_name(int column) const {
  check_column(column);
  return PQfname(res_, column);
}

bool Row::binary(int column) const {
  check_column(column);
  return PQfformat(res_, column) == 1;
}

std::string_view Row::text(int column) const {
  check_column(column);
  return {PQgetvalue(res_, row_, column), static_cast<std::size_t>(PQgetlength(res_, row_, column))};
}

namespace detail {

void decode(const Row& row, int col, std::string& out) { out = value_text(row, col); }

void decode(const Row& row, int col, std::string_view& out) { out = value_text(row, col); }

void decode(const Row& row, int col, std::int64_t& out) { decode_int(row, col, out, "bigint"); }
void decode(const Row& row, int col, std::int32_t& out) { decode_int(row, col, out, "integer"); }
void decode(const Row& row, int col, std::int16_t& out) { decode_int(row, col, out, "smallint"); }

void decode(const Row& row, int col, double& out) {
  std::string_view t = value_text(row, col);
  if (row.binary(col)) {
    out = std::bit_cast<double>(read_be<std::uint64_t>(row, col, t, "double"));
    return;
  }
  if (t == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (t == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (t == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) fail(row, col, "double");
  }
}

void decode(const Row& row, int col, bool& out) {
  std::string_view t = value_text(row, col);
  if (row.binary(col)) {
    if (t.size() != 1) fail(row, col, "boolean");
    out = t[0] != 0;
    return;
  }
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
    out.assign(t.begin(), t.end());
    return;
  }
  if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2 != 0) fail(row, col, "bytea");
  out.resize((t.size() - 2) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = util::hex_digit_value(t[2 + 2 * i]);
    int lo = util::hex_digit_value(t[3 + 2 * i]);
    if (hi < 0 || lo < 0) fail(row, col, "bytea");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
}

void decode(const Row& row, int col, ByteView& out) {
  std::string_view t = value_text(row, col);
  if (!row.binary(col)) fail(row, col, "bytea in binary format");
  out = as_bytes(t);
}

void decode(const Row& row, int col, Uuid& out) {
  if (row.binary(col)) {
    std::string_view t = value_text(row, col);
    if (t.size() != 16) fail(row, col, "uuid");
    std::memcpy(out.data, t.data(), 16);
    return;
  }
  auto id = util::parse_uuid(value_text(row, col));
  if (!id) fail(row, col, "uuid");
  out = *id;
}

void decode(const Row& row, int col, util::SysTime& out) {
  std::optional<util::SysTime> t;
  if (row.binary(col)) {
    t = timestamptz_from_binary(
        static_cast<std::int64_t>(read_be<std::uint64_t>(row, col, value_text(row, col), "timestamptz")));
  } else {
    t = parse_timestamptz(value_text(row, col));
  }
  if (!t) fail(row, col, "timestamptz");
  out = *t;
}

void decode(const Row& row, int col, std::vector<std::string>& out) {
  if (row.binary(col)) fail(row, col, "text[] in text format");
  auto elements = parse_array(value_text(row, col));
  if (!elements) fail(row, col, "text[]");
  out.clear();
  out.reserve(elements->size());
  for (auto& e : *elements) {
    if (!e) fail(row, col, "text[] without NULL elements");
    out.push_back(std::move(*e));
  }
}

void decode(const Row& row, int col, std::vector<Uuid>& out) {
  if (row.binary(col)) fail(row, col, "uuid[] in text format");
  auto elements = parse_array(value_text(row, col));
  if (!elements) fail(row, col, "uuid[]");
  out.clear();
  out.reserve(elements->size());
  for (auto& e : *elements) {
    auto id = e ? util::parse_uuid(*e) : std::nullopt;
    if (!id) fail(row, col, "uuid[]");
    out.push_back(*id);
  }
}

}  // namespace detail
}  // namespace tessaran::pg
