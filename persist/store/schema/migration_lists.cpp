// Builds runners from the embedded scripts. A built-in name that does not parse is a defect of
// the build itself, so it stops the process instead of returning an error.
#include "persist/store/schema/migration_lists.hpp"

#include "persist/store/schema/embedded_migrations.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace morva::persist::store {
namespace {

MigrationRunner runner_of(std::span<const EmbeddedMigration> scripts) {
  std::vector<Migration> migrations;
  migrations.reserve(scripts.size());
  for (const EmbeddedMigration& script : scripts) {
    auto m = Migration::from_script(script.full_name, std::string(script.sql));
    if (!m) {
      std::fprintf(stderr, "built-in migration %.*s: %s\n", static_cast<int>(script.full_name.size()),
                   script.full_name.data(), m.error().message.c_str());
      std::abort();
    }
    migrations.push_back(std::move(*m));
  }
  return MigrationRunner(std::move(migrations));
}

}  // namespace

MigrationRunner sqlite_migrations_runner() { return runner_of(sqlite_embedded_migrations()); }

MigrationRunner postgres_migrations_runner() { return runner_of(postgres_embedded_migrations()); }

}  // namespace morva::persist::store
