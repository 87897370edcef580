/*
 * Splits request paths into segments and matches them against ":name" templates, capturing raw
 * segment text, then percent-decodes captured values. PathTemplate splits its pattern once with
 * split_path and records which positions are parameters. Paths can then be matched either whole or
 * as parts split in advance, so a router can split a path once and try it against many templates.
 */
#include "util/hex.hpp"
#include "http/path.hpp"

#include "util/unicode.hpp"

namespace tessaran::http {
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // Paths start with '/'; every '/' starts a segment, so "/a/" has segments "a" and "".
  std::size_t i = path.empty() || path.front() != '/' ? 0 : 1;
  // An empty path or "/" yields one empty segment; without a leading '/', the first segment starts
  // at index 0.
  for (;;) {
    auto slash = path.find('/', i);
    out.push_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}


PathTemplate::PathTemplate(std::string_view pattern) : pattern_(pattern) {
  for (auto seg : split_path(pattern)) {
    // A lone ":" counts as a parameter with an empty name.
    bool param = !seg.empty() && seg.front() == ':';
    segments_.emplace_back(param ? seg.substr(1) : seg);
    is_param_.push_back(param);
  }
}

std::optional<std::vector<std::string_view>> PathTemplate::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  return match(split_path(path));
}

std::optional<std::vector<std::string_view>> PathTemplate::match(const std::vector<std::string_view>& parts) const {
  if (parts.size() != segments_.size()) return std::nullopt;
  std::vector<std::string_view> captured;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_param_[i]) {
      // An empty segment never fills a parameter, so "/users/" does not match "/users/:id".
      if (parts[i].empty()) return std::nullopt;
      captured.push_back(parts[i]);
    } else if (parts[i] != segments_[i]) {
      return std::nullopt;
    }
  }
  return captured;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the '%', so a trailing "%4" is copied as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = util::hex_digit_value(s[i + 1]);
      int lo = util::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%41" gives hi 4 and lo 1, which is (4 << 4) | 1 = 65.
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && s[i] == '+') ? ' ' : s[i];
  }
  // The UTF-8 check runs on the decoded bytes, so a lone escape above 0x7F, such as "%FF", gives
  // none.
  if (!util::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace tessaran::http
