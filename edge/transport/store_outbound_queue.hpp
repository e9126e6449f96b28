// The store's durable outbound queue behind the edge's queue view, acknowledgements included: what
// an edge started on an engine delivers through. Store errors become their message text.
#pragma once

#include "base/text_forms.hpp"
#include "edge/detector/inbound_components.hpp"
#include "edge/outbound_queue.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/store/queue/outbound_queue.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <type_traits>

namespace morva::edge {

// Holds no state beyond its two pointers and takes no lock of its own. Most calls go straight to
// the store's queue and come back through text(), which keeps the value and reduces an error to
// its message; enqueue_outbound and hold_outbound look further into a failure.
class StoreOutboundQueue final : public EdgeOutboundQueue, public AcknowledgementQueue {
 public:
  // `keys`, when given, names a sender or destination missing from the directory in a refused
  // enqueue (the table refuses rows whose keys it does not hold, in the store's own words).
  explicit StoreOutboundQueue(std::shared_ptr<persist::store::OutboundQueue> queue,
                              std::shared_ptr<const persist::federation::FederationDirectory> keys = nullptr)
      : queue_(std::move(queue)), keys_(std::move(keys)) {}

  // Tries the store first and asks the directory only to explain a refusal, so a missing key is
  // reported by role and id with the store's own message at the end.
  Result<std::string> enqueue_outbound(const persist::records::queue_op::EnqueueOutbound& row) override {
    auto queued = text(queue_->enqueue_outbound(row));
    // Without a directory the store's refusal goes back as it came.
    if (queued || !keys_) return queued;
    // Looked up only after a refusal: the happy path costs no read.
    for (const auto& [role, key_id] :
         {std::pair{"sender", &row.sender_key_id}, std::pair{"destination", &row.destination_key_id}}) {
      // The sender is looked up first, so when both keys are missing the error names the sender.
      auto found = keys_->lookup_public_key(*key_id);
      // Only a lookup that worked and found nothing counts as a missing key. A lookup that itself
      // failed proves nothing about the key, so it is passed over and cannot replace the store's
      // error.
      if (found && !*found)
        return std::unexpected(EdgeError::persist(
            fmt::format("{} key id {} is not a registered federation key (the host registers its own with "
                        "register_self_federation_key, a peer's with its peer record): {}",
                        role, morva::text::debug_str(*key_id), queued.error().text())));
    }
    // Neither key was shown to be missing: the refusal had another cause, and the store's words
    // stand.
    return queued;
  }
  // The store's handle goes straight to the caller and no copy is kept here, so how long it is
  // held is up to the caller.
  std::shared_ptr<void> on_rows_added(std::function<void()> listener) override {
    return queue_->on_rows_added(std::move(listener));
  }
  Result<std::optional<persist::records::OutboundQueueRow>> outbound_status(std::string_view id) override {
    return text(queue_->outbound_status(id));
  }
  Result<std::vector<persist::records::OutboundQueueRow>> claim_pending_outbound(
      std::int64_t batch, std::int64_t seconds, std::string_view by,
      const persist::store::ClaimSpread& spread = {}) override {
    // The default `spread` in this signature applies only to calls made through this class; a call
    // through the base uses whatever default the base declares.
    return text(queue_->claim_pending_outbound(batch, seconds, by, spread));
  }
  Result<void> mark_transport_delivered(std::string_view id, std::string_view by,
                                        std::string_view transport) override {
    return text(queue_->mark_transport_delivered(id, by, transport));
  }
  std::vector<Result<void>> mark_transport_delivered_each(
      std::span<const persist::store::OutboundQueue::DeliveredMark> marks, std::string_view by) override {
    std::vector<Result<void>> marked;
    marked.reserve(marks.size());
    // Each mark's result is converted by itself and in the store's order, so one failed mark
    // neither hides nor stops the others.
    for (auto& one : queue_->mark_transport_delivered_each(marks, by)) marked.push_back(text(std::move(one)));
    return marked;
  }
  Result<persist::records::FailureOutcome> mark_transport_failed(std::string_view id, std::string_view by,
                                                                 std::string_view error_class,
                                                                 std::string_view detail,
                                                                 std::string_view transport,
                                                                 Timestamp next) override {
    return text(queue_->mark_transport_failed(id, by, error_class, detail, transport, next));
  }
  Result<void> mark_replay_resolved(std::string_view id, std::string_view responder) override {
    return text(queue_->mark_replay_resolved(id, responder));
  }
  Result<std::int64_t> sweep_ack_timeouts() override { return text(queue_->sweep_ack_timeouts()); }
  Result<std::int64_t> sweep_ttl_expired() override { return text(queue_->sweep_ttl_expired()); }
  Result<std::int64_t> sweep_expired_claims() override { return text(queue_->sweep_expired_claims()); }
  Result<std::vector<persist::records::OutboundQueueRow>> list_outbound(
      const persist::records::OutboundFilter& filter, std::int64_t limit) override {
    return text(queue_->list_outbound(filter, limit));
  }
  Result<bool> hold_outbound(std::string_view id, std::string_view by, Timestamp next) override {
    // Kept out of text(), which would drop the error's kind, and the kind is what tells a lost
    // claim from a real failure. For example, a row claimed and then abandoned by the expiry sweep
    // gives InvalidStateTransition, so the caller gets false and no error.
    auto held = queue_->hold_outbound(id, by, next);
    if (held) return true;
    // Not in 'sending', or held by another claim: the row left this claim first.
    if (held.error().kind() == persist::records::OutboundQueueError::Kind::InvalidStateTransition)
      return false;
    // Any other kind is a failure of the store and is reported as one.
    return std::unexpected(EdgeError::persist(held.error().message()));
  }
  Result<std::int64_t> reschedule_destination(std::string_view destination, std::optional<Timestamp> after,
                                              Timestamp through, Timestamp to) override {
    return text(queue_->reschedule_destination(destination, after, through, to));
  }
  Result<std::int64_t> park_claimed(std::span<const persist::store::OutboundQueue::ParkedRow> rows,
                                    std::string_view by) override {
    return text(queue_->park_claimed(rows, by));
  }
  // A fixed answer, not asked of the store: the durable-message calls below are forwarded to it
  // however this object was built.
  bool remembers_durable_messages() const override { return true; }
  // `receiver` must be the edge's own key, since several edges may share one store: a message id
  // that one edge took from a sender is still new to another edge.
  Result<persist::store::DurableTake> take_durable_message(std::string_view receiver, std::string_view sender,
                                                           const persist::store::DurableMessageId& message_id,
                                                           const persist::records::Sha256Bytes& body_sha256,
                                                           const persist::store::DurableEvent& event,
                                                           std::int64_t retention_seconds,
                                                           std::int64_t per_sender_limit) override {
    return text(queue_->take_durable_message(receiver, sender, message_id, body_sha256, event,
                                             retention_seconds, per_sender_limit));
  }
  // An empty optional is a successful answer and passes through as such; only a store error turns
  // into an EdgeError.
  Result<std::optional<persist::store::DurableTake>> find_durable_message(
      std::string_view receiver, std::string_view sender, const persist::store::DurableMessageId& message_id,
      std::int64_t retention_seconds) override {
    return text(queue_->find_durable_message(receiver, sender, message_id, retention_seconds));
  }
  // Names the message by the hash of its body, where find and hand go by message id.
  Result<void> answer_durable_message(std::string_view receiver, std::string_view sender,
                                      const persist::records::Sha256Bytes& body_sha256,
                                      std::string_view answer_queue_id) override {
    return text(queue_->answer_durable_message(receiver, sender, body_sha256, answer_queue_id));
  }
  Result<void> hand_durable_message(std::string_view receiver, std::string_view sender,
                                    const persist::store::DurableMessageId& message_id) override {
    return text(queue_->hand_durable_message(receiver, sender, message_id));
  }
  Result<std::vector<persist::store::WaitingDurableEvent>> waiting_durable_events(
      std::string_view receiver, std::uint32_t kind, std::int64_t limit) override {
    return text(queue_->waiting_durable_events(receiver, kind, limit));
  }
  Result<std::vector<persist::store::WaitingDurableEvent>> sweep_durable_intake(
      std::string_view receiver, std::int64_t retention_seconds, std::int64_t wait_seconds) override {
    return text(queue_->sweep_durable_intake(receiver, retention_seconds, wait_seconds));
  }
  bool keeps_replay_horizons() const override { return true; }
  // Kept in the store so that it outlives the verifier, whose own replay memory starts afresh:
  // after a restart with the clock set back 30 s, a request taken before is still refused.
  Result<void> raise_replay_horizon(std::string_view receiver, std::string_view sender,
                                    std::string_view life_id, Timestamp at, ByteView nonce) override {
    return text(queue_->raise_replay_horizon(receiver, sender, life_id, at, nonce));
  }
  Result<std::vector<persist::store::ReplayHorizon>> replay_horizons(std::string_view receiver) override {
    return text(queue_->replay_horizons(receiver));
  }
  std::shared_ptr<void> on_store_closing(std::function<void()> listener) override {
    return queue_->on_store_closing(std::move(listener));
  }
  // This and mark_ack_received serve the acknowledgement side, over the same store queue as the
  // deliveries. An empty optional here, too, is an answer and not an error.
  std::expected<std::optional<persist::records::OutboundQueueRow>, EdgeError> match_ack_to_outbound(
      const wire::Digest32& digest, std::string_view sender) override {
    return text(queue_->match_ack_to_outbound(digest, sender));
  }
  std::expected<void, EdgeError> mark_ack_received(std::string_view id, std::string_view sender,
                                                   ByteView bytes) override {
    return text(queue_->mark_ack_received(id, sender, bytes));
  }

 private:
  // Takes the result by value so that its content can be moved out. Only the message survives, so
  // a caller that must branch on the error's kind has to do it before calling this.
  template <typename T>
  static std::expected<T, EdgeError> text(persist::store::QueueResult<T> result) {
    if (!result) return std::unexpected(EdgeError::persist(result.error().message()));
    // A void result has no value to move, so the other branch must not be compiled for it.
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  // Must not be null: the methods use it unchecked.
  std::shared_ptr<persist::store::OutboundQueue> queue_;
  // May be null; refusals then carry the store's text alone.
  std::shared_ptr<const persist::federation::FederationDirectory> keys_;
};

}  // namespace morva::edge
