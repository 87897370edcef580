/*
 * Turns an issuer into its key set in two requests: the discovery document at the issuer's
 * well-known path, then the key set that its jwks_uri names. Each reply is checked in the same
 * order (server refusal, refused address, transport failure, error status, unreadable or oversized
 * body) before its body is parsed on the blocking pool. Every failure is a text for the client;
 * busy_text marks the server's own refusal, which failure_status maps to 503.
 */
#include "oidc/discovery.hpp"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>

#include "json/parse.hpp"
#include "util/blocking.hpp"
#include "util/debug_quote.hpp"
#include "util/unicode.hpp"

namespace tessaran::oidc {

namespace {

using util::Failure;

// Only 400–599 count as errors here; any other status goes on to the body checks.
bool is_error_status(long status) { return status >= 400 && status <= 599; }

std::string status_error(long status) { return "HTTP status " + http::client::status_line(status); }

std::string too_large(std::size_t cap) { return fmt::format("the body is larger than {} bytes", cap); }

constexpr const char* address_refused = "the address is not allowed for identity-provider fetches";

// The two members of a discovery document that are read; none of a member that is not a string.
struct Discovery {
  std::string issuer;
  std::optional<std::string> jwks_uri;
};

util::Result<Discovery> read_discovery(std::string_view body) {
  MappedPages pages;
  // The arena is declared after pages so it is destroyed first, handing its blocks back to pages
  // while pages still exists; 64 KiB is the size of its first block.
  boost::json::monotonic_resource arena(64 * 1024, &pages);
  auto document = json::parse(body, &arena);
  if (!document) return Failure{fetched_parse_error(document.error())};
  Discovery out;
  if (const boost::json::object* object = document->if_object()) {
    auto text = [object](std::string_view name) -> std::optional<std::string> {
      const boost::json::value* v = object->if_contains(name);
      const boost::json::string* s = v ? v->if_string() : nullptr;
      if (s == nullptr) return std::nullopt;
      return std::string(s->data(), s->size());
    };
    out.issuer = text("issuer").value_or("");
    out.jwks_uri = text("jwks_uri");
  }
  return out;
}

}  // namespace

unsigned failure_status(std::string_view failure) { return failure == busy_text ? 503 : 502; }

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
                                                      FetchSettings settings, std::string vault) {
  if (auto error = client.setup_error()) co_return Failure{*error};
  // One set of limits is built here and passed to both requests, and through tenant both are
  // charged to vault.
  http::client::Limits limits{settings.timeout, settings.timeout, settings.body_cap, 0, settings.connect_filter};
  limits.tenant = std::move(vault);
  const std::string base = issuer_base(issuer);
  // The URL is built from the trimmed base, so an issuer given with a trailing "/" still yields a
  // single slash before .well-known.
  const std::string url = base + "/.well-known/openid-configuration";

  http::client::Reply discovery = co_await client.get(url, limits);
  // The server's refusal is checked first and returned as exactly busy_text, so failure_status
  // answers it with 503 and it is not taken for the provider's failure.
  if (discovery.server_refused()) co_return Failure{std::string(busy_text)};
  if (discovery.address_refused) co_return Failure{fmt::format("could not reach the IdP at {}: {}", url, address_refused)};
  if (discovery.failure) co_return Failure{fmt::format("could not reach the IdP at {}: {}", url, *discovery.failure)};
  if (is_error_status(discovery.status)) co_return Failure{"IdP discovery failed: " + status_error(discovery.status)};
  if (discovery.body_error) co_return Failure{"IdP discovery document is not JSON: " + *discovery.body_error};
  if (discovery.capped) co_return Failure{"IdP discovery document is not JSON: " + too_large(settings.body_cap)};

  // Parsing a large document takes long enough to hold up an I/O thread's other connections. The
  // jobs are named: g++ 12 destroys a closure temporary of a co_await expression twice.
  auto read_document = [body = std::move(discovery.body)] { return read_discovery(body); };
  auto discovered = co_await util::run_blocking(std::move(read_document));
  if (!discovered) co_return Failure{"IdP discovery document is not JSON: " + discovered.error()};
  const std::string& document_issuer = discovered->issuer;
  const std::optional<std::string>& jwks_uri = discovered->jwks_uri;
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
  http::client::Reply keys = co_await client.get(*jwks_uri, limits);
  if (keys.server_refused()) co_return Failure{std::string(busy_text)};
  if (keys.address_refused) co_return Failure{std::string("could not fetch the IdP's keys: ") + address_refused};
  if (keys.failure) co_return Failure{"could not fetch the IdP's keys: " + keys.failure_summary};
  if (is_error_status(keys.status)) co_return Failure{"IdP key fetch failed: " + status_error(keys.status)};
  if (keys.body_error) co_return Failure{"IdP key set is not a JWKS: " + keys.body_error_summary};
  if (keys.capped) co_return Failure{"IdP key set is not a JWKS: " + too_large(settings.body_cap)};
  auto read_set = [body = std::move(keys.body)] { return read_jwks(body); };
  // read_jwks is called without a dropped list, so the keys it skips leave no trace in the result.
  auto set = co_await util::run_blocking(std::move(read_set));
  if (!set) co_return Failure{"IdP key set is not a JWKS: " + set.error()};
  co_return std::move(*set);
}

}  // namespace tessaran::oidc
