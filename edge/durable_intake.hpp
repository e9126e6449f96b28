// `DurableIntake`: the durable messages this edge handed to its subscribers, by (sender key id,
// message id), each with the queue row of the answer this edge gave it. A durable message keeps
// its id (the envelope's nonce) from its enqueue through every re-send, so a re-send of a message
// already taken gets the same answer again and is not handed on a second time, while two sends of
// one payload are two messages.
//
// Invariants: an entry lives for `retention_secs` from when its message was first taken (a
// sender gives a durable row up after its TTL) and at most `per_sender` entries are kept for each
// sender, its own oldest forgotten first: no sender can push out another's. The memory is the
// store's (table edge_durable_intake, so it survives a restart) whenever the queue offers one;
// otherwise a memory of its own, lost on restart, holding `per_sender` entries in all. Only an
// answer to a message taken from that peer is kept.
// Thread safety: every member may be called from any thread at once.
#pragma once

#include "base/recent_entries.hpp"
#include "edge/outbound_queue.hpp"
#include "edge/wire/envelope.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morva::edge {

// How long a durable row of this edge may wait for its delivery; what a receiver remembers a
// durable message for.
inline constexpr std::int64_t DURABLE_ROW_TTL_SECS = 86'400;

class DurableIntake {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 65'536;
  using Clock = RecentEntries<std::string, std::optional<std::string>>::Clock;

  DurableIntake(std::uint64_t retention_secs, std::size_t per_sender, Clock clock = Timestamp::now);

  struct Repeat {
    std::optional<std::string> answer_queue_id;  // none: not answered yet
  };
  // Records the message as taken now; a message taken within the retention is a repeat. Fails
  // with the store's text (`Persist`) when its memory cannot be read (the message is then not
  // taken).
  [[nodiscard]] std::expected<std::optional<Repeat>, EdgeError> take(EdgeOutboundQueue& queue,
                                                                     std::string_view sender_key_id,
                                                                     const wire::Nonce& message_id,
                                                                     const wire::Digest32& body_sha256);
  // The row that answers the latest message with body `body_sha256` taken from `peer_key_id`;
  // ignored for any message not taken from that peer.
  [[nodiscard]] std::expected<void, EdgeError> answered(EdgeOutboundQueue& queue,
                                                        std::string_view peer_key_id,
                                                        const wire::Digest32& body_sha256,
                                                        const std::string& queue_id);

 private:
  std::int64_t retention_secs_;
  std::int64_t per_sender_;
  std::mutex mutex_;                                              // guards taken_ and latest_
  RecentEntries<std::string, std::optional<std::string>> taken_;  // by sender and message id
  RecentEntries<std::string, std::string> latest_;                // sender and body digest -> the taken_ key
};

// The answer row `queue_id` once more: left as it is while it waits to be sent, else copied into a
// new pending row (sent, like any row of this edge, with a fresh time over the same body). The
// queue id of the row that now carries the answer; "answer row {} not found" or the queue's text
// (`Persist`).
[[nodiscard]] std::expected<std::string, EdgeError> queue_answer_again(EdgeOutboundQueue& queue,
                                                                       const std::string& queue_id);

}  // namespace morva::edge
