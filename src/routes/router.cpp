/*
 * Builds the server's single route table, where each row binds an HTTP method and a path pattern
 * to a handler function given as a template argument. Rows made with signed_route form the signed
 * group, and every handler of theirs shown here takes a VerifiedDevice. The three public_route
 * rows come after, then the health path. A `:name` segment marks a path parameter, and one path
 * can carry several rows when their methods differ. The Services passed in go to the Router, which
 * gives handlers the members their parameters ask for.
 */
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
  r->signed_route<vaults::create_vault>("POST", "/v1/vaults");
  r->signed_route<vaults::delete_vault>("DELETE", "/v1/vaults/:vault_id");
  // GET and POST share this path: pull and push are told apart only by method, and both take the
  // vault id from `:vault_id`.
  r->signed_route<records::pull_records>("GET", "/v1/vaults/:vault_id/records");
  r->signed_route<records::push_records>("POST", "/v1/vaults/:vault_id/records");
  // This path has two parameters, `:vault_id` and `:record_id`, to match get_restriction's two
  // Uuid parameters after the device.
  r->signed_route<records::get_restriction>("GET", "/v1/vaults/:vault_id/records/:record_id/restrict");
  r->signed_route<records::set_restriction>("PUT", "/v1/vaults/:vault_id/records/:record_id/restrict");
  // Members.
  r->signed_route<members::list_pending>("GET", "/v1/vaults/:vault_id/join-requests");
  // The same `join-requests` path also has a public POST further down (request_join); only the
  // listing and the denial need a signed caller.
  r->signed_route<members::deny_pending>("DELETE", "/v1/vaults/:vault_id/join-requests/:device_pubkey");
  r->signed_route<members::list_members>("GET", "/v1/vaults/:vault_id/members");
  r->signed_route<members::approve_member>("POST", "/v1/vaults/:vault_id/members");
  // The literal `my-key` and, below, `rekey` sit where `:device_pubkey` does; the `:device_pubkey`
  // rows use only PATCH and DELETE, so none of them shares a method with GET my-key or PUT rekey.
  r->signed_route<members::my_key>("GET", "/v1/vaults/:vault_id/members/my-key");
  r->signed_route<members::set_role>("PATCH", "/v1/vaults/:vault_id/members/:device_pubkey");
  r->signed_route<members::revoke_member>("DELETE", "/v1/vaults/:vault_id/members/:device_pubkey");
  r->signed_route<members::rekey>("PUT", "/v1/vaults/:vault_id/members/rekey");
  r->signed_route<members::rotate_recovery>("PUT", "/v1/vaults/:vault_id/recovery");
  // Accounts.
  r->signed_route<accounts::verify_code>("POST", "/v1/account/verify-code");
  r->signed_route<accounts::status>("GET", "/v1/account/status");
  // Authenticators.
  r->signed_route<mfa::status>("GET", "/v1/vaults/:vault_id/mfa");
  r->signed_route<mfa::enroll>("POST", "/v1/vaults/:vault_id/mfa/enroll");
  r->signed_route<mfa::confirm>("POST", "/v1/vaults/:vault_id/mfa/confirm");
  r->signed_route<mfa::disable>("POST", "/v1/vaults/:vault_id/mfa/disable");

  // Just-in-time access.
  r->signed_route<jit::create_request>("POST", "/v1/vaults/:vault_id/jit-requests");
  r->signed_route<jit::list_requests>("GET", "/v1/vaults/:vault_id/jit-requests");
  r->signed_route<jit::get_request>("GET", "/v1/vaults/:vault_id/jit-requests/:request_id");
  r->signed_route<jit::deny_request>("POST", "/v1/vaults/:vault_id/jit-requests/:request_id/deny");
  r->signed_route<jit::revoke_request>("POST", "/v1/vaults/:vault_id/jit-requests/:request_id/revoke");
  r->signed_route<jit::approve_request>("POST", "/v1/vaults/:vault_id/jit-requests/:request_id/approve");
  r->signed_route<jit::active_grant_for_host>("GET", "/v1/vaults/:vault_id/jit-active/:host_id");
  r->signed_route<jit::get_access_policy>("GET", "/v1/vaults/:vault_id/access-policy");
  r->signed_route<jit::set_access_policy>("PUT", "/v1/vaults/:vault_id/access-policy");
  r->signed_route<jit::get_approval_readiness>("GET", "/v1/vaults/:vault_id/access-policy/readiness");

  // Fleet sessions and device posture.
  r->signed_route<fleet::report>("POST", "/v1/vaults/:vault_id/fleet-sessions");
  r->signed_route<fleet::list>("GET", "/v1/vaults/:vault_id/fleet-sessions");
  // This path has three parameters: the vault, a device key and a session id.
  r->signed_route<fleet::request_terminate>(
      "POST", "/v1/vaults/:vault_id/fleet-sessions/:device_pubkey/:session_id/terminate");
  r->signed_route<posture::report>("POST", "/v1/vaults/:vault_id/posture");
  r->signed_route<posture::list>("GET", "/v1/vaults/:vault_id/posture");

  // Single sign-on.
  r->signed_route<sso::get_config>("GET", "/v1/vaults/:vault_id/sso");
  r->signed_route<sso::set_config>("PUT", "/v1/vaults/:vault_id/sso");
  r->signed_route<sso::issue_nonce>("POST", "/v1/vaults/:vault_id/sso/nonce");
  r->signed_route<sso::my_session>("GET", "/v1/vaults/:vault_id/sso/session");
  r->signed_route<sso::create_session>("POST", "/v1/vaults/:vault_id/sso/session");

  // SSH certificate authority.
  r->signed_route<ssh_ca::sign>("POST", "/v1/vaults/:vault_id/ssh-ca/sign");
  r->signed_route<ssh_ca::get_policy>("GET", "/v1/vaults/:vault_id/ssh-ca/policy");
  r->signed_route<ssh_ca::set_policy>("PUT", "/v1/vaults/:vault_id/ssh-ca/policy");
  r->signed_route<ssh_ca::get_ca>("GET", "/v1/vaults/:vault_id/ssh-ca");
  r->signed_route<ssh_ca::rotate>("POST", "/v1/vaults/:vault_id/ssh-ca/rotate");
  r->signed_route<ssh_ca::list_issued>("GET", "/v1/vaults/:vault_id/ssh-ca/issued");

  // Tickets and share links.
  r->signed_route<broker::create_ticket>("POST", "/v1/vaults/:vault_id/records/:record_id/broker-ticket");
  // Like broker-ticket above, share-ticket hangs under `records/:record_id` beside `restrict`, and
  // both are POST only.
  r->signed_route<broker::create_share_ticket>(
      "POST", "/v1/vaults/:vault_id/records/:record_id/share-ticket");
  r->signed_route<broker::create_admin_ticket>("POST", "/v1/vaults/:vault_id/broker-admin-ticket");
  // Both share-link handlers only require vault membership at entry; what a non-admin may list or
  // revoke is decided inside the handlers.
  r->signed_route<broker::list_share_links>("GET", "/v1/vaults/:vault_id/share-links");
  r->signed_route<broker::mark_share_link_revoked>(
      "POST", "/v1/vaults/:vault_id/share-links/:jti/revoked");


  // Public group.
  // Members (public).
  r->public_route<members::request_join>("POST", "/v1/vaults/:vault_id/join-requests");
  // Accounts (public).
  r->public_route<accounts::request_code>("POST", "/v1/account/request-code");
  // Single sign-on (public).
  r->public_route<sso::public_config>("GET", "/v1/vaults/:vault_id/sso/public");


  // The health path sits outside both groups and is given no method.
  r->health_route("/healthz");
  // Ownership of the finished table passes to the caller.
  return r;
}

}  // namespace tessaran::routes
