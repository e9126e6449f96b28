// pg_row_to_group_version: version, snapshot, change_authorization, superseded_at, in that order.
#include "persist/store/postgres/pg_group_version_rows.hpp"

#include "persist/federation/group_version_rules.hpp"

#include <fmt/format.h>

#include <optional>

namespace morva::persist::store {
namespace {

constexpr std::string_view PG_GROUP_VERSIONS_TABLE = "federation_group_versions";

PgError damaged_pg_group_version(std::string_view reason) {
  return PgError{"", fmt::format("{}: {}", PG_GROUP_VERSIONS_TABLE, reason)};
}

}  // namespace

std::expected<records::GroupVersion, PgError> pg_row_to_group_version(PgRow row, records::CohortKind cohort,
                                                                      std::string_view group_key_id) {
  records::GroupVersion out;
  out.cohort = cohort;
  out.group_key_id = std::string(group_key_id);
  auto version = pg_read<std::int32_t>(row, "version");
  if (!version) return std::unexpected(damaged_pg_group_version(version.error().message));
  auto number = federation::group_version_number(*version);
  if (!number)
    return std::unexpected(
        damaged_pg_group_version(fmt::format("column version holds {}, not a version", *version)));
  out.version = *number;
  auto snapshot = pg_read<json::Value>(row, "snapshot");
  if (!snapshot) return std::unexpected(damaged_pg_group_version(snapshot.error().message));
  out.snapshot = std::move(*snapshot);
  auto authorization = pg_read<std::optional<json::Value>>(row, "change_authorization");
  if (!authorization) return std::unexpected(damaged_pg_group_version(authorization.error().message));
  out.authorization = std::move(*authorization);
  auto superseded_at = pg_read<Timestamp>(row, "superseded_at");
  if (!superseded_at) return std::unexpected(damaged_pg_group_version(superseded_at.error().message));
  out.superseded_at = *superseded_at;
  out.is_current = false;
  return out;
}

}  // namespace morva::persist::store
