// One windowed statement for both dialects: each present sequence number beside the one before it
// (LAG), keeping the pairs more than one apart.
#include "persist/engine/drift/chain_gaps.hpp"

#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/store/analytics/analytics_rows.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/pg_analytics_filters.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <fmt/format.h>

namespace morva::persist::engine::drift {
namespace {

using analytics::query_failure;
using store::QueryError;

// The placeholders are, in order, table, agent, start, end and scope condition. Numbers 5, 6, 9
// give one row, (6, 9); a repeated number is no gap. All filters stand inside the CTE, so LAG sees
// only rows that pass them: if 6 of 5, 6, 7 is hidden from the caller, (5, 7) is reported. The
// first row in the window has no predecessor and is dropped, so a break across the window's start
// does not appear. The start is inclusive, the end exclusive.
constexpr std::string_view GAPS_SQL =
    "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS "
    "prev_seq, "
    "LAG(ts) OVER w AS prev_ts FROM {} WHERE agent_id_hash = {} AND ts >= {} AND ts < {} AND {} AND "
    "audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT prev_seq, seq, "
    "prev_ts, ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1 ORDER BY seq";

// Overload for SQLite; visit_backend in hash_chain_gaps chooses between the two by the backend's
// type, so both need the same parameters and result.
std::expected<std::vector<store::HashChainGap>, QueryError> gaps_on(const store::SqliteBackend& backend,
                                                                    const std::string& agent,
                                                                    const records::TimeWindow& window,
                                                                    const records::WriterMemberships* scope) {
  // Agent, start and end take the first three parameters, hence the 3; the values of the scope
  // clause must follow them in the same order in which the clause numbers them.
  auto clause = store::scope_bind::scope_clause_sqlite(scope, "cohort_scope", "cohort_target_id", 3);
  const auto values = store::window_scope_params(agent, store::sqlite_time_text(window.since),
                                                 store::sqlite_time_text(window.until), clause.values);
  const std::string sql =
      fmt::format(fmt::runtime(GAPS_SQL), "trace_events_visible", "?1", "?2", "?3", clause.fragment);
  // Held until the function returns, because the statement runs on this connection while the rows
  // are collected. Being declared before `stmt`, it is also released after it.
  auto conn = backend.lock();
  auto stmt =
      analytics::sqlite_bound(conn.db(), sql, values, "hash_chain_gaps prepare", "hash_chain_gaps query");
  MORVA_TRY(stmt);
  auto rows = store::sqlite_collect(
      *stmt, [&](const store::SqliteStatement& row) { return store::sqlite_hash_chain_gap_row(row, agent); });
  if (!rows)
    return std::unexpected(store::query_backend_failure("hash_chain_gaps row", rows.error().message));
  return std::move(*rows);
}

std::expected<std::vector<store::HashChainGap>, QueryError> gaps_on(const store::PostgresBackend& backend,
                                                                    const std::string& agent,
                                                                    const records::TimeWindow& window,
                                                                    const records::WriterMemberships* scope) {
  auto clause = store::scope_bind::scope_clause_pg(scope, "cohort_scope", "cohort_target_id", 3);
  std::vector<store::PgParam> params{store::PgBoundValue::text(agent).param,
                                     store::PgBoundValue::timestamp(window.since).param,
                                     store::PgBoundValue::timestamp(window.until).param};
  // Appended after the three fixed values, so the first scope value is $4.
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  auto rows = analytics::pg_run(
      backend,
      fmt::format(fmt::runtime(GAPS_SQL), "morvalens.trace_events", "$1", "$2", "$3", clause.fragment),
      params, "hash_chain_gaps");
  MORVA_TRY(rows);
  std::vector<store::HashChainGap> out;
  // The columns are fetched by the names the outer SELECT gives them. One that does not read ends
  // the whole call with its error, and the gaps gathered so far are dropped, so a caller never
  // gets a partial list.
  for (int r = 0; r < rows->rows(); ++r) {
    const store::PgRow row{&*rows, r};
    auto prev_seq = store::pg_analytics_get_i64(row, "prev_seq");
    MORVA_TRY(prev_seq);
    auto seq = store::pg_analytics_get_i64(row, "seq");
    MORVA_TRY(seq);
    auto prev_ts = store::pg_analytics_get_ts(row, "prev_ts");
    MORVA_TRY(prev_ts);
    auto ts = store::pg_analytics_get_ts(row, "ts");
    MORVA_TRY(ts);
    out.push_back({agent, *prev_seq, *seq, *prev_ts, *ts});
  }
  return out;
}

}  // namespace

// The admission comes first, and its failure returns before any gap is looked for. It must stay
// alive during the visit, since gaps_on receives its memberships as a pointer. A store error is
// turned into the read failure type at the end.
analytics::ReadResult<std::vector<store::HashChainGap>> hash_chain_gaps(
    const EngineHandles& engine, const std::string& agent_id_hash, const records::TimeWindow& window,
    const std::optional<std::string>& caller) {
  auto admission = analytics::resolve_caller_admission(engine, caller);
  MORVA_TRY(admission);
  auto gaps = visit_backend(engine.backend, [&](const auto& b) {
    return gaps_on(b, agent_id_hash, window, admission->memberships());
  });
  if (!gaps) return std::unexpected(query_failure(std::move(gaps.error())));
  return std::move(*gaps);
}

}  // namespace morva::persist::engine::drift
