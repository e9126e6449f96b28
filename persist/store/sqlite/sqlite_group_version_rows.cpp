// sqlite_row_to_group_version: reads version, snapshot, change_authorization, superseded_at in
// that order, so the first damaged column is always the one named.
#include "persist/store/sqlite/sqlite_group_version_rows.hpp"

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/federation/group_version_rules.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

namespace morva::persist::store {
namespace {

// Used only to word errors; the statement that produced the row belongs to the caller.
constexpr std::string_view SQLITE_GROUP_VERSIONS_TABLE = "federation_group_versions";

// Builds one sentence from table, column, complaint and cause, for example
// "federation_group_versions.version is not a version: 0". The two leading numbers stay 0, even
// when the cause is a failed column read, so the text alone carries the reason.
SqliteError damaged_sqlite_group_version(std::string_view column, std::string_view what,
                                         std::string_view cause) {
  return SqliteError{0, 0, fmt::format("{}.{} {}: {}", SQLITE_GROUP_VERSIONS_TABLE, column, what, cause)};
}

}  // namespace

std::expected<records::GroupVersion, SqliteError> sqlite_row_to_group_version(const SqliteStatement& row,
                                                                              records::CohortKind cohort,
                                                                              std::string_view group_key_id) {
  records::GroupVersion out;
  // The cohort and the group key are taken from the caller and not compared with the row, so the
  // statement must have selected by these same two values.
  out.cohort = cohort;
  out.group_key_id = std::string(group_key_id);

  auto version = sqlite_read<std::int64_t>(row, "version");
  if (!version)
    return std::unexpected(damaged_sqlite_group_version("version", "does not read", version.error().message));
  // The column is a signed 64-bit integer, so the range is checked before it becomes a version
  // number; 0 or a negative value ends the decode with the stored number in the text.
  auto number = federation::group_version_number(*version);
  if (!number)
    return std::unexpected(
        damaged_sqlite_group_version("version", "is not a version", std::to_string(*version)));
  out.version = *number;

  auto snapshot_text = sqlite_read<std::string>(row, "snapshot");
  if (!snapshot_text)
    return std::unexpected(
        damaged_sqlite_group_version("snapshot", "does not read", snapshot_text.error().message));
  // The text is only required to be JSON; whether it has the shape of a family or a community is
  // not checked here.
  auto snapshot = json::parse_text(*snapshot_text);
  if (!snapshot)
    return std::unexpected(damaged_sqlite_group_version("snapshot", "is not JSON", snapshot.error().text()));
  out.snapshot = std::move(*snapshot);

  auto authorization_text = sqlite_read<std::optional<std::string>>(row, "change_authorization");
  if (!authorization_text) {
    return std::unexpected(damaged_sqlite_group_version("change_authorization", "does not read",
                                                        authorization_text.error().message));
  }
  // Two layers are unwrapped: the read succeeded, and the column may still be NULL, which leaves
  // the authorization unset. An empty text is not NULL, so it goes to the parser and fails as not
  // JSON.
  if (*authorization_text) {
    auto authorization = json::parse_text(**authorization_text);
    if (!authorization) {
      return std::unexpected(
          damaged_sqlite_group_version("change_authorization", "is not JSON", authorization.error().text()));
    }
    out.authorization = std::move(*authorization);
  }

  // Read as a plain string, not an optional one: a superseded version must have its end time, and
  // a NULL fails the decode.
  auto superseded_text = sqlite_read<std::string>(row, "superseded_at");
  if (!superseded_text)
    return std::unexpected(
        damaged_sqlite_group_version("superseded_at", "does not read", superseded_text.error().message));
  auto superseded_at = parse_rfc3339(*superseded_text, Rfc3339Reading::strict);
  if (!superseded_at)
    return std::unexpected(
        damaged_sqlite_group_version("superseded_at", "is not RFC 3339", superseded_at.error().message()));
  out.superseded_at = *superseded_at;
  // Set for every decoded row without looking at a column, so this decoder must not be used for a
  // group's current version.
  out.is_current = false;
  return out;
}

}  // namespace morva::persist::store
