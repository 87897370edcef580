#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace tessaran::json {

// UTC "YYYY-MM-DDTHH:MM:SS", then "." and 3, 6 or 9 digits (the fewest that hold the fraction
// exactly) when the fraction is not zero, then "Z".
std::string format_time(util::SysTime t);
void append_time(std::string& out, util::SysTime t);

// PostgreSQL's ISO text for TIMESTAMPTZ: "2026-12-15 18:15:02.123456+00", offsets ±HH, ±HH:MM or
// ±HH:MM:SS, 1..6 fraction digits. None for infinities, BC dates, years beyond 1..9999, and
// instants outside what util::SysTime holds.
std::optional<util::SysTime> parse_pg_timestamptz(std::string_view text);

}  // namespace tessaran::json
