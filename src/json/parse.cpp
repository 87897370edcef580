/*
 * Parses JSON text into a boost::json::value tree whose nodes are allocated from the storage
 * passed in, reporting failures as an Error kind plus the byte offset reached. One Parser walks a
 * single cursor over the input; parse_document keeps an explicit stack of Frames rather than
 * recursing, so nesting is limited by max_depth instead of the call stack. Strings come back as
 * views into the input when they hold no escapes or non-ASCII bytes, and into a scratch buffer
 * otherwise. A repeated object key is either marked inside the object, with the later value kept,
 * or recorded as a duplicate_key error. Numbers become int64, uint64 or double.
 */
#include "util/hex.hpp"
#include "json/parse.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tessaran::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }


// Callers pass code points up to 0x10FFFF with surrogates already combined. Example: U+00E9 gives
// 0xC3 (0xC0 | 0xE9 >> 6) then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // Lead bytes 0xC0 and 0xC1 fall through to 0 because they could only start overlong two-byte
  // forms; 0xF5 and up would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;       // overlong
    if (c == 0xED) hi = 0x9F;       // UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;       // overlong
    if (c == 0xF4) hi = 0x8F;       // beyond U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of input is refused before any continuation byte is read.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// Built for one run() over one text; the cursor and the error fields are not reset.
