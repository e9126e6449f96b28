// The columns read in their fixed order, then the stored policy's own checks.
#include "persist/store/postgres/pg_retention_rows.hpp"

#include "base/try.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morva::persist::store {
namespace {

// Turns one result row into a retention policy, alone or paired with its table name. Both readers
// fetch columns through one helper, which rewraps a failed read as a backend MaintenanceError and
// keeps only its message. The listing form reads its extra column first, then hands the same row
// to the plain reader, so both forms apply the same policy checks.
template <class T>
std::expected<T, MaintenanceError> read_retention_column(PgRow row, std::string_view column) {
  auto v = pg_read<T>(row, column);
  if (!v) return std::unexpected(MaintenanceError::backend(std::move(v.error().message)));
  return std::move(*v);
}

}  // namespace

std::expected<records::RetentionPolicy, MaintenanceError> pg_row_to_retention_policy(PgRow row) {
  auto min_keep = read_retention_column<std::int64_t>(row, "min_keep_secs");
  MORVA_TRY(min_keep);
  auto time_column = read_retention_column<std::string>(row, "time_column");
  MORVA_TRY(time_column);
  // Both pressure columns may be NULL and then arrive as empty optionals; a NULL in the other
  // columns is an error.
  auto trigger = read_retention_column<std::optional<std::int64_t>>(row, "pressure_trigger_bytes");
  MORVA_TRY(trigger);
  auto target = read_retention_column<std::optional<std::int64_t>>(row, "pressure_target_bytes");
  MORVA_TRY(target);
  auto interval = read_retention_column<std::int64_t>(row, "interval_secs");
  MORVA_TRY(interval);
  // The values are judged only after all five reads, so an unreadable later column is reported
  // ahead of a negative earlier value.
  auto policy =
      records::retention_policy_from_stored(*min_keep, std::move(*time_column), *trigger, *target, *interval);
  MORVA_TRY(policy);
  return std::move(*policy);
}

std::expected<records::RetentionPolicyRow, MaintenanceError> pg_row_to_retention_policy_row(PgRow row) {
  auto table = read_retention_column<std::string>(row, "table_name");
  MORVA_TRY(table);
  auto policy = pg_row_to_retention_policy(row);
  MORVA_TRY(policy);
  return records::RetentionPolicyRow{std::move(*table), std::move(*policy)};
}

}  // namespace morva::persist::store
