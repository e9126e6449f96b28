// The migration scripts compiled into the library: one entry per file of
// persist/store/schema/migrations/{sqlite,postgres}/, named by the file's stem, its text byte for byte.
// The definitions are generated at build time (persist/store/schema/migrations/CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

namespace morva::persist::store {

struct EmbeddedMigration {
  std::string_view full_name;  // e.g. "V024__morvalens_tasks"
  std::string_view sql;
};

[[nodiscard]] std::span<const EmbeddedMigration> sqlite_embedded_migrations();
[[nodiscard]] std::span<const EmbeddedMigration> postgres_embedded_migrations();

}  // namespace morva::persist::store
