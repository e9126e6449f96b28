// Per-agent conscience-override rates within one deployment domain and window: each agent's
// overridden traces over its traces, beside the pooled rate of the whole selection, highest rate
// first (ties by agent id).
//
// Invariants: the override flag counts by its JSON value (true or 1) on both backends, so no
// stored payload can fail the read; events without an agent id belong to no agent and are left
// out of every figure, the pooled rate included.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/store/analytics/analytics_records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::engine::drift {

[[nodiscard]] analytics::ReadResult<std::vector<store::OverrideRateRow>> conscience_override_rates(
    const EngineHandles& engine, const std::string& deployment_domain, const records::TimeWindow& window,
    const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::drift
