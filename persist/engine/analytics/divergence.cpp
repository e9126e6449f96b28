// The per-agent means, the population statistics and the most divergent rows, in both dialects.
// The metric's member and event names are fixed texts chosen here, never the caller's; a payload
// member that is not a number counts as no sample, so one bad row cannot fail the statement.
#include "persist/engine/analytics/divergence.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/llm_calls.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/store/analytics/analytics_records.hpp"
#include "persist/store/analytics/analytics_rows.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace morva::persist::engine::analytics {
namespace {

using records::ScoringFactor;
using store::AgentMeanRow;
using store::PgParam;

// Both views point at string literals, which live as long as the program, so a MetricSource can be
// returned and kept by value. per_agent pastes the two texts straight into the statement instead
// of binding them, so they must stay constants.
struct MetricSource {
  std::string_view member;
  std::string_view event;
};

// Fixed texts of the statement; never the caller's.
MetricSource source_of(ScoringFactor metric) {
  switch (metric) {
    case ScoringFactor::csdma_plausibility:
      return {"csdma_plausibility_score", "DMA_RESULTS"};
    case ScoringFactor::dsdma_domain_alignment:
      return {"dsdma_domain_alignment", "DMA_RESULTS"};
    case ScoringFactor::idma_k_eff:
      return {"idma_k_eff", "IDMA_RESULT"};
    case ScoringFactor::idma_correlation_risk:
      return {"idma_correlation_risk", "IDMA_RESULT"};
    // This case leaves the switch for the return below it, which also gives a value to a metric
    // that matches none of the listed enumerators.
    case ScoringFactor::conscience_override_rate:
      break;
  }
  return {"action_was_overridden", "CONSCIENCE_RESULT"};
}

// The per-agent aggregate as a subquery: agent_id_hash, agent_name, mean, sample_count. A payload
// member that is not a number is no sample (on Postgres it would otherwise fail the statement).
std::string per_agent(bool postgres, ScoringFactor metric, std::string_view scope) {
  const std::string_view table = postgres ? "morvalens.trace_events" : "trace_events_visible";
  // Placeholders 1 to 3 are fixed here, so a caller must bind the domain, the window's start and
  // its end first, in that order, and number the scope's own placeholders from 4. The window is
  // half-open: an event at the start counts, one at the end does not, so adjoining windows share
  // no event.
  const std::string where =
      postgres
          ? fmt::format("deployment_domain = $1 AND ts >= $2::timestamptz AND ts < $3::timestamptz AND {}",
                        scope)
          : fmt::format("deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {}", scope);
  // The override rate is a share of traces, not of events. The inner query reduces each agent's
  // trace to 1 if at least one event in it was overridden, else 0. No event type is filtered in
  // the WHERE, so a trace without a conscience result still counts as 0. An agent with four
  // traces, one of them overridden twice, gets 1 / 4 = 0.25 and a sample_count of 4. Without the
  // CAST the integer division would give 0.
  if (metric == ScoringFactor::conscience_override_rate) {
    // SQLite's json_extract turns a JSON true into the integer 1, hence the comparison with 1,
    // while Postgres checks for a boolean before the cast. A missing member makes the condition
    // NULL or false, and the CASE then takes its ELSE 0.
    const std::string_view overridden =
        postgres
            ? "(event_type = 'CONSCIENCE_RESULT' AND jsonb_typeof(payload->'action_was_overridden') = "
              "'boolean' "
              "AND (payload->>'action_was_overridden')::bool)"
            : "(event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1)";
    return fmt::format(
        "SELECT agent_id_hash, MIN(agent_name) AS agent_name, CAST(SUM(o) AS {0}) / COUNT(*) AS mean, "
        "COUNT(*) AS "
        "sample_count FROM (SELECT agent_id_hash, MIN(agent_name) AS agent_name, MAX(CASE WHEN {1} THEN 1 "
        "ELSE 0 "
        "END) AS o FROM {2} WHERE {3} GROUP BY agent_id_hash, trace_id) per_trace WHERE agent_id_hash IS NOT "
        "NULL "
        "GROUP BY agent_id_hash",
        postgres ? "float8" : "REAL", overridden, table, where);
  }
  const auto s = source_of(metric);
  // The CASE has no ELSE, so a value of another JSON type becomes NULL. The outer query drops
  // those NULLs before it groups, which keeps them out of both AVG and COUNT(*): payloads 0.2,
  // "high" and 0.6 give a mean of 0.4 over 2 samples.
  const std::string value =
      postgres ? fmt::format(
                     "CASE WHEN jsonb_typeof(payload->'{0}') = 'number' THEN (payload->>'{0}')::float8 END",
                     s.member)
               : fmt::format(
                     "CASE WHEN json_type(payload, '$.{0}') IN ('integer','real') THEN json_extract(payload, "
                     "'$.{0}') END",
                     s.member);
  return fmt::format(
      "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(v) AS mean, COUNT(*) AS sample_count FROM "
      "(SELECT "
      "agent_id_hash, agent_name, {0} AS v FROM {1} WHERE {2} AND event_type = '{3}') samples WHERE v IS NOT "
      "NULL "
      "AND agent_id_hash IS NOT NULL GROUP BY agent_id_hash",
      value, table, where, s.event);
}

// Mean and sample standard deviation of the agents' means (0 below two agents), from the sum of
// squared deviations about the mean: two passes, so evenly spaced means give exact z-scores.
store::MeanAndDeviation population(std::int64_t n, double mean, double squared_deviations) {
  // The divisor n - 1 would be zero for one agent. With means 0.2, 0.4 and 0.6 the squared
  // deviations sum to 0.08, the variance is 0.08 / 2 = 0.04 and the deviation 0.2, so the outer
  // two agents lie one deviation from the mean.
  if (n < 2) return {mean, 0.0};
  const double variance = squared_deviations / static_cast<double>(n - 1);
  return {mean, variance > 0.0 ? std::sqrt(variance) : 0.0};
}

// An aggregate without GROUP BY yields one row even when no agent has samples; the COALESCEs then
// make it n = 0, m = 0 and ss = 0 instead of NULLs that the typed reads would have to handle. Each
// agent's mean weighs the same, whatever its sample count: means of 0.2 over 1 sample and 0.6 over
// 99 give m = 0.4.
std::string stats_sql(const std::string& inner) {
  return fmt::format(
      "WITH per_agent AS ({}), stats AS (SELECT COUNT(*) AS n, COALESCE(AVG(mean), 0.0) AS m FROM per_agent) "
      "SELECT stats.n AS n, stats.m AS m, COALESCE((SELECT SUM((p.mean - stats.m) * (p.mean - stats.m)) FROM "
      "per_agent p), 0.0) AS ss FROM stats",
      inner);
}
// m_position is the number of the placeholder that holds the population mean, bound after the
// values that inner already uses. Ties in distance are broken by the hash, so the LIMIT cuts at a
// repeatable place; COLLATE "C" makes Postgres compare bytes, as SQLite does by default.
std::string rows_sql(const std::string& inner, bool postgres, std::size_t m_position) {
  return fmt::format(
      "SELECT agent_id_hash, agent_name, mean, sample_count FROM ({}) per_agent ORDER BY ABS(mean - {}{}{}) "
      "DESC, "
      "agent_id_hash{} ASC LIMIT {}",
      inner, postgres ? "$" : "?", m_position, postgres ? "::float8" : "", postgres ? " COLLATE \"C\"" : "",
      MAX_AGENT_GROUPS);
}

std::expected<std::string, QueryError> divergence_sqlite(const store::SqliteBackend& backend,
                                                         std::string_view domain,
                                                         const records::TimeWindow& window,
                                                         ScoringFactor metric, const CallerScope& scope) {
  std::vector<SqliteValue> values{std::string(domain), store::sqlite_time_text(window.since),
                                  store::sqlite_time_text(window.until)};
  // The 3 is the count of values already bound, so the clause's placeholders follow on from them.
  // Its values must be appended in the clause's own order.
  auto clause =
      store::scope_bind::scope_clause_sqlite(scope.memberships(), "cohort_scope", "cohort_target_id", 3);
  append_texts(values, clause.values);
  const std::string inner = per_agent(false, metric, clause.fragment);
  // The lock is held to the end of the function, so the statistics and the rows are read under one
  // hold of it.
  auto conn = backend.lock();
  auto stats = sqlite_bound(*conn, stats_sql(inner), values, "cross_agent_divergence prepare",
                            "cross_agent_divergence query");
  MORVA_TRY(stats);
  auto row = stats->step();
  if (!row || !*row)
    return std::unexpected(QueryError::backend("cross_agent_divergence row: no statistics row"));
  auto n = store::sqlite_read<std::int64_t>(*stats, "n");
  auto m = store::sqlite_read<double>(*stats, "m");
  auto ss = store::sqlite_read<double>(*stats, "ss");
  if (!n || !m || !ss) return std::unexpected(QueryError::backend("cross_agent_divergence row: statistics"));
  const auto pop = population(*n, *m, *ss);
  // The mean goes last because inner appears unchanged in both statements and keeps its numbering.
  // With one scope value the list grows from 4 to 5 entries, and the mean is ?5.
  values.emplace_back(pop.mean);
  auto stmt = sqlite_bound(*conn, rows_sql(inner, false, values.size()), values,
                           "cross_agent_divergence prepare", "cross_agent_divergence query");
  MORVA_TRY(stmt);
  auto rows = store::sqlite_collect(*stmt, metric == ScoringFactor::conscience_override_rate
                                               ? store::sqlite_divergence_override_row
                                               : store::sqlite_divergence_metric_row);
  if (!rows)
    return std::unexpected(query_backend_failure("cross_agent_divergence row", rows.error().message));
  // The deviation is passed before the mean. Both are doubles, so the compiler would not notice a
  // swap.
  return json::write_compact(store::compute_z_scores(std::move(*rows), pop.deviation, pop.mean, metric));
}

std::expected<std::string, QueryError> divergence_pg(const store::PostgresBackend& backend,
                                                     std::string_view domain,
                                                     const records::TimeWindow& window, ScoringFactor metric,
                                                     const CallerScope& scope) {
  std::vector<PgParam> params{PgParam::text(domain), PgParam::text(store::pg_timestamp_text(window.since)),
                              PgParam::text(store::pg_timestamp_text(window.until))};
  auto clause =
      store::scope_bind::scope_clause_pg(scope.memberships(), "cohort_scope", "cohort_target_id", 3);
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  const std::string inner = per_agent(true, metric, clause.fragment);
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message));
  auto stats = (*conn)->execute(stats_sql(inner), params);
  if (!stats) return std::unexpected(query_backend_failure("cross_agent_divergence", stats.error().message));
  // The PgRow refers to the result by pointer, so stats has to outlive the reads made through it.
  const store::PgRow first{&*stats, 0};
  auto n = store::pg_read<std::int64_t>(first, "n");
  auto m = store::pg_read<double>(first, "m");
  auto ss = store::pg_read<double>(first, "ss");
  if (!n || !m || !ss) return std::unexpected(QueryError::backend("cross_agent_divergence: statistics row"));
  const auto pop = population(*n, *m, *ss);
  // Formatting a double with {} gives the shortest text that parses back to the same double, so
  // the ::float8 cast in rows_sql recovers the mean exactly.
  params.push_back(PgParam::text(fmt::format("{}", pop.mean)));
  auto result = (*conn)->execute(rows_sql(inner, true, params.size()), params);
  if (!result)
    return std::unexpected(query_backend_failure("cross_agent_divergence", result.error().message));
  std::vector<AgentMeanRow> rows;
  for (int r = 0; r < result->rows(); ++r) {
    const store::PgRow row{&*result, r};
    auto id = store::pg_read<std::string>(row, "agent_id_hash");
    auto name = store::pg_read<std::optional<std::string>>(row, "agent_name");
    auto mean = store::pg_read<double>(row, "mean");
    auto count = store::pg_read<std::int64_t>(row, "sample_count");
    // A NULL agent name passes this test, since name then holds an empty optional; only a failed
    // read stops here. One unreadable row fails the whole answer rather than leaving an agent out
    // unnoticed.
    if (!id || !name || !mean || !count)
      return std::unexpected(QueryError::backend("cross_agent_divergence: row"));
    rows.push_back({std::move(*id), std::move(*name), *mean, *count});
  }
  return json::write_compact(store::compute_z_scores(std::move(rows), pop.deviation, pop.mean, metric));
}

}  // namespace

ReadResult<std::string> cross_agent_divergence(const EngineHandles& handles,
                                               std::string_view deployment_domain,
                                               const records::TimeWindow& window, ScoringFactor metric,
                                               const std::optional<std::string>& caller) {
  // The scope is resolved before a backend is touched, and a failure here ends the call. Both
  // branches below narrow their statements by this scope.
  auto scope = resolve_caller_admission(handles, caller);
  MORVA_TRY(scope);
  auto result = visit_backend(handles.backend, [&](const auto& backend) {
    // The lambda is instantiated once for each backend type, and if constexpr discards the other
    // branch, which would not compile because each function takes just its own backend.
    if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, store::SqliteBackend>)
      return divergence_sqlite(backend, deployment_domain, window, metric, *scope);
    else
      return divergence_pg(backend, deployment_domain, window, metric, *scope);
  });
  if (!result) return std::unexpected(query_failure(std::move(result.error())));
  return std::move(*result);
}

}  // namespace morva::persist::engine::analytics
