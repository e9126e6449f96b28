// The in-process memory keeps two maps: message id to answer, and body digest to the latest
// message id, since an answer names the body it replies to, not the message id. With a store
// behind the queue, both live there instead.
#include "edge/durable_intake.hpp"

#include "base/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>

namespace morva::edge {

namespace rec = persist::records;

namespace {

std::string key_of(std::string_view key_id, std::span<const std::uint8_t> bytes) {
  std::string key(key_id);
  key.push_back('\n');  // a key id holds no line break
  key.append(bytes.begin(), bytes.end());
  return key;
}

}  // namespace

DurableIntake::DurableIntake(std::uint64_t retention_secs, std::size_t per_sender, Clock clock)
    : retention_secs_(static_cast<std::int64_t>(
          std::min<std::uint64_t>(retention_secs, std::numeric_limits<std::int64_t>::max()))),
      per_sender_(static_cast<std::int64_t>(
          std::min<std::uint64_t>(per_sender, std::numeric_limits<std::int64_t>::max()))),
      taken_(retention_secs, per_sender, clock),
      latest_(retention_secs, per_sender, std::move(clock)) {}

std::expected<std::optional<DurableIntake::Repeat>, EdgeError> DurableIntake::take(
    EdgeOutboundQueue& queue, std::string_view sender_key_id, const wire::Nonce& message_id,
    const wire::Digest32& body_sha256) {
  if (queue.remembers_durable_messages()) {
    auto taken =
        queue.take_durable_message(sender_key_id, message_id, body_sha256, retention_secs_, per_sender_);
    MORVA_TRY(taken);
    if (!*taken) return std::optional<Repeat>();
    return std::optional<Repeat>(Repeat{std::move((*taken)->answer_queue_id)});
  }
  const std::string key = key_of(sender_key_id, message_id);
  std::scoped_lock lock(mutex_);
  if (const std::optional<std::string>* answer = taken_.find(key))
    return std::optional<Repeat>(Repeat{*answer});
  (void)taken_.insert(key, std::nullopt);
  const std::string by_body = key_of(sender_key_id, body_sha256);
  if (std::string* latest = latest_.find(by_body)) {
    *latest = key;
  } else {
    (void)latest_.insert(by_body, key);
  }
  return std::optional<Repeat>();
}

std::expected<void, EdgeError> DurableIntake::answered(EdgeOutboundQueue& queue, std::string_view peer_key_id,
                                                       const wire::Digest32& body_sha256,
                                                       const std::string& queue_id) {
  if (queue.remembers_durable_messages())
    return queue.answer_durable_message(peer_key_id, body_sha256, queue_id);
  std::scoped_lock lock(mutex_);
  const std::string* latest = latest_.find(key_of(peer_key_id, body_sha256));
  if (latest == nullptr) return {};
  if (std::optional<std::string>* answer = taken_.find(*latest)) *answer = queue_id;
  return {};
}

std::expected<std::string, EdgeError> queue_answer_again(EdgeOutboundQueue& queue,
                                                         const std::string& queue_id) {
  auto stored = queue.outbound_status(queue_id);
  MORVA_TRY(stored);
  if (!*stored) return std::unexpected(EdgeError::persist(fmt::format("answer row {} not found", queue_id)));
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
