// pg_row_to_group_version: version, snapshot, change_authorization, superseded_at, in that order.
#include "persist/store/postgres/pg_group_version_rows.hpp"

#include <fmt/format.h>

#include <optional>

#include "persist/federation/group_version_rules.hpp"

namespace morva::persist::store {
namespace {

constexpr std::string_view TABLE = "federation_group_versions";

std::string damaged(std::string_view reason) { return fmt::format("{}: {}", TABLE, reason); }

}  // namespace

std::expected<records::GroupVersion, std::string> pg_row_to_group_version(PgRow row, records::CohortKind cohort,
                                                                          std::string_view group_key_id) {
  records::GroupVersion out;
  out.cohort = cohort;
  out.group_key_id = std::string(group_key_id);
  auto version = pg_read<std::int32_t>(row, "version");
  if (!version) return std::unexpected(damaged(version.error()));
  auto number = federation::group_version_number(*version);
  if (!number) return std::unexpected(damaged(fmt::format("column version holds {}, not a version", *version)));
  out.version = *number;
  auto snapshot = pg_read<json::Value>(row, "snapshot");
  if (!snapshot) return std::unexpected(damaged(snapshot.error()));
  out.snapshot = std::move(*snapshot);
  auto authorization = pg_read<std::optional<json::Value>>(row, "change_authorization");
  if (!authorization) return std::unexpected(damaged(authorization.error()));
  out.authorization = std::move(*authorization);
  auto superseded_at = pg_read<Timestamp>(row, "superseded_at");
  if (!superseded_at) return std::unexpected(damaged(superseded_at.error()));
  out.superseded_at = *superseded_at;
  out.is_current = false;
  return out;
}

}  // namespace morva::persist::store
