// SQL builders of the Postgres analytics reads: an LLM-call filter as a join and a WHERE clause, a
// trace filter plus the caller's read scope as one WHERE clause, and a task-class list as one
// predicate over rows grouped by trace_id.
//
// Invariants: caller values are only ever bound, never written into the SQL; placeholders are
// "$n" numbered from 1 in the order the values are listed, so a caller appending its own values
// numbers them on from values.size().
// Not here: the statements the clauses go into; the scope predicate itself (cohort_scope.hpp).
#pragma once

#include "base/time.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/records/traces/trace_filters.hpp"
#include "persist/store/postgres/pg_conn.hpp"

#include <span>
#include <string>
#include <vector>

namespace morva::persist::store {

// One bound value and what it binds as.
struct PgBoundValue {
  enum class Kind { text, boolean, timestamp };
  Kind kind = Kind::text;
  PgParam param;

  [[nodiscard]] static PgBoundValue text(std::string_view v);
  [[nodiscard]] static PgBoundValue boolean(bool v);
  [[nodiscard]] static PgBoundValue timestamp(Timestamp v);
};

// The parameters in placeholder order.
[[nodiscard]] std::vector<PgParam> pg_params(std::span<const PgBoundValue> values);

struct PgLlmCallFilterSql {
  std::string join;   // empty, or the join of the parent event as `e` (callers alias the calls `lc`)
  std::string where;  // empty, or "WHERE ..."
  std::vector<PgBoundValue> values;
};
[[nodiscard]] PgLlmCallFilterSql pg_llm_call_filter_sql(const records::LlmCallFilter& filter);

struct PgWhereSql {
  std::string where;  // never empty: "WHERE ..."; the scope predicate is always its last condition
  std::vector<PgBoundValue> values;
};
// `caller` null: an unidentified caller (public rows only).
[[nodiscard]] PgWhereSql pg_scoped_trace_filter_sql(const records::TraceFilter& filter,
                                                    const records::WriterMemberships* caller);

// One parenthesised predicate over MAX(task_id) matching any listed class. Callers pass a
// non-empty list; an empty one gives "(FALSE)".
[[nodiscard]] std::string pg_corpus_category_predicate(std::span<const records::TaskClass> classes);

}  // namespace morva::persist::store
