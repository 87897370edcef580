#include "routes/records.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "util/base64.hpp"
#include "util/number.hpp"

namespace tessaran::routes::records {

using boost::asio::awaitable;
using http::Response;

namespace {
constexpr access::Module module{target};
}  // namespace

Response bad_request(std::string message) { return module.bad_request(std::move(message)); }
Response internal_error(const std::exception& e) { return module.internal_error(e); }

std::string visible_predicate(int admin_param, int device_param) {
  return fmt::format(
      "(${0} OR NOT EXISTS (SELECT 1 FROM record_restrictions rr WHERE rr.vault_id = r.vault_id AND rr.record_id = "
      "r.id) OR EXISTS (SELECT 1 FROM record_restrictions rr WHERE rr.vault_id = r.vault_id AND rr.record_id = r.id "
      "AND rr.device_pubkey = ${1}))",
      admin_param, device_param);
}

awaitable<std::variant<std::string, Response>> require_member_role(pg::Pool& pool, const Uuid& vault_id,
                                                                   std::string_view device) {
  auto role = co_await access::require_member(module, pool, vault_id, device);
  if (auto* r = std::get_if<access::Role>(&role)) co_return std::move(r->text);
  co_return std::move(std::get<Response>(role));
}

awaitable<std::optional<Response>> require_admin_role(pg::Pool& pool, const Uuid& vault_id, std::string_view device) {
  return access::require_admin(module, pool, vault_id, device);
}

awaitable<Response> push_records(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                 http::Json<PushRequest> body) {
  const auto& changes = body->changes;
  auto role = co_await require_member_role(pool, vault_id, device.device_pubkey);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);
  const std::string& role_text = std::get<std::string>(role);

  PushResponse out;
  if (role_text == "viewer") {
    out.rejected.reserve(changes.size());
    for (const auto& c : changes) out.rejected.push_back({c.id, viewer_rejection});
    co_return Response::json(json::write(out));
  }
  const bool admin = role_text == "admin";

  auto work = [&]() -> awaitable<Response> {
    std::unordered_map<std::string, std::unordered_set<std::string>> allow;
    if (!admin && !changes.empty()) {
      std::vector<Uuid> ids;
      ids.reserve(changes.size());
      for (const auto& c : changes) ids.push_back(c.id);
      auto rows = co_await pool.query(
          "SELECT record_id, device_pubkey FROM record_restrictions WHERE vault_id = $1 AND record_id = ANY($2)",
          vault_id, ids);
      for (auto row : rows) allow[util::to_string(row.get<Uuid>(0))].insert(row.get<std::string>(1));
    }

    auto tx = co_await pool.begin();
    for (const auto& c : changes) {
      if (!allow.empty()) {
        auto it = allow.find(util::to_string(c.id));
        if (it != allow.end() && !it->second.contains(device.device_pubkey)) {
          out.rejected.push_back({c.id, restricted_rejection});
          continue;
        }
      }
      auto blob = util::base64_decode(c.encrypted_blob_b64);
      if (!blob) {
        co_await tx.rollback();
        co_return bad_request("encrypted_blob_b64 is not valid base64");
      }
      auto claimed = co_await tx.query(
          "UPDATE vault_counters SET next_version = next_version + 1 WHERE vault_id = $1 RETURNING next_version - 1",
          vault_id);
      if (claimed.size() != 1) throw pg::Error("vault has no version counter");
      const std::int64_t version = claimed[0].get<std::int64_t>(0);
      auto written = co_await tx.execute(
          "INSERT INTO records (id, vault_id, record_type, encrypted_blob, version, updated_by, deleted, updated_at) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, now()) "
          "ON CONFLICT (id) DO UPDATE SET record_type = EXCLUDED.record_type, "
          "encrypted_blob = EXCLUDED.encrypted_blob, version = EXCLUDED.version, updated_by = EXCLUDED.updated_by, "
          "deleted = EXCLUDED.deleted, updated_at = now() WHERE records.vault_id = EXCLUDED.vault_id",
          c.id, vault_id, c.record_type, *blob, version, device.device_pubkey, c.deleted);
      if (written == 0) {
        co_await tx.rollback();
        co_return bad_request(fmt::format("record {} already belongs to a different vault", util::to_string(c.id)));
      }
      out.pushed.push_back({c.id, version});
    }
    co_await tx.commit();
  co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> pull_records(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                 http::Query<PullQuery> query) {
  std::int64_t since = 0;
  if (query->since) {
    auto parsed = util::parse_i64(*query->since);
    if (!parsed) co_return Response::text(400, "Failed to deserialize query string: invalid digit found in string");
    since = *parsed;
  }
  auto role = co_await require_member_role(pool, vault_id, device.device_pubkey);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);
  const bool admin = std::get<std::string>(role) == "admin";

  static const std::string sql =
      "SELECT r.id, r.record_type, r.encrypted_blob, r.version, r.updated_at, r.updated_by, r.deleted "
      "FROM records r WHERE r.vault_id = $1 AND r.version > $2 AND " +
      visible_predicate(3, 4) + " ORDER BY r.version ASC";
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await pool.query(pg::Sql::binary_results(sql), vault_id, since, admin, device.device_pubkey);
    std::vector<RecordOut> out;
    out.reserve(rows.size());
    for (auto row : rows) {
      out.push_back(RecordOut{row.get<Uuid>(0), row.get<std::string>(1), util::base64_encode(row.get<Bytes>(2)),
                              row.get<std::int64_t>(3), row.get<util::SysTime>(4), row.get<std::string>(5),
                              row.get<bool>(6)});
    }
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> get_restriction(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, Uuid record_id) {
  if (auto refusal = co_await require_admin_role(pool, vault_id, device.device_pubkey)) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await pool.query(
        "SELECT device_pubkey FROM record_restrictions WHERE vault_id = $1 AND record_id = $2", vault_id, record_id);
    RestrictOut out;
    out.device_pubkeys.reserve(rows.size());
    for (auto row : rows) out.device_pubkeys.push_back(row.get<std::string>(0));
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> set_restriction(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, Uuid record_id,
                                    http::Json<RestrictBody> body) {
  if (auto refusal = co_await require_admin_role(pool, vault_id, device.device_pubkey)) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto tx = co_await pool.begin();
    co_await tx.execute("DELETE FROM record_restrictions WHERE vault_id = $1 AND record_id = $2", vault_id, record_id);
    for (const auto& key : body->device_pubkeys) {
      co_await tx.execute(
          "INSERT INTO record_restrictions (vault_id, record_id, device_pubkey) VALUES ($1, $2, $3) "
          "ON CONFLICT DO NOTHING",
          vault_id, record_id, key);
    }
    co_await tx.commit();
  co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::records
