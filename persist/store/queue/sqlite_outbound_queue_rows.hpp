// One edge_outbound_queue row from SQLite into an OutboundQueueRow, and the select list every
// whole-row read of the queue uses.
//
// Invariants: columns are found by name; status and abandoned_reason match the stored words
// exactly; body_sha256 is exactly 32 bytes; the 32-bit columns must fit; requires_ack 0 is
// false and any other integer true. A stored time that does not read is a conversion failure at
// its position naming edge_outbound_queue and the column, never the current time. Checks run in
// the order status, abandoned_reason, body_sha256, times, then the rest; the first failure wins.
// Not here: the statements and their transactions (outbound_queue_sqlite.cpp).
#pragma once

#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <string_view>

namespace morva::persist::store {

// "SELECT {the 28 columns in row order} FROM edge_outbound_queue".
inline constexpr std::string_view SQLITE_OUTBOUND_ROW_QUERY =
    "SELECT queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
    "body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by FROM edge_outbound_queue";

// The claim's pick: the ids of up to ?2 rows due at ?1, earliest first. Named index: without
// statistics the planner takes (status, enqueued_at) and sorts every pending row on each claim.
inline constexpr std::string_view SQLITE_CLAIM_PICK_SQL =
    "SELECT queue_id FROM edge_outbound_queue INDEXED BY edge_outbound_queue_pending_dispatch "
    "WHERE status = 'pending' AND next_attempt_after <= ?1 ORDER BY next_attempt_after ASC LIMIT ?2";
// The spread claim's pick: of the next ?4 due rows outside the destinations of ?3 and the ids of
// ?5 (JSON lists), the earliest of each destination, up to ?2 of them, earliest first.
inline constexpr std::string_view SQLITE_SPREAD_CLAIM_PICK_SQL =
    "SELECT queue_id FROM (SELECT queue_id, MIN(next_attempt_after) AS due FROM (SELECT queue_id, "
    "destination_key_id, next_attempt_after FROM edge_outbound_queue INDEXED BY "
    "edge_outbound_queue_pending_dispatch WHERE status = 'pending' AND next_attempt_after <= ?1 AND "
    "destination_key_id NOT IN (SELECT value FROM json_each(?3)) AND queue_id NOT IN (SELECT value FROM "
    "json_each(?5)) ORDER BY next_attempt_after ASC LIMIT ?4) GROUP BY destination_key_id) ORDER BY due "
    "ASC LIMIT ?2";

// The row an acknowledgement of body ?1 from ?2 answers, after SQLITE_OUTBOUND_ROW_QUERY. Named
// index, whose condition the last two terms repeat: left to itself the planner read every awaiting
// row of the destination.
inline constexpr std::string_view SQLITE_ACK_MATCH_CONDITION =
    " INDEXED BY edge_outbound_queue_unacked_by_digest WHERE body_sha256 = ?1 AND destination_key_id = ?2 "
    "AND status = 'awaiting_ack' AND requires_ack <> 0 AND ack_received_at IS NULL LIMIT 1";

// Failures: "Conversion error from type Text at index: 8, unknown status: {}", likewise at 15
// "unknown abandoned_reason: {}", "Conversion error from type Blob at index: 6, body_sha256 wrong
// length: {}", a damaged time "... edge_outbound_queue.{column} \"{text}\" does not read as
// RFC 3339: {}", and the row layer's storage-class and range refusals.
[[nodiscard]] std::expected<records::OutboundQueueRow, SqliteError> sqlite_row_to_outbound_queue_row(
    const SqliteStatement& row);

}  // namespace morva::persist::store
