// The durable outbound queue (table edge_outbound_queue) on either backend: enqueue, claim,
// transport reports, holds, acknowledgement matching, the three sweeps, listing, cancel and
// replay; and the receiving side's memory of durable messages taken (edge_durable_intake). One
// interface serves the engine's queue operations and the queue capsule alike.
//
// Invariants: a row moves only along the queue's transitions, each guarded in the statement that
// writes it, so of two racing calls on one row the second sees the row already moved. Queue ids
// are opaque text (a random UUID on both backends; Postgres makes it, SQLite draws it here), so
// fast or concurrent enqueues never collide. A transport report counts only from the claim that
// holds the row; an acknowledgement, or a receiver's "already seen" report, only from the row's
// destination key. Caller limits and spans are checked before any SQL. Operations of several
// writes run in one transaction; a claim never hands one row to two claimers (row locks with
// SKIP LOCKED on Postgres, one write transaction under the connection lock on SQLite). A stored
// value that does not read fails the operation naming table, row and column, the plain reads
// (outbound_status, list_outbound) included, so a damaged row is never taken for an absent one;
// the claim leaves such a row out with the store's skip report (skipped_rows.hpp), and the
// sweeps skip it with a warning instead of stalling on it. The clock
// is read once per operation, and every stored time comes from it (never a database server's).
// Not here: the JSON form of the operations (records/capsule_ops.hpp) and the capsule itself.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/records/capsule_ops.hpp"
#include "persist/records/store_error_texts.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

template <class T>
using QueueResult = std::expected<T, records::OutboundQueueError>;

// The engine's clock; tests pass their own.
using QueueClock = std::function<Timestamp()>;

// Longest span the queue turns seconds into (the largest signed 64-bit value over 1000).
inline constexpr std::int64_t MAX_QUEUE_SPAN_SECONDS = 9'223'372'036'854'775;
// Largest envelope body the table takes.
inline constexpr std::int32_t MAX_BODY_SIZE_BYTES = 8'388'608;
// How long after an acknowledgement time-out a retried row is due again.
inline constexpr std::int64_t ACK_RETRY_DELAY_SECONDS = 60;

// The id a durable message keeps from its enqueue through every re-send: its envelope's nonce.
using DurableMessageId = std::array<std::uint8_t, 16>;

// What a durable message carried for the host: kept with its memory until a subscriber of its kind
// has it.
struct DurableEvent {
  std::uint32_t kind = 0;
  Bytes payload;
};

// What take_durable_message found.
struct DurableTake {
  enum class Kind : std::uint8_t {
    Taken,   // recorded now, its event waiting to be handed
    Repeat,  // taken within the retention before
    Full,    // new, but the sender's events still waiting fill its bound: nothing recorded
  };
  Kind kind = Kind::Taken;
  std::optional<std::string> answer_queue_id;  // a repeat's answer, once it has one
  bool waiting = false;                        // a repeat whose event still waits to be handed
  friend bool operator==(const DurableTake&, const DurableTake&) = default;
};

// The span of sent_at of the envelopes one life (start) of a receiver took from a sender, and
// which of them it took.
struct ReplayHorizon {
  struct Taken {
    Timestamp sent_at;
    Bytes nonce;
    friend bool operator==(const Taken&, const Taken&) = default;
  };
  std::string sender_key_id;
  Timestamp low;   // the earliest sent_at taken, or before it
  Timestamp high;  // the latest, or after it
  // Everything in the span dated at or before it may have been taken (what the life took there is
  // no longer listed); none: only what `taken` lists was.
  std::optional<Timestamp> forgotten_to;
  std::vector<Taken> taken;  // the latest taken, at most MAX_REPLAY_TAKEN_LISTED
  friend bool operator==(const ReplayHorizon&, const ReplayHorizon&) = default;
};

// A taken message whose event has not reached a subscriber yet.
struct WaitingDurableEvent {
  std::string sender_key_id;
  DurableMessageId message_id{};
  DurableEvent event;
};

// What a claim leaves out so that no destination takes more than its share of a dispatcher's
// places: the rows of `excluded_destinations` (at their share, or not answering), and with
// `one_per_destination` every row of a destination but its earliest due among the next
// CLAIM_SPREAD_SCAN due rows. The rows left out keep their order and their due times.
struct ClaimSpread {
  bool one_per_destination = false;
  std::vector<std::string> excluded_destinations;
};
// The due rows a spread claim looks through for destinations, past those it leaves out.
inline constexpr std::int64_t CLAIM_SPREAD_SCAN = 256;

