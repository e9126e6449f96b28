// `DurableIntake`: the durable messages this edge handed to its subscribers, by (sender key id,
// body digest), each with the queue row of the answer this edge gave it. A sender whose
// acknowledgement was lost sends the message again as a fresh envelope over the same body; the
// repeat gets the same answer again and is not handed on a second time.
//
// Invariants: an entry lives for `retention_secs` from when its message was first taken (a
// sender gives a durable row up after its TTL) and at most `capacity` entries are kept, the
// oldest forgotten first (its repeat is then handed on again, as without the memory). Only an
// answer to a message taken from that peer is kept. Nothing survives a restart.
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

  DurableIntake(std::uint64_t retention_secs, std::size_t capacity, Clock clock = Timestamp::now);

  struct Repeat {
    std::optional<std::string> answer_queue_id;  // none: not answered yet
  };
  // Records the message as taken now; a message taken within the retention is a repeat.
  [[nodiscard]] std::optional<Repeat> take(std::string_view sender_key_id, const wire::Digest32& body_sha256);
  // The row that answers the message `body_sha256` taken from `peer_key_id`; ignored for any
  // message not taken from that peer.
  void answered(std::string_view peer_key_id, const wire::Digest32& body_sha256, std::string queue_id);

 private:
  std::mutex mutex_;  // guards taken_
  RecentEntries<std::string, std::optional<std::string>> taken_;
};

// The answer row `queue_id` once more: left as it is while it waits to be sent, else copied into a
// new pending row (sent, like any row of this edge, as a fresh envelope over the same body). The
// queue id of the row that now carries the answer.
[[nodiscard]] std::expected<std::string, std::string> queue_answer_again(EdgeOutboundQueue& queue,
                                                                         const std::string& queue_id);

}  // namespace morva::edge
