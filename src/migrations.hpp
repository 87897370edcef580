#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessaran::db {

// One schema migration compiled into the program from migrations/NNNN_description.sql.
struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

const std::vector<EmbeddedMigration>& embedded_migrations();

}  // namespace tessaran::db
