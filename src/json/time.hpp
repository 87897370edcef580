#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace tessaran::json {

// UTC "YYYY-MM-DDTHH:MM:SS", then "." and 3 or 6 digits (the fewest that hold the fraction
// exactly) when the fraction is not zero, then "Z". Years 0001 to 9999 (util::earliest_time to
// util::latest_time), the range of a decoded stored time.
std::string format_time(util::SysTime t);
void append_time(std::string& out, util::SysTime t);

}  // namespace tessaran::json
