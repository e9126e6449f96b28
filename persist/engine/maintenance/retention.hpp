// Retention: the stored per-table policies (set, get, list) and the pass that applies each of
// them once, gated by the database size for a pressure-gated policy.
//
// Invariants: retention only ever touches the retention-managed tables below, each with the time
// columns it may be judged by: a policy naming any other table or column is refused when it is set
// and fails the pass when one is found stored, so no policy can empty the directory, the audit
// chain or the policies themselves. Policy numbers above the stored columns' range (2^63 - 1) are
// refused, never wrapped. The pass compares times by instant (julianday on SQLite), never by text,
// and a row without a time is never deleted. No transaction around a policy: on SQLite its rows go
// in short turns over runs of the rowid, each committing on its own (so an ingest waits for one
// turn, not the pass), on Postgres in one DELETE; a pass that fails keeps what went before.
#pragma once

#include "base/time.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::engine::maintenance {

template <class T>
using MaintenanceResult = std::expected<T, store::MaintenanceError>;

struct ManagedTable {
  std::string_view table;
  std::span<const std::string_view> time_columns;
};

// The backend's retention-managed tables (schema-qualified on Postgres).
[[nodiscard]] std::span<const ManagedTable> retention_managed_tables(bool postgres);

// The backend's own name of a managed table given by either backend's name ("trace_events" and
// "morvalens.trace_events" name one table on both); any other name unchanged.
[[nodiscard]] std::string retention_table_name(bool postgres, std::string_view table);

// Both names held to the identifier rule, then to the managed list: InvalidArgument otherwise.
[[nodiscard]] MaintenanceResult<void> check_retention_target(bool postgres, std::string_view table,
                                                             std::string_view time_column);

// The table by retention_table_name. Errors: InvalidArgument (identifier, unmanaged table, a
// number above 2^63 - 1), Backend
// "set_retention: {}" / "retention pool: {}".
[[nodiscard]] MaintenanceResult<void> set_retention(const BackendDispatch& backend,
                                                    const std::string& table_name,
                                                    const records::RetentionPolicy& policy);

// The table by retention_table_name; none when nothing is stored under it. Backend "get_retention: {}" /
// "retention pool: {}".
[[nodiscard]] MaintenanceResult<std::optional<records::RetentionPolicy>> get_retention(
    const BackendDispatch& backend, const std::string& table_name);

[[nodiscard]] MaintenanceResult<std::vector<records::RetentionPolicyRow>> list_retention(
    const BackendDispatch& backend);

// One report per stored policy, in table_name order. Errors: the listing's, InvalidArgument for a
// stored policy outside the managed list or a cutoff before the earliest representable time,
// Backend "retention pool: {}", "run_retention: {}" (SQLite), "pg_database_size: {}",
// "run_retention DELETE: {}" (Postgres).
[[nodiscard]] MaintenanceResult<std::vector<records::RetentionReport>> run_retention(
    const BackendDispatch& backend, Timestamp now);

}  // namespace morva::persist::engine::maintenance
