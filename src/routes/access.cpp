/*
 * Shared route helpers: member and admin checks, the vault's governance transaction, and writes of
 * device and member rows. Each check charges the session to the vault and runs its statement. An
 * empty result becomes the module's 403, and a pg::Error becomes its logged 500. A pipelined
 * handler calls queue_member when it queues its statements and take_member when it reaches that
 * result, in the pipeline's order.
 */
#include "routes/access.hpp"

#include <utility>

#include "log.hpp"
#include "pg/pool.hpp"
#include "routes/roles.hpp"

namespace tessaran::routes::access {

using boost::asio::awaitable;
using http::Response;

Response Module::internal_error(const std::exception& e) const {
  // The client sees only the fixed text; the error's detail goes to the log under the module's
  // target.
  log::error(target_, "{}: {}", db_error_label_, e.what());
  return Response::text(500, "internal error");
}

namespace {

std::variant<Role, Response> judge_member(const Module& module, const pg::Result& role_rows) {
  if (role_rows.empty()) return module.forbidden(not_a_member_text);
  // The role is the first column of the first row. A NULL there throws pg::Error inside the
  // callers' try, so it also ends as a 500.
  return Role{role_rows[0].get<std::string>(0)};
}

}  // namespace

void queue_member(pg::Pipeline& pipe, const Uuid& vault_id, std::string_view device_pubkey) {
  pipe.add(member_role_sql, vault_id, device_pubkey);
}

// Takes whatever result the pipeline yields next, so it must be called at the position where
// queue_member added its statement.
awaitable<std::variant<Role, Response>> take_member(const Module& module, pg::Pipeline& pipe) {
  try {
    auto rows = co_await pipe.next();
    co_return judge_member(module, rows);
  } catch (const pg::Error& e) {
    co_return module.internal_error(e);
  }
}

awaitable<std::variant<Role, Response>> require_member(const Module& module, pg::Session& db, const Uuid& vault_id,
                                                       std::string_view device_pubkey) {
  db.charge_to(util::to_string(vault_id));
  try {
    auto rows = co_await db.query(member_role_sql, vault_id, device_pubkey);
    co_return judge_member(module, rows);
  } catch (const pg::Error& e) {
    co_return module.internal_error(e);
  }
}

namespace {

// Nothing when the check passes, else 403 with the refusal; a database error is the module's 500.
awaitable<std::optional<Response>> gate(const Module& module, awaitable<bool> check, const char* refusal) {
  try {
    if (co_await std::move(check)) co_return std::nullopt;
    co_return module.forbidden(refusal);
  } catch (const pg::Error& e) {
    co_return module.internal_error(e);
  }
}

}  // namespace

awaitable<std::optional<Response>> require_membership(const Module& module, pg::Session& db, const Uuid& vault_id,
                                                      std::string_view device_pubkey) {
  db.charge_to(util::to_string(vault_id));
  // The awaitable returned by is_member does not run until gate awaits it, so its errors are
  // raised inside gate's try.
  return gate(module, is_member(db, vault_id, device_pubkey), not_a_member_text);
}

awaitable<std::optional<Response>> require_admin(const Module& module, pg::Session& db, const Uuid& vault_id,
                                                 std::string_view device_pubkey) {
  db.charge_to(util::to_string(vault_id));
  return gate(module, is_admin(db, vault_id, device_pubkey), admin_required_text);
}

awaitable<pg::TurnTransaction> begin_governance(pg::Pool& pool, pg::LockQueue& locks, const Uuid& vault_id) {
  auto held = co_await pg::begin_in_turn(pool, locks, "vaults", vault_id);
  // The row lock is taken after the turn is granted; the transaction and its turn go back to the
  // caller together.
  co_await held.tx.execute("SELECT 1 FROM vaults WHERE vault_id = $1 FOR NO KEY UPDATE", vault_id);
  co_return held;
}

awaitable<void> upsert_device(pg::Transaction& tx, std::string_view device_pubkey) {
  // Idempotent: a second call for the same key only moves last_seen_at.
  co_await tx.execute(
      "INSERT INTO devices (device_pubkey, last_seen_at) VALUES ($1, now()) "
      "ON CONFLICT (device_pubkey) DO UPDATE SET last_seen_at = now()",
      device_pubkey);
}

awaitable<void> insert_member(pg::Transaction& tx, const NewMember& m, OnExisting on_existing) {
  // Both texts are built once. The replace text appends an ON CONFLICT clause whose SET list
  // leaves is_recovery and the key columns as stored. With fail, a duplicate (vault_id,
  // device_pubkey) makes the statement fail.
  static const std::string insert =
      "INSERT INTO vault_members (vault_id, device_pubkey, sealing_pubkey, role, is_recovery, wrapped_key, "
      "added_by, label) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
  static const std::string replace =
      insert +
      " ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET sealing_pubkey = EXCLUDED.sealing_pubkey, "
      "role = EXCLUDED.role, wrapped_key = EXCLUDED.wrapped_key, added_by = EXCLUDED.added_by, "
      "label = EXCLUDED.label";
  co_await tx.execute(on_existing == OnExisting::replace ? replace : insert, m.vault_id, m.device_pubkey,
                      m.sealing_pubkey, m.role, m.is_recovery, m.wrapped_key, m.added_by, m.label);
}

}  // namespace tessaran::routes::access
