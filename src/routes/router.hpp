#pragma once
#include <memory>

#include "routes/dispatch.hpp"
#include "routes/services.hpp"

namespace tessaran::routes {

// The whole route table: every method and path of the server and its handler. Throws RouteError
// for a row that cannot work, so a bad table stops start-up.
std::unique_ptr<Router> build(const Services& services);

}  // namespace tessaran::routes