class Parser {
 public:
  Parser(std::string_view text, boost::json::storage_ptr sp, RepeatedKeys repeated)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), sp_(std::move(sp)), repeated_(repeated) {}

  // Checks run in a fixed order: a structural error first, then trailing characters, and only then
  // a duplicate key. A duplicate is therefore reported only for an otherwise well-formed document.
  ParseResult run() {
    std::optional<boost::json::value> result = parse_document();
    if (!result) return ParseResult::failure(std::move(*error_));
    skip_ws();
    if (p_ != end_) return ParseResult::failure(fail(ErrorKind::malformed, "trailing characters"));
    if (duplicate_) return ParseResult::failure(std::move(*duplicate_));
    return std::move(*result);
  }

 private:
  // slot points into container's own object. It stays valid because no member is added to that
  // object between begin_member setting it and the finished value being stored through it.
  struct Frame {
    boost::json::value container;  // an array or an object
    boost::json::value* slot = nullptr;  // the object member awaiting its value; null for a repeated key
  };

  // Example message: "expected `:` at byte 12", where 12 is the cursor's offset from the start of
  // the text.
  Error fail(ErrorKind kind, std::string_view what) {
    std::string msg(what);
    msg += " at byte ";
    msg += std::to_string(p_ - begin_);
    return Error{kind, std::move(msg)};
  }

  // Returns nullopt so optional-returning callers can write `return set_error(...)`.
  std::nullopt_t set_error(ErrorKind kind, std::string_view what) {
    error_ = fail(kind, what);
    return std::nullopt;
  }

  // Only the four whitespace characters JSON allows are skipped.
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Trace of `[1,[2]]`: push the outer array; read 1 and append it; the comma sends control back
  // for the next value; push the inner array; read 2 and append it; `]` closes the inner array,
  // which is appended to the outer one; `]` closes the outer array; the stack is empty, so it is
  // returned.
  std::optional<boost::json::value> parse_document() {
    std::vector<Frame> stack;
    for (;;) {
      // Read one value; containers push a frame and read their first element on the next turn.
      skip_ws();
      if (p_ == end_) return set_error(ErrorKind::malformed, "expected a value");
      std::optional<boost::json::value> v;
      const char c = *p_;
      if (c == '[' || c == '{') {
        // The stack holds one frame per open container, so opening a container when max_depth are
        // already open fails with too_deep.
        if (stack.size() >= max_depth) return set_error(ErrorKind::too_deep, "nesting too deep");
        ++p_;
        const bool is_object = c == '{';
        Frame f{is_object ? boost::json::value(boost::json::object(sp_))
                          : boost::json::value(boost::json::array(sp_))};
        // An empty container is finished at once and never pushed.
        if (consume(is_object ? '}' : ']')) {
          v = std::move(f.container);
        } else {
          stack.push_back(std::move(f));
          if (is_object) {
            // An object reads its first key now, so the next turn of the loop reads that key's
            // value.
            if (!begin_member(stack.back())) return std::nullopt;
          }
          continue;
        }
      } else {
        v = parse_scalar();
        if (!v) return std::nullopt;
      }

      // Hand the finished value to its parent, closing every container that ends here.
      for (;;) {
        if (stack.empty()) return v;
        Frame& top = stack.back();
        if (top.container.is_array()) {
          top.container.get_array().push_back(std::move(*v));
          if (consume(',')) break;
          // consume has already skipped whitespace, so the closing bracket can be tested directly.
          if (p_ != end_ && *p_ == ']') {
            ++p_;
          } else {
            return set_error(ErrorKind::malformed, "expected `,` or `]`");
          }
        } else {
          // A null slot means a repeated key in reject mode; its value is dropped and the first
          // one stays.
          if (top.slot) *top.slot = std::move(*v);
          if (consume(',')) {
            if (!begin_member(top)) return std::nullopt;
            break;
          }
          if (p_ != end_ && *p_ == '}') {
            ++p_;
          } else {
            return set_error(ErrorKind::malformed, "expected `,` or `}`");
          }
        }
        // The closed container becomes the finished value handed to the frame below it, if there
        // is one.
        v = std::move(top.container);
        stack.pop_back();
      }
    }
  }

  // Reads `"key":` and reserves the member's slot.
  bool begin_member(Frame& f) {
    skip_ws();
    if (p_ == end_ || *p_ != '"') {
      set_error(ErrorKind::malformed, "expected a string key");
      return false;
    }
    std::optional<std::string_view> key = parse_string();
    if (!key) return false;
    boost::json::object& object = f.container.get_object();
    // The null placeholder fixes the member's place in insertion order before its value is read.
    auto [it, inserted] = object.emplace(*key, nullptr);
    if (inserted) {
      f.slot = &it->value();
    } else if (repeated_ == RepeatedKeys::mark) {
      // Adding the marker may move the members, so the slot is looked up after it.
      if (!object.contains(repeated_key_marker)) object.emplace(repeated_key_marker, boost::json::string(*key, sp_));
      // In mark mode the later value overwrites the earlier one through this slot.
      f.slot = &object.find(*key)->value();
    } else {
      f.slot = nullptr;
      // Only the first repeated key is reported; parsing goes on so structural errors still take
      // precedence.
      if (!duplicate_) {
        std::string msg = "duplicate field `";
        msg.append(key->data(), key->size());
        msg += '`';
        duplicate_ = Error{ErrorKind::duplicate_key, std::move(msg)};
      }
    }
    if (!consume(':')) {
      set_error(ErrorKind::malformed, "expected `:`");
      return false;
    }
    return true;
  }

  // parse_document has already checked that p_ is not at the end.
  std::optional<boost::json::value> parse_scalar() {
    switch (*p_) {
      case '"': {
        std::optional<std::string_view> s = parse_string();
        if (!s) return std::nullopt;
        return boost::json::value(boost::json::string(*s, sp_));
      }
      case 't':
        return literal("true", boost::json::value(true, sp_));
      case 'f':
        return literal("false", boost::json::value(false, sp_));
      case 'n':
        return literal("null", boost::json::value(nullptr, sp_));
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number();
        return set_error(ErrorKind::malformed, "expected a value");
    }
  }

  // A word cut off by the end of input, such as "nul", is refused without reading past end_.
  std::optional<boost::json::value> literal(std::string_view word, boost::json::value v) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return set_error(ErrorKind::malformed, "invalid literal");
    p_ += word.size();
    return v;
  }

  // Follows JSON's number grammar: optional minus, no leading zeros, and at least one digit after
  // a point or an exponent marker.
  std::optional<boost::json::value> parse_number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return set_error(ErrorKind::malformed, "invalid number");
    std::uint64_t magnitude = 0;
    bool overflow = false;
    const char* int_begin = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return set_error(ErrorKind::malformed, "leading zero in number");
    } else {
      while (p_ != end_ && is_digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        // An overflow only sets the flag; digits keep being consumed, and the number is later read
        // as a double.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    }
    const char* int_end = p_;
    bool is_float = false;
    const char* frac_begin = p_;
    const char* frac_end = p_;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      frac_begin = p_;
      if (p_ == end_ || !is_digit(*p_)) return set_error(ErrorKind::malformed, "invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
      frac_end = p_;
      is_float = true;
    }
    std::int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool exp_negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) return set_error(ErrorKind::malformed, "invalid number");
      while (p_ != end_ && is_digit(*p_)) {
        // Growth of the exponent stops past one billion, avoiding overflow, while the remaining
        // digits are still consumed.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (exp_negative) exponent = -exponent;
      is_float = true;
    }

    // Non-negative integers up to INT64_MAX become int64, larger ones uint64; negative ones down
    // to INT64_MIN become int64. For -9223372036854775808 the magnitude is INT64_MAX + 1 and maps
    // to INT64_MIN. Anything else becomes a double.
    if (!is_float && !overflow) {
      constexpr std::uint64_t int64_max = std::numeric_limits<std::int64_t>::max();
      if (!negative) {
        if (magnitude <= int64_max) return boost::json::value(static_cast<std::int64_t>(magnitude), sp_);
        return boost::json::value(magnitude, sp_);
      }
      if (magnitude <= int64_max) return boost::json::value(-static_cast<std::int64_t>(magnitude), sp_);
      if (magnitude == int64_max + 1)
        return boost::json::value(std::numeric_limits<std::int64_t>::min(), sp_);
    }

    double d = 0;
    // from_chars reads the whole token, sign included; stopping short of p_ means it disagreed
    // with the grammar above.
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ptr != p_) return set_error(ErrorKind::malformed, "invalid number");
    // Example: "0.00012e-400" skips three fractional zeros, so lead is -4; -4 + -400 <= 0, so it
    // underflows to zero. "12.5e308" has lead 1; 1 + 308 > 0, so it is refused.
    if (ec == std::errc::result_out_of_range) {
      // Tiny magnitudes round to zero; only huge ones are refused.
      std::int64_t lead;  // power of ten of the first non-zero digit
      if (*int_begin != '0') {
        lead = int_end - int_begin - 1;
      } else {
        const char* q = frac_begin;
        while (q != frac_end && *q == '0') ++q;
        lead = -(q - frac_begin) - 1;
      }
      if (lead + exponent > 0) return set_error(ErrorKind::malformed, "number out of range");
      // The sign of the input is kept on the zero.
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc()) {
      return set_error(ErrorKind::malformed, "invalid number");
    }
    return boost::json::value(d, sp_);
  }

  // p_ is at the opening quote. The view is into the input or into scratch_, valid until the next call.
  std::optional<std::string_view> parse_string() {
    // Fast path: a run of plain ASCII ending in the closing quote is returned as a view into the
    // input without copying.
    ++p_;
    const char* start = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') return std::string_view(start, static_cast<std::size_t>(p_++ - start));
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    // Slow path: what was scanned so far is copied into scratch_, and escapes and multibyte
    // sequences are decoded after it.
    scratch_.assign(start, p_);
    for (;;) {
      if (p_ == end_) return set_error(ErrorKind::malformed, "unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return std::string_view(scratch_);
      }
      // Raw characters below 0x20 must be escaped in JSON.
      if (c < 0x20) return set_error(ErrorKind::malformed, "control character in string");
      if (c == '\\') {
        if (!parse_escape()) return std::nullopt;
        continue;
      }
      if (c < 0x80) {
        const char* run = p_;
        while (p_ != end_) {
          const auto r = static_cast<unsigned char>(*p_);
          if (r == '"' || r == '\\' || r < 0x20 || r >= 0x80) break;
          ++p_;
        }
        scratch_.append(run, p_);
        continue;
      }
      const auto* u = reinterpret_cast<const unsigned char*>(p_);
      const std::size_t n = utf8_sequence(u, reinterpret_cast<const unsigned char*>(end_));
      // Bytes from 0x80 up must form a well-formed UTF-8 sequence, which is copied unchanged.
      if (n == 0) return set_error(ErrorKind::malformed, "invalid UTF-8 in string");
      scratch_.append(p_, n);
      p_ += n;
    }
  }

  // Moves the cursor only after all four digits have been read; on failure p_ stays put.
  std::optional<std::uint32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = util::hex_digit_value(p_[i]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return v;
  }

  bool parse_escape() {
    ++p_;  // the backslash
    if (p_ == end_) {
      set_error(ErrorKind::malformed, "unterminated string");
      return false;
    }
    const char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': break;
      default:
        // Steps back so the error offset points at the escape letter, not past it.
        --p_;
        set_error(ErrorKind::malformed, "invalid escape");
        return false;
    }
    std::optional<std::uint32_t> cp = hex4();
    if (!cp) {
      set_error(ErrorKind::malformed, "invalid \\u escape");
      return false;
    }
    // A low surrogate with no high surrogate before it is refused.
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
      set_error(ErrorKind::malformed, "lone surrogate escape");
      return false;
    }
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      std::optional<std::uint32_t> low;
      if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
        p_ += 2;
        low = hex4();
      }
      if (!low || *low < 0xDC00 || *low > 0xDFFF) {
        set_error(ErrorKind::malformed, "lone surrogate escape");
        return false;
      }
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(scratch_, *cp);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  boost::json::storage_ptr sp_;
  std::string scratch_;
  RepeatedKeys repeated_;
  // error_ stops parsing; duplicate_ is kept apart because a repeated key lets parsing continue.
  std::optional<Error> error_;
  std::optional<Error> duplicate_;
};

}  // namespace

// A fresh Parser for each call, so nothing carries over between texts.
ParseResult parse(std::string_view text, boost::json::storage_ptr sp, RepeatedKeys repeated) {
  return Parser(text, std::move(sp), repeated).run();
}

}  // namespace tessaran::json
