#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace tessaran::json {

// What went wrong with a body. The router answers 400 for malformed and too_deep, 422 for the others.
enum class ErrorKind { malformed, too_deep, duplicate_key, wrong_shape };

constexpr bool is_shape_error(ErrorKind kind) {
  return kind == ErrorKind::duplicate_key || kind == ErrorKind::wrong_shape;
}

struct Error {
  ErrorKind kind;
  std::string message;
};

// A value or an error. Works when T and E are the same type.
template <class T, class E>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  template <std::size_t I, class A>
  Result(std::in_place_index_t<I> tag, A&& a) : v_(tag, std::forward<A>(a)) {}
  std::variant<T, E> v_;
};

}  // namespace tessaran::json
