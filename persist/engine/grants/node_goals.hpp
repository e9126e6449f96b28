// The engine's node-goal operations over the directory's goal slots: store one goal, read one by
// id, list by filter and retire, with the results as the goals' compact JSON.
//
// Invariants: a goal that reached here has decoded, so it carries its M-1 alignment; storage,
// the row-hash conflict rule and first-retirement-wins are the directory's (directory_goals.cpp).
// Not here: argument decoding (the UUID, time and filter texts), the Python conversion.
#pragma once

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/groups/goal.hpp"

#include <optional>
#include <string>

namespace morva::persist::engine::grants {

[[nodiscard]] federation::Result<void> put_goal(const BackendDispatch& backend, records::Goal goal);
// The stored goal as compact JSON, or none.
[[nodiscard]] federation::Result<std::optional<std::string>> morvanode_get_goal_json(
    const BackendDispatch& backend, const Uuid& goal_id);
// A compact JSON array, "[]" when nothing matches; ordered by declared_at, then goal_id.
[[nodiscard]] federation::Result<std::string> morvanode_list_goals_json(const BackendDispatch& backend,
                                                                        records::GoalsFilter filter);
[[nodiscard]] federation::Result<void> morvanode_retire_goal_json(const BackendDispatch& backend,
                                                                  const Uuid& goal_id, Timestamp retired_at);

}  // namespace morva::persist::engine::grants
