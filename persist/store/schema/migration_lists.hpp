// The two built-in migration lists (94 scripts for SQLite, 99 for Postgres) loaded into runners
// with the runner's settings as built: one transaction per migration, stop on a divergent or a
// missing migration, target the latest version, history under the runner's default table name.
#pragma once

#include "persist/store/schema/migration_runner.hpp"

#include <string_view>

namespace morva::persist::store {

// The Postgres opener names the history table so; the SQLite history keeps the default name.
inline constexpr std::string_view POSTGRES_HISTORY_TABLE = "morva_persist_schema_history";
// ... in the engine's own schema.
inline constexpr std::string_view POSTGRES_HISTORY_SCHEMA = "morvalens";

[[nodiscard]] MigrationRunner sqlite_migrations_runner();
[[nodiscard]] MigrationRunner postgres_migrations_runner();

}  // namespace morva::persist::store
