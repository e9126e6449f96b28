// What the inbound pipeline queues back to a sender through the durable outbound queue: the
// delivery attestation of an announcement or directive, the delivery refusal attestation of a
// refused envelope, the Withdraws notice of a content miss and the answer to a blob-chunk fetch.
// Each is built, signed with the edge identity, written, read back (the row's digest is that of
// the body text a receiver will hash), then queued as one row.
//
// Invariants: nothing is queued after a failure; a refusal row back to one sender is queued at
// most REFUSALS_PER_WINDOW times per REFUSAL_WINDOW, so a hostile peer cannot grow the queue by
// sending refused envelopes; a delivery attestation or Withdraws notice that says what a notice
// still waiting in the queue says (same kind, peer and subject) is not queued again, so a peer
// repeating itself does not grow the queue either.
#pragma once

#include "base/json/json.hpp"
#include "edge/edge_error.hpp"
#include "edge/identity.hpp"
#include "edge/outbound_queue.hpp"
#include "edge/wire/edge_enums.hpp"
#include "edge/wire/envelope.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morva::edge {

// How the queued row is delivered.
struct QueueRowPolicy {
  std::int32_t max_attempts = 20;
  std::int64_t ttl_seconds = 86400;
};
inline constexpr QueueRowPolicy ATTESTATION_ROW{20, 86400};
inline constexpr QueueRowPolicy CHUNK_REPLY_ROW{1, 60};

// The texts of the three steps of the sequence that are its own ("{} envelope serialize: {}"...).
struct EmissionTexts {
  std::string_view serialize;  // "attestation envelope serialize"
  std::string_view reparse;    // "re-parse attestation envelope"
  std::string_view enqueue;    // "enqueue_outbound (attestation)"
};

// build_envelope, sign_envelope, write, read back, digest of the body text read back, enqueue.
// The queue id of the row.
[[nodiscard]] std::expected<std::string, EdgeError> queue_signed_envelope(
    const EdgeIdentity& identity, EdgeOutboundQueue& queue, wire::MessageType type,
    std::string_view destination_key_id, const json::Value& body,
    const std::optional<wire::Digest32>& in_reply_to, QueueRowPolicy policy, const EmissionTexts& texts);

// The notices this edge queued, by what they say, while their rows may still wait: a notice whose
// row is still pending or sending is not queued a second time. Forgetting (the oldest beyond
// MAX_TRACKED, or a restart) only means one more row.
class PendingNotices {
 public:
  static constexpr std::size_t MAX_TRACKED = 4096;

  // Runs `queue_row` (which queues the notice and gives its queue id) unless the notice of `key`
  // still waits in `queue`; false when it was skipped. One call at a time, so two identical
  // notices arriving together still make one row. A failed status read counts as not waiting.
  [[nodiscard]] std::expected<bool, EdgeError> queue_once(
      EdgeOutboundQueue& queue, const std::string& key,
      const std::function<std::expected<std::string, EdgeError>()>& queue_row);

 private:
  std::mutex mutex_;  // guards both members, held across one queue_once
  std::unordered_map<std::string, std::string> queue_ids_;
  std::deque<std::string> order_;
};

// This node confirms receipt of the envelope whose body hashes to `body_sha256`, unless its
// confirmation to that peer still waits.
[[nodiscard]] std::expected<void, EdgeError> emit_delivery_attestation(
    const EdgeIdentity& identity, EdgeOutboundQueue& queue, PendingNotices& pending,
    std::string_view destination_key_id, const wire::Digest32& body_sha256, std::string_view transport_id);

// The refusal of the envelope whose body hashes to `body_sha256`.
[[nodiscard]] std::expected<void, EdgeError> emit_refusal_attestation(
    const EdgeIdentity& identity, EdgeOutboundQueue& queue, const wire::RefusalReason& reason,
    std::string_view destination_key_id, const wire::Digest32& body_sha256, std::string_view transport_id);

// "holder no longer holds `sha256`" back to the holder that answered with a miss, unless that
// notice to it still waits.
[[nodiscard]] std::expected<void, EdgeError> emit_withdraws(const EdgeIdentity& identity,
                                                            EdgeOutboundQueue& queue, PendingNotices& pending,
                                                            std::string_view holder_key_id,
                                                            const wire::Digest32& sha256);

// Refusal rows per sender: at most REFUSALS_PER_WINDOW in any REFUSAL_WINDOW; at most
// MAX_TRACKED_SENDERS senders are tracked (a full table refuses new senders until entries age).
class RefusalRateLimiter {
 public:
  static constexpr std::size_t REFUSALS_PER_WINDOW = 10;
  static constexpr std::chrono::seconds REFUSAL_WINDOW{60};
  static constexpr std::size_t MAX_TRACKED_SENDERS = 4096;
  using Clock = std::chrono::steady_clock;

  // true: one more refusal row for `sender` may be queued now (and is counted).
  [[nodiscard]] bool allow(std::string_view sender, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;  // guards sent_
  std::unordered_map<std::string, std::deque<Clock::time_point>> sent_;
};

}  // namespace morva::edge
