#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "auth.hpp"
#include "http/message.hpp"
#include "http/path.hpp"
#include "routes/services.hpp"
#include "util/uuid.hpp"

namespace tessaran::routes {

using boost::asio::awaitable;
using http::Response;

enum class Group { signed_group, public_group, health };

// Everything one request's inputs are extracted from.
struct Context {
  http::Request& req;
  const Services& services;
  std::optional<VerifiedDevice> device;
  std::vector<std::string_view> raw_params;
  std::size_t next_param = 0;
};

namespace detail {
template <class T>
struct is_path_input : std::false_type {};
template <>
struct is_path_input<Uuid> : std::true_type {};
template <>
struct is_path_input<std::string> : std::true_type {};
}  // namespace detail

// Counts of a handler's inputs, for the checks of its route row.
template <class... Args>
inline constexpr std::size_t path_inputs = (std::size_t{detail::is_path_input<std::remove_cvref_t<Args>>::value} + ... + 0);
template <class F>
inline constexpr std::size_t handler_path_inputs = 0;
template <class... Args>
inline constexpr std::size_t handler_path_inputs<awaitable<Response> (*)(Args...)> = path_inputs<Args...>;

// Whether a handler may serve a public route: it takes no verified device, since none is there.
template <class F>
inline constexpr bool public_handler = false;
template <class... Args>
inline constexpr bool public_handler<awaitable<Response> (*)(Args...)> =
    !(std::is_same_v<std::remove_cvref_t<Args>, VerifiedDevice> || ...);

// A route row that cannot work as written; building the table stops with it.
struct RouteError : std::logic_error {
  using std::logic_error::logic_error;
};

using Invoker = std::function<awaitable<Response>(Context&)>;

// Extracts a handler's inputs from the request and calls it. Defined in routes/invoke.hpp and
// explicitly instantiated beside each handler's definition, so that the route table's file compiles
// no extraction: a handler with a row but no instantiation fails to link.
template <auto Handler>
Invoker invoker();

class Router {
 public:
  // The router reads the services as they are at each request; they must outlive it.
  explicit Router(const Services& services) : services_(services) {}
  explicit Router(const Services&&) = delete;

  template <auto Handler>
  void signed_route(std::string_view method, std::string_view path) {
    add(Group::signed_group, method, path, handler_path_inputs<decltype(Handler)>, invoker<Handler>());
  }
  template <auto Handler>
  void public_route(std::string_view method, std::string_view path) {
    static_assert(public_handler<decltype(Handler)>, "a public route's handler cannot take the verified device");
    add(Group::public_group, method, path, handler_path_inputs<decltype(Handler)>, invoker<Handler>());
  }
  void health_route(std::string_view path);

  awaitable<Response> dispatch(http::Request& req) const;

 private:
  struct Route {
    Group group;
    Invoker invoke;
  };
  struct PathEntry {
    http::PathTemplate path;
    std::map<std::string, Route, std::less<>> methods;
    bool has_signed = false;
  };

  // Throws RouteError when the path's parameters and the handler's path inputs differ in number.
  void add(Group group, std::string_view method, std::string_view path, std::size_t path_inputs, Invoker invoke);

  const Services& services_;
  std::vector<PathEntry> paths_;
};

}  // namespace tessaran::routes
