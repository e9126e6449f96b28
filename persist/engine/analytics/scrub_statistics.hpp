// Scrub statistics: how many traces of a window had personal data scrubbed from at least one of
// their events the caller may read, in total and per trace level.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"

#include <optional>
#include <string>

namespace morva::persist::engine::analytics {

// Errors: Backend "aggregate_scrub_stats ...".
[[nodiscard]] ReadResult<std::string> aggregate_scrub_stats(const EngineHandles& handles,
                                                            const records::TimeWindow& window,
                                                            const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::analytics
