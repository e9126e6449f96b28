// Builds runners from the embedded scripts. A built-in name that does not parse is a defect of
// the build itself, so it stops the process instead of returning an error.
#include "persist/store/schema/migration_lists.hpp"

#include "persist/store/schema/embedded_migrations.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace morva::persist::store {
namespace {

// A script changed after a release shipped it: the checksum of the text as shipped, which a store
// it migrated keeps in its history. What that text left is repaired by a later migration.
struct Superseded {
  std::int32_t version;
  std::uint64_t checksum;
};

// V115 as first shipped: its merge left a record's copy naming itself (V117 repairs that).
constexpr Superseded SQLITE_SUPERSEDED[] = {{115, 12682967802928292724ULL}};

MigrationRunner runner_of(std::span<const EmbeddedMigration> scripts,
                          std::span<const Superseded> superseded) {
  std::vector<Migration> migrations;
  migrations.reserve(scripts.size());
  for (const EmbeddedMigration& script : scripts) {
    auto m = Migration::from_script(script.full_name, std::string(script.sql));
    if (!m) {
      std::fprintf(stderr, "built-in migration %.*s: %s\n", static_cast<int>(script.full_name.size()),
                   script.full_name.data(), m.error().message.c_str());
      std::abort();
    }
    for (const Superseded& earlier : superseded)
      if (earlier.version == m->version) m->superseded_checksums.push_back(earlier.checksum);
    migrations.push_back(std::move(*m));
  }
  return MigrationRunner(std::move(migrations));
}

}  // namespace

MigrationRunner sqlite_migrations_runner() {
  return runner_of(sqlite_embedded_migrations(), SQLITE_SUPERSEDED);
}

MigrationRunner postgres_migrations_runner() { return runner_of(postgres_embedded_migrations(), {}); }

}  // namespace morva::persist::store
