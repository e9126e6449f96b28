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

// The 28 columns of one result, each found by its name once; the rows of that result are then
// read at those places (a claim's rows share one result).
struct PgOutboundQueueColumns {
  explicit PgOutboundQueueColumns(const PgResult& result);
  PgColumn::Placed status, abandoned_reason, body_sha256, queue_id, sender_key_id, destination_key_id,
      message_type, edge_schema_version, envelope_bytes, body_size_bytes, enqueued_at, next_attempt_after,
      last_attempt_at, transport_delivered_at, delivered_at, abandoned_at, attempt_count, max_attempts,
      ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds,
      ack_envelope_bytes, ack_received_at, claimed_until, claimed_by;
};

// Errors: "unknown status in edge_outbound_queue: {}", "unknown abandoned_reason: {}",
// "body_sha256 wrong length: {} (expected 32)", "decode column {}: {}".
[[nodiscard]] std::expected<records::OutboundQueueRow, records::OutboundQueueError> pg_outbound_queue_row_at(
    PgRow row, const PgOutboundQueueColumns& columns);
// The same, the columns found for this row alone.
[[nodiscard]] std::expected<records::OutboundQueueRow, records::OutboundQueueError>
pg_row_to_outbound_queue_row(PgRow row);

}  // namespace morva::persist::store
