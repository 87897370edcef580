/*
 * Creates and deletes vaults. When the config demands it, create_vault first requires the device
 * to be linked to a paying account, which becomes the owner. If a CA master key is set, it makes a
 * sealed SSH CA key while holding no connection. It then uses one transaction to register the
 * device and insert the vault, the creator as admin, an optional recovery member, the version
 * counter and, with a CA, its key and one default policy per role. delete_vault requires an admin
 * before deleting.
 */
#include "routes/vaults.hpp"

#include "log.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"
#include "ssh_ca.hpp"

namespace tessaran::routes::vaults {

using http::Response;

namespace {
// Handlers here run through module.guard, and internal_error below answers through it.
constexpr access::Module module{target};
}  // namespace

Response internal_error(const std::exception& e) { return module.internal_error(e); }

boost::asio::awaitable<Response> create_vault(pg::Pool& pool, const VerifiedDevice& device, const Config& config,
                                              http::Json<CreateVaultRequest> body) {
  const CreateVaultRequest& req = *body;
  pg::Session db(pool);
  auto work = [&]() -> boost::asio::awaitable<Response> {
    std::optional<Uuid> owner;
    if (config.require_paying_account) {
      // Several linked accounts: consult a paying one first, then the oldest link, so the outcome is stable.
      auto r = co_await db.query(
          "SELECT a.account_id, a.paying_tier FROM accounts a\n"
          "JOIN account_devices ad ON ad.account_id = a.account_id\n"
          "WHERE ad.device_pubkey = $1\n"
          "ORDER BY a.paying_tier DESC, ad.linked_at, a.account_id LIMIT 1",
          device.device_pubkey);
      // A device linked to no account gets 401.
      if (r.empty()) co_return Response::text(401, "sign in with a Tessaran account first (Settings → Skyhold)");
      // Sorting paying_tier descending puts a paying account first, so false here means no linked
      // account pays.
      if (!r[0].get<bool>(1)) {
        co_return Response::text(402, "this account is not on a paying tier — upgrade to enable Skyhold");
      }
      // Without the paying requirement, owner stays empty.
      owner = r[0].get<Uuid>(0);
    }

    // The CA key is made and sealed on the blocking pool before the transaction, so that no
    // connection waits for the key derivation.
    std::optional<ssh_ca::NewCaKey> ca;
    if (config.ca_master_key) {
      db.release();
      auto made = co_await ssh_ca::generate_ca_key_async(*config.ca_master_key);
      // A failed key generation is logged and answered with a bare 500, before any vault row
      // exists.
      if (!made) {
        log::error(target, "CA keypair generation failed: {}", made.error());
        co_return Response::text(500, "internal error");
      }
      ca = std::move(*made);
    }

    const Uuid vault_id = util::random_uuid();
    auto tx = co_await db.begin();
    // The device row is ensured before the member rows that name it.
    co_await access::upsert_device(tx, device.device_pubkey);
    co_await tx.execute("INSERT INTO vaults (vault_id, label, owner_account_id) VALUES ($1, $2, $3)", vault_id,
                        req.label, owner);
    // The wrapped key is stored as JSON text.
    const std::string wrapped = json::write(req.wrapped_key);
    const access::NewMember creator{vault_id, device.device_pubkey, req.device_sealing_pubkey, "admin", false,
                                    wrapped,  device.device_pubkey, req.device_label};
    co_await access::insert_member(tx, creator);
    if (req.recovery) {
      const std::string recovery_wrapped = json::write(req.recovery->wrapped_key);
      co_await access::upsert_device(tx, req.recovery->device_pubkey);
      const access::NewMember recovery{vault_id,         req.recovery->device_pubkey, req.recovery->sealing_pubkey,
                                       "admin",          true,
                                       recovery_wrapped, device.device_pubkey,        "Recovery code"};
      co_await access::insert_member(tx, recovery);
    }
    // Each vault's version counter starts at 1.
    co_await tx.execute("INSERT INTO vault_counters (vault_id, next_version) VALUES ($1, 1)", vault_id);

    if (ca) {
      co_await tx.execute(
          "INSERT INTO vault_ssh_ca (vault_id, ca_public_key, ca_private_enc, ca_private_salt, ca_private_nonce) "
          "VALUES ($1, $2, $3, $4, $5)",
          vault_id, ca->public_key, ca->wrapped.enc, ca->wrapped.salt, ca->wrapped.nonce);
      // Every role gets empty principals, permit-pty, a 300-second maximum TTL and no just-in-time
      // requirement.
      for (const char* role : {"admin", "editor", "viewer"}) {
        co_await tx.execute(
            "INSERT INTO vault_ca_policy (vault_id, role, principals, extensions, max_ttl_seconds, require_jit) "
            "VALUES ($1, $2, '{}', '{permit-pty}', $3, false)",
            vault_id, role, std::int32_t{300});
      }
    }
    // Nothing is visible until this commit, so a failure partway leaves no vault behind.
    co_await tx.commit();
    co_return Response::json(json::write(CreateVaultResponse{vault_id}));
  };
  co_return co_await module.guard(work);
}

boost::asio::awaitable<Response> delete_vault(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id) {
  pg::Session db(pool);
  // The admin check runs before the guard, and its refusal is returned unchanged.
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) {
    co_return std::move(*refusal);
  }
  auto work = [&]() -> boost::asio::awaitable<Response> {
    // No row deleted answers 404, as when the vault was deleted after the admin check passed.
    if (co_await db.execute("DELETE FROM vaults WHERE vault_id = $1", vault_id) == 0) {
      co_return Response::text(404, "no such vault");
    }
    co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::vaults

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<vaults::create_vault>();
template Invoker invoker<vaults::delete_vault>();

}  // namespace tessaran::routes
