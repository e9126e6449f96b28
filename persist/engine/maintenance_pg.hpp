// Postgres maintenance: the stored retention policies, the archive pass over four modules of
// expired rows, and the database-wide VACUUM ANALYZE. Nothing here schedules them.
//
// Invariants: each operation holds one pooled connection for its whole run; the archive DELETEs
// are separate statements outside any transaction, so a pass that fails midway keeps the earlier
// modules' deletions and can simply be run again. An expired federation key that other rows still
// name (an attestation, a revocation, a queue row, a canonical binding, peer metadata) is kept and
// not counted: its public keys are what those rows' signatures are checked against, and one such
// key must not stop the pass. The same module names and rules as the SQLite passes.
// Not here: the SQLite passes (persist/store/sqlite/sqlite_retention.hpp), the pressure-gated
// retention run.
#pragma once

#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/sqlite/sqlite_retention.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <vector>

namespace morva::persist::store {
class PostgresBackend;
}

namespace morva::persist::engine {

// Ascending table_name (the server's collation). Errors (Backend): "retention pool: {}",
// "list_retention: {}", a damaged row's decode error.
[[nodiscard]] std::expected<std::vector<records::RetentionPolicyRow>, store::MaintenanceError> list_retention(
    const store::PostgresBackend& backend);

// Rows deleted per module ("telemetry", "secrets_access_log", "incidents",
// "federation_keys_expired"), all four always present. The cutoff seconds are sent as a double.
// Errors (Backend): "archive pool: {}", "DELETE telemetry: {}", "DELETE telemetry (custom): {}",
// "DELETE secrets access_log: {}", "DELETE incidents: {}", "DELETE federation_keys: {}".
[[nodiscard]] std::expected<records::ArchiveReport, store::MaintenanceError> archive_expired(
    const store::PostgresBackend& backend, const store::ArchiveWindow& window);

// "VACUUM ANALYZE" as a simple query; elapsed milliseconds saturate at u32. Errors (Backend):
// "vacuum pool: {}", "VACUUM ANALYZE: {}".
[[nodiscard]] std::expected<records::VacuumReport, store::MaintenanceError> vacuum(
    const store::PostgresBackend& backend);

}  // namespace morva::persist::engine
