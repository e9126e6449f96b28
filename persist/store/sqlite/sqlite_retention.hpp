// SQLite maintenance: the stored retention policies, the archive pass over four modules of
// expired rows, and VACUUM + ANALYZE.
//
// Invariants: each operation holds the connection lock from its first statement to its last, but
// for the archive's deletes, which go in short turns so that other writers get in between;
// every time comparison goes through julianday on both sides (by instant, never by text), and is
// strict; rows whose time is NULL or unreadable are never deleted. An expired federation key that
// other rows still refer to is kept (and not counted), so one referenced key cannot stop the pass.
// Not here: scheduling (the engine's maintenance operations decide when these run).
#pragma once

#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::store {

class SqliteBackend;

// The secrets access log is the record of who read which secret: no window reaches into its last
// 30 days, so no single call can erase it wholesale.
inline constexpr std::uint64_t SECRETS_ACCESS_LOG_FLOOR_SECS = 2'592'000;

// Each module's own default cutoff, or one cutoff of `seconds` for every module (the secrets
// access log never below SECRETS_ACCESS_LOG_FLOOR_SECS).
struct ArchiveWindow {
  struct SubstrateDefault {};
  struct Custom {
    std::uint64_t seconds = 0;
  };
  std::variant<SubstrateDefault, Custom> value;
};

// Ascending table_name. Error: Backend "list_retention: {}".
[[nodiscard]] std::expected<std::vector<records::RetentionPolicyRow>, MaintenanceError> list_retention(
    const SqliteBackend& backend);

// Rows deleted per module ("telemetry", "secrets_access_log", "incidents",
// "federation_keys_expired"). Errors: Backend "DELETE telemetry: {}", "DELETE telemetry (custom): {}",
// "DELETE secrets access_log: {}", "DELETE incidents: {}", "DELETE federation_keys: {}"; the
// deletions of earlier modules stay.
[[nodiscard]] std::expected<records::ArchiveReport, MaintenanceError> archive_expired(
    const SqliteBackend& backend, const ArchiveWindow& window);

// "VACUUM; ANALYZE;" with the elapsed time (lock wait included). Error: Backend "VACUUM: {}".
[[nodiscard]] std::expected<records::VacuumReport, MaintenanceError> vacuum(const SqliteBackend& backend);

}  // namespace morva::persist::store
