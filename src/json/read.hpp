/*
 * Reads a parsed boost::json value into a C++ type chosen at compile time. read value-initialises
 * T and hands it to read_value, which dispatches on the type and recurses for element types. The
 * supported types are scalars, strings, UUIDs, whole values, optionals, vectors, string maps and
 * described records. Each level places a Path on the stack pointing to its caller's, so a failure
 * deep inside can name where it happened. The first error ends the walk, and read then drops the
 * partly filled result.
 */
#pragma once
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/describe.hpp"
#include "json/parse.hpp"
#include "json/result.hpp"
#include "util/uuid.hpp"

namespace tessaran::json {

// T, or a message that says what is wrong and where (`changes[2].blob`).
template <class T>
using ReadResult = Result<T, std::string>;

template <class T>
ReadResult<T> read(const boost::json::value& v);

// True for the error of a text holding U+0000, which the database cannot store: bad input rather
// than a body of the wrong shape.
bool is_nul_error(std::string_view error);

namespace detail {

// Where the reader is, as a chain up to the root; rendered only for messages.
struct Path {
  // Points at the enclosing Path, a stack object in a caller's frame. The chain is valid only
  // while that call runs.
  const Path* parent;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// Each sets `err` and returns false.
bool type_error(std::string& err, const Path* at, std::string_view expected, const boost::json::value& found);
bool value_error(std::string& err, const Path* at, std::string_view expected, const boost::json::value& found);
bool missing_error(std::string& err, const Path* at, std::string_view name);
bool length_error(std::string& err, const Path* at, std::string_view expected, std::size_t found);
// False, with `err` set, for an object that parse marked as holding a repeated key.
bool no_repeated_key(const boost::json::object& obj, std::string& err);

std::string integer_name(bool is_signed, int bits);
bool read_string(const boost::json::value& v, std::string& out, const Path* at, std::string& err);
bool read_uuid(const boost::json::value& v, Uuid& out, const Path* at, std::string& err);
bool nul_error(std::string& err, const Path* at);
// A value kept whole is stored as jsonb, which holds no U+0000 in strings or keys either.
bool check_value_text(const boost::json::value& v, const Path* at, std::string& err);

// Accepts either stored integer kind when std::in_range says it fits I, so -1 into uint32_t or 300
// into uint8_t is a value error. A double, even 3.0, or any non-number is a type error. The width
// in messages is digits plus the sign bit, so both int32_t and uint32_t give 32.
template <class I>
bool read_integer(const boost::json::value& v, I& out, const Path* at, std::string& err) {
  if (const std::int64_t* i = v.if_int64()) {
    if (std::in_range<I>(*i)) {
      out = static_cast<I>(*i);
      return true;
    }
  } else if (const std::uint64_t* u = v.if_uint64()) {
    if (std::in_range<I>(*u)) {
      out = static_cast<I>(*u);
      return true;
    }
  } else {
    return type_error(err, at, integer_name(std::is_signed_v<I>, std::numeric_limits<I>::digits + std::is_signed_v<I>), v);
  }
  return value_error(err, at, integer_name(std::is_signed_v<I>, std::numeric_limits<I>::digits + std::is_signed_v<I>), v);
}

template <class T>
bool read_value(const boost::json::value& v, T& out, const Path* at, std::string& err);

// An absent std::optional field is none, whatever T{} holds.
template <class F, class M>
void clear_absent(const F& f, M& m) {
  if constexpr (is_optional_v<M>) {
    if (f.presence == Presence::optional) m.reset();
  }
}

// Members of the object that match no field are never looked at. A missing field with no default
// fails with the field's name but at the record's own location. A present field is read with its
// name added to the path.
template <class T, class F>
bool read_member(const boost::json::object& obj, T& out, const F& f, const Path* at, std::string& err) {
  const boost::json::value* m = obj.if_contains(f.name);
  if (m == nullptr) {
    if (!f.has_default()) return missing_error(err, at, f.name);
    clear_absent(f, out.*f.member);
    return true;
  }
  const Path here{at, f.name};
  return read_value(*m, out.*f.member, &here, err);
}

// A record comes either as an object, matched by name, or as an array, matched by position in
// declaration order. The object branch first refuses a marked repeated key, then reads the fields
// in order.
template <class T, std::size_t... I>
bool read_record(const boost::json::value& v, T& out, const Path* at, std::string& err, std::index_sequence<I...>) {
  constexpr auto& fields = Describe<T>::fields;
  if (const boost::json::object* obj = v.if_object())
    return no_repeated_key(*obj, err) && (read_member(*obj, out, std::get<I>(fields), at, err) && ...);
  const boost::json::array* arr = v.if_array();
  if (arr == nullptr) return type_error(err, at, "an object or an array", v);

  // Only a tail of fields with defaults may be left off.
  constexpr std::size_t count = sizeof...(I);
  // least is one past the last field without a default. With fields a (required), b (defaulted), c
  // (required) and d (defaulted), least is 3 and count is 4. Arrays of 3 or 4 elements are read,
  // while 2 elements give "expected at least 3 elements, found 2".
  constexpr std::size_t least = [] {
    std::size_t n = 0;
    ((std::get<I>(Describe<T>::fields).has_default() ? void() : void(n = I + 1)), ...);
    return n;
  }();
  const std::size_t size = arr->size();
  if (size > count)
    return length_error(err, at, "at most " + std::to_string(count) + (count == 1 ? " element" : " elements"), size);
  if (size < least)
    return length_error(err, at, "at least " + std::to_string(least) + (least == 1 ? " element" : " elements"), size);
  // After the length checks, positions past the array's end can only hold defaulted fields. They
  // get clear_absent, just like an absent object member.
  [[maybe_unused]] auto element = [&](const auto& f, std::size_t i) {
    if (i >= size) {
      clear_absent(f, out.*f.member);
      return true;
    }
    const Path here{at, f.name};
    return read_value((*arr)[i], out.*f.member, &here, err);
  };
  return (element(std::get<I>(fields), I) && ...);
}

template <class T>
bool read_value(const boost::json::value& v, T& out, const Path* at, std::string& err) {
  if constexpr (std::is_same_v<T, bool>) {
    if (const bool* b = v.if_bool()) {
      out = *b;
      return true;
    }
    return type_error(err, at, "a boolean", v);
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(v, out, at, err);
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers are widened to double, so a uint64 above 2^53 may round.
    if (const double* d = v.if_double()) {
      out = *d;
    } else if (const std::int64_t* i = v.if_int64()) {
      out = static_cast<double>(*i);
    } else if (const std::uint64_t* u = v.if_uint64()) {
      out = static_cast<double>(*u);
    } else {
      return type_error(err, at, "a number", v);
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v, out, at, err);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return read_uuid(v, out, at, err);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    // The value is kept whole, so every string and key inside is checked for NUL, and every object
    // for a marked repeated key, before the copy.
    if (!check_value_text(v, at, err)) return false;
    out = v;  // copies into out's own storage, so the parse's arena may go
    return true;
  } else if constexpr (is_optional_v<T>) {
    // JSON null means none. Anything else is read into a freshly emplaced T, so a failed read
    // leaves the optional engaged.
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return read_value(v, out.emplace(), at, err);
  } else if constexpr (is_vector<T>::value) {
    const boost::json::array* arr = v.if_array();
    if (arr == nullptr) return type_error(err, at, "an array", v);
    // Clearing first means the result holds only this array's elements. Each element is
    // default-built by emplace_back and then read in place.
    out.clear();
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
      const Path here{at, {}, i, true};
      if (!read_value((*arr)[i], out.emplace_back(), &here, err)) return false;
    }
    return true;
  } else if constexpr (is_string_map<T>::value) {
    const boost::json::object* obj = v.if_object();
    if (obj == nullptr) return type_error(err, at, "an object", v);
    out.clear();
    for (const auto& kv : *obj) {
      const std::string_view key(kv.key().data(), kv.key().size());
      if (key == repeated_key_marker) continue;  // a map keeps the last value of a repeated key
      // A NUL inside a key is reported at the map's own location, since the key cannot be shown.
      if (key.find('\0') != std::string_view::npos) return nul_error(err, at);
      const Path here{at, key};
      // Each item is read into a fresh value and inserted only on success.
      typename T::mapped_type item{};
      if (!read_value(kv.value(), item, &here, err)) return false;
      out.insert_or_assign(std::string(key), std::move(item));
    }
    return true;
  } else if constexpr (Described<T>) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;
    return read_record(v, out, at, err, std::make_index_sequence<n>{});
  } else {
    static_assert(!sizeof(T*), "no JSON reading for this type; describe it with TESSARAN_JSON_DESCRIBE");
  }
}

}  // namespace detail

template <class T>
ReadResult<T> read(const boost::json::value& v) {
  // T must be default constructible. Absent defaulted members keep whatever this
  // value-initialisation gives them.
  T out{};
  std::string err;
  if (!detail::read_value(v, out, nullptr, err)) return ReadResult<T>::failure(std::move(err));
  return ReadResult<T>(std::move(out));
}

}  // namespace tessaran::json
