#pragma once
#include <boost/json/value.hpp>

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/describe.hpp"
#include "json/time.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::json {

// Appends the compact JSON of v to out. Records write their keys in declaration order, maps and
// boost::json objects (at every depth) sorted by their bytes; an empty optional writes null.
template <class T>
void write_to(std::string& out, const T& v);

template <class T>
std::string write(const T& v) {
  std::string out;
  write_to(out, v);
  return out;
}

// The pieces, for callers that assemble JSON by hand.
void write_string(std::string& out, std::string_view s);  // quoted and escaped
void write_uuid(std::string& out, const Uuid& id);        // quoted, lower-case hyphenated
void write_double(std::string& out, double d);            // shortest round trip; NaN and inf as null
void write_value(std::string& out, const boost::json::value& v);
void write_value(std::string& out, const boost::json::object& v);
void write_value(std::string& out, const boost::json::array& v);

namespace detail {

template <class T, std::size_t... I>
void write_record(std::string& out, const T& v, std::index_sequence<I...>) {
  out += '{';
  [[maybe_unused]] auto member = [&](const auto& f, std::size_t i) {
    if (i != 0) out += ',';
    write_string(out, f.name);
    out += ':';
    write_to(out, v.*f.member);
  };
  (member(std::get<I>(Describe<T>::fields), I), ...);
  out += '}';
}

}  // namespace detail

template <class T>
void write_to(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_double(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    write_uuid(out, v);
  } else if constexpr (std::is_same_v<T, util::SysTime>) {
    out += '"';
    append_time(out, v);
    out += '"';
  } else if constexpr (std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    write_value(out, v);
  } else if constexpr (is_optional_v<T>) {
    if (v)
      write_to(out, *v);
    else
      out += "null";
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      write_to(out, item);
    }
    out += ']';
  } else if constexpr (is_string_map<T>::value) {
    // std::string compares as unsigned bytes, so the map is already in byte order.
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      write_to(out, item);
    }
    out += '}';
  } else if constexpr (Described<T>) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;
    detail::write_record(out, v, std::make_index_sequence<n>{});
  } else {
    static_assert(!sizeof(T*), "no JSON writing for this type; describe it with TESSARAN_JSON_DESCRIBE");
  }
}

}  // namespace tessaran::json
