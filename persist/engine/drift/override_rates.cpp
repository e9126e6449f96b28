// The per-agent counts in both dialects, then the pooled rate and the order, worked out the same
// way for both.
#include "persist/engine/drift/override_rates.hpp"

#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/store/analytics/analytics_rows.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/pg_analytics_filters.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::persist::engine::drift {
namespace {

using analytics::query_failure;
using store::QueryError;
using Rows = std::vector<store::OverrideRateRow>;

// SQLite supplies only the two counts per agent; rate, average and order are worked out in C++
// afterwards, whereas the PostgreSQL overload leaves those to the statement.
std::expected<Rows, QueryError> rates_on(const store::SqliteBackend& backend, const std::string& domain,
                                         const records::TimeWindow& window,
                                         const records::WriterMemberships* scope) {
  auto clause = store::scope_bind::scope_clause_sqlite(scope, "cohort_scope", "cohort_target_id", 3);
  const auto values = store::window_scope_params(domain, store::sqlite_time_text(window.since),
                                                 store::sqlite_time_text(window.until), clause.values);
  // The inner grouping makes one row per agent and trace, and MAX turns it into 1 if any of its
  // events was overridden, so a trace with three overrides counts once. The window applies to
  // events, not to whole traces: an override outside it is not seen, even if the trace has other
  // events inside. json_extract yields 1 for a JSON true, so true and 1 both match.
  // MIN(agent_name) settles on one name when an agent has used several.
  const std::string sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, trace_id, MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract( "
      "payload, "
      "'$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS was_overridden FROM trace_events_visible WHERE "
      "deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND agent_id_hash IS NOT NULL AND {} GROUP BY "
      "agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) "
      "AS "
      "deployment_domain, SUM(was_overridden) AS override_count, COUNT(*) AS trace_count FROM per_trace "
      "GROUP BY "
      "agent_id_hash",
      clause.fragment);
  // Declared outside the block so that the counts outlive the connection lock, which ends with the
  // block; the arithmetic and the sort then run without holding up other users of the connection.
  std::vector<store::AgentOverrideCountRow> counts;
  {
    auto conn = backend.lock();
    auto stmt = analytics::sqlite_bound(conn.db(), sql, values, "conscience_override_rates prepare",
                                        "conscience_override_rates query");
    MORVA_TRY(stmt);
    auto rows = store::sqlite_collect(*stmt, store::sqlite_override_count_row);
    if (!rows)
      return std::unexpected(
          store::query_backend_failure("conscience_override_rates row", rows.error().message));
    counts = std::move(*rows);
  }
  // Has to run before the next statement, which moves `counts` away.
  const double average = store::domain_average_override_rate(counts);
  Rows out = store::build_override_rate_rows(std::move(counts), average);
  // Highest rate first, and equal rates by ascending agent_id_hash, the same two keys as the ORDER
  // BY of the PostgreSQL statement. Without the second key the order of ties would depend on how
  // the rows came in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.override_rate != b.override_rate) return a.override_rate > b.override_rate;
    return a.agent_id_hash < b.agent_id_hash;
  });
  return out;
}

