// One page of stored trace events after a cursor, in ascending event_id, optionally of one agent:
// what a consumer in another process streams the event table with.
//
// Invariants:
// - A negative limit is refused before any SQL, the same way on both backends (SQLite would read
//   it as "no limit"); 0 gives an empty page. A negative cursor starts at the first row.
// - A stored row that does not decode never blocks paging: it is left out of the page with a
//   warning naming its event_id and the decoder's text, and the page is filled on past it, so a
//   page is empty only when no readable row follows the cursor. A page never holds more than
//   `limit` rows.
// - Read only; failures are the backend variant of StoreError ("fetch_trace_events_page: {}" or
//   "pool: {}" on Postgres, "prepare: {}", "query_map: {}", "row map: {}" on SQLite).
// Not here: the Python dictionaries (persist/ffi/grants/trace_event_values.hpp).
#pragma once

#include "persist/engine/engine_handles.hpp"
#include "persist/records/traces/trace_event_page.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace morva::persist::engine::grants {

[[nodiscard]] std::expected<std::vector<records::TraceEventRow>, store::StoreError> fetch_trace_events_page(
    const BackendDispatch& backend, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string_view> agent_id_hash);

}  // namespace morva::persist::engine::grants
