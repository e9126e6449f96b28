// The row read column by column; the named reader keeps the first failure.
#include "persist/store/postgres/pg_outbound_queue_rows.hpp"

#include "persist/store/postgres/pg_row_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::persist::store {
namespace {

records::OutboundQueueError queue_backend(std::string message) {
  return {records::OutboundQueueError::Kind::Backend, std::move(message)};
}

}  // namespace

std::expected<records::OutboundQueueRow, records::OutboundQueueError> pg_row_to_outbound_queue_row(
    PgRow row) {
  records::OutboundQueueRow r;
  PgRowReader<records::OutboundQueueError> in(row, queue_backend);
  std::string status;
  if (in.read("status", status)) {
    if (auto s = records::outbound_status_from_column(status))
      r.status = *s;
    else
      in.fail(fmt::format("unknown status in edge_outbound_queue: {}", status));
  }
  std::optional<std::string> reason;
  if (in.read("abandoned_reason", reason) && reason) {
    if (auto a = records::abandon_reason_from_column(*reason))
      r.abandoned_reason = *a;
    else
      in.fail(fmt::format("unknown abandoned_reason: {}", *reason));
  }
  Bytes digest;
  if (in.read("body_sha256", digest)) {
    if (digest.size() != r.body_sha256.size())
      in.fail(fmt::format("body_sha256 wrong length: {} (expected 32)", digest.size()));
    else
      std::ranges::copy(digest, r.body_sha256.begin());
  }
  in.read("queue_id", r.queue_id);
  in.read("sender_key_id", r.sender_key_id);
  in.read("destination_key_id", r.destination_key_id);
  in.read("message_type", r.message_type);
  in.read("edge_schema_version", r.edge_schema_version);
  in.read("envelope_bytes", r.envelope_bytes);
  in.read("body_size_bytes", r.body_size_bytes);
  in.read("enqueued_at", r.enqueued_at);
  in.read("next_attempt_after", r.next_attempt_after);
  in.read("last_attempt_at", r.last_attempt_at);
  in.read("transport_delivered_at", r.transport_delivered_at);
  in.read("delivered_at", r.delivered_at);
  in.read("abandoned_at", r.abandoned_at);
  in.read("attempt_count", r.attempt_count);
  in.read("max_attempts", r.max_attempts);
  in.read("ttl_seconds", r.ttl_seconds);
  in.read("last_error_class", r.last_error_class);
  in.read("last_error_detail", r.last_error_detail);
  in.read("last_transport", r.last_transport);
  in.read("requires_ack", r.requires_ack);
  in.read("ack_timeout_seconds", r.ack_timeout_seconds);
  in.read("ack_envelope_bytes", r.ack_envelope_bytes);
  in.read("ack_received_at", r.ack_received_at);
  in.read("claimed_until", r.claimed_until);
  in.read("claimed_by", r.claimed_by);
  if (in.failed()) return std::unexpected(in.take_error());
  return r;
}

}  // namespace morva::persist::store
