#pragma once
#include <string>
#include <string_view>

namespace tessaran::util {

bool is_valid_utf8(std::string_view s);
// Removes Unicode White_Space code points from both ends; the input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view s);
bool is_unicode_whitespace(char32_t c);

}  // namespace tessaran::util
