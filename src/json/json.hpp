#pragma once
#include <boost/json/monotonic_resource.hpp>

#include <string_view>

#include "json/describe.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/result.hpp"
#include "json/time.hpp"
#include "json/write.hpp"

namespace tessaran::json {

// A request body straight to its record. The error's kind tells 400 from 422 (is_shape_error).
template <class T>
Result<T, Error> decode(std::string_view text) {
  // The parsed tree lives only until the record is filled.
  boost::json::monotonic_resource arena;
  ParseResult parsed = parse(text, &arena, RepeatedKeys::mark);
  if (!parsed) return Result<T, Error>::failure(std::move(parsed).error());
  ReadResult<T> record = read<T>(*parsed);
  if (!record) return Result<T, Error>::failure(Error{ErrorKind::wrong_shape, std::move(record).error()});
  return Result<T, Error>(std::move(record).value());
}

}  // namespace tessaran::json
