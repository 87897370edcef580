/*
 * Request-reading helpers shared by the routes: a Content-Type test for JSON bodies, the mapping
 * of a body-buffering status to its refusal, and the parse of a query string into a JSON object of
 * strings, which read_query then hands to the JSON reader. The functions are free and keep no
 * state.
 */
#include "routes/body.hpp"

#include <algorithm>
#include <cctype>

#include "http/path.hpp"

namespace tessaran::routes::detail {
namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  // Each byte goes to tolower as unsigned char, because a negative char value is undefined for
  // tolower.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
// Only spaces and tabs are trimmed, the whitespace allowed around a header value's parts.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool is_json_content_type(const http::Request& req) {
  auto it = req.headers.find(boost::beast::http::field::content_type);
  if (it == req.headers.end()) return false;
  std::string_view v = it->value();
  // Parameters after the first ';' are dropped: "Application/Problem+JSON; charset=utf-8" becomes
  // "application/problem+json".
  std::string essence = lower(trim(v.substr(0, v.find(';'))));
  if (essence.rfind("application/", 0) != 0) return false;
  // 12 is the length of "application/", which the check above has just proved is the prefix.
  std::string_view subtype = std::string_view(essence).substr(12);
  if (subtype.empty() || subtype.find('/') != std::string_view::npos) return false;
  // The size above 5 requires a name before the suffix, so "problem+json" passes and "+json" alone
  // is refused.
  return subtype == "json" || (subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json");
}

std::optional<http::Response> body_refusal(http::BodyStatus status) {
  switch (status) {
    case http::BodyStatus::ok:
      return std::nullopt;
    case http::BodyStatus::too_large:
      return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
    case http::BodyStatus::busy:
      return http::Response::text(503, http::busy_text);
    case http::BodyStatus::unreadable:
      break;
  }
  // Reached for unreadable and for any status the switch does not return on.
  return http::Response::text(400, "Failed to buffer the request body");
}

std::variant<boost::json::object, std::string> query_object(std::string_view query) {
  boost::json::object obj;
  // "a=1&&b" gives a:"1" and b:"", since the empty pair is skipped and a key with no '=' takes an
  // empty value.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = http::percent_decode(pair.substr(0, eq), true);
    auto value = http::percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) return std::string("invalid UTF-8 in the query string");
    // The first repeated key stops the parse, so "a=1&a=2" is an error rather than a last-wins
    // value.
    if (obj.contains(*key)) return "duplicate field `" + *key + "`";
    obj.emplace(*key, *value);
  }
  return obj;
}

}  // namespace tessaran::routes::detail
