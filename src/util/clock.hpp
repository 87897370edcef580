#pragma once
#include <chrono>
#include <cstdint>

namespace tessaran::util {

using SysTime = std::chrono::system_clock::time_point;

// The server's UTC clock. Every read of "now" in the process goes through here so tests can pin it.
SysTime now();
std::int64_t now_unix_ms();

// Tests only: pin the clock (a default-constructed time point returns to the real clock).
void set_clock_for_tests(SysTime fixed);

}  // namespace tessaran::util
