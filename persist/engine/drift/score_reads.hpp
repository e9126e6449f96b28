// The reads over agents' decision scores, each after the caller's admission: the temporal drift
// of one agent between a baseline and a comparison window, and the scoring-factor aggregates of
// one agent, of a list of agents, or of a list walked into a stream of JSON texts.
//
// Invariants: the figures are the store's (temporal_drift.hpp, scoring_factors.hpp), asked once
// per call with the admitted scope; the list keeps the caller's order and repeats. A stream holds
// one text per aggregate that has traces, in list order, and its summary counts the others.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/store/analytics/analytics_records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::engine::drift {

[[nodiscard]] analytics::ReadResult<std::vector<store::TemporalDriftRow>> temporal_drift(
    const EngineHandles& engine, const std::string& agent_id_hash, const records::TimeWindow& baseline,
    const records::TimeWindow& comparison, const std::optional<std::string>& caller);

// One aggregate per entry of `agent_id_hashes`, in its order.
[[nodiscard]] analytics::ReadResult<std::vector<store::ScoringFactorAggregate>> aggregate_scoring_factors(
    const EngineHandles& engine, const std::vector<std::string>& agent_id_hashes,
    const records::TimeWindow& window, const std::optional<records::TimeWindow>& baseline_window,
    const std::optional<std::string>& caller);

struct ScoringStream {
  std::vector<std::string> items;  // ScoringFactorAggregate JSON texts
  store::StreamSummary summary;
};

// The summary's cache_hit and evaluated_at come from the list's first aggregate, skipped or not.
[[nodiscard]] ScoringStream walk_scoring_stream(const std::vector<store::ScoringFactorAggregate>& aggregates);

}  // namespace morva::persist::engine::drift
