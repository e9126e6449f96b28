// The count statements of both dialects, and the audit-chain aggregate: rows sequenced, signed and
// hashed, with the gap count only when the filter names one agent.
#include "persist/engine/drift/trace_counts.hpp"

#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/store/analytics/pg_analytics_filters.hpp"
#include "persist/store/analytics/sqlite_aggregate_reads.hpp"
#include "persist/store/analytics/sqlite_analytics_filters.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <fmt/format.h>

#include <string_view>

namespace morva::persist::engine::drift {
namespace {

using analytics::query_failure;
using store::QueryError;

// Returning a bare std::unexpected lets the same helper end functions whose ReadResult value types
// differ, a count in one and an AuditChainAggregate in another.
std::unexpected<analytics::ReadFailure> query_failed(QueryError error) {
  return std::unexpected(query_failure(std::move(error)));
}

// One statement read as exactly one row (an aggregate without GROUP BY).
std::expected<store::PgResult, QueryError> pg_one_row(const store::PostgresBackend& backend,
                                                      std::string_view sql,
                                                      std::span<const store::PgParam> params,
                                                      std::string_view label) {
  auto rows = analytics::pg_run(backend, sql, params, label);
  if (!rows) return rows;
  // Such an aggregate yields one row even when no event matches, so zero rows is as much a backend
  // failure as two. Callers rely on this check: they read row 0 without testing for it.
  if (rows->rows() != 1)
    return std::unexpected(
        store::query_backend_failure(label, fmt::format("expected one row, got {}", rows->rows())));
  return rows;
}

// The text that differs between the counts, kept apart from the code that runs them. SQLite needs
// only its two error labels here, because its SQL comes from sqlite_count_sql. The views point at
// string literals or at a constexpr view of one, so they stay valid for the whole run.
struct CountStatements {
  std::string_view label;
  std::string_view sqlite_prepare;
  std::string_view sqlite_query;
  std::string_view pg;  // one hole: the scoped clause
};

// Postgres reads the override flag as its JSON value, never by a cast of its text, so a member of
// another type leaves its trace uncounted (as SQLite's json_extract comparison does).
constexpr std::string_view PG_OVERRIDE_COUNT =
    "SELECT COUNT(*)::bigint AS n FROM ( SELECT trace_id FROM morvalens.trace_events {} GROUP BY trace_id "
    "HAVING BOOL_OR( event_type = 'CONSCIENCE_RESULT' AND payload->'action_was_overridden' IN "
    "('true'::jsonb, "
    "'1'::jsonb) ) ) sub";

// Both switches list every enumerator without a default, so a compiler that checks switches can
// point out a newly added count. The identity case leaves through break and is served by the final
// return, which also gives the function a value on every path.
const CountStatements& statements(TraceCount what) {
  static const CountStatements traces{
      "count_traces", "count_traces prepare", "count_traces query",
      "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM morvalens.trace_events {}"};
  // The inner query forms one group per trace and BOOL_OR asks whether any of its events was an
  // override, so a trace with three overridden conscience events adds one, not three. A missing
  // member compares as NULL, which HAVING does not accept.
  static const CountStatements overrides{"count_overrides", "count_overrides prepare",
                                         "count_overrides query", PG_OVERRIDE_COUNT};
  // Three distinct names mean two changes. With no matching event, or only null names,
  // COUNT(DISTINCT) is 0 and the subtraction gives -1, which GREATEST lifts back to 0.
  static const CountStatements identity{
      "count_identity_changes", "count_identity_changes prepare", "count_identity_changes query",
      "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM morvalens.trace_events {}"};
  switch (what) {
    case TraceCount::traces:
      return traces;
    case TraceCount::overrides:
      return overrides;
    case TraceCount::identity_changes:
      break;
  }
  return identity;
}

// Must stay in step with statements(): the same TraceCount picks the SQL here and the labels
// there.
std::string sqlite_count_sql(TraceCount what, std::string_view where) {
  switch (what) {
    case TraceCount::traces:
      return store::sqlite_count_traces_sql(where);
    case TraceCount::overrides:
      return store::sqlite_count_overrides_sql(where);
    case TraceCount::identity_changes:
      break;
  }
  return store::sqlite_count_identity_changes_sql(where);
}

// The overloads of count_on share a signature apart from the backend, so the generic lambda in
// count_trace_rows picks the dialect by overload resolution.
ReadResult<std::int64_t> count_on(const store::SqliteBackend& backend, TraceCount what,
                                  const records::TraceFilter& filter,
                                  const records::WriterMemberships* scope) {
  const auto& s = statements(what);
  auto clause = store::sqlite_scoped_trace_filter_sql(filter, scope);
  const std::string sql = sqlite_count_sql(what, clause.where);
  // The filter clause and the SQL are built before the connection is locked, which keeps the time
  // under the lock down to the query itself.
  auto conn = backend.lock();
  auto n = store::sqlite_query_count_n(conn.db(), sql, clause.values, {s.sqlite_prepare, s.sqlite_query});
  if (!n) return query_failed(std::move(n.error()));
  return *n;
}

ReadResult<std::int64_t> count_on(const store::PostgresBackend& backend, TraceCount what,
                                  const records::TraceFilter& filter,
                                  const records::WriterMemberships* scope) {
  const auto& s = statements(what);
  auto clause = store::pg_scoped_trace_filter_sql(filter, scope);
  // fmt::runtime is needed because the format text is chosen while running and cannot be checked
  // at compile time. Only the clause text goes into the hole; the filter's values travel
  // separately as parameters. fmt does not scan inserted text again, so the clause may hold
  // braces.
  auto row = pg_one_row(backend, fmt::format(fmt::runtime(s.pg), clause.where),
                        store::pg_params(clause.values), s.label);
  if (!row) return query_failed(std::move(row.error()));
  // PgRow gets a pointer to the result held by row, so row has to stay alive until the column has
  // been read.
  auto n = store::pg_analytics_get_i64(store::PgRow{&*row, 0}, "n");
  if (!n) return query_failed(std::move(n.error()));
  return *n;
}

ReadResult<store::AuditChainAggregate> audit_on(const store::SqliteBackend& backend,
                                                const records::TraceFilter& filter,
                                                const records::WriterMemberships* scope) {
  auto clause = store::sqlite_scoped_trace_filter_sql(filter, scope);
  // The lock is held to the end of the function, so the totals and the gap count run on the same
  // connection without giving it up in between.
  auto conn = backend.lock();
  auto totals = store::sqlite_query_audit_totals(
      conn.db(), clause.where, clause.values,
      {"aggregate_audit_chain totals prepare", "aggregate_audit_chain totals"});
  if (!totals) return query_failed(std::move(totals.error()));
  // Filled by position: total, signed, hashed, then a gap count of 0 that stands unless the filter
  // names an agent. A 0 can therefore mean that gaps were not looked for.
  store::AuditChainAggregate out{totals->audit_total, totals->audit_signed, totals->audit_hashed, 0};
  if (filter.agent_id_hash) {
    auto gaps =
        store::sqlite_query_gap_count(conn.db(), clause.where, clause.values,
                                      {"aggregate_audit_chain gaps prepare", "aggregate_audit_chain gaps"});
    if (!gaps) return query_failed(std::move(gaps.error()));
    out.gap_count = *gaps;
  }
  return out;
}

ReadResult<store::AuditChainAggregate> audit_on(const store::PostgresBackend& backend,
                                                const records::TraceFilter& filter,
                                                const records::WriterMemberships* scope) {
  auto clause = store::pg_scoped_trace_filter_sql(filter, scope);
  const auto params = store::pg_params(clause.values);
  // The three counts are independent of each other in a single scan. A row with a signature but no
  // sequence number raises audit_signed and not audit_total, so signed may exceed total.
  auto totals = pg_one_row(
      backend,
      fmt::format(
          "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL)::bigint AS audit_total, "
          "COUNT(*) FILTER (WHERE audit_signature IS NOT NULL)::bigint AS audit_signed, COUNT(*) FILTER "
          "(WHERE audit_entry_hash IS NOT NULL)::bigint AS audit_hashed FROM morvalens.trace_events {}",
          clause.where),
      params, "aggregate_audit_chain totals");
  if (!totals) return query_failed(std::move(totals.error()));
  store::AuditChainAggregate out;
  // Each column name is paired with the field it fills, which keeps the two from drifting apart.
  // The first unreadable column ends the read, and the partly filled aggregate is dropped with it.
  for (auto [name, field] :
       {std::pair{"audit_total", &out.audit_total}, std::pair{"audit_signed", &out.audit_signed},
        std::pair{"audit_hashed", &out.audit_hashed}}) {
    auto value = store::pg_analytics_get_i64(store::PgRow{&*totals, 0}, name);
    if (!value) return query_failed(std::move(value.error()));
    *field = *value;
  }
  // LAG runs over the whole selection with no partition by agent, so mixed agents would hide each
  // other's holes: one agent's 1 and 3 beside another's 2 would look unbroken.
  if (filter.agent_id_hash) {
    // Counts breaks, not missing numbers: sequence 1, 2, 5, 9 has two gaps, before 5 and before 9,
    // though five numbers are absent. A repeated number is no gap, and the first row has no
    // predecessor to compare. The added AND relies on the clause already carrying a WHERE
    // condition.
    auto gaps = pg_one_row(
        backend,
        fmt::format(
            "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS "
            "prev_seq FROM morvalens.trace_events {} AND audit_sequence_number IS NOT NULL WINDOW w AS "
            "(ORDER BY audit_sequence_number) ) SELECT COUNT(*)::bigint AS gap_count FROM ordered WHERE "
            "prev_seq IS NOT NULL AND seq > prev_seq + 1",
            clause.where),
        params, "aggregate_audit_chain gaps");
    if (!gaps) return query_failed(std::move(gaps.error()));
    auto value = store::pg_analytics_get_i64(store::PgRow{&*gaps, 0}, "gap_count");
    if (!value) return query_failed(std::move(value.error()));
    out.gap_count = *value;
  }
  return out;
}

}  // namespace

// std::visit needs the same return type from both backends, so the two count_on overloads must
// keep returning the same ReadResult.
ReadResult<std::int64_t> count_trace_rows(const EngineHandles& engine, TraceCount what,
                                          const records::TraceFilter& filter,
                                          const std::optional<std::string>& caller) {
  auto admission = analytics::resolve_caller_admission(engine, caller);
  MORVA_TRY(admission);
  return visit_backend(engine.backend,
                       [&](const auto& b) { return count_on(b, what, filter, admission->memberships()); });
}

// Scope and filter go down together, so the totals and the gap count are both limited to what the
// caller may see.
ReadResult<store::AuditChainAggregate> aggregate_audit_chain(const EngineHandles& engine,
                                                             const records::TraceFilter& filter,
                                                             const std::optional<std::string>& caller) {
  auto admission = analytics::resolve_caller_admission(engine, caller);
  MORVA_TRY(admission);
  return visit_backend(engine.backend,
                       [&](const auto& b) { return audit_on(b, filter, admission->memberships()); });
}

}  // namespace morva::persist::engine::drift