class OutboundQueue {
 public:
  virtual ~OutboundQueue() = default;

  // A new pending row, due from `initial_next_attempt_after`; its queue id. InvalidArgument
  // "max_attempts + ttl_seconds must be > 0", "body_size_bytes out of range: {}",
  // "ack_timeout_seconds required when requires_ack=true", or a span beyond
  // MAX_QUEUE_SPAN_SECONDS; Backend "enqueue_outbound: {}" (unknown key ids among them).
  [[nodiscard]] virtual QueueResult<std::string> enqueue_outbound(
      const records::queue_op::EnqueueOutbound& row) = 0;
  // `listener` hears of every row that any queue of this backend takes from now on (in this
  // process), until the returned handle is dropped (outbound_rows_added.hpp); a queue that tells
  // nobody returns no handle.
  [[nodiscard]] virtual std::shared_ptr<void> on_rows_added(std::function<void()> /*listener*/) {
    return nullptr;
  }
  // `listener` runs once when the engine that opened this backend closes it for good, before the
  // store refuses its first statement (so a dispatcher can give back what it claimed), until the
  // returned handle is dropped; a queue that tells nobody returns no handle.
  [[nodiscard]] virtual std::shared_ptr<void> on_store_closing(std::function<void()> /*listener*/) {
    return nullptr;
  }

  // Claims up to `batch_size` due rows (earliest `next_attempt_after` first, as `spread` lets
  // them) for `claimed_by` until now + `claim_duration_seconds`; the rows as claimed.
  // InvalidArgument for a negative batch size or a span out of range.
  [[nodiscard]] virtual QueueResult<std::vector<records::OutboundQueueRow>> claim_pending_outbound(
      std::int64_t batch_size, std::int64_t claim_duration_seconds, std::string_view claimed_by,
      const ClaimSpread& spread = {}) = 0;

  // The transport took the envelope: awaiting_ack or delivered. InvalidTransition
  // "queue_id {} not in 'sending'", or "queue_id {} is held by another claim" when `claimed_by`
  // is not the row's claimer.
  [[nodiscard]] virtual QueueResult<void> mark_transport_delivered(std::string_view queue_id,
                                                                   std::string_view claimed_by,
                                                                   std::string_view transport) = 0;

  // Each row as mark_transport_delivered marks it, with its own answer, in the order given (a row
  // named twice is refused the second time, as a second call would be). A backend that can
  // writes them in one statement and one commit, with the marks of calls made meanwhile on the
  // same backend (mark_transport_delivered's too); this one marks them one by one.
  struct DeliveredMark {
    std::string_view queue_id, transport;
  };
  [[nodiscard]] virtual std::vector<QueueResult<void>> mark_transport_delivered_each(
      std::span<const DeliveredMark> marks, std::string_view claimed_by) {
    std::vector<QueueResult<void>> marked;
    marked.reserve(marks.size());
    for (const DeliveredMark& m : marks)
      marked.push_back(mark_transport_delivered(m.queue_id, claimed_by, m.transport));
    return marked;
  }

  // The transport failed: retry at `next_attempt_after`, or abandon (time to live passed, which
  // wins, or attempts spent). Same refusals as mark_transport_delivered.
  [[nodiscard]] virtual QueueResult<records::FailureOutcome> mark_transport_failed(
      std::string_view queue_id, std::string_view claimed_by, std::string_view error_class,
      std::string_view error_detail, std::string_view transport, Timestamp next_attempt_after) = 0;

  // The destination reports it had the envelope already: delivered, unless the row was never
  // sent (no claim counted), is final, or is not addressed to `responder_key_id` (then nothing
  // changes and nothing fails).
  [[nodiscard]] virtual QueueResult<void> mark_replay_resolved(std::string_view queue_id,
                                                               std::string_view responder_key_id) = 0;

  // The awaiting row whose body digest is `in_reply_to_sha256` and whose destination is
  // `ack_sender_key_id`, or none.
  [[nodiscard]] virtual QueueResult<std::optional<records::OutboundQueueRow>> match_ack_to_outbound(
      const records::Sha256Bytes& in_reply_to_sha256, std::string_view ack_sender_key_id) = 0;

  // Records the acknowledgement: delivered. InvalidTransition "queue_id {} not in 'awaiting_ack'",
  // or "queue_id {} awaits its acknowledgement from another key".
  [[nodiscard]] virtual QueueResult<void> mark_ack_received(std::string_view queue_id,
                                                            std::string_view ack_sender_key_id,
                                                            ByteView ack_envelope_bytes) = 0;

