// Scoring-factor aggregates of a list of agents over a window: the ingest watermark, the result
// cache lookup under a key that covers the request and the watermark, and on a miss one aggregate
// per requested agent computed from the raw trace events (SQLite here; Postgres through
// `scoring_factor_counts`), with the drift z-score when a baseline window is given.
//
// Invariants: the result holds one aggregate per entry of the request, in request order, whether
// it was computed or served from the cache; a failed call caches nothing; every raw read applies
// the caller's cohort scope. Every aggregate is computed from the raw events, so its gap, identity
// and unsafe-action figures are always real counts.
// Not here: resolving the caller (subsystem 31), the hourly rollup.
#pragma once

#include "base/time.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/analytics/analytics_records.hpp"
#include "persist/store/analytics/repository_statistics.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

[[nodiscard]] std::expected<std::vector<ScoringFactorAggregate>, QueryError> aggregate_scoring_factors(
    const SqliteBackend& backend, std::span<const std::string> agent_id_hashes,
    const records::TimeWindow& window, const std::optional<records::TimeWindow>& baseline_window,
    const records::WriterMemberships* caller);
[[nodiscard]] std::expected<std::vector<ScoringFactorAggregate>, QueryError> aggregate_scoring_factors(
    const PostgresBackend& backend, std::span<const std::string> agent_id_hashes,
    const records::TimeWindow& window, const std::optional<records::TimeWindow>& baseline_window,
    const records::WriterMemberships* caller);

// One agent's aggregate from Postgres's raw events (four statements on one connection, released
// before the drift step so the drift read never waits on it).
[[nodiscard]] std::expected<ScoringFactorAggregate, QueryError> scoring_factor_counts(
    const PostgresBackend& backend, const std::string& agent_id_hash, const records::TimeWindow& window,
    const std::optional<records::TimeWindow>& baseline_window, const records::WriterMemberships* caller);

[[nodiscard]] ResultCacheKey scoring_factors_cache_key(
    std::span<const std::string> agent_id_hashes, const records::TimeWindow& window,
    const std::optional<records::TimeWindow>& baseline_window, const records::WriterMemberships* caller,
    std::int64_t ingest_watermark_ms, Duration bucket);

// One aggregate per entry of `agent_id_hashes`, in its order, taken from `aggregates` by id (a
// later element of one id replaces an earlier one); an id without an aggregate is skipped.
[[nodiscard]] std::vector<ScoringFactorAggregate> assemble_scoring_batch(
    std::vector<ScoringFactorAggregate> aggregates, std::span<const std::string> agent_id_hashes);

// About 24 buckets over the window, none shorter than 60 s: max(max(until - since, 1) / 24, 60).
[[nodiscard]] std::int64_t coherence_bucket_seconds(const records::TimeWindow& window);

}  // namespace morva::persist::store
