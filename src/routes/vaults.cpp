#include "routes/vaults.hpp"

#include "pg/pool.hpp"
#include "routes/errors.hpp"
#include "routes/roles.hpp"
#include "ssh_ca.hpp"

namespace tessaran::routes::vaults {

using http::Response;

Response internal_error(const std::exception& e) { return db_failure(target, e); }

namespace {

constexpr const char* upsert_device =
    "INSERT INTO devices (device_pubkey, last_seen_at) VALUES ($1, now()) "
    "ON CONFLICT (device_pubkey) DO UPDATE SET last_seen_at = now()";

constexpr const char* insert_member =
    "INSERT INTO vault_members (vault_id, device_pubkey, sealing_pubkey, role, is_recovery, wrapped_key, added_by, "
    "label) ";

}  // namespace

boost::asio::awaitable<Response> create_vault(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                              http::Json<CreateVaultRequest> body) {
  const CreateVaultRequest& req = *body;
  try {
    std::optional<Uuid> owner;
    if (config.require_paying_account) {
      // Several linked accounts: consult a paying one first, then the oldest link, so the outcome is stable.
      auto r = co_await pool.query(
          "SELECT a.account_id, a.paying_tier FROM accounts a\n"
          "JOIN account_devices ad ON ad.account_id = a.account_id\n"
          "WHERE ad.device_pubkey = $1\n"
          "ORDER BY a.paying_tier DESC, ad.linked_at, a.account_id LIMIT 1",
          device.device_pubkey);
      if (r.empty()) co_return Response::text(401, "sign in with a Tessaran account first (Settings → Skyhold)");
      if (!r[0].get<bool>(1)) {
        co_return Response::text(402, "this account is not on a paying tier — upgrade to enable Skyhold");
      }
      owner = r[0].get<Uuid>(0);
    }

    const Uuid vault_id = util::random_uuid();
    auto tx = co_await pool.begin();
    co_await tx.execute(upsert_device, device.device_pubkey);
    co_await tx.execute("INSERT INTO vaults (vault_id, label, owner_account_id) VALUES ($1, $2, $3)", vault_id,
                        req.label, owner);
    const std::string wrapped = json::write(req.wrapped_key);
    co_await tx.execute(std::string(insert_member) + "VALUES ($1, $2, $3, 'admin', false, $4, $2, $5)", vault_id,
                        device.device_pubkey, req.device_sealing_pubkey, wrapped, req.device_label);
    if (req.recovery) {
      const std::string recovery_wrapped = json::write(req.recovery->wrapped_key);
      co_await tx.execute(upsert_device, req.recovery->device_pubkey);
      co_await tx.execute(std::string(insert_member) + "VALUES ($1, $2, $3, 'admin', true, $4, $5, 'Recovery code')",
                          vault_id, req.recovery->device_pubkey, req.recovery->sealing_pubkey, recovery_wrapped,
                          device.device_pubkey);
    }
    co_await tx.execute("INSERT INTO vault_counters (vault_id, next_version) VALUES ($1, 1)", vault_id);

    if (config.ca_master_key) {
      auto ca = co_await ssh_ca::generate_ca_key_async(*config.ca_master_key);
      if (!ca) {
        log::error(target, "CA keypair generation failed: {}", ca.error());
        co_await tx.rollback();
        co_return Response::text(500, "internal error");
      }
      co_await tx.execute(
          "INSERT INTO vault_ssh_ca (vault_id, ca_public_key, ca_private_enc, ca_private_salt, ca_private_nonce) "
          "VALUES ($1, $2, $3, $4, $5)",
          vault_id, ca->public_key, ca->wrapped.enc, ca->wrapped.salt, ca->wrapped.nonce);
      for (const char* role : {"admin", "editor", "viewer"}) {
        co_await tx.execute(
            "INSERT INTO vault_ca_policy (vault_id, role, principals, extensions, max_ttl_seconds, require_jit) "
            "VALUES ($1, $2, '{}', '{permit-pty}', $3, false)",
            vault_id, role, std::int32_t{300});
      }
    }
    co_await tx.commit();
    co_return Response::json(json::write(CreateVaultResponse{vault_id}));
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

boost::asio::awaitable<Response> delete_vault(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  try {
    if (!co_await is_admin(pool, vault_id, device.device_pubkey)) co_return Response::text(403, "admin access required");
    if (co_await pool.execute("DELETE FROM vaults WHERE vault_id = $1", vault_id) == 0) {
      co_return Response::text(404, "no such vault");
    }
    co_return Response::empty(200);
  } catch (const pg::Error& e) {
    co_return internal_error(e);
  }
}

}  // namespace tessaran::routes::vaults
