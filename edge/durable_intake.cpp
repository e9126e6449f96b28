#include "edge/durable_intake.hpp"

#include <fmt/format.h>

namespace morva::edge {

namespace rec = persist::records;

namespace {

std::string key_of(std::string_view key_id, const wire::Digest32& digest) {
  std::string key(key_id);
  key.push_back('\n');  // a key id holds no line break
  key.append(digest.begin(), digest.end());
  return key;
}

}  // namespace

DurableIntake::DurableIntake(std::uint64_t retention_secs, std::size_t capacity, Clock clock)
    : taken_(retention_secs, capacity, std::move(clock)) {}

std::optional<DurableIntake::Repeat> DurableIntake::take(std::string_view sender_key_id,
                                                         const wire::Digest32& body_sha256) {
  const std::string key = key_of(sender_key_id, body_sha256);
  std::scoped_lock lock(mutex_);
  if (const std::optional<std::string>* answer = taken_.find(key)) return Repeat{*answer};
  (void)taken_.insert(key, std::nullopt);
  return std::nullopt;
}

void DurableIntake::answered(std::string_view peer_key_id, const wire::Digest32& body_sha256,
                             std::string queue_id) {
  std::scoped_lock lock(mutex_);
  if (std::optional<std::string>* answer = taken_.find(key_of(peer_key_id, body_sha256)))
    *answer = std::move(queue_id);
}

std::expected<std::string, std::string> queue_answer_again(EdgeOutboundQueue& queue,
                                                           const std::string& queue_id) {
  auto stored = queue.outbound_status(queue_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(fmt::format("answer row {} not found", queue_id));
  const rec::OutboundQueueRow& row = **stored;
  if (waits_to_be_sent(row)) return queue_id;
  rec::queue_op::EnqueueOutbound again;
  again.sender_key_id = row.sender_key_id;
  again.destination_key_id = row.destination_key_id;
  again.message_type = row.message_type;
  again.edge_schema_version = row.edge_schema_version;
  again.envelope_bytes = row.envelope_bytes;
  again.body_sha256 = row.body_sha256;
  again.body_size_bytes = row.body_size_bytes;
  again.requires_ack = row.requires_ack;
  again.ack_timeout_seconds = row.ack_timeout_seconds;
  again.max_attempts = row.max_attempts;
  again.ttl_seconds = row.ttl_seconds;
  again.initial_next_attempt_after = Timestamp::now();
  return queue.enqueue_outbound(again);
}

}  // namespace morva::edge
