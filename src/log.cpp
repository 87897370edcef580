/*
 * Filters and writes log lines for named targets. init parses a comma-separated directive list
 * into the shared State. It drops any general level given there in favour of "info" and sorts the
 * directives longest target first. enabled lets the first directive whose target matches decide.
 * write builds a UTC-timestamped line and appends it to the test sink or writes it to stdout.
 * State lives in a function-local static, and its mutex guards the swap in init, the sink pointer
 * and each output write.
 */
#include "log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace tessaran::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct State {
  std::vector<Directive> directives;  // longest target first
  // Most verbose level of any directive, checked first in enabled so a call above every directive
  // is rejected without walking the list; before init it lets through error, warn and info.
  Level max_level = Level::info;
  bool colour = false;
  std::string* sink = nullptr;
  std::mutex mutex;
};

State& state() {
  static State s;
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (l == "error") return Level::error;
  if (l == "warn") return Level::warn;
  if (l == "info") return Level::info;
  if (l == "debug") return Level::debug;
  if (l == "trace") return Level::trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// A target matches a directive when it equals it or lies beneath it as a module path.
bool matches(std::string_view target, std::string_view dir) {
  // For example, target "db::pool" matches directive "db" through the "::" after it, while "dbx"
  // does not match "db"; an empty directive target matches every target.
  if (dir.empty()) return true;
  if (target.substr(0, dir.size()) != dir) return false;
  return target.size() == dir.size() || target.substr(dir.size(), 2) == "::";
}

const char* level_name(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

void init(const char* directives) {
  State& s = state();
  std::vector<Directive> parsed;
  bool general_given = false;
  std::string_view rest = directives ? directives : "";
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      std::optional<Directive> d;
      // With no '=', level words are tried first, so "debug" is always the general level and never
      // a target named debug; any other valid target is enabled up to trace.
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(item)) {
          d = Directive{"", *lvl};
        } else if (valid_target(item)) {
          d = Directive{std::string(item), Level::trace};
        }
      } else {
        auto target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (lvl && valid_target(target)) d = Directive{std::string(target), *lvl};
      }
      if (d) {
        if (d->target.empty()) general_given = true;
        parsed.push_back(*d);
      } else {
        std::fprintf(stderr, "warning: invalid logging directive '%.*s', ignoring it\n", static_cast<int>(item.size()),
                     item.data());
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The added "info" is the general level; it replaces any general level given in the variable.
  (void)general_given;
  std::erase_if(parsed, [](const Directive& d) { return d.target.empty(); });
  parsed.push_back(Directive{"", Level::info});
  // The sort is stable and by target length, so the most specific directive is met first in
  // enabled and the general one, of length zero, comes last. With "db=warn,db::pool=trace", target
  // "db::pool::x" gets trace and "db::query" gets warn.
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Starting at error, the least verbose level, max ends at the most verbose level of any
  // directive; it is never below info because the general directive is always present.
  Level max = Level::error;
  for (const auto& d : parsed) max = std::max(max, d.level);
  const char* nc = std::getenv("NO_COLOR");
  std::lock_guard lock(s.mutex);
  s.directives = std::move(parsed);
  s.max_level = max;
  s.colour = !(nc && *nc);
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  if (level > s.max_level) return false;
  for (const auto& d : s.directives) {
    // Levels compare by enum value with error lowest, so level <= d.level passes d.level and every
    // less verbose level.
    if (matches(target, d.target)) return level <= d.level;
  }
  return level <= Level::info;
}

void write(Level level, std::string_view target, std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  State& s = state();
  std::string line;
  if (s.colour) {
    line = fmt::format("\x1b[2m{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000,
                       level_colour(level), level_name(level), target, message);
  } else {
    line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000, level_name(level), target, message);
  }
  // The line is formatted before locking, so the lock covers only the append, or the write and
  // flush, and lines from different threads stay whole.
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    *s.sink += line;
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// The caller keeps the string alive while it is set; passing nullptr sends lines back to stdout.
void capture_for_tests(std::string* sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = sink;
}

}  // namespace tessaran::log
