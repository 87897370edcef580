/*
 * Declares the broker ticket handlers and the JSON shapes of their bodies and answers. Each struct
 * is paired with TESSARAN_JSON_DESCRIBE, which names its wire keys. The body structs have only
 * optional fields, so a missing key leaves a field empty and the handlers choose defaults. The
 * logging target and module are shared with the route file, whose forbidden and internal_error
 * helpers are exported here.
 */
#pragma once
// Broker tickets and the share-link register.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth.hpp"
#include "config.hpp"
#include "http/extract.hpp"
#include "json/json.hpp"
#include "routes/access.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
}

namespace tessaran::routes::broker {

// Log target for the broker routes; the module below is built from it.
inline constexpr std::string_view target = "tessaran_cloud_server::routes::broker";
inline constexpr access::Module module{target};

http::Response forbidden(std::string message);
http::Response internal_error(const std::exception& e);

// One share_links row as listed; revoked_at and revoked_by stay empty until a revocation is
// recorded.
struct ShareLinkOut {
  Uuid jti;
  Uuid record_id;
  std::string device_pubkey;
  bool single_use;
  util::SysTime issued_at;
  util::SysTime expires_at;
  std::optional<util::SysTime> revoked_at;
  std::optional<std::string> revoked_by;
};
TESSARAN_JSON_DESCRIBE(ShareLinkOut, field("jti", &ShareLinkOut::jti), field("record_id", &ShareLinkOut::record_id),
                       field("device_pubkey", &ShareLinkOut::device_pubkey),
                       field("single_use", &ShareLinkOut::single_use), field("issued_at", &ShareLinkOut::issued_at),
                       field("expires_at", &ShareLinkOut::expires_at), field("revoked_at", &ShareLinkOut::revoked_at),
                       field("revoked_by", &ShareLinkOut::revoked_by));

struct TicketBody {
  // When omitted, nothing is bound to a host, and a non-admin in a vault that requires
  // just-in-time grants is refused.
  std::optional<std::string> host_id;
};
TESSARAN_JSON_DESCRIBE(TicketBody, field("host_id", &TicketBody::host_id));

struct ShareTicketBody {
  std::optional<std::string> host_id;
  // Turned into the ticket lifetime by share_lifetime_ms; empty leaves that choice to the
  // function.
  std::optional<std::int64_t> ttl_seconds;
  // Empty means true: the link is single use unless the body says false.
  std::optional<bool> single_use;
};
TESSARAN_JSON_DESCRIBE(ShareTicketBody, field("host_id", &ShareTicketBody::host_id),
                       field("ttl_seconds", &ShareTicketBody::ttl_seconds),
                       field("single_use", &ShareTicketBody::single_use));

// Keys in byte order, as the answers are maps.
struct TicketOut {
  // Milliseconds since the Unix epoch; for a share ticket this is also the instant stored in
  // share_links.
  std::int64_t exp_ms;
  std::vector<std::string> posture_warnings;
  std::string ticket;
};
TESSARAN_JSON_DESCRIBE(TicketOut, field("exp_ms", &TicketOut::exp_ms),
                       field("posture_warnings", &TicketOut::posture_warnings), field("ticket", &TicketOut::ticket));

struct ShareTicketOut {
  std::int64_t exp_ms;
  Uuid jti;
  std::vector<std::string> posture_warnings;
  std::string ticket;
};
TESSARAN_JSON_DESCRIBE(ShareTicketOut, field("exp_ms", &ShareTicketOut::exp_ms), field("jti", &ShareTicketOut::jti),
                       field("posture_warnings", &ShareTicketOut::posture_warnings),
                       field("ticket", &ShareTicketOut::ticket));

// Carries no posture warnings, unlike the record tickets.
struct AdminTicketOut {
  std::int64_t exp_ms;
  std::string ticket;
};
TESSARAN_JSON_DESCRIBE(AdminTicketOut, field("exp_ms", &AdminTicketOut::exp_ms),
                       field("ticket", &AdminTicketOut::ticket));

boost::asio::awaitable<http::Response> create_ticket(pg::Pool& pool, const VerifiedDevice& device,
                                                     const Config& config, Uuid vault_id, Uuid record_id,
                                                     http::OptionalJson<TicketBody> body);
boost::asio::awaitable<http::Response> create_share_ticket(pg::Pool& pool, const VerifiedDevice& device,
                                                           const Config& config, Uuid vault_id, Uuid record_id,
                                                           http::OptionalJson<ShareTicketBody> body);
boost::asio::awaitable<http::Response> create_admin_ticket(pg::Pool& pool, const VerifiedDevice& device,
                                                           const Config& config, Uuid vault_id);

// Admins see the vault's newest 200 links, other members the newest 200 of their own.
boost::asio::awaitable<http::Response> list_share_links(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);
// Records the first revocation of a link by an admin or by the device that shared it; 204.
boost::asio::awaitable<http::Response> mark_share_link_revoked(pg::Pool& pool, const VerifiedDevice& device,
                                                               Uuid vault_id, Uuid jti);

}  // namespace tessaran::routes::broker
