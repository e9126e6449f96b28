// The LLM-call reads: one page of calls (newest first) and the cost roll-up by model, agent,
// domain and in total. A call is visible only through the trace event it belongs to (its parent
// event), under the caller's admitted scope; a call without a stored parent event is never shown.
//
// The page order is (ts, trace id, attempt index, call id) descending; the call id makes the key
// unique, so calls sharing the first three are neither skipped nor repeated at a page boundary.
// The agent roll-up is bounded: at most MAX_AGENT_GROUPS agents, the most costly first.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/traces/llm_call_cursor.hpp"
#include "persist/records/traces/trace_filters.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace morva::persist::engine::analytics {

inline constexpr std::size_t MAX_AGENT_GROUPS = 1000;

// Errors: InvalidArgument "limit must be in [1, 10000], got {}", InvalidCursor "LlmCallCursor
// version {} unsupported; v1 only", Backend "list_llm_calls ...".
[[nodiscard]] ReadResult<std::string> list_llm_calls(const EngineHandles& handles,
                                                     const records::LlmCallFilter& filter,
                                                     const std::optional<records::LlmCallCursor>& cursor,
                                                     std::int64_t limit,
                                                     const std::optional<std::string>& caller);

[[nodiscard]] ReadResult<std::string> aggregate_llm_costs(const EngineHandles& handles,
                                                          const records::LlmCallFilter& filter,
                                                          const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::analytics
