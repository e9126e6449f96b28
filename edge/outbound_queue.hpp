// `EdgeOutboundQueue`: the edge's view of the engine's durable outbound queue (the store's queue
// behind an adapter, or a fake in tests). The edge writes rows on its own behalf (durable sends,
// refusals, chunk misses), reads one row's state for the acknowledgement wait, and its outbound
// dispatcher and sweeper move rows through their states.
//
// Who reports matters: a transport report counts only from the claim that holds the row
// (`claimed_by`), a receiver's "already had it" only from the row's destination. Acknowledgements
// go through `AcknowledgementQueue` (edge/detector/inbound_components.hpp), which a full queue
// offers beside this interface.
// Thread safety: implementations are shared and called from any thread at once; a call may
// block the calling thread until the queue answers.
#pragma once

#include "base/time.hpp"
#include "edge/edge_error.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/capsule_ops.hpp"
#include "persist/records/engine_payloads.hpp"
#include "persist/store/queue/outbound_queue.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge {

class EdgeOutboundQueue {
 public:
  // A failure is `EdgeError::Kind::Persist` carrying the queue's text.
  template <typename T>
  using Result = std::expected<T, EdgeError>;

  virtual ~EdgeOutboundQueue() = default;
  // Inserts one pending row; its queue id, or the queue's error text. Nothing deduplicates.
  [[nodiscard]] virtual Result<std::string> enqueue_outbound(
      const persist::records::queue_op::EnqueueOutbound& row) = 0;
  // The row, none when there is no such row, or the queue's error text.
  [[nodiscard]] virtual Result<std::optional<persist::records::OutboundQueueRow>> outbound_status(
      std::string_view queue_id) = 0;

  // `listener` hears of every row this queue's store takes from now on, whoever in this process
  // wrote it, until the returned handle is dropped; a queue that tells nobody returns no handle.
  [[nodiscard]] virtual std::shared_ptr<void> on_rows_added(std::function<void()> /*listener*/) {
    return nullptr;
  }

  // The delivery side. A queue that only takes rows (a writer for refusals, a test double)
  // leaves these as they are: each answers "{operation} not offered by this queue".
  [[nodiscard]] virtual Result<std::vector<persist::records::OutboundQueueRow>> claim_pending_outbound(
      std::int64_t batch_size, std::int64_t claim_duration_seconds, std::string_view claimed_by,
      const persist::store::ClaimSpread& spread = {});
  [[nodiscard]] virtual Result<void> mark_transport_delivered(std::string_view queue_id,
                                                              std::string_view claimed_by,
                                                              std::string_view transport);
  // Each row as mark_transport_delivered marks it, each answer in the order given; one statement
  // and one commit where the store behind can.
  [[nodiscard]] virtual std::vector<Result<void>> mark_transport_delivered_each(
      std::span<const persist::store::OutboundQueue::DeliveredMark> marks, std::string_view claimed_by);
  [[nodiscard]] virtual Result<persist::records::FailureOutcome> mark_transport_failed(
      std::string_view queue_id, std::string_view claimed_by, std::string_view error_class,
      std::string_view error_detail, std::string_view transport, Timestamp next_attempt_after);
  // The destination `responder_key_id` already had the envelope: delivered.
  [[nodiscard]] virtual Result<void> mark_replay_resolved(std::string_view queue_id,
                                                          std::string_view responder_key_id);
  [[nodiscard]] virtual Result<std::int64_t> sweep_ack_timeouts();
  [[nodiscard]] virtual Result<std::int64_t> sweep_ttl_expired();
  [[nodiscard]] virtual Result<std::int64_t> sweep_expired_claims();
  [[nodiscard]] virtual Result<std::vector<persist::records::OutboundQueueRow>> list_outbound(
      const persist::records::OutboundFilter& filter, std::int64_t limit);
  // The claimed row's destination is not known yet: pending again at `next_attempt_after`, the
  // claim's attempt given back (no attempt was made); true. False when the row had already left
  // this claim (the expiry sweep ended it, it was cancelled, or its claim ran out and the claim
  // sweep gave it back): there is nothing to hold, and the row is where the queue put it.
  [[nodiscard]] virtual Result<bool> hold_outbound(std::string_view queue_id, std::string_view claimed_by,
                                                   Timestamp next_attempt_after);
  // persist::store::OutboundQueue::reschedule_destination: how many rows now wait until `to`.
  [[nodiscard]] virtual Result<std::int64_t> reschedule_destination(std::string_view destination_key_id,
                                                                    std::optional<Timestamp> after,
                                                                    Timestamp through, Timestamp to);
  // persist::store::OutboundQueue::park_claimed; by default each row held and its destination
  // rescheduled in turn.
  [[nodiscard]] virtual Result<std::int64_t> park_claimed(
      std::span<const persist::store::OutboundQueue::ParkedRow> rows, std::string_view claimed_by);

