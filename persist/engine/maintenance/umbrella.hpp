// The maintenance umbrella: the backend's vacuum, then its archive pass under the default window,
// with the wall-clock start and the elapsed time of both. Audit pruning is never part of it.
// Also the two steps on their own, by backend.
#pragma once

#include "persist/engine/engine_handles.hpp"
#include "persist/engine/maintenance/retention.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/sqlite/sqlite_retention.hpp"

namespace morva::persist::engine::maintenance {

[[nodiscard]] MaintenanceResult<records::VacuumReport> maintenance_vacuum(const BackendDispatch& backend);
[[nodiscard]] MaintenanceResult<records::ArchiveReport> maintenance_archive_expired(
    const BackendDispatch& backend, const store::ArchiveWindow& window);

// The vacuum's error ends it before the archive pass runs; the archive's error drops the vacuum's
// report.
[[nodiscard]] MaintenanceResult<records::MaintenanceReport> maintain(const BackendDispatch& backend);

// Whole milliseconds, truncated, saturating at the largest u32.
[[nodiscard]] std::uint32_t elapsed_ms(std::chrono::steady_clock::duration elapsed);

}  // namespace morva::persist::engine::maintenance
