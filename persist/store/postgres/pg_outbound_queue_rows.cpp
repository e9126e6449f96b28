// The row read column by column; the named reader keeps the first failure.
#include "persist/store/postgres/pg_outbound_queue_rows.hpp"

#include "persist/store/postgres/pg_row_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::persist::store {
namespace {

// Decodes outbound-queue rows in two steps: column places are looked up once per result, then each
// row is read at those places. One reader runs through the whole row and turns failures into queue
// errors through this function. Status, abandon reason and digest come first because they need a
// check beyond their column type, so their errors win over those of the plain columns that follow.
// The record is returned only if the reader has no failure at the end.
records::OutboundQueueError queue_backend(std::string message) {
  return {records::OutboundQueueError::Kind::Backend, std::move(message)};
}

}  // namespace

// Places belong to the result they were looked up in. Use them only with rows of that same result,
// since another statement may put its columns elsewhere. The constructor returns no error itself;
// trouble with a column shows up when a row is decoded.
PgOutboundQueueColumns::PgOutboundQueueColumns(const PgResult& result)
    : status(PgColumn::placed(result, "status")),
      abandoned_reason(PgColumn::placed(result, "abandoned_reason")),
      body_sha256(PgColumn::placed(result, "body_sha256")),
      queue_id(PgColumn::placed(result, "queue_id")),
      sender_key_id(PgColumn::placed(result, "sender_key_id")),
      destination_key_id(PgColumn::placed(result, "destination_key_id")),
      message_type(PgColumn::placed(result, "message_type")),
      edge_schema_version(PgColumn::placed(result, "edge_schema_version")),
      envelope_bytes(PgColumn::placed(result, "envelope_bytes")),
      body_size_bytes(PgColumn::placed(result, "body_size_bytes")),
      enqueued_at(PgColumn::placed(result, "enqueued_at")),
      next_attempt_after(PgColumn::placed(result, "next_attempt_after")),
      last_attempt_at(PgColumn::placed(result, "last_attempt_at")),
      transport_delivered_at(PgColumn::placed(result, "transport_delivered_at")),
      delivered_at(PgColumn::placed(result, "delivered_at")),
      abandoned_at(PgColumn::placed(result, "abandoned_at")),
      attempt_count(PgColumn::placed(result, "attempt_count")),
      max_attempts(PgColumn::placed(result, "max_attempts")),
      ttl_seconds(PgColumn::placed(result, "ttl_seconds")),
      last_error_class(PgColumn::placed(result, "last_error_class")),
      last_error_detail(PgColumn::placed(result, "last_error_detail")),
      last_transport(PgColumn::placed(result, "last_transport")),
      requires_ack(PgColumn::placed(result, "requires_ack")),
      ack_timeout_seconds(PgColumn::placed(result, "ack_timeout_seconds")),
      ack_envelope_bytes(PgColumn::placed(result, "ack_envelope_bytes")),
      ack_received_at(PgColumn::placed(result, "ack_received_at")),
      claimed_until(PgColumn::placed(result, "claimed_until")),
      claimed_by(PgColumn::placed(result, "claimed_by")) {}

// Reading goes on after a failure, so fields of r may be unset or half meaningful until the final
// check. Nothing of r may be handed out before that.
std::expected<records::OutboundQueueRow, records::OutboundQueueError> pg_outbound_queue_row_at(
    PgRow row, const PgOutboundQueueColumns& c) {
  records::OutboundQueueRow r;
  PgRowReader<records::OutboundQueueError> in(row, queue_backend);
  std::string status;
  // The text is matched only if the column was read; otherwise an empty string would be looked up
  // as though it were a stored status.
  if (in.read(c.status, status)) {
    if (auto s = records::outbound_status_from_column(status))
      r.status = *s;
    else
      in.fail(fmt::format("unknown status in edge_outbound_queue: {}", status));
  }
  std::optional<std::string> reason;
  // NULL is a valid value here and leaves the record's abandoned_reason untouched. Only a non-NULL
  // text that matches no known reason is a failure.
  if (in.read(c.abandoned_reason, reason) && reason) {
    if (auto a = records::abandon_reason_from_column(*reason))
      r.abandoned_reason = *a;
    else
      in.fail(fmt::format("unknown abandoned_reason: {}", *reason));
  }
  Bytes digest;
  if (in.read(c.body_sha256, digest)) {
    // The size must be checked before copying, because the target has a fixed size: a longer
    // digest would write past its end and a shorter one would leave the tail unfilled. A 20-byte
    // value gives "body_sha256 wrong length: 20 (expected 32)".
    if (digest.size() != r.body_sha256.size())
      in.fail(fmt::format("body_sha256 wrong length: {} (expected 32)", digest.size()));
    else
      std::ranges::copy(digest, r.body_sha256.begin());
  }
  // From here on the columns go straight into their fields, and the return values can be ignored
  // because the reader remembers a failure.
  in.read(c.queue_id, r.queue_id);
  in.read(c.sender_key_id, r.sender_key_id);
  in.read(c.destination_key_id, r.destination_key_id);
  in.read(c.message_type, r.message_type);
  in.read(c.edge_schema_version, r.edge_schema_version);
  in.read(c.envelope_bytes, r.envelope_bytes);
  in.read(c.body_size_bytes, r.body_size_bytes);
  in.read(c.enqueued_at, r.enqueued_at);
  in.read(c.next_attempt_after, r.next_attempt_after);
  in.read(c.last_attempt_at, r.last_attempt_at);
  in.read(c.transport_delivered_at, r.transport_delivered_at);
  in.read(c.delivered_at, r.delivered_at);
  in.read(c.abandoned_at, r.abandoned_at);
  in.read(c.attempt_count, r.attempt_count);
  in.read(c.max_attempts, r.max_attempts);
  in.read(c.ttl_seconds, r.ttl_seconds);
  in.read(c.last_error_class, r.last_error_class);
  in.read(c.last_error_detail, r.last_error_detail);
  in.read(c.last_transport, r.last_transport);
  in.read(c.requires_ack, r.requires_ack);
  in.read(c.ack_timeout_seconds, r.ack_timeout_seconds);
  in.read(c.ack_envelope_bytes, r.ack_envelope_bytes);
  in.read(c.ack_received_at, r.ack_received_at);
  in.read(c.claimed_until, r.claimed_until);
  in.read(c.claimed_by, r.claimed_by);
  // The single exit for all failures above, both unreadable columns and rejected values.
  if (in.failed()) return std::unexpected(in.take_error());
  return r;
}

std::expected<records::OutboundQueueRow, records::OutboundQueueError> pg_row_to_outbound_queue_row(
    PgRow row) {
  // The temporary column set lives until the call has returned, so passing it by reference is
  // fine. For many rows of one result, build the set once and call pg_outbound_queue_row_at
  // instead, which avoids 28 lookups per row.
  return pg_outbound_queue_row_at(row, PgOutboundQueueColumns(*row.result));
}

}  // namespace morva::persist::store
