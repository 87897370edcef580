/*
 * Builds and serves the route table. add files each handler under its path template and method,
 * after checking that the template's parameter count equals the handler's path inputs. dispatch
 * picks the best matching template, requires a signed request when the chosen route or the path
 * needs one, and then runs the stored invoker with a Context built for this request. dispatch is
 * const and only reads paths_, so every route is added before requests are served.
 */
#include "routes/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tessaran::routes {

void Router::add(Group group, std::string_view method, std::string_view path, std::size_t path_inputs,
                 Invoker invoke) {
  http::PathTemplate pattern(path);
  const auto& mask = pattern.parameter_mask();
  const auto params = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
  if (params != path_inputs) {
    throw RouteError(fmt::format("route {} {}: the path has {} parameter{} but the handler takes {} path input{}",
                                 method, path, params, params == 1 ? "" : "s", path_inputs,
                                 path_inputs == 1 ? "" : "s"));
  }
  // Templates are grouped by their exact text, so "/a/{x}" and "/a/{y}" get separate entries.
  auto it = std::find_if(paths_.begin(), paths_.end(), [&](const PathEntry& e) { return e.path.pattern() == path; });
  if (it == paths_.end()) {
    paths_.push_back(PathEntry{std::move(pattern), {}, false});
    it = std::prev(paths_.end());
  }
  // A later row for the same method and path replaces the earlier handler.
  it->methods.insert_or_assign(std::string(method), Route{group, std::move(invoke)});
  if (group == Group::signed_group) it->has_signed = true;
}

void Router::health_route(std::string_view path) {
  add(Group::health, "GET", path, 0, [](Context&) -> awaitable<Response> { co_return Response::text(200, "ok"); });
}

awaitable<Response> Router::dispatch(http::Request& req) const {
  const std::string_view path = req.path();

  // Among matching templates a literal segment outranks a parameter at the first place they differ.
  const PathEntry* entry = nullptr;
  std::vector<std::string_view> captured;
  // A path that does not start with '/' answers 404 before any template is tried.
  if (path.empty() || path.front() != '/') co_return Response::empty(404);
  const auto parts = http::split_path(path);
  for (const auto& e : paths_) {
    auto m = e.path.match(parts);
    if (!m) continue;
    // For "/vaults/new", the masks of "/vaults/new" [false,false] and "/vaults/{id}" [false,true]
    // compare smaller for the literal, so it wins whichever was added first.
    if (!entry || e.path.parameter_mask() < entry->path.parameter_mask()) {
      entry = &e;
      captured = std::move(*m);
    }
  }
  if (!entry) co_return Response::empty(404);

  auto method = entry->methods.find(req.method);
  const Route* route = method == entry->methods.end() ? nullptr : &method->second;

  Context ctx{req, services_, std::nullopt, std::move(captured), 0};
  // Without a route for the method, a path that has any signed method still demands the signature,
  // so an unsigned caller gets the auth refusal instead of 405.
  if ((route && route->group == Group::signed_group) || (!route && entry->has_signed)) {
    auto verified = co_await auth::require_signed_request(req);
    if (auto* refusal = std::get_if<Response>(&verified)) co_return std::move(*refusal);
    ctx.device = std::get<VerifiedDevice>(std::move(verified));
  }
  if (!route) co_return Response::empty(405);
  co_return co_await route->invoke(ctx);
}

}  // namespace tessaran::routes
