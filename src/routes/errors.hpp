#pragma once
#include <exception>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "log.hpp"

namespace tessaran::routes {

// The database-failure answer every route module gives under its own log target.
inline http::Response db_failure(std::string_view target, const std::exception& e) {
  log::error(target, "db error: {}", e.what());
  return http::Response::text(500, "internal error");
}

}  // namespace tessaran::routes
