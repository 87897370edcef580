#pragma once
// Device posture: the reports devices make of their own security state, the vault's verdict on
// them, and the gate that certificate signing and the ticket routes apply before issuing anything.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
class Pipeline;
class Session;
}  // namespace tessaran::pg

namespace tessaran::routes::posture {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::posture";

inline constexpr const char* no_fresh_report_text =
    "this device has not reported its security posture recently — update Tessaran and keep it running while you "
    "connect";
inline constexpr const char* encryption_off_text = "disk encryption is off on this device";
inline constexpr const char* encryption_unconfirmed_text = "disk encryption could not be confirmed on this device";
inline constexpr const char* refusal_prefix = "This vault's device policy refuses this device: ";

// A report stays fresh while it is at most this many seconds old.
inline constexpr std::int64_t fresh_seconds = 900;
inline constexpr std::size_t max_report_bytes = 4096;

struct Posture {
  std::string os;
  std::string os_version;
  std::string disk_encryption;
  std::string disk_encryption_detail;
};
TESSARAN_JSON_DESCRIBE(Posture, defaulted("os", &Posture::os), defaulted("os_version", &Posture::os_version),
                       defaulted("disk_encryption", &Posture::disk_encryption),
                       defaulted("disk_encryption_detail", &Posture::disk_encryption_detail));

struct Verdict {
  std::vector<std::string> blocked;
  std::vector<std::string> warned;
};
TESSARAN_JSON_DESCRIBE(Verdict, field("blocked", &Verdict::blocked), field("warned", &Verdict::warned));

struct DevicePostureOut {
  std::string device_pubkey;
  Posture posture;
  util::SysTime reported_at;
  bool stale = false;
  bool compliant = false;
  Verdict verdict;
};
TESSARAN_JSON_DESCRIBE(DevicePostureOut, field("device_pubkey", &DevicePostureOut::device_pubkey),
                       field("posture", &DevicePostureOut::posture),
                       field("reported_at", &DevicePostureOut::reported_at), field("stale", &DevicePostureOut::stale),
                       field("compliant", &DevicePostureOut::compliant), field("verdict", &DevicePostureOut::verdict));

struct PolicyOut {
  std::string disk_encryption;
};
TESSARAN_JSON_DESCRIBE(PolicyOut, field("disk_encryption", &PolicyOut::disk_encryption));

struct ReportOut {
  PolicyOut policy;
  Verdict verdict;
};
TESSARAN_JSON_DESCRIBE(ReportOut, field("policy", &ReportOut::policy), field("verdict", &ReportOut::verdict));

http::Response bad_request(std::string message);
http::Response forbidden(std::string message);
// Logs "db error: {e}" under the posture target; 500 "internal error".
http::Response internal_error(const std::exception& e);

// The vault's posture_disk_encryption, "off" without a policy row. Throws pg::Error.
boost::asio::awaitable<std::string> load_policy(pg::Pool& pool, const Uuid& vault_id);
boost::asio::awaitable<std::string> load_policy(pg::Session& db, const Uuid& vault_id);

// The judgement of a posture of the given age in seconds; no posture or no age is not fresh.
Verdict evaluate(std::string_view policy, const std::optional<Posture>& posture, std::optional<std::int64_t> age);

// A JSON object with at most the four posture keys, each a string; none for anything else.
std::optional<Posture> read_posture(std::string_view json_text);

// The posture gate: the warnings to send back under "posture_warnings" (possibly none), or the
// finished refusal (403) or failure (500) to answer with unchanged. Does not test membership.
using GateOutcome = std::variant<std::vector<std::string>, http::Response>;
boost::asio::awaitable<GateOutcome> gate(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey);
// The same gate for a handler that reads its checks in one pipeline: queue_gate adds the gate's
// statements, take_gate takes their results (in the pipeline's order) and judges them.
void queue_gate(pg::Pipeline& pipe, const Uuid& vault_id, std::string_view device_pubkey);
boost::asio::awaitable<GateOutcome> take_gate(pg::Pipeline& pipe);

boost::asio::awaitable<http::Response> report(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                              http::RawBody body);
boost::asio::awaitable<http::Response> list(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id);

}  // namespace tessaran::routes::posture
