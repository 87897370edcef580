#include "routes/members.hpp"

#include <cstdint>
#include <unordered_set>

#include "pg/pool.hpp"
#include "routes/errors.hpp"
#include "routes/roles.hpp"

namespace tessaran::routes::members {

using boost::asio::awaitable;
using http::Response;

namespace {

constexpr const char* upsert_device =
    "INSERT INTO devices (device_pubkey, last_seen_at) VALUES ($1, now()) "
    "ON CONFLICT (device_pubkey) DO UPDATE SET last_seen_at = now()";

constexpr const char* delete_pending = "DELETE FROM pending_join_requests WHERE vault_id = $1 AND device_pubkey = $2";

constexpr const char* update_role = "UPDATE vault_members SET role = $1 WHERE vault_id = $2 AND device_pubkey = $3";

Response not_a_member() { return Response::text(403, "not a member of this vault"); }
Response no_such_pending() { return Response::text(404, "no such pending request"); }
Response no_such_member() { return Response::text(404, "no such member"); }

}  // namespace

Response bad_request(std::string message) { return Response::text(400, std::move(message)); }

Response internal_error(const std::exception& e) { return db_failure(target, e); }

awaitable<std::optional<Response>> require_admin(pg::Pool& pool, const Uuid& vault_id, std::string_view device_pubkey) {
  try {
    if (co_await is_admin(pool, vault_id, device_pubkey)) co_return std::nullopt;
    co_return Response::text(403, "admin access required");
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

std::variant<std::string, Response> validate_role(std::string_view role) {
  if (role == "admin" || role == "editor" || role == "viewer") return std::string(role);
  return bad_request("role must be one of: admin, editor, viewer");
}

// ---- Join requests ----

awaitable<Response> request_join(pg::Pool& pool, Uuid vault_id, http::Json<RequestJoinBody> body) {
  const RequestJoinBody& req = *body;
  if (req.device_pubkey.empty() || req.sealing_pubkey.empty()) {
    co_return bad_request("device_pubkey and sealing_pubkey are required");
  }
  try {
    // An unsigned request is not vouched for by single sign-on, so any evidence on the row goes.
    co_await pool.execute(
        "INSERT INTO pending_join_requests (vault_id, device_pubkey, sealing_pubkey, label, requested_at) "
        "VALUES ($1, $2, $3, $4, now()) "
        "ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET sealing_pubkey = EXCLUDED.sealing_pubkey, "
        "label = EXCLUDED.label, requested_at = now(), sso_role = NULL, sso_email = NULL, sso_id_token = NULL, "
        "sso_random = NULL",
        vault_id, req.device_pubkey, req.sealing_pubkey, req.label);
    co_return Response::empty(200);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

awaitable<Response> list_pending(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  auto refusal = co_await require_admin(pool, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  try {
    auto rows = co_await pool.query(
        "SELECT device_pubkey, sealing_pubkey, label, requested_at, sso_role, sso_email, sso_id_token, sso_random "
        "FROM pending_join_requests WHERE vault_id = $1",
        vault_id);
    std::vector<PendingOut> out;
    out.reserve(rows.size());
    for (auto row : rows) {
      out.push_back(PendingOut{
          row.get<std::string>(0),
          row.get<std::string>(1),
          row.get<std::string>(2),
          row.get<util::SysTime>(3),
          row.get<std::optional<std::string>>(4),
          row.get<std::optional<std::string>>(5),
          row.get<std::optional<std::string>>(6),
          row.get<std::optional<std::string>>(7),
      });
    }
    co_return Response::json(json::write(out));
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

awaitable<Response> deny_pending(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                 std::string device_pubkey) {
  auto refusal = co_await require_admin(pool, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  try {
    if (co_await pool.execute(delete_pending, vault_id, device_pubkey) == 0) co_return no_such_pending();
    co_return Response::empty(200);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

awaitable<Response> approve_member(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                   http::Json<ApproveBody> body) {
  const ApproveBody& req = *body;
  auto refusal = co_await require_admin(pool, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  auto role = validate_role(req.role);
  if (auto* bad_role = std::get_if<Response>(&role)) co_return std::move(*bad_role);
  const std::string& new_role = std::get<std::string>(role);

  try {
    auto tx = co_await pool.begin();
    auto pending = co_await tx.query(
        "SELECT sealing_pubkey, label FROM pending_join_requests WHERE vault_id = $1 AND device_pubkey = $2",
        vault_id, req.device_pubkey);
    if (pending.empty()) {
      co_await tx.rollback();
      co_return no_such_pending();
    }
    // The admin's device wrapped the key to the sealing key it saw in the pending list, so both come from there.
    const std::string sealing_pubkey = pending[0].get<std::string>(0);
    const std::string label = pending[0].get<std::string>(1);
    const std::string wrapped = json::write(req.wrapped_key);

    co_await tx.execute(upsert_device, req.device_pubkey);
    co_await tx.execute(
        "INSERT INTO vault_members (vault_id, device_pubkey, sealing_pubkey, role, is_recovery, wrapped_key, "
        "added_by, label) VALUES ($1, $2, $3, $4, false, $5, $6, $7) "
        "ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET sealing_pubkey = EXCLUDED.sealing_pubkey, "
        "role = EXCLUDED.role, wrapped_key = EXCLUDED.wrapped_key, added_by = EXCLUDED.added_by, "
        "label = EXCLUDED.label",
        vault_id, req.device_pubkey, sealing_pubkey, new_role, wrapped, device.device_pubkey, label);
    co_await tx.execute(delete_pending, vault_id, req.device_pubkey);
    co_await tx.commit();
    co_return Response::empty(200);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

// ---- Roster and roles ----

awaitable<Response> list_members(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  try {
    if (!co_await is_member(pool, vault_id, device.device_pubkey)) co_return not_a_member();
    auto rows = co_await pool.query(
        "SELECT device_pubkey, sealing_pubkey, role, is_recovery, label, added_at FROM vault_members "
        "WHERE vault_id = $1 ORDER BY added_at",
        vault_id);
    std::vector<MemberOut> out;
    out.reserve(rows.size());
    for (auto row : rows) {
      out.push_back(MemberOut{
          row.get<std::string>(0),
          row.get<std::string>(1),
          row.get<std::string>(2),
          row.get<bool>(3),
          row.get<std::string>(4),
          row.get<util::SysTime>(5),
      });
    }
    co_return Response::json(json::write(out));
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

awaitable<Response> set_role(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, std::string device_pubkey,
                             http::Json<SetRoleBody> body) {
  auto refusal = co_await require_admin(pool, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  auto role = validate_role(body->role);
  if (auto* bad_role = std::get_if<Response>(&role)) co_return std::move(*bad_role);
  const std::string& new_role = std::get<std::string>(role);

  try {
    if (new_role == "admin") {
      if (co_await pool.execute(update_role, new_role, vault_id, device_pubkey) == 0) co_return no_such_member();
      co_return Response::empty(200);
    }

    // Demotions of one vault queue on its row, so each counts the admins the previous one left; otherwise two
    // admins demoting each other at once could both see the other and leave no admin device. NO KEY UPDATE
    // leaves the key-share locks of inserts that refer to the vault unblocked.
    auto tx = co_await pool.begin();
    co_await tx.execute("SELECT 1 FROM vaults WHERE vault_id = $1 FOR NO KEY UPDATE", vault_id);
    auto others = co_await tx.query(
        "SELECT count(*) FROM vault_members WHERE vault_id = $1 AND role = 'admin' AND is_recovery = false "
        "AND device_pubkey != $2",
        vault_id, device_pubkey);
    if (others[0].get<std::int64_t>(0) == 0) {
      co_await tx.rollback();
      co_return bad_request(last_admin_refusal);
    }
    if (co_await tx.execute(update_role, new_role, vault_id, device_pubkey) == 0) {
      co_await tx.rollback();
      co_return no_such_member();
    }
    co_await tx.commit();
    co_return Response::empty(200);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

awaitable<Response> revoke_member(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                  std::string device_pubkey) {
  auto refusal = co_await require_admin(pool, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  if (device_pubkey == device.device_pubkey) co_return bad_request("you can't revoke your own device");
  try {
    if (co_await pool.execute("DELETE FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2", vault_id,
                              device_pubkey) == 0) {
      co_return no_such_member();
    }
    co_return Response::empty(200);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

// ---- Vault keys ----

awaitable<Response> my_key(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  try {
    auto rows = co_await pool.query("SELECT wrapped_key FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2",
                                    vault_id, device.device_pubkey);
    if (rows.empty()) co_return not_a_member();
    // Written anew rather than as the database's own JSONB text, whose key order and spacing are its own.
    auto parsed = json::parse(rows[0].get<std::string>(0));
    if (!parsed) co_return internal_error(pg::Error("stored wrapped_key does not parse: " + parsed.error().message));
    const MyKeyOut out{std::move(*parsed)};
    co_return Response::json(json::write(out));
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

awaitable<Response> rekey(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, http::Json<RekeyBody> body) {
  const std::vector<RekeyEntry>& entries = body->wrapped_keys;
  auto refusal = co_await require_admin(pool, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  try {
    auto rows = co_await pool.query("SELECT device_pubkey FROM vault_members WHERE vault_id = $1", vault_id);
    std::unordered_set<std::string> members;
    members.reserve(rows.size());
    for (auto row : rows) members.insert(row.get<std::string>(0));

    auto tx = co_await pool.begin();
    std::uint64_t changed = 0;
    std::unordered_set<std::string_view> covered;
    for (const RekeyEntry& entry : entries) {
      if (!members.contains(entry.device_pubkey)) {
        co_await tx.rollback();
        co_return bad_request(entry.device_pubkey + " is not a current member of this vault");
      }
      const std::string wrapped = json::write(entry.wrapped_key);
      changed += co_await tx.execute(
          "UPDATE vault_members SET wrapped_key = $1 WHERE vault_id = $2 AND device_pubkey = $3", wrapped, vault_id,
          entry.device_pubkey);
      covered.insert(entry.device_pubkey);
    }
    // A member revoked since the list was read changed no row, so the total falls short as well.
    if (covered.size() != members.size() || changed != members.size()) {
      try {
        co_await tx.rollback();
      } catch (const pg::Error&) {
        // The refusal stands either way: the connection goes and nothing was committed.
      }
      co_return bad_request(coverage_refusal);
    }
    co_await tx.commit();
    co_return Response::empty(200);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

awaitable<Response> rotate_recovery(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                    http::Json<RotateRecoveryBody> body) {
  const RotateRecoveryBody& req = *body;
  auto refusal = co_await require_admin(pool, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  try {
    const std::string wrapped = json::write(req.wrapped_key);
    auto tx = co_await pool.begin();
    co_await tx.execute("DELETE FROM vault_members WHERE vault_id = $1 AND is_recovery = true", vault_id);
    co_await tx.execute(upsert_device, req.device_pubkey);
    co_await tx.execute(
        "INSERT INTO vault_members (vault_id, device_pubkey, sealing_pubkey, role, is_recovery, wrapped_key, "
        "added_by, label) VALUES ($1, $2, $3, 'admin', true, $4, $5, 'Recovery code')",
        vault_id, req.device_pubkey, req.sealing_pubkey, wrapped, device.device_pubkey);
    co_await tx.commit();
    co_return Response::empty(200);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

}  // namespace tessaran::routes::members
