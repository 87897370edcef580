/*
 * Serves vault membership: join requests filed without a signature, their approval or denial by an
 * admin, the member roster and role changes, removal, each member's wrapped vault key, rekeying,
 * and rotation of the recovery member. Every admin route first checks admin standing on a pooled
 * session. The routes that change who governs the vault then release that session and take the
 * vault's governance turn through admin_turn, which checks admin again inside the locked
 * transaction. Approval of an existing member and role changes apply last_admin_rule in that same
 * transaction before writing. Each handler runs its database work through module.guard.
 */
#include "routes/members.hpp"

#include <cstdint>
#include <unordered_set>

#include "pg/lock_queue.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"
#include "routes/roles.hpp"

namespace tessaran::routes::members {

using boost::asio::awaitable;
using http::Response;

namespace {

constexpr access::Module module{target};

// Shared by denial and by approval, which removes the filed request in the same transaction as the
// new membership.
constexpr const char* delete_pending = "DELETE FROM pending_join_requests WHERE vault_id = $1 AND device_pubkey = $2";

// $1 is the new role, $2 the vault and $3 the target device.
constexpr const char* update_role = "UPDATE vault_members SET role = $1 WHERE vault_id = $2 AND device_pubkey = $3";

// Plain-text 404 answers, built directly rather than through module.
Response no_such_pending() { return Response::text(404, "no such pending request"); }
Response no_such_member() { return Response::text(404, "no such member"); }

// The vault's governance turn for a caller who passed the admin check before waiting for it. The
// check is made again under the lock: a change ahead in the line may have taken the caller's role,
// and two admins removing each other must find that one of them came first.
awaitable<std::variant<pg::TurnTransaction, Response>> admin_turn(pg::Pool& pool, pg::LockQueue& locks,
                                                                  pg::Session& db, const Uuid& vault_id,
                                                                  std::string_view caller) {
  // The pooled session is released before waiting in the lock line, so a queued caller holds no
  // connection; the callers use only the turn's transaction after this.
  db.release();
  auto held = co_await access::begin_governance(pool, locks, vault_id);
  // Empty means the caller is no longer admin once its turn comes; the transaction is rolled back
  // first, so a refusal never comes with an open turn.
  if ((co_await held.tx.query(admin_sql, vault_id, caller)).empty()) {
    co_await held.tx.rollback();
    co_return module.forbidden(access::admin_required_text);
  }
  // From here the caller owns the turn and must commit or roll back on every path.
  co_return std::move(held);
}

// The last-admin rule, in the governance turn: giving the target any role but admin needs another
// admin device in the vault, the recovery member not counted. The refusal, with the turn rolled back.
awaitable<std::optional<Response>> last_admin_rule(pg::Transaction& tx, const Uuid& vault_id, std::string_view target,
                                                   std::string_view new_role) {
  // Promoting or keeping a target as admin cannot lower the count, so nothing is checked.
  if (new_role == "admin") co_return std::nullopt;
  // The target is left out because it is the one changing, and recovery members are left out too.
  // Example: admins A and B plus recovery R; demoting A counts B, giving 1, so it goes ahead; then
  // demoting B counts 0 and is refused.
  auto others = co_await tx.query(
      "SELECT count(*) FROM vault_members WHERE vault_id = $1 AND role = 'admin' AND is_recovery = false "
      "AND device_pubkey != $2",
      vault_id, target);
  // count(*) returns one row even when nothing matches, so others[0] always exists.
  if (others[0].get<std::int64_t>(0) > 0) co_return std::nullopt;
  // Rolled back here so callers can return the refusal as it is.
  co_await tx.rollback();
  co_return module.bad_request(last_admin_refusal);
}

}  // namespace

Response bad_request(std::string message) { return module.bad_request(std::move(message)); }

Response internal_error(const std::exception& e) { return module.internal_error(e); }

std::variant<std::string, Response> validate_role(std::string_view role) {
  // Exact lowercase names only; the view is copied into a string so it outlives the argument.
  if (role == "admin" || role == "editor" || role == "viewer") return std::string(role);
  return bad_request("role must be one of: admin, editor, viewer");
}

// ---- Join requests ----

awaitable<Response> request_join(pg::Pool& pool, Uuid vault_id, http::Json<RequestJoinBody> body) {
  const RequestJoinBody& req = *body;
  // Only the two keys are required; the label may be empty.
  if (req.device_pubkey.empty() || req.sealing_pubkey.empty()) {
    co_return bad_request("device_pubkey and sealing_pubkey are required");
  }
  // No membership or signature check: anyone can file a request, and filing again for the same
  // device replaces its sealing key and label and moves requested_at to now.
  auto work = [&]() -> awaitable<Response> {
    // An unsigned request is not vouched for by single sign-on, so any evidence on the row goes.
    co_await pool.execute(
        "INSERT INTO pending_join_requests (vault_id, device_pubkey, sealing_pubkey, label, requested_at) "
        "VALUES ($1, $2, $3, $4, now()) "
        "ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET sealing_pubkey = EXCLUDED.sealing_pubkey, "
        "label = EXCLUDED.label, requested_at = now(), sso_role = NULL, sso_email = NULL, sso_id_token = NULL, "
        "sso_random = NULL",
        vault_id, req.device_pubkey, req.sealing_pubkey, req.label);
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

awaitable<Response> list_pending(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    // No ORDER BY, so rows come back in whatever order the database returns.
    auto rows = co_await db.query(
        "SELECT device_pubkey, sealing_pubkey, label, requested_at, sso_role, sso_email, sso_id_token, sso_random "
        "FROM pending_join_requests WHERE vault_id = $1",
        vault_id);
    std::vector<PendingOut> out;
    out.reserve(rows.size());
    for (auto row : rows) {
      // Fields follow the select list's eight columns by position; the last four are null when no
      // single sign-on evidence is stored.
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
  };
  co_return co_await module.guard(work);
}

awaitable<Response> deny_pending(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                 std::string device_pubkey) {
  pg::Session db(pool);
  auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    // Zero rows deleted means there was no request from that device in this vault.
    if (co_await db.execute(delete_pending, vault_id, device_pubkey) == 0) co_return no_such_pending();
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

awaitable<Response> approve_member(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device,
                                   Uuid vault_id, http::Json<ApproveBody> body) {
  const ApproveBody& req = *body;
  pg::Session db(pool);
  auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  // The role is checked before any transaction, so an unknown role is refused without taking the
  // turn.
  auto role = validate_role(req.role);
  if (auto* bad_role = std::get_if<Response>(&role)) co_return std::move(*bad_role);
  const std::string& new_role = std::get<std::string>(role);

  auto work = [&]() -> awaitable<Response> {
    // In the governance turn: approving a device that is already a member rewrites its role.
    auto turn = co_await admin_turn(pool, locks, db, vault_id, device.device_pubkey);
    if (auto* refused = std::get_if<Response>(&turn)) co_return std::move(*refused);
    auto& tx = std::get<pg::TurnTransaction>(turn).tx;
    // Read inside the turn, so a request denied or refiled while this call waited is seen as it
    // stands now.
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
    // Anyone may file a request in a member's name, so re-approving one is held to the rule of role changes.
    if (!(co_await tx.query(role_sql, vault_id, req.device_pubkey)).empty()) {
      if (auto refusal = co_await last_admin_rule(tx, vault_id, req.device_pubkey, new_role)) {
        co_return std::move(*refusal);
      }
    }

    // The device row, the membership (replacing an existing one), and the removal of the filed
    // request commit together or not at all.
    co_await access::upsert_device(tx, req.device_pubkey);
    const access::NewMember member{vault_id, req.device_pubkey, sealing_pubkey, new_role, false,
                                   wrapped,  device.device_pubkey, label};
    co_await access::insert_member(tx, member, access::OnExisting::replace);
    co_await tx.execute(delete_pending, vault_id, req.device_pubkey);
    co_await tx.commit();
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

// ---- Roster and roles ----

awaitable<Response> list_members(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_membership(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> awaitable<Response> {
    // Oldest member first.
    auto rows = co_await db.query(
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
  };
  co_return co_await module.guard(work);
}

awaitable<Response> set_role(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device, Uuid vault_id,
                             std::string device_pubkey, http::Json<SetRoleBody> body) {
  pg::Session db(pool);
  auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  auto role = validate_role(body->role);
  if (auto* bad_role = std::get_if<Response>(&role)) co_return std::move(*bad_role);
  const std::string& new_role = std::get<std::string>(role);

  auto work = [&]() -> awaitable<Response> {
    // Every role change of one vault takes its governance turn: a demotion counts the admins the
    // previous change left, and a promotion by a caller demoted meanwhile is refused.
    auto turn = co_await admin_turn(pool, locks, db, vault_id, device.device_pubkey);
    if (auto* refused = std::get_if<Response>(&turn)) co_return std::move(*refused);
    auto& tx = std::get<pg::TurnTransaction>(turn).tx;
    if (auto refusal = co_await last_admin_rule(tx, vault_id, device_pubkey, new_role)) co_return std::move(*refusal);
    // Zero rows means the target is not a member of this vault; the turn is rolled back before
    // answering.
    if (co_await tx.execute(update_role, new_role, vault_id, device_pubkey) == 0) {
      co_await tx.rollback();
      co_return no_such_member();
    }
    co_await tx.commit();
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

awaitable<Response> revoke_member(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device,
                                  Uuid vault_id, std::string device_pubkey) {
  pg::Session db(pool);
  auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  // Refused before the turn; since the caller passes the admin check inside the turn and is never
  // the one removed, the vault keeps at least that admin.
  if (device_pubkey == device.device_pubkey) co_return bad_request("you can't revoke your own device");
  auto work = [&]() -> awaitable<Response> {
    auto turn = co_await admin_turn(pool, locks, db, vault_id, device.device_pubkey);
    if (auto* refused = std::get_if<Response>(&turn)) co_return std::move(*refused);
    auto& tx = std::get<pg::TurnTransaction>(turn).tx;
    // No last-admin rule runs here, as the caller stays.
    if (co_await tx.execute("DELETE FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2", vault_id,
                            device_pubkey) == 0) {
      co_await tx.rollback();
      co_return no_such_member();
    }
    co_await tx.commit();
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

// ---- Vault keys ----

awaitable<Response> my_key(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  auto work = [&]() -> awaitable<Response> {
    // The lookup doubles as the membership check: no row for the caller's device answers
    // forbidden.
    auto rows = co_await pool.query("SELECT wrapped_key FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2",
                                    vault_id, device.device_pubkey);
    if (rows.empty()) co_return module.forbidden(access::not_a_member_text);
    // Written anew rather than as the database's own JSONB text, whose key order and spacing are its own.
    auto parsed = json::parse(rows[0].get<std::string>(0));
    // A stored value that does not parse answers an internal error, built as a pg::Error carrying
    // the parser's message.
    if (!parsed) co_return internal_error(pg::Error("stored wrapped_key does not parse: " + parsed.error().message));
    const MyKeyOut out{std::move(*parsed)};
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> rekey(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, http::Json<RekeyBody> body) {
  const std::vector<RekeyEntry>& entries = body->wrapped_keys;
  pg::Session db(pool);
  auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    // Read before the transaction and without the governance turn; every entry must name one of
    // these devices.
    auto rows = co_await db.query("SELECT device_pubkey FROM vault_members WHERE vault_id = $1", vault_id);
    std::unordered_set<std::string> members;
    members.reserve(rows.size());
    for (auto row : rows) members.insert(row.get<std::string>(0));

    auto tx = co_await db.begin();
    std::uint64_t changed = 0;
    // Holds views into the entries, which outlive the loop; a duplicate entry counts once here but
    // twice in changed.
    std::unordered_set<std::string_view> covered;
    for (const RekeyEntry& entry : entries) {
      // One unknown device refuses the whole request and rolls back the keys already written.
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
  };
  co_return co_await module.guard(work);
}

awaitable<Response> rotate_recovery(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device,
                                    Uuid vault_id, http::Json<RotateRecoveryBody> body) {
  const RotateRecoveryBody& req = *body;
  pg::Session db(pool);
  auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey);
  if (refusal) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    const std::string wrapped = json::write(req.wrapped_key);
    // The old recovery member passes admin checks too, so its removal takes the governance turn.
    auto turn = co_await admin_turn(pool, locks, db, vault_id, device.device_pubkey);
    if (auto* refused = std::get_if<Response>(&turn)) co_return std::move(*refused);
    auto& tx = std::get<pg::TurnTransaction>(turn).tx;
    // Removes every recovery row of the vault, if any, before adding the new one.
    co_await tx.execute("DELETE FROM vault_members WHERE vault_id = $1 AND is_recovery = true", vault_id);
    co_await access::upsert_device(tx, req.device_pubkey);
    // The new recovery member is an admin flagged is_recovery, added by the caller and labelled
    // "Recovery code".
    const access::NewMember member{vault_id, req.device_pubkey, req.sealing_pubkey, "admin", true,
                                   wrapped,  device.device_pubkey, "Recovery code"};
    co_await access::insert_member(tx, member);
    co_await tx.commit();
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::members

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<members::list_pending>();
template Invoker invoker<members::deny_pending>();
template Invoker invoker<members::list_members>();
template Invoker invoker<members::approve_member>();
template Invoker invoker<members::my_key>();
template Invoker invoker<members::set_role>();
template Invoker invoker<members::revoke_member>();
template Invoker invoker<members::rekey>();
template Invoker invoker<members::rotate_recovery>();
template Invoker invoker<members::request_join>();

}  // namespace tessaran::routes
