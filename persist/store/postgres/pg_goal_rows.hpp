// The Postgres decoder of one morvalens.goals row into a Goal, shared by the goal lookup and the
// listing (columns PG_GOAL_COLUMNS).
//
// Invariants: columns are read by name through the directory getters; goal_id (UUID) is read as
// its text and parsed; scope_kind and meta_dimension must be one of their closed texts and a
// cohort scope needs its cohort id.
// Not here: statements and the operations' error labels (directory_goals.cpp).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/goal.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <string_view>

namespace morva::persist::store {

// The goal select list on Postgres: the UUID key comes back as its lower-case hyphenated text.
inline constexpr std::string_view PG_GOAL_COLUMNS =
    "goal_id::text AS goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, "
    "meta_dimension, meta_rationale, meta_deliberation, retired_at";

// Errors (Backend): "decode column {}: {}", "unknown scope_kind: {}", "unknown meta_dimension: {}",
// "deliberation_ref decode: {}", "scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)".
[[nodiscard]] federation::Result<records::Goal> pg_row_to_goal(PgRow row);

}  // namespace morva::persist::store
