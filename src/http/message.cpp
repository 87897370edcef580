/*
 * Implements Request's views of its raw target and header fields, its one-time body read, and
 * Response's factory constructors. path() and query() return slices of the stored target without
 * copying, so their views stay valid only while the Request and its target are unchanged.
 * read_body stores its first outcome in body_status, and from then on returns that value without
 * asking the BodySource again.
 */
#include "http/message.hpp"

namespace tessaran::http {

std::string_view Request::path() const {
  std::string_view t = target;
  // Absolute form: drop scheme and authority.
  if (!t.empty() && t.front() != '/') {
    auto scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = t.find('/', scheme + 3);
      auto q = t.find('?', scheme + 3);
      if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) {
        return "/";
      }
      t = t.substr(slash);
    }
  }
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  if (t.empty()) return "/";
  return t;
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::string_view v = it->value();
  for (unsigned char c : v) {
    // One byte outside tab and 0x20-0x7E, such as 0x7F, makes the whole header read as absent.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return v;
}

boost::asio::awaitable<BodyStatus> Request::read_body() {
  if (!body_status) {
    if (body_source) {
      body_status = co_await body_source->read(body, body_limit);
    } else {
      // Without a source, the body already held is only checked against the limit.
      body_status = body.size() > body_limit ? BodyStatus::too_large : BodyStatus::ok;
    }
  }
  co_return *body_status;
}

Response Response::text(unsigned status, std::string body) { return {status, text_plain, std::move(body), {}}; }
Response Response::json(std::string body, unsigned status) { return {status, application_json, std::move(body), {}}; }
Response Response::empty(unsigned status) { return {status, "", "", {}}; }

}  // namespace tessaran::http
