#pragma once
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

#include "json/result.hpp"

namespace tessaran::json {

// Deepest nesting of arrays and objects that parse accepts.
inline constexpr std::size_t max_depth = 512;

using ParseResult = Result<boost::json::value, Error>;

// What parse does with a key given twice in one object.
enum class RepeatedKeys {
  refuse,  // the text fails with duplicate_key
  // The last value stays, and the object gets a member repeated_key_marker whose value is the
  // first repeated key: the reader refuses it in a record and skips it in a map.
  mark,
};

// No text yields this key (parse takes only valid UTF-8), so it never meets a real one.
inline constexpr std::string_view repeated_key_marker = "\xff";

// Strict RFC 8259 parsing. Errors: malformed (syntax, bad UTF-8, lone surrogate escapes, trailing
// bytes, empty input, numbers beyond double), too_deep, duplicate_key (any object, any depth; only
// reported when the text is otherwise well-formed, and only with RepeatedKeys::refuse). Integers
// become int64 when they fit, uint64 when non-negative and they fit, double otherwise; a fraction
// or exponent always gives a double.
ParseResult parse(std::string_view text, boost::json::storage_ptr sp = {},
                  RepeatedKeys repeated = RepeatedKeys::refuse);

}  // namespace tessaran::json
