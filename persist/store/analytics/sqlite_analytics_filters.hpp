// SQL builders of the SQLite analytics reads: a trace filter (alone or with the caller's read
// scope) as one WHERE clause, an LLM-call filter as a join and a WHERE clause, a task-class list
// as one predicate over rows grouped by trace_id; and the split of a QA task id.
//
// Invariants: caller values are only ever bound, never written into the SQL; placeholders are
// "?n" numbered from 1 in the order the values are listed, so a caller appending its own values
// numbers them on from values.size() + 1 and binds the returned values first. Times bind in the
// form the store writes `ts` (sqlite_time_text), which is what the text comparison needs.
// Not here: the statements the clauses go into; the scope predicate itself (cohort_scope.hpp);
// the Postgres twins (pg_analytics_filters.hpp).
#pragma once

#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/records/traces/trace_filters.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::persist::store {

struct SqliteWhereSql {
  std::string where;                // empty, or "WHERE ..."
  std::vector<SqliteValue> values;  // TEXT or INTEGER, for ?1, ?2, ...
};

// Empty filter: empty where text and no values.
[[nodiscard]] SqliteWhereSql sqlite_trace_filter_sql(const records::TraceFilter& filter);

// Never empty: the scope predicate is always the last condition. `caller` null: an unidentified
// caller (public rows only).
[[nodiscard]] SqliteWhereSql sqlite_scoped_trace_filter_sql(const records::TraceFilter& filter,
                                                            const records::WriterMemberships* caller);

struct SqliteLlmCallFilterSql {
  std::string join;   // empty, or the join of the parent event as `e` (callers alias the calls `lc`)
  std::string where;  // empty, or "WHERE ..."
  std::vector<SqliteValue> values;
};
[[nodiscard]] SqliteLlmCallFilterSql sqlite_llm_call_filter_sql(const records::LlmCallFilter& filter);

// One parenthesised predicate over MAX(task_id) matching any listed class, duplicates kept.
// Callers pass a non-empty list; an empty one gives "()".
[[nodiscard]] std::string sqlite_corpus_category_predicate(std::span<const records::TaskClass> classes);

// "qa-eval" or "qa", then '-' or '_', then a language of a-z and an optional signed 32-bit
// question number, segments split at '-' and '_'. None when the id is not of that shape.
struct QaTaskId {
  std::string language;
  std::optional<std::int32_t> question;
  friend bool operator==(const QaTaskId&, const QaTaskId&) = default;
};
[[nodiscard]] std::optional<QaTaskId> parse_qa_task_id(std::string_view task_id);

}  // namespace morva::persist::store
