#pragma once
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tessaran::log {

enum class Level { error = 1, warn, info, debug, trace };

inline constexpr std::string_view main_target = "tessaran_cloud_server";

// Builds the filter from a comma-separated directive list ("info", "target=debug", "target"),
// then adds the general directive "info". Directives that do not parse are skipped with a note on stderr.
void init(const char* directives);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Tests: route lines to a string instead of stdout.
void capture_for_tests(std::string* sink);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::error, target)) write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::warn, target)) write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::info, target)) write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::debug, target)) write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tessaran::log
