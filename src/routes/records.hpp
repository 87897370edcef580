/*
 * Declares the records routes of a vault: the JSON shapes a push sends and gets back, the pull
 * query and the record rows it returns, and the bodies that read and set a record's device
 * allow-list. Each struct is paired with a TESSARAN_JSON_DESCRIBE row that names its JSON keys.
 * The visible_predicate builders give the SQL test that decides which rows a caller may see. The
 * four handlers take the pool, the verified device and the path's vault id, and the restriction
 * handlers also take the record id.
 */
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth.hpp"
#include "http/extract.hpp"
#include "json/json.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
// Only declared here, because the handlers take these by reference and callers then need not
// include the pool headers.
class Pool;
class LockQueue;
}

namespace tessaran::routes::records {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::records";

// One change in a push; `deleted` is the only field described as defaulted, and its in-class
// default is false.
struct ChangeIn {
  Uuid id;
  std::string record_type;
  std::string encrypted_blob_b64;
  bool deleted = false;
};
TESSARAN_JSON_DESCRIBE(ChangeIn, field("id", &ChangeIn::id), field("record_type", &ChangeIn::record_type),
                       field("encrypted_blob_b64", &ChangeIn::encrypted_blob_b64),
                       defaulted("deleted", &ChangeIn::deleted));

struct PushRequest {
  std::vector<ChangeIn> changes;
};
TESSARAN_JSON_DESCRIBE(PushRequest, field("changes", &PushRequest::changes));

// One accepted change: its id and the version number returned for it.
struct PushedRecord {
  Uuid id;
  std::int64_t version;
};
TESSARAN_JSON_DESCRIBE(PushedRecord, field("id", &PushedRecord::id), field("version", &PushedRecord::version));

// One refused change: its id and a text reason.
struct RejectedRecord {
  Uuid id;
  std::string reason;
};
TESSARAN_JSON_DESCRIBE(RejectedRecord, field("id", &RejectedRecord::id), field("reason", &RejectedRecord::reason));

struct PushResponse {
  std::vector<PushedRecord> pushed;
  std::vector<RejectedRecord> rejected;
};
TESSARAN_JSON_DESCRIBE(PushResponse, field("pushed", &PushResponse::pushed),
                       field("rejected", &PushResponse::rejected));

// `since` stays text here so that its own parse decides the answer.
struct PullQuery {
  // An absent `since` key gives nullopt.
  std::optional<std::string> since;
};
TESSARAN_JSON_DESCRIBE(PullQuery, field("since", &PullQuery::since));

// One record as a pull returns it, with its `deleted` flag and the time and author of its last
// change.
struct RecordOut {
  Uuid id;
  std::string record_type;
  std::string encrypted_blob_b64;
  std::int64_t version;
  util::SysTime updated_at;
  std::string updated_by;
  bool deleted;
};
TESSARAN_JSON_DESCRIBE(RecordOut, field("id", &RecordOut::id), field("record_type", &RecordOut::record_type),
                       field("encrypted_blob_b64", &RecordOut::encrypted_blob_b64),
                       field("version", &RecordOut::version), field("updated_at", &RecordOut::updated_at),
                       field("updated_by", &RecordOut::updated_by), field("deleted", &RecordOut::deleted));

// The allow-list to set for one record, given as device public keys; RestrictOut has the same
// single field for reading it back.
struct RestrictBody {
  std::vector<std::string> device_pubkeys;
};
TESSARAN_JSON_DESCRIBE(RestrictBody, field("device_pubkeys", &RestrictBody::device_pubkeys));

struct RestrictOut {
  std::vector<std::string> device_pubkeys;
};
TESSARAN_JSON_DESCRIBE(RestrictOut, field("device_pubkeys", &RestrictOut::device_pubkeys));

// Fixed texts for refusing a change; the first names the Operator role.
inline constexpr const char* viewer_rejection =
    "your role is Operator — you can connect to shared hosts, but not change them";
inline constexpr const char* restricted_rejection = "this host is restricted to a specific set of members";

// The record visibility predicate over a `records` row aliased r: the caller is an admin ($admin_param),
// or the record has no allow-list in its vault, or the caller's key ($device_param) is on it.
std::string visible_predicate(int admin_param, int device_param);
// The same with the admin test as an SQL expression of its own.
std::string visible_predicate(std::string_view admin_expression, int device_param);

// Shared error replies of this module: a bad-request reply carrying the given message, and one
// built from a caught exception.
http::Response bad_request(std::string message);
http::Response internal_error(const std::exception& e);

boost::asio::awaitable<http::Response> push_records(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device,
                                                    Uuid vault_id, http::ClientGone client,
                                                    http::Json<PushRequest> body);
boost::asio::awaitable<http::Response> pull_records(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                    http::Answers answers, http::ClientGone client,
                                                    http::Query<PullQuery> query);
boost::asio::awaitable<http::Response> get_restriction(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                       Uuid record_id);
boost::asio::awaitable<http::Response> set_restriction(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                       Uuid record_id, http::Json<RestrictBody> body);

}  // namespace tessaran::routes::records
