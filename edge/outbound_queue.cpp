// The delivery side of a queue that only takes rows: every operation refuses by name; the row
// predicates.
#include "edge/outbound_queue.hpp"

namespace morva::edge {

namespace {
// The operation's name is typed by hand at each call, so renaming a method means changing its
// literal too, or the refusal names the wrong one.
EdgeError not_offered(std::string_view operation) {
  return EdgeError::persist(std::string(operation) + " not offered by this queue");
}
}  // namespace

namespace rec = persist::records;

// A claimed row still counts, because a claim can end without a delivery: `hold_outbound` puts
// such a row back to pending. Every other status gives false.
bool waits_to_be_sent(const rec::OutboundQueueRow& row) {
  return row.status == rec::OutboundStatus::Pending || row.status == rec::OutboundStatus::Sending;
}

// The refusal travels on the error side of the result, so a dispatcher can tell a queue with no
// delivery side from one that has no rows ready, which would be an empty vector.
EdgeOutboundQueue::Result<std::vector<rec::OutboundQueueRow>> EdgeOutboundQueue::claim_pending_outbound(
    std::int64_t, std::int64_t, std::string_view, const persist::store::ClaimSpread&) {
  return std::unexpected(not_offered("claim_pending_outbound"));
}
EdgeOutboundQueue::Result<void> EdgeOutboundQueue::mark_transport_delivered(std::string_view,
                                                                            std::string_view,
                                                                            std::string_view) {
  return std::unexpected(not_offered("mark_transport_delivered"));
}
// Goes through the virtual single-row call, so a queue that overrides only
// `mark_transport_delivered` gets a working batch as well. One failed mark does not stop the rest:
// answer i belongs to mark i, three marks give three answers, and an empty span gives an empty
// vector.
std::vector<EdgeOutboundQueue::Result<void>> EdgeOutboundQueue::mark_transport_delivered_each(
    std::span<const persist::store::OutboundQueue::DeliveredMark> marks, std::string_view claimed_by) {
  std::vector<Result<void>> marked;
  marked.reserve(marks.size());
  for (const auto& m : marks) marked.push_back(mark_transport_delivered(m.queue_id, claimed_by, m.transport));
  return marked;
}
EdgeOutboundQueue::Result<rec::FailureOutcome> EdgeOutboundQueue::mark_transport_failed(
    std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, Timestamp) {
  return std::unexpected(not_offered("mark_transport_failed"));
}
EdgeOutboundQueue::Result<void> EdgeOutboundQueue::mark_replay_resolved(std::string_view, std::string_view) {
  return std::unexpected(not_offered("mark_replay_resolved"));
}
// An error, not 0: a count of 0 would say that the sweep ran and found nothing.
EdgeOutboundQueue::Result<std::int64_t> EdgeOutboundQueue::sweep_ack_timeouts() {
  return std::unexpected(not_offered("sweep_ack_timeouts"));
}
EdgeOutboundQueue::Result<std::int64_t> EdgeOutboundQueue::sweep_ttl_expired() {
  return std::unexpected(not_offered("sweep_ttl_expired"));
}
EdgeOutboundQueue::Result<std::int64_t> EdgeOutboundQueue::sweep_expired_claims() {
  return std::unexpected(not_offered("sweep_expired_claims"));
}
EdgeOutboundQueue::Result<std::vector<rec::OutboundQueueRow>> EdgeOutboundQueue::list_outbound(
    const rec::OutboundFilter&, std::int64_t) {
  return std::unexpected(not_offered("list_outbound"));
}
// An error here is not the same as false. False says the row had already left the claim, and
// `park_claimed` carries on after it but stops on an error.
EdgeOutboundQueue::Result<bool> EdgeOutboundQueue::hold_outbound(std::string_view, std::string_view,
                                                                 Timestamp) {
  return std::unexpected(not_offered("hold_outbound"));
}
EdgeOutboundQueue::Result<std::int64_t> EdgeOutboundQueue::reschedule_destination(std::string_view,
                                                                                  std::optional<Timestamp>,
                                                                                  Timestamp, Timestamp) {
  return std::unexpected(not_offered("reschedule_destination"));
}
// Returns the sum of the `reschedule_destination` counts; the holds themselves add nothing to it.
// If those calls report 3 and 0 for two rows, the result is 3. The work is not atomic: an error at
// the second row returns at once, and what was done for the first stays done. With neither step
// overridden, the first row ends it with the refusal of `hold_outbound`, while an empty span
// returns 0.
EdgeOutboundQueue::Result<std::int64_t> EdgeOutboundQueue::park_claimed(
    std::span<const persist::store::OutboundQueue::ParkedRow> rows, std::string_view claimed_by) {
  std::int64_t moved = 0;
  for (const auto& row : rows) {
    auto held = hold_outbound(row.queue_id, claimed_by, row.until);
    // Only an error is tested. A held value of false still goes on to the reschedule, since the
    // destination has to wait even when this row has left the claim.
    if (!held) return std::unexpected(std::move(held.error()));
    // No lower bound, and the same time as both `through` and `to`: the destination's rows due up
    // to `row.until` are moved to `row.until`.
    auto rest = reschedule_destination(row.destination_key_id, std::nullopt, row.until, row.until);
    if (!rest) return std::unexpected(std::move(rest.error()));
    moved += *rest;
  }
  return moved;
}
// `remembers_durable_messages` answers false by default, which matches the refusals of the
// durable-message calls from here to `sweep_durable_intake`. A queue that overrides it to true
// must override these calls with it.
EdgeOutboundQueue::Result<persist::store::DurableTake> EdgeOutboundQueue::take_durable_message(
    std::string_view, std::string_view, const persist::store::DurableMessageId&, const rec::Sha256Bytes&,
    const persist::store::DurableEvent&, std::int64_t, std::int64_t) {
  return std::unexpected(not_offered("take_durable_message"));
}
// An error instead of an empty optional, so a refusal cannot be read as a message that was looked
// for and not found.
EdgeOutboundQueue::Result<std::optional<persist::store::DurableTake>> EdgeOutboundQueue::find_durable_message(
    std::string_view, std::string_view, const persist::store::DurableMessageId&, std::int64_t) {
  return std::unexpected(not_offered("find_durable_message"));
}
EdgeOutboundQueue::Result<void> EdgeOutboundQueue::answer_durable_message(std::string_view, std::string_view,
                                                                          const rec::Sha256Bytes&,
                                                                          std::string_view) {
  return std::unexpected(not_offered("answer_durable_message"));
}
EdgeOutboundQueue::Result<void> EdgeOutboundQueue::hand_durable_message(
    std::string_view, std::string_view, const persist::store::DurableMessageId&) {
  return std::unexpected(not_offered("hand_durable_message"));
}
EdgeOutboundQueue::Result<std::vector<persist::store::WaitingDurableEvent>>
EdgeOutboundQueue::waiting_durable_events(std::string_view, std::uint32_t, std::int64_t) {
  return std::unexpected(not_offered("waiting_durable_events"));
}
EdgeOutboundQueue::Result<std::vector<persist::store::WaitingDurableEvent>>
EdgeOutboundQueue::sweep_durable_intake(std::string_view, std::int64_t, std::int64_t) {
  return std::unexpected(not_offered("sweep_durable_intake"));
}
// Pairs with `keeps_replay_horizons`, false by default: nothing is stored here, and the caller
// learns so from the error.
EdgeOutboundQueue::Result<void> EdgeOutboundQueue::raise_replay_horizon(std::string_view, std::string_view,
                                                                        std::string_view, Timestamp,
                                                                        ByteView) {
  return std::unexpected(not_offered("raise_replay_horizon"));
}
EdgeOutboundQueue::Result<std::vector<persist::store::ReplayHorizon>> EdgeOutboundQueue::replay_horizons(
    std::string_view) {
  return std::unexpected(not_offered("replay_horizons"));
}

}  // namespace morva::edge
