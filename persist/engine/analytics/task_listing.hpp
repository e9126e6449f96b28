// The task listing: tasks (the events sharing one task id) newest first by their earliest event,
// each with the summaries of its traces, keyset-paged on (earliest time, task id), which is
// unique per task. A task's class is one rule for both the label and the filter: the filter
// selects exactly the tasks labelled with that class (records::task_class_from_task_id), byte for
// byte on both backends.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/traces/trace_filters.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morva::persist::engine::analytics {

// The class of `column` by the labelling rule, as an SQL text expression (both dialects).
[[nodiscard]] std::string task_class_expression(std::string_view column, bool postgres);

// Errors: InvalidArgument "limit must be in [1, 10000], got {}", InvalidCursor "TaskCursor
// version {} unsupported; v1 only", Backend "list_tasks ...".
[[nodiscard]] ReadResult<std::string> list_tasks(const EngineHandles& handles,
                                                 const records::TaskFilter& filter,
                                                 const std::optional<records::TaskCursor>& cursor,
                                                 std::int64_t limit,
                                                 const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::analytics
