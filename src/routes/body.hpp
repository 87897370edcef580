#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/message.hpp"
#include "json/json.hpp"

namespace tessaran::routes::detail {

// application/json, or application/<anything>+json, parameters allowed; case-insensitive.
bool is_json_content_type(const http::Request& req);

// Query pairs as an object of strings; a repeated key or a bad escape is an error text.
std::variant<boost::json::object, std::string> query_object(std::string_view query);

template <class T>
std::variant<T, std::string> read_query(std::string_view query) {
  auto obj = query_object(query);
  if (auto* err = std::get_if<std::string>(&obj)) return std::move(*err);
  boost::json::value v(std::move(std::get<boost::json::object>(obj)));
  auto r = json::read<T>(v);
  if (!r) return std::string(r.error());
  return std::move(*r);
}

// The refusal for a body that could not be buffered; none for one that was.
std::optional<http::Response> body_refusal(http::BodyStatus status);

// The JSON refusal statuses: 400 for text that is not JSON, 422 for the wrong shape.
template <class T>
std::variant<T, http::Response> read_json_body(std::string_view body) {
  auto decoded = json::decode<T>(body);
  if (decoded) return std::move(decoded).value();
  const json::Error& e = decoded.error();
  if (!json::is_shape_error(e.kind)) {
    return http::Response::text(400, "Failed to parse the request body as JSON: " + e.message);
  }
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + e.message);
}

}  // namespace tessaran::routes::detail
