// The SQLite decoder of one federation_group_versions row (a superseded version of a family or
// community group).
//
// Invariants: a stored value is never replaced by a stand-in. A snapshot or change_authorization
// that is not JSON, a superseded_at that is not RFC 3339, or a version outside 1..GROUP_VERSION_MAX
// fails the decode with a text naming the table and the column.
// Not here: the statements and the operations' error labels (directory_group_versions.cpp).
#pragma once

#include "persist/records/groups/cohort_group.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace morva::persist::store {

// The current row of a stepped statement selecting version, snapshot, change_authorization and
// superseded_at, as a history element (`is_current` false) of `cohort` and `group_key_id`.
// Error: the reason, e.g. "federation_group_versions.snapshot is not JSON: {cause}".
[[nodiscard]] std::expected<records::GroupVersion, SqliteError> sqlite_row_to_group_version(
    const SqliteStatement& row, records::CohortKind cohort, std::string_view group_key_id);

}  // namespace morva::persist::store
