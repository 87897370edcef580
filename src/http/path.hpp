#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::http {

// A path template: literal segments and ":name" segments that capture one segment each.
class PathTemplate {
 public:
  explicit PathTemplate(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }
  // Captured raw (still percent-encoded) values in path order, or none when the path does not match.
  std::optional<std::vector<std::string_view>> match(std::string_view path) const;
  // The same for a path already split by split_path.
  std::optional<std::vector<std::string_view>> match(const std::vector<std::string_view>& parts) const;
  // At each position a literal ranks before a parameter; used to pick among several matches.
  const std::vector<bool>& parameter_mask() const { return is_param_; }

 private:
  std::string pattern_;
  std::vector<std::string> segments_;
  std::vector<bool> is_param_;
};

// Segments of a path that starts with '/': "/a/" has the segments "a" and "".
std::vector<std::string_view> split_path(std::string_view path);

// Percent-decodes a path segment; malformed escapes stay as written. None when the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace tessaran::http
