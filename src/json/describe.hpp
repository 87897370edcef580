#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tessaran::json {

// How a record names its fields, in declaration order:
//
//   struct PushRequest { std::vector<RecordChange> changes; std::string note = "x"; };
//   TESSARAN_JSON_DESCRIBE(PushRequest,
//                          field("changes", &PushRequest::changes),
//                          defaulted("note", &PushRequest::note));
//
// The macro goes in the record's own namespace. A specialization of Describe<T> with a static
// constexpr `fields` tuple does the same from the global or the tessaran namespace.
template <class T>
struct Describe {};

enum class Presence {
  required,   // absent fails
  optional,   // a std::optional member: absent or null gives nullopt
  defaulted,  // absent keeps the member's value from T{}
};

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Presence presence;
  constexpr bool has_default() const { return presence != Presence::required; }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
// Byte order only: the writer relies on the map's own order.
template <class T, class A>
struct is_string_map<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct is_string_map<std::map<std::string, T, std::less<>, A>> : std::true_type {};

// Required, unless the member is a std::optional.
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member, is_optional_v<M> ? Presence::optional : Presence::required};
}

template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view name, M C::*member) {
  return {name, member, Presence::defaulted};
}

// Found by argument-dependent lookup for records described with the macro.
template <class T>
  requires requires { tessaran_json_fields(static_cast<const T*>(nullptr)); }
struct Describe<T> {
  static constexpr auto fields = tessaran_json_fields(static_cast<const T*>(nullptr));
};

template <class T>
concept Described = requires { std::tuple_size<std::remove_cvref_t<decltype(Describe<T>::fields)>>::value; };

}  // namespace tessaran::json

#define TESSARAN_JSON_DESCRIBE(Type, ...)                                  \
  [[maybe_unused]] constexpr auto tessaran_json_fields(const Type*) {     \
    using ::tessaran::json::field;                                         \
    using ::tessaran::json::defaulted;                                     \
    return std::make_tuple(__VA_ARGS__);                                   \
  }                                                                        \
  static_assert(true, "")
