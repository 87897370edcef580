/*
 * Writes compact JSON text. boost::json objects are written with their keys sorted by raw bytes at
 * every depth, through write_sorted and its object and array helpers. Those helpers share one
 * scratch vector of member pointers per write_value call. write_string copies unescaped runs
 * whole, and write_double lays out the shortest round-trip digits in plain or exponent form.
 */
#include "json/write.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tessaran::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Writes the exponent with no plus sign and no leading zeros: 20 becomes e20 and -6 becomes e-6.
void write_exponent(std::string& out, int e) {
  out += 'e';
  if (e < 0) {
    out += '-';
    e = -e;
  }
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

// Compares as unsigned bytes, with a shorter prefix sorting first. This matches the order of
// std::string keys in a map, so both kinds of object come out alike.
bool key_less(const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
  const auto ka = a->key();
  const auto kb = b->key();
  const int c = std::memcmp(ka.data(), kb.data(), std::min(ka.size(), kb.size()));
  return c != 0 ? c < 0 : ka.size() < kb.size();
}

using SortScratch = std::vector<const boost::json::key_value_pair*>;

void write_sorted(std::string& out, const boost::json::value& v, SortScratch& scratch);

void write_object_sorted(std::string& out, const boost::json::object& o, SortScratch& scratch) {
  // Every depth sorts its keys in its own slice of one shared buffer.
  const std::size_t base = scratch.size();
  for (const auto& kv : o) scratch.push_back(&kv);
  std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end(), key_less);
  out += '{';
  // Entries are reached by index rather than by iterator, because nested objects push onto scratch
  // and may reallocate it. Each nested call shrinks scratch back to its own base, so this slice
  // stays put.
  for (std::size_t i = base; i < base + o.size(); ++i) {
    const boost::json::key_value_pair* kv = scratch[i];
    if (i != base) out += ',';
    write_string(out, std::string_view(kv->key().data(), kv->key().size()));
    out += ':';
    write_sorted(out, kv->value(), scratch);
  }
  out += '}';
  scratch.resize(base);
}

void write_array_sorted(std::string& out, const boost::json::array& a, SortScratch& scratch) {
  out += '[';
  bool first = true;
  for (const auto& item : a) {
    if (!first) out += ',';
    first = false;
    write_sorted(out, item, scratch);
  }
  out += ']';
}

void write_sorted(std::string& out, const boost::json::value& v, SortScratch& scratch) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      write_to(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      write_to(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      write_double(out, v.get_double());
      break;
    case boost::json::kind::string:
      write_string(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array:
      write_array_sorted(out, v.get_array(), scratch);
      break;
    case boost::json::kind::object:
      write_object_sorted(out, v.get_object(), scratch);
      break;
  }
}

}  // namespace

namespace {

// Whether any of the eight bytes is a control character, '"' or '\\'.
constexpr bool needs_escape(std::uint64_t v) noexcept {
  // XOR with the repeated quote or backslash turns matching bytes into zero, and (x - ones) & ~x
  // sets the high bit of each zero byte. The below_space term does the same for bytes under 0x20.
  // A borrow may also flag a clean byte beside a real hit, but that only ends the fast loop, and
  // is_clean then decides byte by byte.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t quote = v ^ (ones * '"');
  const std::uint64_t backslash = v ^ (ones * '\\');
  const std::uint64_t below_space = (v - ones * 0x20) & ~v;
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | below_space) & highs;
}

// Bytes 0x80 and above pass through unchanged, so UTF-8 text is written as it stands.
constexpr bool is_clean(unsigned char c) noexcept { return c >= 0x20 && c != '"' && c != '\\'; }

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out += '"';
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  const char* p = run;
  while (p != end) {
    // Clean runs are found eight bytes at a time and appended whole.
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      if (needs_escape(v)) break;
      p += 8;
    }
    while (p != end && is_clean(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    // run marks the start of the text not yet copied. Each escaped byte flushes it, and the tail
    // is written after the loop.
    out.append(run, p);
    run = ++p;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0xF];
    }
  }
  out.append(run, end);
  out += '"';
}

void write_uuid(std::string& out, const Uuid& id) {
  char text[38];
  char* o = text;
  *o++ = '"';
  // The 16 bytes become 32 hex digits, with a hyphen before bytes 4, 6, 8 and 10. The 32 digits, 4
  // hyphens and 2 quotes fill all 38 chars.
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
    *o++ = hex_digits[id.data[i] >> 4];
    *o++ = hex_digits[id.data[i] & 0x0f];
  }
  *o++ = '"';
  out.append(text, sizeof text);
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, then laid out plainly for decimal exponents -5 < kk <= 16,
  // where kk is the position of the decimal point after the first digit.
  char buf[40];
  // The scientific form looks like 1.2345e+03. Its digits are collected without the point, and the
  // signed exponent is parsed back into exp.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int length = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[length++] = *p;
  ++p;  // 'e'
  int exp = 0;
  const bool exp_negative = *p == '-';
  ++p;  // sign
  for (; p != r.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;

  // For 1234.5, the digits are 12345 and exp is 3, so kk is 4, k is -1, and the second branch
  // writes 1234.5. For 1e15, kk is 16 and k is 15, giving 1000000000000000.0. For 0.001, kk is -2,
  // giving 0.001. 1e16 (kk 17) and 1e-6 (kk -5) fall through to exponent form.
  const int kk = exp + 1;
  const int k = kk - length;  // value = digits * 10^k
  // A whole number gets .0, so parsing it back yields a double again.
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    write_exponent(out, kk - 1);
  }
}

// Each entry point starts with an empty scratch buffer, which all nested levels then share.
void write_value(std::string& out, const boost::json::value& v) {
  SortScratch scratch;
  write_sorted(out, v, scratch);
}

void write_value(std::string& out, const boost::json::object& v) {
  SortScratch scratch;
  write_object_sorted(out, v, scratch);
}

void write_value(std::string& out, const boost::json::array& v) {
  SortScratch scratch;
  write_array_sorted(out, v, scratch);
}

}  // namespace tessaran::json
