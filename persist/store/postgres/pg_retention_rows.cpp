#include "persist/store/postgres/pg_retention_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morva::persist::store {
namespace {

template <class T>
std::expected<T, MaintenanceError> read_retention_column(PgRow row, std::string_view column) {
  auto v = pg_read<T>(row, column);
  if (!v) return std::unexpected(MaintenanceError::backend(std::move(v.error())));
  return std::move(*v);
}

}  // namespace

std::expected<records::RetentionPolicy, MaintenanceError> pg_row_to_retention_policy(PgRow row) {
  auto min_keep = read_retention_column<std::int64_t>(row, "min_keep_secs");
  if (!min_keep) return std::unexpected(std::move(min_keep.error()));
  auto time_column = read_retention_column<std::string>(row, "time_column");
  if (!time_column) return std::unexpected(std::move(time_column.error()));
  auto trigger = read_retention_column<std::optional<std::int64_t>>(row, "pressure_trigger_bytes");
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  auto target = read_retention_column<std::optional<std::int64_t>>(row, "pressure_target_bytes");
  if (!target) return std::unexpected(std::move(target.error()));
  auto interval = read_retention_column<std::int64_t>(row, "interval_secs");
  if (!interval) return std::unexpected(std::move(interval.error()));
  auto policy =
      records::retention_policy_from_stored(*min_keep, std::move(*time_column), *trigger, *target, *interval);
  if (!policy) return std::unexpected(MaintenanceError::backend(std::move(policy.error())));
  return std::move(*policy);
}

std::expected<records::RetentionPolicyRow, MaintenanceError> pg_row_to_retention_policy_row(PgRow row) {
  auto table = read_retention_column<std::string>(row, "table_name");
  if (!table) return std::unexpected(std::move(table.error()));
  auto policy = pg_row_to_retention_policy(row);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return records::RetentionPolicyRow{std::move(*table), std::move(*policy)};
}

}  // namespace morva::persist::store
