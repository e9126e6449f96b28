// The breaks in one agent's audit sequence within a window: for each place where the next present
// sequence number is more than one above the one before it, the two neighbouring numbers and the
// times of the rows that hold them, in ascending order of the later number.
//
// Invariants: only the rows the caller may read take part (a hidden row is a missing number); a
// stored time that does not read fails the read naming its column, never a made-up time.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/store/analytics/analytics_records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::engine::drift {

[[nodiscard]] analytics::ReadResult<std::vector<store::HashChainGap>> hash_chain_gaps(
    const EngineHandles& engine, const std::string& agent_id_hash, const records::TimeWindow& window,
    const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::drift
