// The goal bodies, one directory call each, results as compact JSON.
#include "persist/engine/grants/node_goals.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"

#include <utility>
#include <vector>

namespace morva::persist::engine::grants {

// The goal is moved on to the directory, whose result is returned unchanged.
federation::Result<void> put_goal(const BackendDispatch& backend, records::Goal goal) {
  return directory_of(backend).put_goal(std::move(goal));
}

federation::Result<std::optional<std::string>> morvanode_get_goal_json(const BackendDispatch& backend,
                                                                       const Uuid& goal_id) {
  auto goal = directory_of(backend).get_goal(goal_id);
  MORVA_TRY(goal);
  // An unknown id is a success holding no value, so callers can tell it from a failed read, which
  // MORVA_TRY has already returned.
  if (!*goal) return std::optional<std::string>();
  return std::optional<std::string>(json::write_compact(**goal));
}

federation::Result<std::string> morvanode_list_goals_json(const BackendDispatch& backend,
                                                          records::GoalsFilter filter) {
  // The filter is consumed by the call. A failed listing returns its error here and never becomes
  // an empty array.
  auto goals = directory_of(backend).list_goals(std::move(filter));
  MORVA_TRY(goals);
  return json::write_compact(*goals);
}

federation::Result<void> morvanode_retire_goal_json(const BackendDispatch& backend, const Uuid& goal_id,
                                                    Timestamp retired_at) {
  // The caller supplies the retirement time; no clock is read here.
  return directory_of(backend).retire_goal(goal_id, retired_at);
}

}  // namespace morva::persist::engine::grants
