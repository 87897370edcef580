#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "config.hpp"

namespace tessaran::pg {
class Pool;
class LockQueue;
}
namespace tessaran::http::client {
class Client;
}
namespace tessaran::oidc {
class JwksCache;
}

namespace tessaran::routes {

// The process-wide objects main owns and the router hands out: a handler parameter of a member's
// type (`pg::Pool&`, `pg::LockQueue&`, `const Config&`, `const http::client::Client&`,
// `oidc::JwksCache&`) receives that member. Adding one is a field here, its entry in members() and its making in start().
struct Services {
  SharedConfig config;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<const http::client::Client> client;
  std::shared_ptr<oidc::JwksCache> jwks;
  // The turns of requests that wait on one row lock.
  std::shared_ptr<pg::LockQueue> locks;

  // Makes the other members from the configuration: the pool connects and runs the migrations.
  boost::asio::awaitable<void> start();

  auto members() const { return std::tie(config, pool, client, jwks, locks); }
};

namespace detail {

using ServiceMembers = decltype(std::declval<const Services&>().members());

template <class M, class Tuple>
struct count_of;
template <class M, class... Ts>
struct count_of<M, std::tuple<Ts...>> : std::integral_constant<std::size_t, (std::size_t{std::is_same_v<M, Ts>} + ... + 0)> {};

template <class T>
inline constexpr std::size_t mutable_services = count_of<const std::shared_ptr<T>&, ServiceMembers>::value;
template <class T>
inline constexpr std::size_t const_services = count_of<const std::shared_ptr<const T>&, ServiceMembers>::value;

}  // namespace detail

// A type that exactly one member of Services holds (as T or const T).
template <class T>
concept ServiceType = detail::mutable_services<T> + detail::const_services<T> == 1;

// The object a T& parameter receives; null when main left the member unset.
template <ServiceType T>
auto* service(const Services& services) {
  if constexpr (detail::mutable_services<T> == 1) {
    return std::get<const std::shared_ptr<T>&>(services.members()).get();
  } else {
    return std::get<const std::shared_ptr<const T>&>(services.members()).get();
  }
}

}  // namespace tessaran::routes
