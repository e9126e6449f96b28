// Decoders of stored trace rows on SQLite: one trace_events row, one row of the per-trace summary
// projection, one trace_llm_calls row and one row of the per-trace repository projection; and the
// column lists and projections the reads select. Columns are found by name and read in a fixed
// order; the first failing column decides the error, and no partial record is returned.
//
// Invariants: enumerated texts are matched byte for byte; a stored value that does not read (a
// time, an unknown word, an index outside 32 bits, a payload that is not JSON, a flag or number
// of the wrong storage class) fails the row at its column's place in the select list below,
// naming table and column for times. Three readings are fixed instead of failing: a payload that
// is JSON but not an object is `{}`, and a call row's unknown parent event type is UNKNOWN and
// its attempt indexes outside 32 bits are 0.
// Not here: the statements and their scope and filter clauses (sqlite_analytics_filters.hpp).
#pragma once

#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/traces/trace_event_page.hpp"
#include "persist/records/traces/trace_flatten.hpp"
#include "persist/store/analytics/repository_statistics.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <string_view>

namespace morva::persist::store {

// The trace_events columns of the full-trace read and the event export, in position order.
extern const std::string_view SQLITE_TRACE_EVENT_COLUMNS;
// The trace_llm_calls columns, in position order; the listing prefixes each with "lc.".
extern const std::string_view SQLITE_LLM_CALL_COLUMNS;
// The 34 aggregate items of a trace summary over trace_events grouped by trace_id.
extern const std::string_view SQLITE_TRACE_SUMMARY_PROJECTION;
// The 14 aggregate items of the repository statistics over trace_events grouped by trace_id.
extern const std::string_view SQLITE_REPOSITORY_PROJECTION;

// Conversion failures: "unknown event_type: {}" (5), "attempt_index out of range: {}" (6),
// "trace_events.ts ..." (7), "unknown trace_level: {}" (11), the JSON reader's message (12),
// "trace_events.scrub_timestamp ..." (27),
// "unknown verification_source: {}" (34). Otherwise the row layer's column errors.
[[nodiscard]] std::expected<records::TraceEventRow, SqliteError> sqlite_row_to_trace_event_row(
    const SqliteStatement& row);

// Conversion failures: "unknown trace_level: {}" (10), "trace_events.ts ..." (8, 9). A NULL
// signature flag reads as false; trace_id and thought_id are required.
[[nodiscard]] std::expected<records::TraceSummary, SqliteError> sqlite_row_to_trace_summary(
    const SqliteStatement& row);

// Conversion failures: "trace_llm_calls.ts ..." (7), "unknown llm_call status: {}" (19).
[[nodiscard]] std::expected<records::LlmCallRow, SqliteError> sqlite_row_to_llm_call_summary(
    const SqliteStatement& row);

// Every field optional; a value of the wrong storage class is the row layer's error.
[[nodiscard]] std::expected<RepositoryTraceRow, SqliteError> sqlite_row_to_repository_trace_row(
    const SqliteStatement& row);

}  // namespace morva::persist::store
