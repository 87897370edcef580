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

// Strict RFC 8259 parsing. Errors: malformed (syntax, bad UTF-8, lone surrogate escapes, trailing
// bytes, empty input, numbers beyond double), too_deep, duplicate_key (any object, any depth; only
// reported when the text is otherwise well-formed). Integers become int64 when they fit, uint64
// when non-negative and they fit, double otherwise; a fraction or exponent always gives a double.
ParseResult parse(std::string_view text, boost::json::storage_ptr sp = {});

}  // namespace tessaran::json
