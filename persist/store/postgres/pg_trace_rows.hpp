// Decoders of stored trace rows on Postgres: one trace_events row, one trace_llm_calls row and one
// row of the per-trace repository projection. Columns are found by name and read in a fixed
// order; the first column that fails (or breaks a rule) decides the error, and no partial record
// is returned. Enumerated texts are matched byte for byte.
//
// Invariants: an event row is read through the store error family (StoreError::Backend), the LLM
// call and repository rows through the analytics family (QueryError::Backend); a getter failure is
// "decode column {}: {}". Queries must cast uuid columns to text themselves.
// Not here: the statements; the grouped trace summary (traces/trace_summaries_pg.hpp).
#pragma once

#include "persist/records/traces/trace_event_page.hpp"
#include "persist/records/traces/trace_flatten.hpp"
#include "persist/store/analytics/repository_statistics.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace morva::persist::store {

// Errors: "unknown event_type in trace_events row: {}", "unknown trace_level: {}",
// "unknown verification_source in trace_events row: {}", "attempt_index {} negative — schema
// CHECK should have rejected", "decode column {}: {}". A payload that is not an object reads as {}.
[[nodiscard]] std::expected<records::TraceEventRow, StoreError> pg_row_to_trace_event_row(PgRow row);

// Errors: "unknown parent_event_type in trace_llm_calls: {}", "unknown llm_call status: {}",
// "parent_attempt_index {} negative", "attempt_index {} negative", "decode column {}: {}".
[[nodiscard]] std::expected<records::LlmCallRow, QueryError> pg_row_to_llm_call_summary(PgRow row);

// Every column optional. Errors: "decode column {}: {}".
[[nodiscard]] std::expected<RepositoryTraceRow, QueryError> pg_row_to_repository_trace_row(PgRow row);

}  // namespace morva::persist::store
