// Temporal drift of one agent's decision scores between a baseline and a comparison window: per
// score, the mean shift, the variance ratio and the Welch t statistic of the shift.
//
// Invariants: the four scores come from a fixed table (never from the caller) and are reported in
// its order; a score gets a row only when both windows hold a value for it; every ratio with a
// divisor that is not positive (or NaN) is 0.
// Not here: decoding the windows or resolving the caller (the engine operation does that).
#pragma once

#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/analytics/analytics_records.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

// `caller` null: public cohort kinds only. Errors: QueryError::Backend, SQLite
// "temporal_drift prepare|query|row|win|v: {}", Postgres "pool: {}", "temporal_drift query: {}",
// "decode column {}: {}".
[[nodiscard]] std::expected<std::vector<TemporalDriftRow>, QueryError> temporal_drift(
    const SqliteBackend& backend, std::string_view agent_id_hash, const records::TimeWindow& baseline,
    const records::TimeWindow& comparison, const records::WriterMemberships* caller);
[[nodiscard]] std::expected<std::vector<TemporalDriftRow>, QueryError> temporal_drift(
    const PostgresBackend& backend, std::string_view agent_id_hash, const records::TimeWindow& baseline,
    const records::TimeWindow& comparison, const records::WriterMemberships* caller);

// The figures of one score from the two windows' counts, means and sample variances.
[[nodiscard]] TemporalDriftRow drift_figures(DeviationMetric metric, const records::TimeWindow& baseline,
                                             const records::TimeWindow& comparison, double n_b, double m_b,
                                             double v_b, double n_c, double m_c, double v_c);

}  // namespace morva::persist::store
