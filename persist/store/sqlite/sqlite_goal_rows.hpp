// The SQLite decoder of one goals row into a Goal, shared by the goal lookup and the listing.
//
// Invariants: columns are read by name; goal_id must read as a UUID, the times as RFC 3339 and
// meta_deliberation (when neither NULL, empty nor the JSON null) as a deliberation reference; scope_kind and
// meta_dimension must be one of their closed texts, and a cohort scope needs its cohort id. Every refusal is
// a conversion failure naming the column, which the operation wraps with its own label; a damaged time never
// reads as the current time. Not here: statements and the operations' error labels (directory_goals.cpp).
#pragma once

#include "persist/records/groups/goal.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <string_view>

namespace morva::persist::store {

// The select list of every goal read on SQLite (Postgres: PG_GOAL_COLUMNS).
inline constexpr std::string_view GOAL_COLUMNS =
    "goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
    "meta_rationale, meta_deliberation, retired_at";

// The current row of a stepped statement selecting GOAL_COLUMNS.
[[nodiscard]] std::expected<records::Goal, SqliteError> sqlite_row_to_goal(const SqliteStatement& stmt);

// The stored meta_dimension outside the closed set: a conversion failure at position 6,
// "unknown meta_dimension: {stored}".
[[nodiscard]] SqliteError err_unknown_meta_dimension(std::string_view stored);

}  // namespace morva::persist::store
