/*
 * Error reporting and the non-template leaves of the typed JSON reader. Every failure goes through
 * fail_with, which stores the message in the caller's err and returns false, so readers chain with
 * && and stop at the first error. When a Path is given, the message ends with it. Strings holding
 * U+0000 and objects that parse marked with a repeated key are refused before anything is copied
 * out.
 */
#include "json/read.hpp"

#include <boost/json/string.hpp>

#include <vector>

#include "json/write.hpp"

namespace tessaran::json::detail {
namespace {

// Describes what was found, for type and value errors. Scalars show their text through write, so a
// double 3 reads as floating-point number `3.0`. Strings, arrays and objects are named without
// their contents.
std::string describe_found(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "integer `" + write(v) + "`";
    case boost::json::kind::double_:
      return "floating-point number `" + write(v) + "`";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

// Walks the parent links from the leaf up to the root, then renders root first. Keys are joined by
// dots and indices go in brackets, with no dot before the first key or before any index. Keys
// changes, index 2 and key blob give ` at `changes[2].blob``. A null at adds nothing.
void append_location(std::string& msg, const Path* at) {
  if (at == nullptr) return;
  std::vector<const Path*> chain;
  for (const Path* p = at; p != nullptr; p = p->parent) chain.push_back(p);
  msg += " at `";
  bool first = true;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->is_index) {
      msg += '[';
      msg += std::to_string(p->index);
      msg += ']';
    } else {
      if (!first) msg += '.';
      msg.append(p->key.data(), p->key.size());
    }
    first = false;
  }
  msg += '`';
}

bool fail_with(std::string& err, std::string msg, const Path* at) {
  append_location(msg, at);
  err = std::move(msg);
  return false;
}

// Messages start with this text and any location comes after it, which is what is_nul_error tests
// for.
constexpr std::string_view nul_message = "NUL character in a string";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

bool nul_error(std::string& err, const Path* at) { return fail_with(err, std::string(nul_message), at); }

// Walks depth first in document order and stops at the first NUL or marked object. The error
// carries the path down to the offending string.
bool check_value_text(const boost::json::value& v, const Path* at, std::string& err) {
  if (const boost::json::string* s = v.if_string()) {
    return !has_nul(std::string_view(s->data(), s->size())) || nul_error(err, at);
  }
  if (const boost::json::array* arr = v.if_array()) {
    for (std::size_t i = 0; i < arr->size(); ++i) {
      const Path here{at, {}, i, true};
      if (!check_value_text((*arr)[i], &here, err)) return false;
    }
    return true;
  }
  if (const boost::json::object* obj = v.if_object()) {
    if (!no_repeated_key(*obj, err)) return false;
    for (const auto& kv : *obj) {
      const std::string_view key(kv.key().data(), kv.key().size());
      // The key itself is left out of the location: it holds the NUL.
      if (has_nul(key)) return nul_error(err, at);
      const Path here{at, key};
      if (!check_value_text(kv.value(), &here, err)) return false;
    }
  }
  return true;
}

bool type_error(std::string& err, const Path* at, std::string_view expected, const boost::json::value& found) {
  std::string msg = "invalid type: expected ";
  msg += expected;
  msg += ", found ";
  msg += describe_found(found);
  return fail_with(err, std::move(msg), at);
}

bool value_error(std::string& err, const Path* at, std::string_view expected, const boost::json::value& found) {
  std::string msg = "invalid value: expected ";
  msg += expected;
  msg += ", found ";
  msg += describe_found(found);
  return fail_with(err, std::move(msg), at);
}

bool missing_error(std::string& err, const Path* at, std::string_view name) {
  std::string msg = "missing field `";
  msg += name;
  msg += '`';
  return fail_with(err, std::move(msg), at);
}

bool length_error(std::string& err, const Path* at, std::string_view expected, std::size_t found) {
  std::string msg = "invalid length: expected ";
  msg += expected;
  msg += ", found ";
  msg += std::to_string(found);
  return fail_with(err, std::move(msg), at);
}

// Finds the member that parse adds under repeated_key_marker. When its value is a string, that
// string is the key named in the message.
bool no_repeated_key(const boost::json::object& obj, std::string& err) {
  const boost::json::value* marker = obj.if_contains(repeated_key_marker);
  if (marker == nullptr) return true;
  std::string msg = "duplicate field `";
  if (const boost::json::string* key = marker->if_string()) msg.append(key->data(), key->size());
  msg += '`';
  // Without a location, as the parser wrote it when it refused the repeat itself.
  err = std::move(msg);
  return false;
}

// bits is the full width with the sign bit included: 32 and signed give "a 32-bit integer", and 16
// unsigned gives "an unsigned 16-bit integer".
std::string integer_name(bool is_signed, int bits) {
  return (is_signed ? "a " : "an unsigned ") + std::to_string(bits) + "-bit integer";
}

bool read_string(const boost::json::value& v, std::string& out, const Path* at, std::string& err) {
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return type_error(err, at, "a string", v);
  if (has_nul(std::string_view(s->data(), s->size()))) return nul_error(err, at);
  out.assign(s->data(), s->size());
  return true;
}

// A non-string is a type error, and a string that util::parse_uuid rejects is a value error. out
// changes only on success.
bool read_uuid(const boost::json::value& v, Uuid& out, const Path* at, std::string& err) {
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return type_error(err, at, "a UUID string", v);
  std::optional<Uuid> id = util::parse_uuid(std::string_view(s->data(), s->size()));
  if (!id) return value_error(err, at, "a UUID", v);
  out = *id;
  return true;
}

}  // namespace tessaran::json::detail

namespace tessaran::json {

// Works whatever location fail_with appended, because the location always follows the fixed text.
bool is_nul_error(std::string_view error) { return error.starts_with(detail::nul_message); }

}  // namespace tessaran::json