  // Rows whose acknowledgement wait has passed: retried (due now + 60 s) or abandoned; how many.
  [[nodiscard]] virtual QueueResult<std::int64_t> sweep_ack_timeouts() = 0;
  // Live rows whose time to live has passed, abandoned; how many.
  [[nodiscard]] virtual QueueResult<std::int64_t> sweep_ttl_expired() = 0;
  // Sending rows whose claim ended before now, back to pending; how many.
  [[nodiscard]] virtual QueueResult<std::int64_t> sweep_expired_claims() = 0;

  // The row of `queue_id`, or none.
  [[nodiscard]] virtual QueueResult<std::optional<records::OutboundQueueRow>> outbound_status(
      std::string_view queue_id) = 0;
  // Rows matching every present filter, oldest first, at most `limit` (negative refused).
  [[nodiscard]] virtual QueueResult<std::vector<records::OutboundQueueRow>> list_outbound(
      const records::OutboundFilter& filter, std::int64_t limit) = 0;
  // Abandons a live row ('operator_cancel'); a final row or an unknown id is left alone.
  [[nodiscard]] virtual QueueResult<void> cancel_outbound(std::string_view queue_id) = 0;
  // An abandoned row back to pending, due now, attempts reset. InvalidTransition
  // "queue_id {} not in 'abandoned'".
  [[nodiscard]] virtual QueueResult<void> replay_abandoned(std::string_view queue_id) = 0;

  // The claimed row could not be sent yet for a reason that is no attempt (its destination is
  // not known yet): back to pending at `next_attempt_after`, the claim's attempt given back. Its
  // time to live still runs (the expiry sweep ends it). Same refusals as mark_transport_delivered.
  [[nodiscard]] virtual QueueResult<void> hold_outbound(std::string_view queue_id,
                                                        std::string_view claimed_by,
                                                        Timestamp next_attempt_after) = 0;
  // The pending rows of `destination_key_id` due after `after` (any, when none) and no later than
  // `through` are due at `to` instead; how many. A dispatcher keeps the rows of a destination that
  // does not answer out of the claims this way (and lets them go when it answers), so that no
  // claim steps past them or names the destination. Rows due at one time are claimed in the order
  // they were queued. InvalidArgument for an empty destination.
  [[nodiscard]] virtual QueueResult<std::int64_t> reschedule_destination(std::string_view destination_key_id,
                                                                         std::optional<Timestamp> after,
                                                                         Timestamp through, Timestamp to) = 0;
  // Claimed rows whose destinations may not send until their `until`: each row back to pending
  // at it, the claim's attempt given back, as hold_outbound gives it (a row no longer in this
  // claim stays where the queue put it), and every pending row of its destination due by then due
  // at it too, as reschedule_destination(destination, none, until, until) moves them; how many
  // rows moved. One statement a step and one commit where the store can, so that a dispatcher
  // parks a pass's destinations at once however many there are. One row a destination.
  struct ParkedRow {
    std::string_view queue_id, destination_key_id;
    Timestamp until;
  };
  [[nodiscard]] virtual QueueResult<std::int64_t> park_claimed(std::span<const ParkedRow> rows,
                                                               std::string_view claimed_by) {
    std::int64_t moved = 0;
    for (const ParkedRow& row : rows) {
      auto held = hold_outbound(row.queue_id, claimed_by, row.until);
      if (!held && held.error().kind() != records::OutboundQueueError::Kind::InvalidStateTransition)
        return std::unexpected(std::move(held.error()));
      // The held row is pending at `until` by now: counted among its destination's.
      auto rest = reschedule_destination(row.destination_key_id, std::nullopt, row.until, row.until);
      if (!rest) return std::unexpected(std::move(rest.error()));
      moved += *rest;
    }
    return moved;
  }

