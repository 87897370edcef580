#include "routes/router.hpp"

#include "routes/accounts.hpp"
#include "routes/fleet.hpp"
#include "routes/jit.hpp"
#include "routes/members.hpp"
#include "routes/mfa_routes.hpp"
#include "routes/posture.hpp"
#include "routes/records.hpp"
#include "routes/ssh_ca_routes.hpp"
#include "routes/sso.hpp"
#include "routes/tickets_routes.hpp"
#include "routes/vaults.hpp"

namespace tessaran::routes {

std::unique_ptr<Router> build(const Services& services) {
  auto r = std::make_unique<Router>(services);

  // Signed group.
  r->signed_route("POST", "/v1/vaults", vaults::create_vault);
  r->signed_route("DELETE", "/v1/vaults/:vault_id", vaults::delete_vault);
  r->signed_route("GET", "/v1/vaults/:vault_id/records", records::pull_records);
  r->signed_route("POST", "/v1/vaults/:vault_id/records", records::push_records);
  r->signed_route("GET", "/v1/vaults/:vault_id/records/:record_id/restrict", records::get_restriction);
  r->signed_route("PUT", "/v1/vaults/:vault_id/records/:record_id/restrict", records::set_restriction);
  // Members.
  r->signed_route("GET", "/v1/vaults/:vault_id/join-requests", members::list_pending);
  r->signed_route("DELETE", "/v1/vaults/:vault_id/join-requests/:device_pubkey", members::deny_pending);
  r->signed_route("GET", "/v1/vaults/:vault_id/members", members::list_members);
  r->signed_route("POST", "/v1/vaults/:vault_id/members", members::approve_member);
  r->signed_route("GET", "/v1/vaults/:vault_id/members/my-key", members::my_key);
  r->signed_route("PATCH", "/v1/vaults/:vault_id/members/:device_pubkey", members::set_role);
  r->signed_route("DELETE", "/v1/vaults/:vault_id/members/:device_pubkey", members::revoke_member);
  r->signed_route("PUT", "/v1/vaults/:vault_id/members/rekey", members::rekey);
  r->signed_route("PUT", "/v1/vaults/:vault_id/recovery", members::rotate_recovery);
  // Accounts.
  r->signed_route("POST", "/v1/account/verify-code", accounts::verify_code);
  r->signed_route("GET", "/v1/account/status", accounts::status);
  // Authenticators.
  r->signed_route("GET", "/v1/vaults/:vault_id/mfa", mfa::status);
  r->signed_route("POST", "/v1/vaults/:vault_id/mfa/enroll", mfa::enroll);
  r->signed_route("POST", "/v1/vaults/:vault_id/mfa/confirm", mfa::confirm);
  r->signed_route("POST", "/v1/vaults/:vault_id/mfa/disable", mfa::disable);

  // Just-in-time access.
  r->signed_route("POST", "/v1/vaults/:vault_id/jit-requests", jit::create_request);
  r->signed_route("GET", "/v1/vaults/:vault_id/jit-requests", jit::list_requests);
  r->signed_route("GET", "/v1/vaults/:vault_id/jit-requests/:request_id", jit::get_request);
  r->signed_route("POST", "/v1/vaults/:vault_id/jit-requests/:request_id/deny", jit::deny_request);
  r->signed_route("POST", "/v1/vaults/:vault_id/jit-requests/:request_id/revoke", jit::revoke_request);
  r->signed_route("POST", "/v1/vaults/:vault_id/jit-requests/:request_id/approve", jit::approve_request);
  r->signed_route("GET", "/v1/vaults/:vault_id/jit-active/:host_id", jit::active_grant_for_host);
  r->signed_route("GET", "/v1/vaults/:vault_id/access-policy", jit::get_access_policy);
  r->signed_route("PUT", "/v1/vaults/:vault_id/access-policy", jit::set_access_policy);
  r->signed_route("GET", "/v1/vaults/:vault_id/access-policy/readiness", jit::get_approval_readiness);

  // Fleet sessions and device posture.
  r->signed_route("POST", "/v1/vaults/:vault_id/fleet-sessions", fleet::report);
  r->signed_route("GET", "/v1/vaults/:vault_id/fleet-sessions", fleet::list);
  r->signed_route("POST", "/v1/vaults/:vault_id/fleet-sessions/:device_pubkey/:session_id/terminate",
                  fleet::request_terminate);
  r->signed_route("POST", "/v1/vaults/:vault_id/posture", posture::report);
  r->signed_route("GET", "/v1/vaults/:vault_id/posture", posture::list);

  // Single sign-on.
  r->signed_route("GET", "/v1/vaults/:vault_id/sso", sso::get_config);
  r->signed_route("PUT", "/v1/vaults/:vault_id/sso", sso::set_config);
  r->signed_route("POST", "/v1/vaults/:vault_id/sso/nonce", sso::issue_nonce);
  r->signed_route("GET", "/v1/vaults/:vault_id/sso/session", sso::my_session);
  r->signed_route("POST", "/v1/vaults/:vault_id/sso/session", sso::create_session);

  // SSH certificate authority.
  r->signed_route("POST", "/v1/vaults/:vault_id/ssh-ca/sign", ssh_ca::sign);
  r->signed_route("GET", "/v1/vaults/:vault_id/ssh-ca/policy", ssh_ca::get_policy);
  r->signed_route("PUT", "/v1/vaults/:vault_id/ssh-ca/policy", ssh_ca::set_policy);
  r->signed_route("GET", "/v1/vaults/:vault_id/ssh-ca", ssh_ca::get_ca);
  r->signed_route("POST", "/v1/vaults/:vault_id/ssh-ca/rotate", ssh_ca::rotate);
  r->signed_route("GET", "/v1/vaults/:vault_id/ssh-ca/issued", ssh_ca::list_issued);

  // Tickets and share links.
  r->signed_route("POST", "/v1/vaults/:vault_id/records/:record_id/broker-ticket", broker::create_ticket);
  r->signed_route("POST", "/v1/vaults/:vault_id/records/:record_id/share-ticket", broker::create_share_ticket);
  r->signed_route("POST", "/v1/vaults/:vault_id/broker-admin-ticket", broker::create_admin_ticket);
  r->signed_route("GET", "/v1/vaults/:vault_id/share-links", broker::list_share_links);
  r->signed_route("POST", "/v1/vaults/:vault_id/share-links/:jti/revoked", broker::mark_share_link_revoked);


  // Public group.
  // Members (public).
  r->public_route("POST", "/v1/vaults/:vault_id/join-requests", members::request_join);
  // Accounts (public).
  r->public_route("POST", "/v1/account/request-code", accounts::request_code);
  // Single sign-on (public).
  r->public_route("GET", "/v1/vaults/:vault_id/sso/public", sso::public_config);


  r->health_route("/healthz");
  return r;
}

}  // namespace tessaran::routes
