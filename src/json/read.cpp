#include "json/read.hpp"

#include <boost/json/string.hpp>

#include <vector>

#include "json/write.hpp"

namespace tessaran::json::detail {
namespace {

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

}  // namespace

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

std::string integer_name(bool is_signed, int bits) {
  return (is_signed ? "a " : "an unsigned ") + std::to_string(bits) + "-bit integer";
}

bool read_string(const boost::json::value& v, std::string& out, const Path* at, std::string& err) {
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return type_error(err, at, "a string", v);
  out.assign(s->data(), s->size());
  return true;
}

bool read_uuid(const boost::json::value& v, Uuid& out, const Path* at, std::string& err) {
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return type_error(err, at, "a UUID string", v);
  std::optional<Uuid> id = util::parse_uuid(std::string_view(s->data(), s->size()));
  if (!id) return value_error(err, at, "a UUID", v);
  out = *id;
  return true;
}

}  // namespace tessaran::json::detail