  // The receiving side's memory of durable messages it took (table edge_durable_intake), kept for
  // each receiver apart (`receiver_key_id`, the edge the messages were addressed to: edges sharing
  // one database never see, bound or hand out each other's), by (sender key id, message id), kept
  // `retention_seconds` from when the message was first taken and at most `per_sender_limit` per
  // sender (a sender's oldest go first, never another's); with each, until a subscriber has it,
  // its event. Records the message as taken now with its event, or, when it was taken within the
  // retention, answers that it is a repeat with the queue id of the answer given to it (none
  // before it was answered). A new message whose sender's bound would push out an event still
  // waiting is not recorded (`Full`): its sender sends it again. Concurrent takes of one sender
  // are serialised, so the bound holds exactly. InvalidArgument for a retention or limit below 1.
  [[nodiscard]] virtual QueueResult<DurableTake> take_durable_message(
      std::string_view receiver_key_id, std::string_view sender_key_id, const DurableMessageId& message_id,
      const records::Sha256Bytes& body_sha256, const DurableEvent& event, std::int64_t retention_seconds,
      std::int64_t per_sender_limit) = 0;
  // What take_durable_message would answer for a message taken before, without taking anything:
  // the repeat while `receiver_key_id` holds it (taken within `retention_seconds`, or its event
  // still waiting), none otherwise. InvalidArgument for a retention below 1.
  [[nodiscard]] virtual QueueResult<std::optional<DurableTake>> find_durable_message(
      std::string_view receiver_key_id, std::string_view sender_key_id, const DurableMessageId& message_id,
      std::int64_t retention_seconds) = 0;
  // The answer row `answer_queue_id` replies to the latest message of `sender_key_id` to
  // `receiver_key_id` whose body digest is `body_sha256`; nothing changes when there is none.
  [[nodiscard]] virtual QueueResult<void> answer_durable_message(std::string_view receiver_key_id,
                                                                 std::string_view sender_key_id,
                                                                 const records::Sha256Bytes& body_sha256,
                                                                 std::string_view answer_queue_id) = 0;
  // A subscriber has the message's event: the event goes, the memory stays.
  [[nodiscard]] virtual QueueResult<void> hand_durable_message(std::string_view receiver_key_id,
                                                               std::string_view sender_key_id,
                                                               const DurableMessageId& message_id) = 0;
  // Up to `limit` events of `kind` addressed to `receiver_key_id` still waiting, the longest
  // waiting first.
  [[nodiscard]] virtual QueueResult<std::vector<WaitingDurableEvent>> waiting_durable_events(
      std::string_view receiver_key_id, std::uint32_t kind, std::int64_t limit) = 0;
  // Of the rows of `receiver_key_id` and of those no receiver could be told for (kept from before
  // rows had one): drops the events that waited longer than `wait_seconds` (the memory of their
  // messages stays) and forgets the messages taken longer than `retention_seconds` ago whose event
  // is gone; the events dropped, without their payload. InvalidArgument for a span below 1.
  [[nodiscard]] virtual QueueResult<std::vector<WaitingDurableEvent>> sweep_durable_intake(
      std::string_view receiver_key_id, std::int64_t retention_seconds, std::int64_t wait_seconds) = 0;
  // The receiving side's replay horizons (table edge_replay_horizon), one per (receiver, sender,
  // life of the receiver): the span of sent_at, to the nanosecond, of what that start of the
  // receiver took from the sender, and the envelopes it took (edge_replay_taken: sent_at and
  // nonce). A receiver started again refuses what an earlier life took, since its replay memory,
  // begun afresh, cannot tell those from envelopes taken before. Raising widens the life's span to
  // hold `at` (a span never shrinks) and lists the envelope; past MAX_REPLAY_TAKEN_LISTED a life
  // forgets the earliest it listed, and its span then refuses all dated at or before them. At most
  // MAX_REPLAY_LIVES spans are kept a (receiver, sender); past that the two closest lives other
  // than `life_id` are joined into their hull, which refuses all it covers. InvalidArgument for a
  // time outside 1677-2262.
  static constexpr std::size_t MAX_REPLAY_LIVES = 16;
  static constexpr std::size_t MAX_REPLAY_TAKEN_LISTED = 256;
  [[nodiscard]] virtual QueueResult<void> raise_replay_horizon(std::string_view receiver_key_id,
                                                               std::string_view sender_key_id,
                                                               std::string_view life_id, Timestamp at,
                                                               ByteView nonce) = 0;
  // The receiver's spans, all of them whatever the clock says (one that ran ahead must not forget
  // what a clock set back would let through again), with those kept from before horizons had a
  // receiver, which hold for every receiver.
  [[nodiscard]] virtual QueueResult<std::vector<ReplayHorizon>> replay_horizons(
      std::string_view receiver_key_id) = 0;
};

// The queue over a backend, which it keeps alive. Thread-safe: any number of calls at once.
[[nodiscard]] std::shared_ptr<OutboundQueue> sqlite_outbound_queue(std::shared_ptr<SqliteBackend> backend,
                                                                   QueueClock clock = Timestamp::now);
[[nodiscard]] std::shared_ptr<OutboundQueue> postgres_outbound_queue(std::shared_ptr<PostgresBackend> backend,
                                                                     QueueClock clock = Timestamp::now);

}  // namespace morva::persist::store
