// The store of one admitted trace batch, on either backend: its event rows into trace_events and
// its LLM-call rows into trace_llm_calls, both in one transaction, so a batch is stored whole or
// not at all. Beside it, the column values both backends derive the same way.
//
// Invariants: an event already stored (same agent, trace, thought, event type, attempt and time)
// is skipped and counted as conflicted, never rewritten; an LLM call already stored for the same
// trace, thought, attempt, time, parent event and handler is not stored again, so a re-sent batch
// adds nothing. Every value is bound; no text of a row reaches the SQL.
// Not here: verification, scrubbing and admission (the engine's ingest runs them first).
#pragma once

#include "persist/records/traces/trace_event_page.hpp"
#include "persist/records/traces/trace_flatten.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

struct TraceBatchCounts {
  std::uint64_t events_inserted = 0;
  std::uint64_t events_conflicted = 0;
  std::uint64_t llm_calls_inserted = 0;
  friend bool operator==(const TraceBatchCounts&, const TraceBatchCounts&) = default;
};

// Empty lists write nothing and open no transaction.
// SQLite: one BEGIN DEFERRED .. COMMIT under the connection lock; every failure is Backend
// "insert trace_events: {}" or "insert trace_llm_calls: {}" (the COMMIT counts with the events),
// and nothing of the batch stays.
[[nodiscard]] std::expected<TraceBatchCounts, StoreError> insert_trace_batch(
    const SqliteBackend& backend, std::span<const records::TraceEventRow> events,
    std::span<const records::LlmCallRow> llm_calls);
// Postgres: one transaction on one pooled connection, sent as one pipeline. Errors: the range
// refusals of insert_trace_events / insert_trace_llm_calls (before anything is sent), the pool
// accessor's, "begin tx: {}", "insert trace_events: {}", "insert trace_llm_calls: {}", "commit: {}".
[[nodiscard]] std::expected<TraceBatchCounts, StoreError> insert_trace_batch(
    const PostgresBackend& backend, std::span<const records::TraceEventRow> events,
    std::span<const records::LlmCallRow> llm_calls);

// The audit columns of an event row: only for ACTION_RESULT, from its payload object, the member
// "audit_sequence_number" when written as an integer within i64 (tested on the number's text) and
// "audit_entry_hash" / "audit_signature" when strings; all absent otherwise.
struct AuditColumns {
  std::optional<std::int64_t> sequence_number;
  std::optional<std::string_view> entry_hash;
  std::optional<std::string_view> signature;
};
[[nodiscard]] AuditColumns audit_columns(const records::TraceEventRow& row);

// The stored texts of the enumerations ("DMA_RESULTS", "detailed", "rate_limited").
[[nodiscard]] const std::string& stored_text(records::ReasoningEventType value);
[[nodiscard]] const std::string& stored_text(records::TraceLevel value);
[[nodiscard]] const std::string& stored_text(records::LlmCallStatus value);
[[nodiscard]] std::string_view stored_text(records::VerificationSource value);

}  // namespace morva::persist::store
