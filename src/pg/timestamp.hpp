#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace tessaran::pg {

// "YYYY-MM-DD HH:MM:SS.ffffff+00": UTC with microseconds, as timestamptz input.
std::string format_timestamptz(util::SysTime time);

// The ISO output of timestamptz ("2026-12-15 18:15:02.123456+00", fraction optional, offset
// "+HH", "+HH:MM" or "+HH:MM:SS"). None for anything else, including infinity, BC dates and
// times outside util::earliest_time to util::latest_time.
std::optional<util::SysTime> parse_timestamptz(std::string_view text);

// The binary form of timestamptz, microseconds since 2000-01-01 00:00:00 UTC; none outside
// util::earliest_time to util::latest_time (infinity included).
std::optional<util::SysTime> timestamptz_from_binary(std::int64_t micros_since_2000);

}  // namespace tessaran::pg
