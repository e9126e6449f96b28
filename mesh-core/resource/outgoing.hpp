// The sending side of a resource transfer: builds the encrypted stream, its parts, map hashes,
// advertisement and expected proof; answers part requests with parts and hashmap updates; and
// runs the watchdog that resends the advertisement, queries the proof or fails the transfer.
//
// Invariants: within one resource every part has a distinct map hash; a failed (7) or complete
// (6) transfer answers nothing. No I/O, no clock of its own.
// Not here: link packets (the node wraps parts as plain link packets and hashmap updates as
// encrypted ones), events.
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/resource/resource.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace morva::mesh {

class RandomSource;

// Progress values of an outgoing resource.
enum class OutgoingStatus : std::uint8_t {
  Advertised = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Complete = 6,
  Failed = 7
};

struct WatchdogOutcome {
  enum class Kind : std::uint8_t { Nothing, ResendAdvertisement, QueryProof, Failed };
  Kind kind = Kind::Nothing;
  Bytes bytes;  // the packed advertisement, or resource hash ‖ expected proof
};

struct ResourceRequestAnswer {
  std::vector<std::size_t> part_indexes;  // parts to send, ascending
  std::optional<Bytes> hashmap_update;    // `ResourceHmu` plaintext, sent after the parts
};

struct OutgoingResourceOptions {
  std::optional<Bytes> metadata;  // at most 2^24 - 1 bytes
  bool compress = true;
  std::optional<Bytes> request_id;
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  std::optional<Hash32> original_hash;  // the first segment's hash; this resource's own when absent
};

// A resource's data as it travels, made apart from any link: D (the data behind its metadata
// prefix, when there is metadata) and B (D's bzip2 compression when that was asked for and is
// shorter). Compression is the costliest step of a small send and needs no node state, so a
// sender makes the body before it takes the node.
class ResourceBody {
 public:
  // From `options.metadata` and `options.compress`. Errors: ResourceTooLarge (metadata too long),
  // CompressionFailed. Without metadata D is a view of `data`, which must outlive the body.
  [[nodiscard]] static std::expected<ResourceBody, ResourceError> make(
      ByteView data, const OutgoingResourceOptions& options);

  [[nodiscard]] ByteView plain() const { return has_metadata_ ? ByteView(with_metadata_) : data_; }
  [[nodiscard]] ByteView packed() const { return compressed_ ? ByteView(packed_) : plain(); }
  [[nodiscard]] bool compressed() const { return compressed_; }
  [[nodiscard]] bool has_metadata() const { return has_metadata_; }

 private:
  ByteView data_;
  Bytes with_metadata_;
  Bytes packed_;
  bool has_metadata_ = false;
  bool compressed_ = false;
};

struct OutgoingResource {
  static constexpr std::size_t SEARCH_WINDOW = 224;
  static constexpr std::size_t HMU_WINDOW_BACKOFF = 76;
  static constexpr std::uint64_t MAX_COMPRESS_SIZE = 67108864;

  OutgoingStatus status = OutgoingStatus::Advertised;
  Hash32 resource_hash{};
  Hash32 expected_proof{};
  std::vector<Bytes> parts;
  std::vector<MapHash> map_hashes;
  // (map hash as a big-endian word, part index), sorted once at creation: a request's hashes are
  // looked up here instead of being compared against every part of the search window.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> part_by_map_hash;
  std::uint32_t total_parts = 0;
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint64_t sent_parts = 0;
  std::uint64_t window_start = 0;
  bool request_seen = false;
  std::uint64_t retries = 0;  // stall count of the watchdog
  std::uint64_t advertisement_retries = 0;
  bool short_stall_allowance = false;  // 2 × RTT instead of 4 × RTT while transferring
  std::uint64_t last_activity_ms = 0;
  ResourceAdvertisement advertisement;
  Bytes packed_advertisement;

  // Builds the transfer of `data` for a link with session key `session_key` and part size `sdu`.
  // Errors: ResourceTooLarge (metadata too long or data above the limit), CompressionFailed,
  // CryptoError.
  [[nodiscard]] static std::expected<OutgoingResource, ResourceError> create(
      ByteView session_key, ByteView data, const OutgoingResourceOptions& options, std::size_t sdu,
      RandomSource& random, std::uint64_t now_ms);
  // The same from a body made beforehand (whose making took `options.metadata` and `compress`).
  [[nodiscard]] static std::expected<OutgoingResource, ResourceError> create(
      ByteView session_key, const ResourceBody& body, const OutgoingResourceOptions& options, std::size_t sdu,
      RandomSource& random, std::uint64_t now_ms);

  // Answers a decrypted `ResourceReq` payload. Errors: Cancelled (failed transfer),
  // InvalidRequest (malformed or for another resource).
  [[nodiscard]] std::expected<ResourceRequestAnswer, ResourceError> handle_request(ByteView payload,
                                                                                   std::uint64_t now_ms);
  // sent parts / total parts; 1.0 without parts.
  [[nodiscard]] float progress() const;
  // Every part of the last segment has left: its receiver may hold the whole (else it cannot).
  [[nodiscard]] bool all_sent() const {
    return advertisement.segment_index == advertisement.total_segments && sent_parts >= parts.size();
  }

  [[nodiscard]] WatchdogOutcome poll_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms);
  [[nodiscard]] std::optional<std::uint64_t> next_deadline(std::uint64_t rtt_ms) const;
  // Cancelled after failure; InvalidProof unless exactly resource hash ‖ expected proof.
  [[nodiscard]] std::expected<void, ResourceError> handle_proof(ByteView payload);
  // A cancel from the receiver: accepted only when it names this resource (authenticated
  // plaintext from the node). Moves the transfer to Failed.
  [[nodiscard]] bool handle_cancel(ByteView plaintext);

  // The index of the part with map hash `hash`, if any.
  [[nodiscard]] std::optional<std::size_t> find_part(const MapHash& hash) const;
};

}  // namespace morva::mesh
