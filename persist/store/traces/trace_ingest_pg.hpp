// The Postgres writes of one verified trace batch: its flattened event rows into
// morvalens.trace_events (a stored event is skipped, never rewritten) and its LLM-call rows into
// morvalens.trace_llm_calls. Each call is one transaction on one pooled connection.
//
// Invariants: every value is a bound parameter, sent as text pointing into the rows (nothing is
// copied per parameter); a list is sent as multi-row INSERTs within the protocol's 65535
// parameters each, between BEGIN and COMMIT in one pipeline (one round trip), so a list of any
// length is stored whole or not at all. Each statement's texts are made just before it is sent,
// while the server works on the one before. Event statements are prepared once per connection and
// shape (TRACE_EVENTS_PER_STATEMENT rows, and the powers of two below it for the rest of a list);
// LLM-call statements hold up to 2520 rows each and are not kept. An LLM call already stored
// for the same trace, thought, attempt, parent event and time is not stored again, so re-sending a
// batch (after a failed or uncertain commit) cannot double its calls or their cost.
// Not here: verification, scrubbing, scope admission (the ingest does them before).
#pragma once

#include "persist/records/traces/trace_event_page.hpp"
#include "persist/records/traces/trace_flatten.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

namespace morva::persist::store {

class PostgresBackend;

inline constexpr std::size_t PG_MAX_PARAMETERS = 65535;
inline constexpr std::size_t TRACE_EVENT_COLUMNS = 39;
inline constexpr std::size_t LLM_CALL_COLUMNS = 26;
// Rows of the largest event statement: measured, the server's per-row cost is lowest around
// 64-128 rows and rises for larger statements (bench/README.md, trace_ingest_bench).
inline constexpr std::size_t TRACE_EVENTS_PER_STATEMENT = 128;
static_assert(TRACE_EVENTS_PER_STATEMENT * TRACE_EVENT_COLUMNS <= PG_MAX_PARAMETERS);
inline constexpr std::size_t LLM_CALLS_PER_STATEMENT = PG_MAX_PARAMETERS / LLM_CALL_COLUMNS;  // 2520

struct InsertCounts {
  std::uint64_t inserted = 0;
  std::uint64_t skipped = 0;  // already stored, or repeated earlier in the list
  friend bool operator==(const InsertCounts&, const InsertCounts&) = default;
};

// Errors (Backend unless the pool's): the pool accessor's error, "begin tx: {}",
// "attempt_index {} exceeds i32::MAX (postgres INT)", "insert trace_events: {}", "commit: {}".
// An empty list returns {0, 0} without taking a connection.
[[nodiscard]] std::expected<InsertCounts, StoreError> insert_trace_events(
    const PostgresBackend& backend, std::span<const records::TraceEventRow> rows);

// Rows inserted. Errors: the pool accessor's error, "begin tx: {}",
// "parent_attempt_index {} exceeds i32::MAX", "attempt_index {} exceeds i32::MAX",
// "insert trace_llm_calls: {}", "commit llm_calls: {}". An empty list returns 0 at once.
[[nodiscard]] std::expected<std::uint64_t, StoreError> insert_trace_llm_calls(
    const PostgresBackend& backend, std::span<const records::LlmCallRow> rows);

// The statement texts for `rows` rows (placeholders $1 .. $(columns x rows)).
[[nodiscard]] std::string trace_events_insert_sql(std::size_t rows);
[[nodiscard]] std::string llm_calls_insert_sql(std::size_t rows);

}  // namespace morva::persist::store
