#include "routes/router.hpp"

#include "routes/records.hpp"
#include "routes/vaults.hpp"

namespace tessaran::routes {

std::unique_ptr<Router> build(pg::Pool& pool, SharedConfig config) {
  auto r = std::make_unique<Router>(pool, std::move(config));

  // Signed group.
  r->signed_route("POST", "/v1/vaults", vaults::create_vault);
  r->signed_route("DELETE", "/v1/vaults/:vault_id", vaults::delete_vault);
  r->signed_route("GET", "/v1/vaults/:vault_id/records", records::pull_records);
  r->signed_route("POST", "/v1/vaults/:vault_id/records", records::push_records);
  r->signed_route("GET", "/v1/vaults/:vault_id/records/:record_id/restrict", records::get_restriction);
  r->signed_route("PUT", "/v1/vaults/:vault_id/records/:record_id/restrict", records::set_restriction);

  // Public group.

  r->health_route("/healthz");
  return r;
}

}  // namespace tessaran::routes
