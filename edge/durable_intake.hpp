// `DurableIntake`: the durable messages this edge took, by (sender key id, message id), each with
// the queue row of the answer this edge gave it, and the hand-over of their events to the
// subscribers of their kind. A durable message keeps its id (the envelope's nonce) from its
// enqueue through every re-send, so a re-send of a message already taken gets the same answer
// again and is not handed on a second time, while two sends of one payload are two messages.
//
// Taken means handed: with a store behind the queue (table edge_durable_intake), a message is
// recorded together with its event, which stays there, across any kill, until a subscriber of its
// kind has it: handed at once to the subscriptions with room, otherwise when one subscribes or a
// full one catches up. The record of "handed" is written once every copy handed out is done (the
// subscriber's callback returned), so the host gets each event at least once across crashes, and
// again only after a crash between a callback's return and that record. Events nobody subscribed
// to wait within the sender's bound (a new message that would push out one still waiting is
// refused, and sent again) for `wait_secs`, then are dropped with a warning; one INFO line a kind
// tells when they start waiting.
//
// Invariants: an entry lives for `retention_secs` from when its message was first taken (a
// sender gives a durable row up after its TTL) and at most `per_sender` entries are kept for each
// sender, its own oldest forgotten first: no sender can push out another's. Without a store the
// memory is the intake's own, lost on restart, holding `per_sender` entries in all, and events go
// straight to the subscribers. Only an answer to a message taken from that peer is kept. An
// event is in the hands of at most one hand-over at a time: a re-send, a catch-up and a new
// subscription never hand out a copy twice.
// Thread safety: every member may be called from any thread at once.
#pragma once

#include "base/recent_entries.hpp"
#include "edge/opaque_registry.hpp"
#include "edge/outbound_queue.hpp"
#include "edge/wire/envelope.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morva::edge {

// How long a durable row of this edge may wait for its delivery; what a receiver remembers a
// durable message for.
inline constexpr std::int64_t DURABLE_ROW_TTL_SECS = 86'400;
// How long a taken event waits in the store for a subscriber of its kind.
inline constexpr std::int64_t DURABLE_EVENT_WAIT_SECS = 3'600;

class DurableIntake {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 65'536;
  using Clock = RecentEntries<std::string, std::optional<std::string>>::Clock;
  struct Settings {
    std::uint64_t retention_secs = DURABLE_ROW_TTL_SECS;
    std::size_t per_sender = DEFAULT_CAPACITY;
    std::uint64_t wait_secs = DURABLE_EVENT_WAIT_SECS;
  };
  using Take = persist::store::DurableTake;

  // `subscribers` outlives the intake. `receiver_key_id` is the edge's own key: of a store that
  // several edges share, the intake sees, bounds and hands out only the messages addressed to it.
  DurableIntake(std::shared_ptr<EdgeOutboundQueue> queue, std::string receiver_key_id,
                OpaqueSubscriberRegistry& subscribers, Settings settings, Clock clock = Timestamp::now);
  DurableIntake(const DurableIntake&) = delete;
  DurableIntake& operator=(const DurableIntake&) = delete;
  ~DurableIntake();

  // Takes the event (`kind`, `payload`) of durable message `message_id` from `sender_key_id`:
  // recorded now and handed on, a repeat of one taken within the retention, or `Full`. Fails
  // with the store's text (`Persist`) when its memory cannot be read (the message is then not
  // taken).
  [[nodiscard]] std::expected<Take, EdgeError> take(std::string_view sender_key_id,
                                                    const wire::Nonce& message_id,
                                                    const wire::Digest32& body_sha256, std::uint32_t kind,
                                                    ByteView payload);
  // The row that answers the latest message with body `body_sha256` taken from `peer_key_id`;
  // ignored for any message not taken from that peer.
  [[nodiscard]] std::expected<void, EdgeError> answered(std::string_view peer_key_id,
                                                        const wire::Digest32& body_sha256,
                                                        const std::string& queue_id);
  // A subscription of `kind` was made: the events of that kind waiting in the store go to it
  // (those past their wait are dropped first).
  void subscribed(std::uint32_t kind);

  struct HandOver;  // shared with the deliveries in flight, which may outlive the intake

 private:
  void sweep_if_due(bool now);

  std::shared_ptr<EdgeOutboundQueue> queue_;
  Settings settings_;
  Clock clock_;
  std::shared_ptr<HandOver> hand_over_;
  std::mutex mutex_;                                              // guards taken_, latest_ and next_sweep_
  RecentEntries<std::string, std::optional<std::string>> taken_;  // by sender and message id
  RecentEntries<std::string, std::string> latest_;                // sender and body digest -> the taken_ key
  std::optional<Timestamp> next_sweep_;
};

// The answer row `queue_id` once more: left as it is while it waits to be sent, else copied into a
// new pending row (sent, like any row of this edge, with a fresh time over the same body). The
// queue id of the row that now carries the answer; "answer row {} not found" or the queue's text
// (`Persist`).
[[nodiscard]] std::expected<std::string, EdgeError> queue_answer_again(EdgeOutboundQueue& queue,
                                                                       const std::string& queue_id);

}  // namespace morva::edge
