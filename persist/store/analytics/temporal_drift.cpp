// Temporal drift on both backends: SQLite fetches the values and computes the moments here;
// Postgres aggregates in SQL and only the final figures are computed here.
//
// Invariants: the SQLite lock is held across the four statements; statement texts vary only by
// the fixed metric table and the cohort-scope fragment; all values are bound. A SQLite event
// whose member does not read as a number is left out with the store's skip report (Postgres
// refuses such an event at insert).
// Not here: the cohort-scope rules (cohort_scope.hpp).
#include "persist/store/analytics/temporal_drift.hpp"

#include "base/try.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/skipped_rows.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <cmath>

namespace morva::persist::store {
namespace {

// Both texts are spliced into the SQL, not bound, so they must stay plain literals without quotes
// or braces from a caller.
struct Metric {
  DeviationMetric metric;
  std::string_view event_type;
  std::string_view member;
};
// The order here is the order of the result rows. Two metrics may share an event type and still
// run as separate statements, since their members are present or missing independently.
constexpr Metric METRICS[] = {
    {DeviationMetric::csdma_plausibility, "DMA_RESULTS", "csdma_plausibility_score"},
    {DeviationMetric::dsdma_domain_alignment, "DMA_RESULTS", "dsdma_domain_alignment"},
    {DeviationMetric::idma_k_eff, "IDMA_RESULT", "idma_k_eff"},
    {DeviationMetric::idma_correlation_risk, "IDMA_RESULT", "idma_correlation_risk"},
};

struct Moments {
  double n = 0, mean = 0, variance = 0;
};
// Needs at least one value, as an empty list would divide zero by zero; the caller checks this
// first. For 1, 2, 3 the mean is 2, the squares sum to 2 and the variance is 2 / 2 = 1.
Moments moments(const std::vector<double>& values) {
  Moments m;
  m.n = static_cast<double>(values.size());
  double sum = 0;
  for (double v : values) sum += v;
  m.mean = sum / m.n;
  // One value has no sample variance; it stays 0 instead of dividing by n - 1 = 0.
  if (values.size() < 2) return m;
  double squares = 0;
  for (double v : values) squares += (v - m.mean) * (v - m.mean);
  // Dividing by n - 1 matches VAR_SAMP, which the Postgres path uses, so both backends give the
  // same figures.
  m.variance = squares / (m.n - 1);
  return m;
}

}  // namespace

// A positive shift means the comparison mean is higher. With means 2 and 4, variances 1 and 4 and
// three values each, the shift is 2, the ratio 4, the squared error 1/3 + 4/3 = 5/3 and the
// significance 2 / 1.291 = 1.549.
TemporalDriftRow drift_figures(DeviationMetric metric, const records::TimeWindow& baseline,
                               const records::TimeWindow& comparison, double n_b, double m_b, double v_b,
                               double n_c, double m_c, double v_c) {
  TemporalDriftRow row{metric, baseline, comparison, m_c - m_b, 0.0, 0.0};
  double se2 = v_b / std::max(n_b, 1.0) + v_c / std::max(n_c, 1.0);
  if (v_b > 0) row.variance_ratio = v_c / v_b;
  // When neither window varies, for example with one value each, the error is 0 and the
  // significance stays 0 however large the shift is.
  if (se2 > 0) row.significance = row.mean_shift / std::sqrt(se2);
  return row;
}

std::expected<std::vector<TemporalDriftRow>, QueryError> temporal_drift(
    const SqliteBackend& backend, std::string_view agent_id_hash, const records::TimeWindow& baseline,
    const records::TimeWindow& comparison, const records::WriterMemberships* caller) {
  auto conn = backend.lock();
  // The 5 is the number of entries in params below; the scope's placeholders are numbered on from
  // it, so the two must change together.
  auto scope = scope_bind::scope_clause_sqlite(caller, "cohort_scope", "cohort_target_id", 5);
  const SqliteValue params[] = {std::string(agent_id_hash), sqlite_time_text(baseline.since),
                                sqlite_time_text(baseline.until), sqlite_time_text(comparison.since),
                                sqlite_time_text(comparison.until)};
  std::vector<TemporalDriftRow> out;
  for (const Metric& m : METRICS) {
    // The WHERE admits only rows inside one of the windows, so ELSE 1 can only mean the comparison
    // window. The IS NOT NULL test drops events without the member before they reach the reading
    // loop. The plain braces are filled in order, which is why the member is passed twice.
    std::string sql = fmt::format(
        "SELECT event_id, CASE WHEN ts >= ?2 AND ts < ?3 THEN 0 ELSE 1 END AS win, json_extract(payload, "
        "'$.{}') AS v "
        "FROM trace_events_visible WHERE agent_id_hash = ?1 AND event_type = '{}' AND {} AND "
        "json_extract(payload, "
        "'$.{}') "
        "IS NOT NULL AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5))",
        m.member, m.event_type, scope.fragment, m.member);
    auto stmt = conn->prepare(sql);
    if (!stmt) return std::unexpected(query_backend_failure("temporal_drift prepare", stmt.error().message));
    if (auto bound = bind_values(*stmt, params); !bound)
      return std::unexpected(query_backend_failure("temporal_drift query", bound.error().message));
    if (auto bound = scope.bind(*stmt); !bound)
      return std::unexpected(query_backend_failure("temporal_drift query", bound.error().message));
    std::size_t bound_count = std::size(params) + scope.values.size();
    // SQLite treats an unbound parameter as NULL and reports nothing, so a numbering slip would
    // look like a window without data. Comparing the counts turns it into an error.
    if (static_cast<std::size_t>(stmt->parameter_count()) != bound_count) {
      return std::unexpected(query_backend_failure(
          "temporal_drift query",
          fmt::format("statement takes {} parameters, {} bound", stmt->parameter_count(), bound_count)));
    }
    std::vector<double> base, comp;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(query_backend_failure("temporal_drift row", row.error().message));
      if (!*row) break;
      auto win = sqlite_read<std::int64_t>(*stmt, 1);
      // This column is computed by the statement itself, so failing to read it ends the query,
      // unlike a damaged stored score, which costs only its own event.
      if (!win) return std::unexpected(query_backend_failure("temporal_drift win", win.error().message));
      auto v = sqlite_read<double>(*stmt, 2);
      if (!v) {
        // One damaged event leaves only itself out of the moments, named so it can be mended.
        auto event = sqlite_read<std::int64_t>(*stmt, 0);
        // If the event id cannot be read either, the report goes out with an empty name and the
        // loop carries on.
        report_skipped_row("temporal_drift", event ? std::to_string(*event) : std::string(),
                           fmt::format("trace_events.payload member {}: {}", m.member, v.error().message));
        continue;
      }
      (*win == 0 ? base : comp).push_back(*v);
    }
    // Checked after the skips, since damaged events may have emptied a window. It also keeps the
    // empty list away from moments.
    if (base.empty() || comp.empty()) continue;
    Moments b = moments(base), c = moments(comp);
    out.push_back(
        drift_figures(m.metric, baseline, comparison, b.n, b.mean, b.variance, c.n, c.mean, c.variance));
  }
  return out;
}

