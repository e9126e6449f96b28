// The receiving side of a resource transfer: decides which parts to request, matches arriving
// parts by map hash, adapts its window to the measured rate, asks for hashmap updates, retries on
// time-outs, then decrypts, decompresses, verifies and proves the data.
//
// Invariants: no I/O and no clock of its own (times are node-clock milliseconds from the caller);
// the advertised transfer and data sizes are both within the node's limit before anything is
// allocated; `Complete`, `Failed` and `Corrupt` are final.
// Not here: packets and events (the node core sends what this returns), the sending side.
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/resource/resource.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace morva::mesh {

enum class IncomingResourceState : std::uint8_t {
  Transferring = 3,
  Assembling = 5,
  Complete = 6,
  Failed = 7,
  Corrupt = 8,
};

struct PartOutcome {
  enum class Kind : std::uint8_t { Request, Nothing, Complete, Ignored };
  Kind kind = Kind::Nothing;
  Bytes request;  // for Request
};

struct TimeoutOutcome {
  enum class Kind : std::uint8_t { Nothing, Retry, Failed };
  Kind kind = Kind::Nothing;
  Bytes request;  // for Retry
};

struct AssembledResource {
  Bytes payload;
  std::optional<Bytes> metadata;
};

class IncomingResource {
 public:
  static constexpr std::size_t INITIAL_WINDOW = 4;
  static constexpr std::size_t INITIAL_WINDOW_MAX = 10;
  static constexpr std::uint32_t MAX_RETRIES = 16;

  // The resource and its first request. ResourceTooLarge when the transfer or the data size
  // exceeds `max_size`; InvalidAdvertisement when more parts are claimed than the size needs.
  [[nodiscard]] static std::expected<std::pair<IncomingResource, Bytes>, ResourceError> from_advertisement(
      const ResourceAdvertisement& advertisement, std::size_t link_mdu, std::size_t sdu, std::uint64_t now_ms,
      std::uint64_t max_size);

  // The memory an unfinished resource of `num_parts` parts and `transfer_size` bytes may come to
  // hold: the parts themselves and the bookkeeping of each. Computed from advertised values
  // before any check, so it saturates instead of wrapping.
  [[nodiscard]] static std::uint64_t memory_charge(std::uint64_t num_parts, std::uint64_t transfer_size);
  [[nodiscard]] std::uint64_t memory_charge() const { return memory_charge(num_parts_, transfer_size_); }

  [[nodiscard]] PartOutcome receive_part(ByteView part, std::uint64_t now_ms);
  // The next request. Cancelled after failure, InvalidHashmap for a malformed update or one for
  // another resource (the resource is then unchanged).
  [[nodiscard]] std::expected<Bytes, ResourceError> handle_hmu(ByteView payload);
  [[nodiscard]] TimeoutOutcome check_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms);
  // When `check_timeout` would next fire; nothing unless transferring.
  [[nodiscard]] std::optional<std::uint64_t> next_deadline(std::uint64_t rtt_ms) const;
  // Decrypts with the link's session key (nothing: CryptoError), decompresses, verifies.
  [[nodiscard]] std::expected<AssembledResource, ResourceError> assemble(ByteView session_key);
  // The 64-byte proof; InvalidRequest before assembly.
  [[nodiscard]] std::expected<std::array<std::uint8_t, RESOURCE_PROOF_LEN>, ResourceError> prove() const;
  // A cancel from the sender: accepted only when it names this resource (the node core hands over
  // the authenticated plaintext of a link packet). Moves the transfer to `Failed`.
  [[nodiscard]] bool handle_cancel(ByteView plaintext);
  // Received parts / `num_parts`; 1.0 when there are no parts.
  [[nodiscard]] float progress() const;
  [[nodiscard]] Bytes request_next();

  [[nodiscard]] IncomingResourceState state() const { return state_; }
  [[nodiscard]] const Hash32& resource_hash() const { return resource_hash_; }
  [[nodiscard]] const Hash32& original_hash() const { return original_hash_; }
  [[nodiscard]] std::uint64_t transfer_size() const { return transfer_size_; }
  [[nodiscard]] std::uint64_t data_size() const { return data_size_; }
  [[nodiscard]] std::uint32_t num_parts() const { return num_parts_; }
  [[nodiscard]] std::uint32_t segment_index() const { return segment_index_; }
  [[nodiscard]] std::uint32_t total_segments() const { return total_segments_; }
  [[nodiscard]] const std::optional<Bytes>& request_id() const { return request_id_; }
  [[nodiscard]] const ResourceFlags& flags() const { return flags_; }
  [[nodiscard]] std::size_t window() const { return window_; }
  [[nodiscard]] std::size_t window_max() const { return window_max_; }
  [[nodiscard]] std::size_t outstanding() const { return outstanding_; }
  [[nodiscard]] std::size_t hashmap_height() const { return hashmap_height_; }
  [[nodiscard]] std::size_t consecutive_height() const { return consecutive_height_; }
  [[nodiscard]] std::uint64_t rate() const { return rate_; }
  [[nodiscard]] std::uint32_t retries() const { return retries_; }
  [[nodiscard]] bool waiting_for_hmu() const { return waiting_for_hmu_; }
  [[nodiscard]] std::size_t link_mdu() const { return link_mdu_; }

 private:
  IncomingResource() = default;
  [[nodiscard]] std::uint64_t timeout_threshold(std::uint64_t rtt_ms) const;

  std::optional<std::uint64_t> request_sent_at_;
  std::vector<std::optional<Bytes>> parts_;
  std::vector<std::optional<MapHash>> hashmap_;
  std::optional<Bytes> request_id_;
  std::optional<std::array<std::uint8_t, RESOURCE_PROOF_LEN>> proof_;  // of the assembled data
  std::optional<Bytes> last_request_;
  Hash32 resource_hash_{};
  Hash32 original_hash_{};
  std::uint64_t transfer_size_ = 0;
  std::uint64_t data_size_ = 0;
  std::size_t hashmap_height_ = 0;
  std::size_t consecutive_height_ = 0;
  std::size_t window_ = INITIAL_WINDOW;
  std::size_t window_max_ = INITIAL_WINDOW_MAX;
  std::size_t outstanding_ = 0;
  std::uint64_t last_activity_ = 0;
  std::size_t received_since_request_ = 0;
  std::size_t completed_windows_ = 0;
  std::uint64_t rate_ = 0;
  std::uint32_t retries_ = 0;
  std::size_t sdu_ = 0;
  std::size_t link_mdu_ = 0;
  std::uint64_t max_size_ = 0;
  ResourceRandomHash random_hash_{};
  std::uint32_t num_parts_ = 0;
  std::uint32_t segment_index_ = 1;
  std::uint32_t total_segments_ = 1;
  ResourceFlags flags_;
  bool part_received_ = false;
  bool waiting_for_hmu_ = false;
  std::size_t received_count_ = 0;
  IncomingResourceState state_ = IncomingResourceState::Transferring;
};

}  // namespace morva::mesh
