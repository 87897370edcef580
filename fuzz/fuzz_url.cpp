// A request target's path and query: splitting, template matching, percent-decoding, and the
// query string read into a typed record, as the router does before any handler runs.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/path.hpp"
#include "json/json.hpp"
#include "routes/body.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

using namespace tessaran;

namespace {

// The record the query string is read into. Each field is optional, so a query naming none of them
// can still fill it.
struct Query {
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> limit;
  std::optional<std::string> status;
};
TESSARAN_JSON_DESCRIBE(Query, field("since", &Query::since), field("limit", &Query::limit),
                       field("status", &Query::status));

void require(bool ok) {
  if (!ok) std::abort();
}

// Escapes every byte, not only reserved ones, as % and two uppercase hex digits: "a/" becomes
// "%61%2F". The round trip below thus puts each decoded byte through percent_decode again.
std::string encode_all(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once across runs. The second template has a literal where the first captures, so the
  // same path can meet both.
  static const http::PathTemplate templates[] = {
      http::PathTemplate("/v1/vaults/:vault_id/members/:device_pubkey"),
      http::PathTemplate("/v1/vaults/:vault_id/members/my-key"),
      http::PathTemplate("/v1/vaults/:vault_id/fleet-sessions/:device_pubkey/:session_id/terminate"),
  };
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  // Cuts at the first '?'. Without one, the whole target is the path and the query is empty, and
  // any later '?' stays in the query.
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);

  // Only targets beginning with '/' are split and matched against the templates.
  if (!path.empty() && path.front() == '/') {
    const auto parts = http::split_path(path);
    for (const auto& t : templates) {
      auto captured = t.match(parts);
      if (!captured) continue;
      for (std::string_view raw : *captured) {
        auto text = http::percent_decode(raw);
        // Captures that do not percent-decode are skipped. Those that do must come out as valid
        // UTF-8.
        if (!text) continue;
        require(util::is_valid_utf8(*text));
        // Every byte escaped decodes back to the same text.
        require(http::percent_decode(encode_all(*text)) == text);
        (void)util::parse_uuid(*text);
      }
    }
  }

  // Runs on every input, even an empty query. The result is either an object or a refusal, and a
  // refusal must carry text.
  auto object = routes::detail::query_object(query);
  if (auto* obj = std::get_if<boost::json::object>(&object)) {
    (void)json::read<Query>(boost::json::value(std::move(*obj)));
  } else {
    require(!std::get<std::string>(object).empty());
  }
  return 0;
}
