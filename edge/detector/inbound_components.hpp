// The optional components the inbound pipeline works with beside the edge core's own: the
// local chunk store the blob-chunk responder reads (`BlobChunkSource`), the record of the
// fountain holding claims peers made (`FountainHoldingRegistry`), and the acknowledgement side
// of the durable outbound queue (`AcknowledgementQueue`, which a queue implementation offers
// next to `EdgeOutboundQueue`; without it, acknowledgements are consumed and logged unmatched).
// Thread safety: every component is shared by concurrent dispatches and guards itself.
#pragma once

#include "base/bytes.hpp"
#include "edge/edge_error.hpp"
#include "edge/wire/claims.hpp"
#include "edge/wire/envelope.hpp"
#include "persist/records/analytics/operational_records.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morva::edge {

// Why a held chunk is not served: 0 Withdrawn, 1 Revoked, 2 PolicyDenied, 3 DiskPressure.
enum class ChunkRefusal : std::uint8_t { Withdrawn, Revoked, PolicyDenied, DiskPressure };

class BlobChunkSource {
 public:
  struct NotHeld {};
  using Lookup = std::variant<Bytes, NotHeld, ChunkRefusal>;
  virtual ~BlobChunkSource() = default;
  // Never suspends; called from several dispatches at once.
  [[nodiscard]] virtual Lookup get_chunk(const wire::Digest32& blob_sha256,
                                         const wire::Digest32& chunk_sha256) const = 0;
};

// The latest claim of each peer for each content unit.
class FountainHoldingRegistry {
 public:
  struct Held {
    wire::FountainHoldingClaim claim;
    std::chrono::steady_clock::time_point received_at;
  };
  // Inserts or replaces the claim of (content_id, peer_id): the last to arrive wins.
  void record_claim(wire::FountainHoldingClaim claim);
  [[nodiscard]] std::optional<Held> find(std::string_view content_id, std::string_view peer_id) const;
  [[nodiscard]] std::size_t holders_of(std::string_view content_id) const;

 private:
  mutable std::mutex mutex_;  // guards claims_
  std::map<std::string, std::map<std::string, Held, std::less<>>, std::less<>> claims_;
};

// The acknowledgement operations of the durable outbound queue.
class AcknowledgementQueue {
 public:
  virtual ~AcknowledgementQueue() = default;
  // The row awaiting its acknowledgement whose body digest is `digest` and whose destination is
  // `ack_sender_key_id`; none; or the queue's error text (`Persist`, as every failure here).
  [[nodiscard]] virtual std::expected<std::optional<persist::records::OutboundQueueRow>, EdgeError>
  match_ack_to_outbound(const wire::Digest32& digest, std::string_view ack_sender_key_id) = 0;
  // The row delivered with the acknowledgement's bytes; "queue_id {} not in 'awaiting_ack'" or
  // the queue's error text.
  [[nodiscard]] virtual std::expected<void, EdgeError> mark_ack_received(std::string_view queue_id,
                                                                         std::string_view ack_sender_key_id,
                                                                         ByteView ack_envelope_bytes) = 0;
};

}  // namespace morva::edge
