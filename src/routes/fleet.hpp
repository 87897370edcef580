/*
 * JSON shapes and handler declarations for the fleet routes. A device's report is read into
 * ReportBody and answered with ReportResponse, and the admin listing answers with FleetSessionOut
 * rows, whose stale flag is worked out per request and not stored. The limits here bound what
 * report takes from a body and when list calls a session stale.
 */
#pragma once
// Sessions that devices report from a vault, and the admins' requests to end them.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
}

namespace tessaran::routes::fleet {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::fleet";

// Elements of one report taken, of each array; the rest is ignored.
inline constexpr std::size_t max_reported = 200;
// An open session not reported for longer than this is stale.
inline constexpr std::chrono::seconds stale_after{150};

// A session's identity is its session_id together with the vault and the reporting device's key.
// The same id from two devices makes two rows.
struct ReportedSession {
  std::string session_id;
  std::string protocol;
  std::string target_host;
  std::int32_t target_port = 0;
  std::string target_username;
  std::int64_t started_at_ms = 0;
};
// Only the three target fields may be missing from the JSON. session_id, protocol and
// started_at_ms must be present, and report also refuses empty strings for the first two.
TESSARAN_JSON_DESCRIBE(ReportedSession, field("session_id", &ReportedSession::session_id),
                       field("protocol", &ReportedSession::protocol),
                       defaulted("target_host", &ReportedSession::target_host),
                       defaulted("target_port", &ReportedSession::target_port),
                       defaulted("target_username", &ReportedSession::target_username),
                       field("started_at_ms", &ReportedSession::started_at_ms));

struct ReportBody {
  std::vector<ReportedSession> sessions;
  std::vector<std::string> ended_session_ids;
};
// sessions must be present, even as an empty array. ended_session_ids may be left out.
TESSARAN_JSON_DESCRIBE(ReportBody, field("sessions", &ReportBody::sessions),
                       defaulted("ended_session_ids", &ReportBody::ended_session_ids));

// terminate lists the session ids of the reporting device that an admin flagged and that are still
// open. accepted is the number of sessions taken after the cap.
struct ReportResponse {
  std::vector<std::string> terminate;
  std::uint64_t accepted = 0;
};
TESSARAN_JSON_DESCRIBE(ReportResponse, field("terminate", &ReportResponse::terminate),
                       field("accepted", &ReportResponse::accepted));

// last_seen_at is server time from the database, while started_at_ms is the device's own number,
// passed through unchanged.
struct FleetSessionOut {
  std::string session_id;
  std::string device_pubkey;
  std::string protocol;
  std::string target_host;
  std::int32_t target_port = 0;
  std::string target_username;
  std::int64_t started_at_ms = 0;
  util::SysTime last_seen_at;
  bool stale = false;
  bool terminate_requested = false;
};
TESSARAN_JSON_DESCRIBE(FleetSessionOut, field("session_id", &FleetSessionOut::session_id),
                       field("device_pubkey", &FleetSessionOut::device_pubkey),
                       field("protocol", &FleetSessionOut::protocol),
                       field("target_host", &FleetSessionOut::target_host),
                       field("target_port", &FleetSessionOut::target_port),
                       field("target_username", &FleetSessionOut::target_username),
                       field("started_at_ms", &FleetSessionOut::started_at_ms),
                       field("last_seen_at", &FleetSessionOut::last_seen_at), field("stale", &FleetSessionOut::stale),
                       field("terminate_requested", &FleetSessionOut::terminate_requested));

// Logs "db error: {e}" under the fleet target; 500 "internal error".
http::Response internal_error(const std::exception& e);

// The Json body must be the last parameter, and the Uuid is the route's one path input.
boost::asio::awaitable<http::Response> report(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                              http::Json<ReportBody> body);
boost::asio::awaitable<http::Response> list(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);
// Three path inputs, taken from the path template's parameters in order: the vault id, the owning
// device's key, then the session id.
boost::asio::awaitable<http::Response> request_terminate(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                         std::string device_pubkey, std::string session_id);

}  // namespace tessaran::routes::fleet
