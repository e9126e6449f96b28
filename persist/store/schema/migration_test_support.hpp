// The built-in migration lists as an older release shipped them, for the tests and benchmarks of
// upgrades over existing databases. No test framework here, so the benchmarks include it too.
#pragma once

#include "persist/store/schema/migration_runner.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <fmt/format.h>

#include <string>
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

// The attester of the planted records below.
inline constexpr std::string_view PLANTED_ATTESTER =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
    "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
    "scrub_timestamp, persist_row_hash) VALUES ('o', 'K', 'hybrid', 'agent', 'r', "
    "'2024-01-01T00:00:00+00:00', '{\"key_id\":\"o\"}', x'00', 's', 'o', '2024-01-01T00:00:00+00:00', 'h')";

// A SQLite store at 114 holding `records` signed records of one attester, each under an id in
// upper case, every other one also as a copy under the one form that names it (as the
// once-per-record upgrade left them). False when a statement failed.
inline bool plant_spelled_records(SqliteDb& db, const MigrationRunner& full, int records) {
  if (!runner_up_to(full, 114).run(db)) return false;
  const std::string rows = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash, tier, duplicate_of) "
      "SELECT {{0}}, 'o', 'o', 'scores', '2024-01-01T00:00:00+00:00', '{{{{}}}}', CAST(i AS TEXT), 's', 'o', "
      "'2024-01-01T00:00:00+00:00', 'h', 'federation', {{1}} FROM n {{2}}",
      records);
  const std::string upper_id = "printf('ABCDEF01-0000-4000-8000-%012d', i)";
  return db.execute_script(PLANTED_ATTESTER) &&
         db.execute_script(fmt::format(fmt::runtime(rows), upper_id, "NULL", "")) &&
         db.execute_script(
             fmt::format(fmt::runtime(rows), "lower(" + upper_id + ")", upper_id, "WHERE i % 2 = 0"));
}

}  // namespace morva::persist::store::testing
