// The trace reads of the engine: one page of trace summaries (newest first, keyset-paged), the
// summary of one trace, and one trace reconstructed whole (summary, events, LLM calls, envelope).
// Each resolves its caller first (caller_admission.hpp) and sees only the event rows the caller
// is admitted to: the detail's events and LLM calls are narrowed by the same scope as its summary
// (an LLM call by the event it belongs to), so a trace with one public row does not expose the
// rest. Results are compact JSON texts; none where the trace has no admitted row.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::engine::analytics {

// Errors: InvalidArgument "limit must be in 1..=10000, got {}", InvalidCursor "cursor version {}
// not supported (expected v1)", Backend "list_trace_summaries ...".
[[nodiscard]] ReadResult<std::string> list_trace_summaries(const EngineHandles& handles,
                                                           const records::TraceFilter& filter,
                                                           const std::optional<records::TraceCursor>& cursor,
                                                           std::int64_t limit,
                                                           const std::optional<std::string>& caller);

[[nodiscard]] ReadResult<std::optional<std::string>> get_trace_summary(
    const EngineHandles& handles, std::string_view trace_id, const std::optional<std::string>& caller);

[[nodiscard]] ReadResult<std::optional<std::string>> get_trace_detail(
    const EngineHandles& handles, std::string_view trace_id, const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::analytics
