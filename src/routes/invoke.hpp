#pragma once
// The extraction of a handler's inputs. Only the files that define handlers include this, each
// instantiating `invoker` for its own handlers; the route table sees just the declaration.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "auth.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "http/path.hpp"
#include "routes/body.hpp"
#include "routes/dispatch.hpp"
#include "routes/services.hpp"
#include "util/uuid.hpp"

namespace tessaran::routes {

namespace detail {

// Reference parameters are held as pointers, since an optional cannot hold a reference. Value
// parameters are held decayed.
template <class P>
using Stored = std::conditional_t<std::is_reference_v<P>, std::remove_reference_t<P>*, std::decay_t<P>>;

template <class T>
struct is_body : std::false_type {};
template <class T>
struct is_body<http::Json<T>> : std::true_type {};
template <class T>
struct is_body<http::OptionalJson<T>> : std::true_type {};
template <>
struct is_body<http::RawBody> : std::true_type {};

template <class T>
struct Extract;

// A shared object main handed to the router.
template <ServiceType T>
struct Extract<T> {
  // A service that is not registered answers 500 rather than calling the handler.
  static std::optional<decltype(service<T>(std::declval<const Services&>()))> run(Context& c,
                                                                                  std::optional<Response>& refusal) {
    auto* object = service<T>(c.services);
    if (!object) {
      refusal = Response::text(500, "internal error");
      return std::nullopt;
    }
    return object;
  }
};
template <>
struct Extract<VerifiedDevice> {
  // The device is present only when dispatch verified a signature. A handler that takes it on an
  // unsigned path gets 500.
  static std::optional<const VerifiedDevice*> run(Context& c, std::optional<Response>& refusal) {
    if (!c.device) {
      refusal = Response::text(500, "internal error");
      return std::nullopt;
    }
    return &*c.device;
  }
};
template <>
struct Extract<Uuid> {
  static std::optional<Uuid> run(Context& c, std::optional<Response>& refusal) {
    // Path parameters are taken in the order the handler declares them, each consuming the next
    // captured segment. A missing segment or a bad escape counts as not a UUID.
    auto text = c.next_param < c.raw_params.size() ? http::percent_decode(c.raw_params[c.next_param++])
                                                   : std::optional<std::string>{};
    std::optional<Uuid> id = text ? util::parse_uuid(*text) : std::nullopt;
    if (!id) refusal = Response::text(400, "Invalid URL: path parameter is not a valid UUID");
    return id;
  }
};
template <>
struct Extract<std::string> {
  static std::optional<std::string> run(Context& c, std::optional<Response>& refusal) {
    auto text = c.next_param < c.raw_params.size() ? http::percent_decode(c.raw_params[c.next_param++])
                                                   : std::optional<std::string>{};
    if (!text) {
      refusal = Response::text(400, "Invalid URL: path parameter is not valid UTF-8");
    } else if (text->find('\0') != std::string::npos) {
      // The database refuses NUL in text, which would otherwise answer 500.
      refusal = Response::text(400, "Invalid URL: path parameter contains a NUL character");
      // Cleared so the empty slot and the refusal agree, as with the other refusals.
      text.reset();
    }
    return text;
  }
};
template <>
struct Extract<http::ClientGone> {
  static std::optional<http::ClientGone> run(Context& c, std::optional<Response>&) {
    return http::ClientGone{c.req.client};
  }
};
template <>
struct Extract<http::Answers> {
  static std::optional<http::Answers> run(Context& c, std::optional<Response>&) {
    // Falls back to the shared http::answer_budget() when the request carries no answers of its
    // own.
    return http::Answers{c.req.answers ? c.req.answers : &http::answer_budget()};
  }
};
template <class T>
struct Extract<http::Query<T>> {
  static std::optional<http::Query<T>> run(Context& c, std::optional<Response>& refusal) {
    // A request with no query string is read as an empty object, so a T whose fields are all
    // required is refused.
    auto value = read_query<T>(c.req.query().value_or(""));
    if (auto* err = std::get_if<std::string>(&value)) {
      refusal = Response::text(400, "Failed to deserialize query string: " + *err);
      return std::nullopt;
    }
    return http::Query<T>{std::move(std::get<T>(value))};
  }
};

// Body inputs: the header check runs with the other inputs, the body itself afterwards.
template <class T>
struct Extract<http::Json<T>> {
  // Only the Content-Type is checked here, so a wrong type answers 415 before the body is read.
  static std::optional<http::Json<T>> run(Context& c, std::optional<Response>& refusal) {
    if (!is_json_content_type(c.req)) {
      refusal = Response::text(415, "Expected request with `Content-Type: application/json`");
      return std::nullopt;
    }
    return http::Json<T>{};
  }
  static awaitable<bool> finish(Context& c, std::optional<http::Json<T>>& slot, std::optional<Response>& refusal) {
    const http::BodyStatus status = co_await c.req.read_body();
    if ((refusal = body_refusal(status))) co_return false;
    auto value = read_json_body<T>(c.req.body);
    if (auto* r = std::get_if<Response>(&value)) {
      refusal = std::move(*r);
      co_return false;
    }
    // slot was filled by run before finish is called, so it can be dereferenced.
    slot->value = std::move(std::get<T>(value));
    // The parsed body takes the raw body's place in the room it holds until the handler ends.
    decltype(c.req.body)().swap(c.req.body);
    co_return true;
  }
};
template <class T>
struct Extract<http::OptionalJson<T>> {
  static std::optional<http::OptionalJson<T>> run(Context&, std::optional<Response>&) {
    return http::OptionalJson<T>{};
  }
  static awaitable<bool> finish(Context& c, std::optional<http::OptionalJson<T>>& slot, std::optional<Response>& refusal) {
    // A non-JSON Content-Type, a body too large or unreadable, and a body that does not parse all
    // leave the value empty rather than refusing.
    if (!is_json_content_type(c.req)) co_return true;
    const http::BodyStatus status = co_await c.req.read_body();
    // A body that found no room is not absent: it never came.
    if (status == http::BodyStatus::busy) {
      refusal = body_refusal(status);
      co_return false;
    }
    if (status != http::BodyStatus::ok) co_return true;
    auto value = read_json_body<T>(c.req.body);
    if (auto* v = std::get_if<T>(&value)) slot->value = std::move(*v);
    co_return true;
  }
};
template <>
struct Extract<http::RawBody> {
  static std::optional<http::RawBody> run(Context&, std::optional<Response>&) { return http::RawBody{}; }
  static awaitable<bool> finish(Context& c, std::optional<http::RawBody>& slot, std::optional<Response>& refusal) {
    const http::BodyStatus status = co_await c.req.read_body();
    if ((refusal = body_refusal(status))) co_return false;
    // The raw bytes are moved out, so c.req.body is not read again after this.
    slot->bytes = std::move(c.req.body);
    co_return true;
  }
};

template <class P>
decltype(auto) deref(std::optional<Stored<P>>& slot) {
  if constexpr (std::is_reference_v<P>) {
    // Turns the stored pointer back into the reference type the handler declared.
    return static_cast<P>(**slot);
  } else {
    return std::move(*slot);
  }
}

template <class... Args, std::size_t... I>
awaitable<Response> invoke(awaitable<Response> (*fn)(Args...), Context& ctx, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(Args);
  using Last = std::decay_t<std::tuple_element_t<n - 1, std::tuple<Args...>>>;
  static_assert(((is_body<std::decay_t<Args>>::value ? I == n - 1 : true) && ...),
                "a body input must be the handler's last parameter");
  std::tuple<std::optional<Stored<Args>>...> slots;
  std::optional<Response> refusal;
  // Each run is called left to right, and && stops at the first refusal, so later inputs are never
  // extracted. A bad UUID in the path answers 400 before the Content-Type or the body is looked
  // at.
  bool ok = ((std::get<I>(slots) = Extract<std::remove_cvref_t<Args>>::run(ctx, refusal), refusal.has_value() == false) && ...);
  if (!ok) co_return std::move(*refusal);
  // Only the last parameter can be a body, so at most one body is read, and only after every other
  // input has passed.
  if constexpr (is_body<Last>::value) {
    if (!co_await Extract<Last>::finish(ctx, std::get<n - 1>(slots), refusal)) co_return std::move(*refusal);
  }
  // Moving the values out of their slots is safe because the slots are not used after the call.
  co_return co_await fn(deref<Args>(std::get<I>(slots))...);
}

template <class... Args>
awaitable<Response> call(awaitable<Response> (*fn)(Args...), Context& ctx) {
  return invoke(fn, ctx, std::index_sequence_for<Args...>{});
}

}  // namespace detail

template <auto Handler>
Invoker invoker() {
  // The lambda captures nothing; the handler is a template constant, so one Invoker per handler
  // serves every request.
  return [](Context& ctx) { return detail::call(Handler, ctx); };
}

}  // namespace tessaran::routes