// Here the statement does the arithmetic too. `dom` pools the counts: agents with 1 of 2 and 1 of
// 8 traces overridden give 2 / 10 = 0.2, not the mean of 0.5 and 0.125. The casts to float8 come
// before the divisions, which would otherwise cut whole numbers to 0.
std::expected<Rows, QueryError> rates_on(const store::PostgresBackend& backend, const std::string& domain,
                                         const records::TimeWindow& window,
                                         const records::WriterMemberships* scope) {
  auto clause = store::scope_bind::scope_clause_pg(scope, "cohort_scope", "cohort_target_id", 3);
  std::vector<store::PgParam> params{store::PgBoundValue::text(domain).param,
                                     store::PgBoundValue::timestamp(window.since).param,
                                     store::PgBoundValue::timestamp(window.until).param};
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  // A payload without action_was_overridden makes the test NULL, which BOOL_OR skips; if nothing
  // else decides, the trace is NULL and the CASE counts it as 0. The IN list accepts JSON true and
  // 1, as the SQLite form does. NULLIF and COALESCE cover a sum of no traces, and a domain without
  // matching rows yields an empty result, since the rows come from per_agent.
  const std::string sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, trace_id, BOOL_OR( (event_type = 'CONSCIENCE_RESULT' AND "
      "payload->'action_was_overridden' "
      "IN ('true'::jsonb, '1'::jsonb)) ) AS was_overridden FROM morvalens.trace_events WHERE "
      "deployment_domain = $1 "
      "AND ts >= $2 AND ts < $3 AND agent_id_hash IS NOT NULL AND {} GROUP BY agent_id_hash, trace_id ), "
      "per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END)::bigint AS override_count, "
      "COUNT(*)::bigint AS trace_count FROM per_trace GROUP BY agent_id_hash ), dom AS ( SELECT "
      "SUM(override_count)::float8 / NULLIF(SUM(trace_count), 0)::float8 AS domain_avg_rate FROM per_agent ) "
      "SELECT pa.agent_id_hash, pa.agent_name, pa.deployment_domain, pa.override_count, pa.trace_count, CASE "
      "WHEN "
      "pa.trace_count = 0 THEN 0.0::float8 ELSE pa.override_count::float8 / pa.trace_count::float8 END AS "
      "override_rate, COALESCE(d.domain_avg_rate, 0.0::float8) AS domain_avg_rate FROM per_agent pa CROSS "
      "JOIN dom "
      "d ORDER BY override_rate DESC, pa.agent_id_hash ASC",
      clause.fragment);
  auto rows = analytics::pg_run(backend, sql, params, "conscience_override_rates");
  MORVA_TRY(rows);
  Rows out;
  for (int r = 0; r < rows->rows(); ++r) {
    const store::PgRow row{&*rows, r};
    store::OverrideRateRow item;
    auto rate = store::pg_analytics_get_f64(row, "override_rate");
    MORVA_TRY(rate);
    auto average = store::pg_analytics_get_f64(row, "domain_avg_rate");
    MORVA_TRY(average);
    // Read as a required string because the statement drops rows whose agent_id_hash is NULL. The
    // name is optional: MIN over names that are all NULL is NULL.
    auto id = store::pg_analytics_get_string(row, "agent_id_hash");
    MORVA_TRY(id);
    auto name = store::pg_analytics_get_opt_string(row, "agent_name");
    MORVA_TRY(name);
    auto dom = store::pg_analytics_get_opt_string(row, "deployment_domain");
    MORVA_TRY(dom);
    auto overrides = store::pg_analytics_get_i64(row, "override_count");
    MORVA_TRY(overrides);
    auto traces = store::pg_analytics_get_i64(row, "trace_count");
    MORVA_TRY(traces);
    // The last member is the agent's rate relative to the domain: 0.5 against an average of 0.2
    // gives 2.5, and 0.125 gives 0.625. An average of 0 means that no trace was overridden, and
    // the ratio is set to 0 instead of dividing by it.
    out.push_back({std::move(*id), std::move(*name), std::move(*dom), *overrides, *traces, *rate, *average,
                   *average > 0.0 ? *rate / *average : 0.0});
  }
  return out;
}

}  // namespace

// Resolves what the caller may read before any counting. The scope limits the rows that are
// counted, so the domain average is also that of the visible rows, and two callers can get
// different rates for the same agent and window.
analytics::ReadResult<Rows> conscience_override_rates(const EngineHandles& engine,
                                                      const std::string& deployment_domain,
                                                      const records::TimeWindow& window,
                                                      const std::optional<std::string>& caller) {
  auto admission = analytics::resolve_caller_admission(engine, caller);
  MORVA_TRY(admission);
  auto rows = visit_backend(engine.backend, [&](const auto& b) {
    return rates_on(b, deployment_domain, window, admission->memberships());
  });
  if (!rows) return std::unexpected(query_failure(std::move(rows.error())));
  return std::move(*rows);
}

}  // namespace morva::persist::engine::drift
