#pragma once
#include <memory>

#include "config.hpp"
#include "routes/dispatch.hpp"

namespace tessaran::routes {

// The whole route table: every method and path of the server and its handler.
std::unique_ptr<Router> build(pg::Pool& pool, SharedConfig config);

}  // namespace tessaran::routes
