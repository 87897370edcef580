/*
 * Judges a device's self-reported disk-encryption state against its vault's policy, and serves the
 * routes that store and list those reports. load_policy reads the policy, which is "off" when the
 * vault has no row. evaluate turns a policy, a posture and its age into blocked or warned reasons,
 * and judge turns that verdict into the warnings or a 403 refusal. gate runs both statements
 * through the pool, while queue_gate and take_gate split the same two statements across a caller's
 * pipeline and must be called as a pair, in that order.
 */
#include "routes/posture.hpp"

#include <boost/json/parse.hpp>

#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"
#include "util/unicode.hpp"

namespace tessaran::routes::posture {

using boost::asio::awaitable;
using http::Response;

namespace {

// Every bad_request, forbidden and internal_error answer below, and each handler's guard, goes
// through this module under the posture target.
constexpr access::Module module{target};

constexpr const char* policy_sql = "SELECT posture_disk_encryption FROM vault_access_policy WHERE vault_id = $1";
constexpr const char* age_column = "EXTRACT(EPOCH FROM (now() - reported_at))::BIGINT AS age";

// The policy statement's answer; a vault without a policy row has none.
std::string policy_of(const pg::Result& rows) { return rows.empty() ? std::string("off") : rows[0].get<std::string>(0); }

// A stored report that is not a posture is judged as one that says nothing.
Posture stored_posture(std::string_view json_text) { return read_posture(json_text).value_or(Posture{}); }

// Whitespace around the detail is trimmed first, and a detail that is only whitespace leaves the
// reason unchanged. For example, a detail of "  no key " turns encryption_off_text into "disk
// encryption is off on this device (no key)".
std::string reason_with_detail(std::string reason, const std::string& detail) {
  const std::string_view trimmed = util::trim_unicode_whitespace(detail);
  if (!trimmed.empty()) {
    reason += " (";
    reason += trimmed;
    reason += ')';
  }
  return reason;
}

// Every object at every depth with its keys in byte order.
template <class T>
std::string write_sorted(const T& value) {
  std::string out;
  // The value is serialised once, parsed back into a boost::json tree, and written again from that
  // tree, so each call costs two writes and a parse.
  json::write_value(out, boost::json::parse(json::write(value)));
  return out;
}

}  // namespace

Response bad_request(std::string message) { return module.bad_request(std::move(message)); }
Response forbidden(std::string message) { return module.forbidden(std::move(message)); }
Response internal_error(const std::exception& e) { return module.internal_error(e); }

awaitable<std::string> load_policy(pg::Session& db, const Uuid& vault_id) {
  auto rows = co_await db.query(policy_sql, vault_id);
  co_return policy_of(rows);
}

awaitable<std::string> load_policy(pg::Pool& pool, const Uuid& vault_id) {
  pg::Session db(pool);
  co_return co_await load_policy(db, vault_id);
}

// Any policy other than "warn" or "block", including "off" or an unrecognised text, yields an
// empty verdict. At most one reason is produced, and the policy decides which list receives it.
Verdict evaluate(std::string_view policy, const std::optional<Posture>& posture, std::optional<std::int64_t> age) {
  Verdict verdict;
  if (policy != "warn" && policy != "block") return verdict;
  // The limit is inclusive: an age of 900 seconds is still fresh, but 901 is not. A missing
  // posture or age counts as stale.
  const bool fresh = posture && age && *age <= fresh_seconds;
  std::string reason;
  if (!fresh) {
    reason = no_fresh_report_text;
  } else if (posture->disk_encryption == "on") {
    return verdict;
  } else if (posture->disk_encryption == "off") {
    reason = reason_with_detail(encryption_off_text, posture->disk_encryption_detail);
  } else {
    reason = reason_with_detail(encryption_unconfirmed_text, posture->disk_encryption_detail);
  }
  (policy == "block" ? verdict.blocked : verdict.warned).push_back(std::move(reason));
  return verdict;
}

std::optional<Posture> read_posture(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  // An array or scalar, such as [] or 5, is refused here before json::read sees it.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto posture = json::read<Posture>(*parsed);
  if (!posture) return std::nullopt;
  return std::move(posture).value();
}

namespace {

// The age comes from the database's now() minus reported_at, which report also sets with now(), so
// freshness is measured on a single clock.
const std::string& report_sql() {
  static const std::string sql = std::string("SELECT posture::text, ") + age_column +
                                 " FROM device_posture WHERE vault_id = $1 AND device_pubkey = $2";
  return sql;
}

// The gate's judgement of the device's report rows under the policy.
GateOutcome judge(std::string_view policy, const pg::Result& rows) {
  // With no report row, the device is judged as having no fresh report. A stored text that fails
  // read_posture becomes an empty Posture, and if fresh it is judged as unconfirmed.
  Verdict verdict;
  if (rows.empty()) {
    verdict = evaluate(policy, std::nullopt, std::nullopt);
  } else {
    verdict = evaluate(policy, stored_posture(rows[0].get<std::string_view>(0)), rows[0].get<std::int64_t>(1));
  }
  if (!verdict.blocked.empty()) {
    // Blocked reasons are joined with "; " and closed with a period, as in "This vault's device
    // policy refuses this device: disk encryption is off on this device."
    std::string text = refusal_prefix;
    for (std::size_t i = 0; i < verdict.blocked.size(); ++i) {
      if (i != 0) text += "; ";
      text += verdict.blocked[i];
    }
    text += '.';
    return forbidden(std::move(text));
  }
  return std::move(verdict.warned);
}

}  // namespace

awaitable<GateOutcome> gate(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey) {
  try {
    const std::string policy = co_await load_policy(pool, vault_id);
    // An "off" policy returns no warnings without reading the device's report at all.
    if (policy == "off") co_return std::vector<std::string>{};
    auto rows = co_await pool.query(report_sql(), vault_id, device_pubkey);
    co_return judge(policy, rows);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

void queue_gate(pg::Pipeline& pipe, const Uuid& vault_id, std::string_view device_pubkey) {
  pipe.add(policy_sql, vault_id);
  pipe.add(report_sql(), vault_id, device_pubkey);
}

awaitable<GateOutcome> take_gate(pg::Pipeline& pipe) {
  try {
    auto policy_rows = co_await pipe.next();
    const std::string policy = policy_of(policy_rows);
    // The report result is taken even when the policy is "off", so the next result the caller
    // takes from the pipeline is its own.
    auto rows = co_await pipe.next();
    if (policy == "off") co_return std::vector<std::string>{};
    co_return judge(policy, rows);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

awaitable<Response> report(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, http::RawBody body) {
  pg::Session db(pool);
  auto role = co_await access::require_member(module, db, vault_id, device.device_pubkey);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);

  // The size limit is checked before any parsing, so a body over max_report_bytes is never parsed.
  if (body.bytes.size() > max_report_bytes) co_return bad_request("posture report too large");
  auto posture = read_posture(body.bytes);
  if (!posture) co_return bad_request("posture report is not valid JSON");
  const std::string& disk = posture->disk_encryption;
  // Only these three values are stored; evaluate treats a stored "unknown" as unconfirmed.
  if (disk != "on" && disk != "off" && disk != "unknown") {
    co_return bad_request("disk_encryption must be on, off or unknown");
  }

  auto work = [&]() -> awaitable<Response> {
    // Only the four keys are stored, whatever else the body held.
    const std::string stored = json::write(*posture);
    // The upsert keeps one row per vault and device, and each new report replaces the posture and
    // restarts its age.
    co_await db.execute(
        "INSERT INTO device_posture (vault_id, device_pubkey, posture, reported_at) VALUES ($1, $2, $3::jsonb, now()) "
        "ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET posture = EXCLUDED.posture, reported_at = now()",
        vault_id, device.device_pubkey, stored);
    ReportOut out;
    // The policy is read on the same session after the write, and the answer returns it together
    // with the new report's verdict.
    out.policy.disk_encryption = co_await load_policy(db, vault_id);
    // The report just arrived, so it is fresh.
    out.verdict = evaluate(out.policy.disk_encryption, *posture, 0);
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> list(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  auto role = co_await access::require_member(module, db, vault_id, device.device_pubkey);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);
  // An admin is bound to $2 in list_sql, which makes the filter match every device; any other
  // member sees only its own row.
  const bool is_admin = std::get<access::Role>(role).is_admin();

  auto work = [&]() -> awaitable<Response> {
    const std::string policy = co_await load_policy(db, vault_id);
    static const std::string list_sql = std::string("SELECT device_pubkey, posture::text, reported_at, ") +
                                        age_column +
                                        " FROM device_posture WHERE vault_id = $1 AND ($2 OR device_pubkey = $3) "
                                        "ORDER BY reported_at DESC";
    auto rows = co_await db.query(list_sql, vault_id, is_admin, device.device_pubkey);

    std::vector<DevicePostureOut> devices;
    devices.reserve(rows.size());
    for (auto row : rows) {
      DevicePostureOut d;
      d.device_pubkey = row.get<std::string>(0);
      d.posture = stored_posture(row.get<std::string_view>(1));
      d.reported_at = row.get<util::SysTime>(2);
      const auto age = row.get<std::int64_t>(3);
      d.verdict = evaluate(policy, d.posture, age);
      // Stale is reported on its own. Compliant only means no reasons were given, so under an
      // "off" policy a stale device still counts as compliant.
      d.stale = age > fresh_seconds;
      d.compliant = d.verdict.blocked.empty() && d.verdict.warned.empty();
      devices.push_back(std::move(d));
    }
    // Both keys are already in order; everything inside the devices is sorted too.
    std::string body = "{\"devices\":" + write_sorted(devices) + ",\"policy\":";
    json::write_to(body, PolicyOut{policy});
    body += '}';
    co_return Response::json(std::move(body));
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::posture

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<posture::report>();
template Invoker invoker<posture::list>();

}  // namespace tessaran::routes
