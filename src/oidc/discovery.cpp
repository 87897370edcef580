#include "oidc/discovery.hpp"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>

#include "json/parse.hpp"
#include "util/debug_quote.hpp"
#include "util/unicode.hpp"

namespace tessaran::oidc {

namespace {

using util::Failure;

bool is_error_status(long status) { return status >= 400 && status <= 599; }

std::string status_error(long status) { return "HTTP status " + http::client::status_line(status); }

std::string too_large(std::size_t cap) { return fmt::format("the body is larger than {} bytes", cap); }

constexpr const char* address_refused = "the address is not allowed for identity-provider fetches";

}  // namespace

FetchSettings fetch_settings(bool allow_private_addresses) {
  FetchSettings settings;
  if (allow_private_addresses) settings.connect_filter = nullptr;
  return settings;
}

std::string issuer_base(std::string_view issuer) {
  std::string_view s = util::trim_unicode_whitespace(issuer);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

boost::asio::awaitable<util::Result<Jwks>> fetch_jwks(const http::client::Client& client, std::string issuer,
                                                      FetchSettings settings) {
  if (auto error = client.setup_error()) co_return Failure{*error};
  const http::client::Limits limits{settings.timeout, settings.timeout, settings.body_cap, 0, settings.connect_filter};
  const std::string base = issuer_base(issuer);
  const std::string url = base + "/.well-known/openid-configuration";

  const http::client::Reply discovery = co_await client.get(url, limits);
  if (discovery.address_refused) co_return Failure{fmt::format("could not reach the IdP at {}: {}", url, address_refused)};
  if (discovery.failure) co_return Failure{fmt::format("could not reach the IdP at {}: {}", url, *discovery.failure)};
  if (is_error_status(discovery.status)) co_return Failure{"IdP discovery failed: " + status_error(discovery.status)};
  if (discovery.body_error) co_return Failure{"IdP discovery document is not JSON: " + *discovery.body_error};
  if (discovery.capped) co_return Failure{"IdP discovery document is not JSON: " + too_large(settings.body_cap)};

  std::string document_issuer;
  std::optional<std::string> jwks_uri;
  {
    boost::json::monotonic_resource arena;
    auto document = json::parse(discovery.body, &arena);
    if (!document) co_return Failure{"IdP discovery document is not JSON: " + fetched_parse_error(document.error())};
    if (const boost::json::object* object = document->if_object()) {
      auto text = [object](std::string_view name) -> std::optional<std::string> {
        const boost::json::value* v = object->if_contains(name);
        const boost::json::string* s = v ? v->if_string() : nullptr;
        if (s == nullptr) return std::nullopt;
        return std::string(s->data(), s->size());
      };
      document_issuer = text("issuer").value_or("");
      jwks_uri = text("jwks_uri");
    }
  }
  if (issuer_base(document_issuer) != base)
    co_return Failure{fmt::format("the IdP's discovery document names issuer {}, not {}",
                                  util::debug_quoted(document_issuer), util::debug_quoted(issuer))};
  if (!jwks_uri) co_return Failure{"IdP discovery document has no jwks_uri"};

  // The document chooses this URL, so it may not point the server anywhere plain http reaches.
  const bool allowed = http::client::is_https_url(*jwks_uri) ||
                       (http::client::is_loopback_http_url(base) && http::client::is_loopback_http_url(*jwks_uri));
  if (!allowed)
    co_return Failure{
        "could not fetch the IdP's keys: the key set URL must be https (plain http only for a loopback issuer)"};

  // The key-set texts use the client's summaries: its details would quote the document's URL.
  const http::client::Reply keys = co_await client.get(*jwks_uri, limits);
  if (keys.address_refused) co_return Failure{std::string("could not fetch the IdP's keys: ") + address_refused};
  if (keys.failure) co_return Failure{"could not fetch the IdP's keys: " + keys.failure_summary};
  if (is_error_status(keys.status)) co_return Failure{"IdP key fetch failed: " + status_error(keys.status)};
  if (keys.body_error) co_return Failure{"IdP key set is not a JWKS: " + keys.body_error_summary};
  if (keys.capped) co_return Failure{"IdP key set is not a JWKS: " + too_large(settings.body_cap)};
  auto set = read_jwks(keys.body);
  if (!set) co_return Failure{"IdP key set is not a JWKS: " + set.error()};
  co_return std::move(*set);
}

}  // namespace tessaran::oidc
