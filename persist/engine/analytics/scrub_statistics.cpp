// The Postgres statement is here; the SQLite one is the store's (sqlite_query_scrub_totals).
#include "persist/engine/analytics/scrub_statistics.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/store/analytics/analytics_records.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/sqlite_aggregate_reads.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <fmt/format.h>

#include <vector>

namespace morva::persist::engine::analytics {
namespace {

// Counts scrubbed traces in a time window, in total and by trace level, and returns them as JSON.
// The inner query reduces events to one row per trace, and a single scrubbed event is enough to
// mark the trace; as each trace keeps one level, it falls into at most one level column. The one
// open "{}" takes the caller's scope condition. Both backends deliver the same totals type, from
// which the public function builds its record.
constexpr std::string_view PG_STATEMENT =
    "WITH traces AS ( SELECT trace_id, BOOL_OR(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level "
    "FROM "
    "morvalens.trace_events WHERE ts >= $1::timestamptz AND ts < $2::timestamptz AND {} GROUP BY trace_id ) "
    "SELECT "
    "COUNT(*) FILTER (WHERE scrubbed)::bigint AS total_scrubbed, COUNT(*) FILTER (WHERE scrubbed AND "
    "trace_level = "
    "'generic')::bigint AS c_generic, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'detailed')::bigint "
    "AS "
    "c_detailed, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'full_traces')::bigint AS c_full FROM "
    "traces";

std::expected<store::ScrubTotals, QueryError> totals_pg(const store::PostgresBackend& backend,
                                                        const records::TimeWindow& window,
                                                        const CallerScope& scope) {
  std::vector<store::PgParam> params{store::PgParam::text(store::pg_timestamp_text(window.since)),
                                     store::PgParam::text(store::pg_timestamp_text(window.until))};
  // The 2 stands for the window bounds already held as $1 and $2, so the scope's own parameters
  // start at $3 and must be appended directly behind them.
  auto clause =
      store::scope_bind::scope_clause_pg(scope.memberships(), "cohort_scope", "cohort_target_id", 2);
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  auto result = pg_run(backend, fmt::format(fmt::runtime(PG_STATEMENT), clause.fragment), params,
                       "aggregate_scrub_stats");
  MORVA_TRY(result);
  // An aggregate without GROUP BY yields exactly one row even when no trace matches, with counts
  // of 0, so another row count is an error and not an empty result.
  if (result->rows() != 1) return std::unexpected(QueryError::backend("aggregate_scrub_stats: no row"));
  const store::PgRow row{&*result, 0};
  store::ScrubTotals totals;
  auto total = store::pg_read<std::int64_t>(row, "total_scrubbed");
  if (!total)
    return std::unexpected(query_backend_failure("decode column total_scrubbed", total.error().message));
  totals.total_scrubbed = *total;
  const std::pair<std::string_view, records::TraceLevel> levels[] = {
      {"c_generic", records::TraceLevel::generic},
      {"c_detailed", records::TraceLevel::detailed},
      {"c_full", records::TraceLevel::full_traces}};
  for (const auto& [column, level] : levels) {
    auto n = store::pg_read<std::int64_t>(row, column);
    if (!n)
      return std::unexpected(
          query_backend_failure(fmt::format("decode column {}", column), n.error().message));
    // Levels with a count of zero are left out of the map: counts of 5, 0 and 2 give two entries.
    // The entries can add up to less than the total, since a scrubbed trace with a level outside
    // these three counts only in the total.
    if (*n > 0) totals.by_level.emplace(level, *n);
  }
  return totals;
}

}  // namespace

// The scope is resolved before a backend is touched, so an admission failure returns without
// running the totals query.
ReadResult<std::string> aggregate_scrub_stats(const EngineHandles& handles, const records::TimeWindow& window,
                                              const std::optional<std::string>& caller) {
  auto scope = resolve_caller_admission(handles, caller);
  MORVA_TRY(scope);
  auto totals = visit_backend(
      handles.backend, [&](const auto& backend) -> std::expected<store::ScrubTotals, QueryError> {
        if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, store::SqliteBackend>) {
          // Held while the store function runs its statement on this connection, and released when
          // the lambda returns.
          auto conn = backend.lock();
          return store::sqlite_query_scrub_totals(
              *conn, window, scope->memberships(),
              {"aggregate_scrub_stats prepare", "aggregate_scrub_stats query"});
        } else {
          return totals_pg(backend, window, *scope);
        }
      });
  if (!totals) return std::unexpected(query_failure(std::move(totals.error())));
  store::ScrubAggregate out;
  out.window = window;
  // On the Postgres path this is a number of traces, not of events: a trace with ten scrubbed
  // events adds 1.
  out.envelopes_scrubbed = totals->total_scrubbed;
  for (const auto& [level, n] : totals->by_level) out.by_trace_level.emplace(level, n);
  return json::write_compact(out);
}

}  // namespace morva::persist::engine::analytics
