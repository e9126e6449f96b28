// The reads' bodies. The store must give one aggregate per agent asked; any other count is a
// backend failure rather than a list that no longer lines up with the caller's.
#include "persist/engine/drift/score_reads.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/store/analytics/scoring_factors.hpp"
#include "persist/store/analytics/temporal_drift.hpp"

namespace morva::persist::engine::drift {

using analytics::query_failure;

analytics::ReadResult<std::vector<store::TemporalDriftRow>> temporal_drift(
    const EngineHandles& engine, const std::string& agent_id_hash, const records::TimeWindow& baseline,
    const records::TimeWindow& comparison, const std::optional<std::string>& caller) {
  // The admitted scope must exist before the backend is visited, since the store call narrows its
  // rows by memberships(); admission stays a local of this function, so it outlives the visit that
  // uses it.
  auto admission = analytics::resolve_caller_admission(engine, caller);
  MORVA_TRY(admission);
  auto rows = visit_backend(engine.backend, [&](const auto& b) {
    return store::temporal_drift(b, agent_id_hash, baseline, comparison, admission->memberships());
  });
  // The store's QueryError becomes the engine's ReadFailure here, so a caller handles one error
  // type whether admission or the query failed.
  if (!rows) return std::unexpected(query_failure(std::move(rows.error())));
  return std::move(*rows);
}

analytics::ReadResult<std::vector<store::ScoringFactorAggregate>> aggregate_scoring_factors(
    const EngineHandles& engine, const std::vector<std::string>& agent_id_hashes,
    const records::TimeWindow& window, const std::optional<records::TimeWindow>& baseline_window,
    const std::optional<std::string>& caller) {
  auto admission = analytics::resolve_caller_admission(engine, caller);
  MORVA_TRY(admission);
  auto aggregates = visit_backend(engine.backend, [&](const auto& b) {
    return store::aggregate_scoring_factors(b, agent_id_hashes, window, baseline_window,
                                            admission->memberships());
  });
  if (!aggregates) return std::unexpected(query_failure(std::move(aggregates.error())));
  // Aggregates are matched to agents by position alone. Asking for three hashes, one of them
  // repeated, needs three aggregates back; two would shift later figures onto the wrong agent.
  if (aggregates->size() != agent_id_hashes.size())
    return std::unexpected(query_failure(store::QueryError::backend(
        "aggregate_scoring_factors: the store returned a different number of aggregates than agents asked")));
  return std::move(*aggregates);
}

// Trace counts of 5, 0 and 3 give two items, emitted 2 and skipped 1. Emitted plus skipped equals
// the list's size, so a consumer can tell a short stream from a lost text.
ScoringStream walk_scoring_stream(const std::vector<store::ScoringFactorAggregate>& aggregates) {
  ScoringStream out;
  // front() on an empty vector is undefined behaviour, so an empty list leaves the summary as it
  // was constructed.
  if (!aggregates.empty()) {
    out.summary.cache_hit = aggregates.front().cache_hit;
    out.summary.evaluated_at_unix_ms = aggregates.front().evaluated_at_unix_ms;
  }
  for (const auto& aggregate : aggregates) {
    if (aggregate.trace_count <= 0) {
      ++out.summary.skipped;
      continue;
    }
    out.items.push_back(json::write_compact(aggregate));
    ++out.summary.emitted;
  }
  return out;
}

}  // namespace morva::persist::engine::drift
