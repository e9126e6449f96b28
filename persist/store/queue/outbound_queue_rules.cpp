// The checks, the span arithmetic and the refusal texts. A span past MAX_QUEUE_SPAN_SECONDS is
// refused at enqueue, since a sweep could never turn it into an instant to test.
#include "persist/store/queue/outbound_queue_rules.hpp"

#include <fmt/format.h>

namespace morva::persist::store::queue_rules {

using records::OutboundQueueError;

OutboundQueueError invalid_argument(std::string text) {
  return {OutboundQueueError::Kind::InvalidArgument, std::move(text)};
}

OutboundQueueError invalid_transition(std::string text) {
  return {OutboundQueueError::Kind::InvalidStateTransition, std::move(text)};
}

OutboundQueueError backend(std::string_view step, std::string_view detail) {
  return {OutboundQueueError::Kind::Backend, fmt::format("{}: {}", step, detail)};
}

std::string damaged_row(const std::optional<std::string>& queue_id, std::string_view why) {
  return fmt::format("{} row {}: {}", TABLE, queue_id ? *queue_id : std::string("(queue_id unreadable)"),
                     why);
}

namespace {

QueueResult<void> check_span(std::string_view name, std::int64_t seconds) {
  if (seconds > MAX_QUEUE_SPAN_SECONDS || seconds < -MAX_QUEUE_SPAN_SECONDS)
    return std::unexpected(invalid_argument(fmt::format("{} out of range: {}", name, seconds)));
  return {};
}

}  // namespace

QueueResult<void> check_enqueue(const records::queue_op::EnqueueOutbound& row) {
  if (row.max_attempts < 1 || row.ttl_seconds < 1)
    return std::unexpected(invalid_argument("max_attempts + ttl_seconds must be > 0"));
  if (row.body_size_bytes < 1 || row.body_size_bytes > MAX_BODY_SIZE_BYTES)
    return std::unexpected(
        invalid_argument(fmt::format("body_size_bytes out of range: {}", row.body_size_bytes)));
  if (row.requires_ack && (!row.ack_timeout_seconds || *row.ack_timeout_seconds < 1))
    return std::unexpected(invalid_argument("ack_timeout_seconds required when requires_ack=true"));
  // Spans the sweeps turn into instants: past the limit they could never be tested.
  if (auto ttl = check_span("ttl_seconds", row.ttl_seconds); !ttl) return ttl;
  if (row.ack_timeout_seconds) return check_span("ack_timeout_seconds", *row.ack_timeout_seconds);
  return {};
}

QueueResult<Timestamp> check_claim(std::int64_t batch_size, std::int64_t claim_duration_seconds,
                                   Timestamp now) {
  if (batch_size < 0)
    return std::unexpected(invalid_argument(fmt::format("batch_size must be >= 0: {}", batch_size)));
  auto until = add_seconds(now, claim_duration_seconds);
  if (!until)
    return std::unexpected(
        invalid_argument(fmt::format("claim_duration_seconds out of range: {}", claim_duration_seconds)));
  return *until;
}

QueueResult<void> check_limit(std::int64_t limit) {
  if (limit < 0) return std::unexpected(invalid_argument(fmt::format("limit must be >= 0: {}", limit)));
  return {};
}

QueueResult<Timestamp> check_intake(std::int64_t retention_seconds, std::int64_t per_sender_limit,
                                    Timestamp now) {
  if (retention_seconds < 1 || per_sender_limit < 1)
    return std::unexpected(invalid_argument(fmt::format(
        "retention_seconds and per_sender_limit must be >= 1: {}, {}", retention_seconds, per_sender_limit)));
  auto cutoff = add_seconds(now, -retention_seconds);
  if (!cutoff)
    return std::unexpected(
        invalid_argument(fmt::format("retention_seconds out of range: {}", retention_seconds)));
  return *cutoff;
}

std::optional<Timestamp> add_seconds(Timestamp t, std::int64_t seconds) {
  if (seconds > MAX_QUEUE_SPAN_SECONDS || seconds < -MAX_QUEUE_SPAN_SECONDS) return std::nullopt;
  if (seconds >= 0) return t.checked_add(Duration::from_secs(static_cast<std::uint64_t>(seconds)));
  return t.checked_sub(Duration::from_secs(static_cast<std::uint64_t>(-seconds)));
}

bool more_than_passed(Timestamp since, std::int64_t seconds, Timestamp now) {
  if (seconds < 0) return true;
  auto deadline = add_seconds(since, seconds);
  return deadline && now > *deadline;
}

std::optional<records::AbandonReason> abandon_reason(std::int32_t attempt_count, std::int32_t max_attempts,
                                                     bool ttl_passed) {
  if (ttl_passed) return records::AbandonReason::TtlExpired;
  if (attempt_count >= max_attempts) return records::AbandonReason::MaxAttempts;
  return std::nullopt;
}

std::string not_in(std::string_view queue_id, std::string_view status) {
  return fmt::format("queue_id {} not in '{}'", queue_id, status);
}

std::string held_by_another_claim(std::string_view queue_id) {
  return fmt::format("queue_id {} is held by another claim", queue_id);
}

std::string ack_from_another_key(std::string_view queue_id) {
  return fmt::format("queue_id {} awaits its acknowledgement from another key", queue_id);
}

OutboundQueueError refused_transport_report(std::string_view queue_id, const std::optional<RowGuard>& found) {
  if (found && found->status == records::OutboundStatus::Sending)
    return invalid_transition(held_by_another_claim(queue_id));
  return invalid_transition(not_in(queue_id, "sending"));
}

OutboundQueueError refused_ack(std::string_view queue_id, const std::optional<RowGuard>& found) {
  if (found && found->status == records::OutboundStatus::AwaitingAck)
    return invalid_transition(ack_from_another_key(queue_id));
  return invalid_transition(not_in(queue_id, "awaiting_ack"));
}

}  // namespace morva::persist::store::queue_rules
