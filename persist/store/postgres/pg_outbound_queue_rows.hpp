// One edge_outbound_queue row from Postgres into an OutboundQueueRow. Columns are found by name
// (all 28 must be present, others are ignored); `queue_id` must come cast to text
// (`queue_id::text`), a bare uuid column fails as a decode error.
//
// Invariants: status and abandoned_reason are matched byte for byte against the stored texts;
// body_sha256 is exactly 32 bytes. Nothing else is related or range-checked (a negative
// attempt_count decodes as read). Every failure is OutboundQueueError::Backend.
// Not here: the queue's state rules and statements.
#pragma once

#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <expected>

namespace morva::persist::store {

// Errors: "unknown status in edge_outbound_queue: {}", "unknown abandoned_reason: {}",
// "body_sha256 wrong length: {} (expected 32)", "decode column {}: {}".
[[nodiscard]] std::expected<records::OutboundQueueRow, records::OutboundQueueError>
pg_row_to_outbound_queue_row(PgRow row);

}  // namespace morva::persist::store
