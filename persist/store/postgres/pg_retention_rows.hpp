// The Postgres reader of one morvalens.retention_policies row.
//
// Invariants: columns are found by name and read in the order min_keep_secs, time_column,
// pressure_trigger_bytes, pressure_target_bytes, interval_secs (table_name first for the listing
// form); updated_at is never read. A column that does not read is the maintenance Backend error
// "decode column {}: {}" and a negative stored value the Backend error of
// retention_policy_from_stored: a damaged policy is refused, never read as 0 and never a crash.
// Not here: the retention statements and their labels (the maintenance operations).
#pragma once

#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_retention.hpp"

#include <expected>

namespace morva::persist::store {

[[nodiscard]] std::expected<records::RetentionPolicy, MaintenanceError> pg_row_to_retention_policy(PgRow row);

// table_name, then the policy.
[[nodiscard]] std::expected<records::RetentionPolicyRow, MaintenanceError> pg_row_to_retention_policy_row(
    PgRow row);

}  // namespace morva::persist::store
