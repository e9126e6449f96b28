// Cross-agent divergence: for every agent of one deployment domain with samples of a metric in a
// window (under the caller's admitted scope), its mean and its z-score against the population of
// agents' means, the most divergent first. The population statistics are computed over every
// agent, but at most MAX_AGENT_GROUPS rows come back (the most divergent), so neither the result
// nor the engine's memory grows with the number of agents.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/enums.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::engine::analytics {

// Errors: Backend "cross_agent_divergence ...".
[[nodiscard]] ReadResult<std::string> cross_agent_divergence(const EngineHandles& handles,
                                                             std::string_view deployment_domain,
                                                             const records::TimeWindow& window,
                                                             records::ScoringFactor metric,
                                                             const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::analytics