  // The durable-message memory of the store behind the queue, with the events it keeps until a
  // subscriber has them (persist::store::OutboundQueue::take_durable_message and the four after
  // it), when it has one; DurableIntake keeps a memory of its own otherwise. `receiver_key_id`
  // is the edge the messages were addressed to: edges sharing a store keep theirs apart.
  [[nodiscard]] virtual bool remembers_durable_messages() const { return false; }
  [[nodiscard]] virtual Result<persist::store::DurableTake> take_durable_message(
      std::string_view receiver_key_id, std::string_view sender_key_id,
      const persist::store::DurableMessageId& message_id, const persist::records::Sha256Bytes& body_sha256,
      const persist::store::DurableEvent& event, std::int64_t retention_seconds,
      std::int64_t per_sender_limit);
  [[nodiscard]] virtual Result<std::optional<persist::store::DurableTake>> find_durable_message(
      std::string_view receiver_key_id, std::string_view sender_key_id,
      const persist::store::DurableMessageId& message_id, std::int64_t retention_seconds);
  [[nodiscard]] virtual Result<void> answer_durable_message(std::string_view receiver_key_id,
                                                            std::string_view sender_key_id,
                                                            const persist::records::Sha256Bytes& body_sha256,
                                                            std::string_view answer_queue_id);
  [[nodiscard]] virtual Result<void> hand_durable_message(std::string_view receiver_key_id,
                                                          std::string_view sender_key_id,
                                                          const persist::store::DurableMessageId& message_id);
  [[nodiscard]] virtual Result<std::vector<persist::store::WaitingDurableEvent>> waiting_durable_events(
      std::string_view receiver_key_id, std::uint32_t kind, std::int64_t limit);
  [[nodiscard]] virtual Result<std::vector<persist::store::WaitingDurableEvent>> sweep_durable_intake(
      std::string_view receiver_key_id, std::int64_t retention_seconds, std::int64_t wait_seconds);
  // The store's replay horizons (persist::store::OutboundQueue::raise_replay_horizon), when the
  // queue has a store behind it: the verifier keeps them across restarts there.
  [[nodiscard]] virtual bool keeps_replay_horizons() const { return false; }
  [[nodiscard]] virtual Result<void> raise_replay_horizon(std::string_view receiver_key_id,
                                                          std::string_view sender_key_id,
                                                          std::string_view life_id, Timestamp at,
                                                          ByteView nonce);
  [[nodiscard]] virtual Result<std::vector<persist::store::ReplayHorizon>> replay_horizons(
      std::string_view receiver_key_id);
  // persist::store::OutboundQueue::on_store_closing; a queue with no store behind it returns no
  // handle.
  [[nodiscard]] virtual std::shared_ptr<void> on_store_closing(std::function<void()> /*listener*/) {
    return nullptr;
  }
};

// Whether the row has still to be sent (pending, or claimed for a send).
[[nodiscard]] bool waits_to_be_sent(const persist::records::OutboundQueueRow& row);

// The queue's `edge_schema_version` of every row the edge writes, whatever envelope it holds.
inline constexpr std::string_view QUEUE_ROW_SCHEMA_VERSION = "1.0.0";

}  // namespace morva::edge
