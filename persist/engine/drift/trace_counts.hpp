// The granular counts over the stored trace events: distinct traces, traces whose conscience step
// overrode the action, identity changes (distinct agent names less one) and the audit-chain
// aggregate, each restricted to the trace filter and to the scopes the caller is admitted to.
//
// Invariants: every filter and scope value is bound; a stored override flag is read by its JSON
// value (true or 1), so a member of another type leaves its trace uncounted on both backends
// instead of failing the read for every caller. The audit gaps run only for a filter naming one
// agent, over the same clause and values as the totals.
// Not here: the filter builders (store/sqlite, store/postgres analytics filters).
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/store/analytics/analytics_records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morva::persist::engine::drift {

using analytics::ReadResult;

enum class TraceCount { traces, overrides, identity_changes };

[[nodiscard]] ReadResult<std::int64_t> count_trace_rows(const EngineHandles& engine, TraceCount what,
                                                        const records::TraceFilter& filter,
                                                        const std::optional<std::string>& caller);

[[nodiscard]] ReadResult<store::AuditChainAggregate> aggregate_audit_chain(
    const EngineHandles& engine, const records::TraceFilter& filter,
    const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::drift