std::expected<std::vector<TemporalDriftRow>, QueryError> temporal_drift(
    const PostgresBackend& backend, std::string_view agent_id_hash, const records::TimeWindow& baseline,
    const records::TimeWindow& comparison, const records::WriterMemberships* caller) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(QueryError::backend(fmt::format("pool: {}", conn.error().message())));
  auto scope = scope_bind::scope_clause_pg(caller, "cohort_scope", "cohort_target_id", 5);
  std::vector<PgParam> params = {
      PgParam::text(agent_id_hash), PgParam::text(pg_timestamp_text(baseline.since)),
      PgParam::text(pg_timestamp_text(baseline.until)), PgParam::text(pg_timestamp_text(comparison.since)),
      PgParam::text(pg_timestamp_text(comparison.until))};
  // The scope's parameters go after the five fixed ones, matching the numbers its fragment was
  // built with.
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  std::vector<TemporalDriftRow> out;
  for (const Metric& m : METRICS) {
    // One scan serves both windows: a CASE without ELSE gives NULL outside its window, and AVG and
    // VAR_SAMP ignore NULL. The numbered format fields let one argument fill many places.
    std::string sql = fmt::format(
        "SELECT AVG(CASE WHEN ts >= $2 AND ts < $3 THEN (payload->>'{0}')::float8 END) AS base_m, "
        "VAR_SAMP(CASE WHEN ts >= $2 AND ts < $3 THEN (payload->>'{0}')::float8 END) AS base_v, "
        "COUNT(*) FILTER (WHERE ts >= $2 AND ts < $3 AND payload ? '{0}') AS base_n, "
        "AVG(CASE WHEN ts >= $4 AND ts < $5 THEN (payload->>'{0}')::float8 END) AS comp_m, "
        "VAR_SAMP(CASE WHEN ts >= $4 AND ts < $5 THEN (payload->>'{0}')::float8 END) AS comp_v, "
        "COUNT(*) FILTER (WHERE ts >= $4 AND ts < $5 AND payload ? '{0}') AS comp_n "
        "FROM morvalens.trace_events WHERE agent_id_hash = $1 AND event_type = '{1}' AND payload ? '{0}' AND "
        "{2} "
        "AND ((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5))",
        m.member, m.event_type, scope.fragment);
    auto result = (*conn)->execute(sql, params);
    if (!result)
      return std::unexpected(
          QueryError::backend(fmt::format("temporal_drift query: {}", result.error().message)));
    // Aggregates without GROUP BY always return exactly one row, even when no event matches, so
    // row 0 exists.
    PgRow row{&*result, 0};
    auto base_n = pg_analytics_get<std::int64_t>(row, "base_n");
    MORVA_TRY(base_n);
    auto comp_n = pg_analytics_get<std::int64_t>(row, "comp_n");
    MORVA_TRY(comp_n);
    // Read before the averages, which are NULL for a window without values.
    if (*base_n == 0 || *comp_n == 0) continue;
    double figures[4]{};
    const char* names[] = {"base_m", "comp_m", "base_v", "comp_v"};
    for (int i = 0; i < 4; ++i) {
      // VAR_SAMP is NULL for a single value; reading it as 0 gives the same result as moments.
      auto v = pg_analytics_get<std::optional<double>>(row, names[i]);
      MORVA_TRY(v);
      figures[i] = v->value_or(0.0);
    }
    // The figures are stored both means first, then both variances, while drift_figures takes each
    // window's mean and variance together, hence the indexes 0, 2 and 1, 3.
    out.push_back(drift_figures(m.metric, baseline, comparison, static_cast<double>(*base_n), figures[0],
                                figures[2], static_cast<double>(*comp_n), figures[1], figures[3]));
  }
  return out;
}

}  // namespace morva::persist::store
