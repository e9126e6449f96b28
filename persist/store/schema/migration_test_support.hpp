// The built-in migration lists as an older release shipped them, for the tests and benchmarks of
// upgrades over existing databases. No test framework here, so the benchmarks include it too.
#pragma once

#include "persist/store/schema/migration_runner.hpp"

#include <vector>

namespace morva::persist::store::testing {

// `full`'s list cut after `last_version`, with its history table's name: a database as an older
// release left it.
inline MigrationRunner runner_up_to(const MigrationRunner& full, int last_version) {
  std::vector<Migration> kept;
  for (const Migration& m : full.migrations())
    if (m.version <= last_version) kept.push_back(m);
  MigrationRunner runner(std::move(kept));
  runner.set_table_name(full.table_name());
  return runner;
}

}  // namespace morva::persist::store::testing
