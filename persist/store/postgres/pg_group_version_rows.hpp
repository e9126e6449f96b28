// The Postgres decoder of one morvalens.federation_group_versions row (a superseded version of a
// family or community group).
//
// Invariants: columns are read by name; a column that does not read as its type (or a version
// outside 1..GROUP_VERSION_MAX) fails the decode with a text naming the table and the column.
// Not here: the statements and the operations' error labels (directory_group_versions.cpp).
#pragma once

#include "persist/records/groups/cohort_group.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace morva::persist::store {

// Columns: version (int4), snapshot (jsonb), change_authorization (jsonb or NULL), superseded_at
// (timestamptz). The element is a history one (`is_current` false) of `cohort` and
// `group_key_id`. Error: the reason, e.g. "federation_group_versions: decode column snapshot: {}".
[[nodiscard]] std::expected<records::GroupVersion, PgError> pg_row_to_group_version(
    PgRow row, records::CohortKind cohort, std::string_view group_key_id);

}  // namespace morva::persist::store
