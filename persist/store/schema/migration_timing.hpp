// The migration step of backend opening and its timing log. `run_sqlite_migrations` and
// `run_postgres_migrations` time a run from before the list is built to after the runner
// returns; `log_migration_timing` appends one JSON line per run to the file that
// MORVA_PERSIST_MIGRATION_TIMING_LOG names. The log never fails its caller.
#pragma once

#include "persist/store/schema/migration_runner.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace morva::persist::store {

class SqliteDb;
class PgConn;

inline constexpr std::string_view MIGRATION_TIMING_LOG_ENV = "MORVA_PERSIST_MIGRATION_TIMING_LOG";

struct MigrationTiming {
  std::string applied_versions;  // versions applied by the run, decimal, joined with ","
  std::chrono::nanoseconds elapsed{0};
  std::string backend;  // "sqlite" or "postgres"
  std::size_t applied_count = 0;
};

// Runs the SQLite list on `db` (the caller holds the connection's lock) and returns the timing
// record labelled `label`; the runner's error unchanged on failure.
[[nodiscard]] std::expected<MigrationTiming, MigrationError> run_sqlite_migrations(std::string_view label,
                                                                                   SqliteDb& db);

// The Postgres twin: the history table is POSTGRES_HISTORY_TABLE. The caller serialises runs on
// one database (the opener holds the migration advisory lock).
[[nodiscard]] std::expected<MigrationTiming, MigrationError> run_postgres_migrations(std::string_view label,
                                                                                     PgConn& conn);

// Appends {"unix_ms":..,"backend":"..","total_wall_us":..,"applied_count":..,"applied_versions":".."}
// and a newline to the file named by the environment variable, with "{pid}" replaced by the
// process id (or ".{pid}" appended when the value has no "{pid}"). Unset variable, unopenable
// file, failed write: nothing happens. Lines of concurrent calls never interleave.
void log_migration_timing(const MigrationTiming& timing);

}  // namespace morva::persist::store
