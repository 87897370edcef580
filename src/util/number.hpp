#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaran::util {

// Signed 64-bit decimal: an optional '+' or '-', then one or more ASCII digits, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace tessaran::util
