// The task and LLM-call filters of the analytics listings, the task classification of a task id,
// the LLM-call cursor's checks, and the metric argument of the divergence read.
//
// Invariants: filters are only read; every member is optional (absent or null: no condition) and
// the array form needs every position. `task_class_of` is the one definition of the task classes:
// its rules are tried in order, byte-wise and case-sensitively.
// Not here: the time window, trace filter and the other cursors (analytics_filters.hpp), the
// LLM-call cursor record (llm_call_cursor.hpp), the statements that apply the filters.
#pragma once

#include "base/json/json.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/store_backend.hpp"
#include "persist/records/time_window.hpp"
#include "persist/records/traces/llm_call_cursor.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::records {

// A task is the set of traces that share a task id.
struct TaskFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<TaskClass> task_class;
  bool operator==(const TaskFilter&) const = default;
};

// Agent members test the call's parent trace event.
struct LlmCallFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> model;
  std::optional<LlmCallStatus> status;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
  bool operator==(const LlmCallFilter&) const = default;
};

// The class of a task id: "qa_" or "qa-eval" prefix: qa_eval; "real_user_discord_",
// "real_user_cli_", "real_user_api_" prefixes; then "wakeup" anywhere: wakeup_ritual; then
// "discord_" prefix: discord; else other.
[[nodiscard]] TaskClass task_class_of(std::string_view task_id);

// The cursor check of Engine.list_llm_calls: version exactly "v1", else "LlmCallCursor version {}
// unsupported; v1 only" (SQLite) or "... unsupported; v0.5.5 ships v1" (Postgres); on Postgres
// also "last_attempt_index {} out of i32 range" above 2147483647.
[[nodiscard]] std::expected<void, QueryError> check_llm_call_cursor(const LlmCallCursor& cursor,
                                                                    StoreBackend backend);

// The `metric` argument of cross_agent_divergence: plain text, read as the JSON string holding
// it; failure "DeviationMetric decode: {reader}".
[[nodiscard]] std::expected<DeviationMetric, QueryError> deviation_metric_from_argument(
    std::string_view metric);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::TaskFilter>;
extern template struct morva::json::Codecs<morva::persist::records::LlmCallFilter>;
