// The schema-migration runner: applies a list of versioned scripts in ascending version order and
// records each one in a history table of the same database. A database whose history names a
// migration the list lacks, holds a different script under an applied version, or skips a listed
// version below its latest one is refused; nothing is ever applied out of order.
//
// Each migration runs in a transaction of its own with its history row. On SQLite that
// transaction takes the write lock from its start (BEGIN IMMEDIATE) and re-reads the history
// inside it, so two processes migrating one file at once never apply a script twice. SQLite
// foreign keys are not enforced statement by statement during a run (table rebuilds need that);
// instead every foreign key of the database is checked before each migration commits. On Postgres
// the caller serialises runs (the opener's advisory lock).
#pragma once

#include "persist/store/schema/migration.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class SqliteDb;
class PgConn;

inline constexpr std::string_view INVALID_CHECKSUM_TEXT = "checksum must be a valid u64";

class MigrationRunner {
 public:
  static constexpr std::string_view DEFAULT_TABLE_NAME = "morva_schema_history";

  explicit MigrationRunner(std::vector<Migration> migrations);

  // Names the history table. `name` comes from the program, never from outside input: it must be
  // a lower-case SQL identifier ([a-z_][a-z0-9_]*), else the process stops.
  void set_table_name(std::string_view name);
  [[nodiscard]] const std::string& table_name() const { return table_name_; }
  // Postgres: keeps the history table in `schema` (same identifier rule), created when missing,
  // instead of the search path's first schema, where a role holding only its own schemas may not
  // create (PostgreSQL 15 grants no CREATE on `public`). A history table of that name found in
  // another schema (a database opened before) is moved into it first. SQLite ignores it.
  void set_table_schema(std::string_view schema);

  [[nodiscard]] const std::vector<Migration>& migrations() const { return migrations_; }

  // Brings the database to the latest listed version. Result: the migrations this run applied,
  // in order. On failure, migrations committed before the failing one stay applied and recorded.
  [[nodiscard]] std::expected<std::vector<Migration>, MigrationError> run(SqliteDb& db) const;
  [[nodiscard]] std::expected<std::vector<Migration>, MigrationError> run(PgConn& conn) const;

 private:
  std::vector<Migration> migrations_;  // sorted by version
  std::string table_name_{DEFAULT_TABLE_NAME};
  std::string table_schema_;  // none: the search path's
};

}  // namespace morva::persist::store
