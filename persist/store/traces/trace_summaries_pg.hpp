// Trace summaries on Postgres: one trace's events folded into a TraceSummary by one grouped
// statement, and keyset-paged listings of them (newest first) under a TraceFilter.
//
// Invariants: only event rows the caller may read take part in a summary; placeholders are
// numbered without a gap in the order the conditions are added; limit and cursor are checked
// before a connection is taken.
// Not here: the SQLite forms (the engine's own operation bodies).
#pragma once

#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class PostgresBackend;

// The 34 aggregate expressions of a summary, with their aliases.
extern const std::string_view TRACE_SUMMARY_SELECT_LIST;

// Reads every alias of the summary select by name. Errors: QueryError::Backend
// "decode column {}: {}", "trace_level decode: {}".
[[nodiscard]] std::expected<records::TraceSummary, QueryError> pg_row_to_trace_summary(PgRow row);

// Errors: "pool: {}", "get_trace_summary: {}", the decoder's.
[[nodiscard]] std::expected<std::optional<records::TraceSummary>, QueryError> get_trace_summary(
    const PostgresBackend& backend, std::string_view trace_id, const records::WriterMemberships* caller);

// Errors: InvalidArgument "limit must be in 1..=10000, got {}", InvalidCursor
// "cursor version {} not supported (expected v1)", Backend "pool: {}", "list_trace_summaries: {}".
[[nodiscard]] std::expected<records::TraceListPage, QueryError> list_trace_summaries(
    const PostgresBackend& backend, const records::TraceFilter& filter,
    const std::optional<records::TraceCursor>& cursor, std::uint64_t limit,
    const records::WriterMemberships* caller);

// The listing statement and its parameters, as list_trace_summaries sends them.
struct PgStatement {
  std::string sql;
  std::vector<PgParam> params;
};
[[nodiscard]] PgStatement trace_summaries_statement(const records::TraceFilter& filter,
                                                    const std::optional<records::TraceCursor>& cursor,
                                                    std::uint64_t limit,
                                                    const records::WriterMemberships* caller);

}  // namespace morva::persist::store
