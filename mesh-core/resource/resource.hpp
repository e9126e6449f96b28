// Resource formats shared by both ends of a transfer: sizes, `ResourceError`, the advertisement
// and its msgpack form, map hashes, the request, hashmap-update and proof payloads, the metadata
// prefix and the bzip2 rule.
//
// Invariants: codecs never read outside their input; decompression never allocates more than the
// caller's bound (the expected size is checked against the node's size limit by the caller).
// Not here: the receiving state machine (incoming.hpp), the sending side (outgoing.hpp), packets.
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/packet.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

namespace morva::mesh {

using MapHash = std::array<std::uint8_t, 4>;
using ResourceRandomHash = std::array<std::uint8_t, 4>;

inline constexpr std::size_t MAP_HASH_LEN = 4;
inline constexpr std::size_t HASHMAP_SEGMENT_LEN = 74;
inline constexpr std::size_t RESOURCE_METADATA_PREFIX_LEN = 3;
inline constexpr std::size_t RESOURCE_RANDOM_PREFIX_LEN = 4;
inline constexpr std::size_t RESOURCE_PROOF_LEN = 64;
inline constexpr std::uint8_t RESOURCE_REQUEST_EXHAUSTED = 0xFF;
inline constexpr std::uint8_t RESOURCE_REQUEST_NOT_EXHAUSTED = 0x00;

// Part size for a link MTU: MTU - 36 (464 for 500).
[[nodiscard]] constexpr std::size_t resource_sdu(std::size_t link_mtu) { return link_mtu - 36; }
// What an encrypted link packet spends beside its plaintext: the header (19), the IV (16), the
// HMAC (32) and the padding's last byte.
inline constexpr std::size_t LINK_PACKET_OVERHEAD = 68;
inline constexpr std::size_t CIPHER_BLOCK_SIZE = 16;
// The link MDU the receiver stores: ((MTU - 68) rounded down to 16) - 1 (431 for 500). A link
// below MTU 84 has no room for one encrypted block: its MDU is 0, not a wrapped value.
[[nodiscard]] constexpr std::size_t resource_link_mdu(std::size_t link_mtu) {
  const std::size_t base = link_mtu < LINK_PACKET_OVERHEAD ? 0 : link_mtu - LINK_PACKET_OVERHEAD;
  const std::size_t rounded = base / CIPHER_BLOCK_SIZE * CIPHER_BLOCK_SIZE;
  return rounded == 0 ? 0 : rounded - 1;
}

// The error of resource transfers, one kind per row of resource_error_kinds.def.
class ResourceError {
 public:
#define MORVA_RESOURCE_ERROR(kind, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/resource/resource_error_kinds.def"
  };
#undef MORVA_RESOURCE_ERROR

  constexpr ResourceError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The Display text of the kind (resource_error_kinds.def).
  [[nodiscard]] std::string message() const;
  // The variant name ("HashMismatch").
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const ResourceError&, const ResourceError&) = default;

 private:
  Kind kind_;
};

struct ResourceFlags {
  bool bit0 = false;
  bool compressed = false;  // bit 1
  bool bit2 = false;
  bool bit3 = false;
  bool bit4 = false;
  bool has_metadata = false;  // bit 5

  [[nodiscard]] std::uint64_t to_bits() const;
  [[nodiscard]] static ResourceFlags from_bits(std::uint64_t bits);
  friend bool operator==(const ResourceFlags&, const ResourceFlags&) = default;
};

struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint32_t num_parts = 0;
  Hash32 resource_hash{};
  ResourceRandomHash random_hash{};
  Hash32 original_hash{};
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  std::optional<Bytes> request_id;
  ResourceFlags flags;
  Bytes hashmap;  // 4-byte map hashes of the first parts

  // Fixmap of 11 one-letter keys in the order t d n h r o i l q f m.
  [[nodiscard]] Bytes pack() const;
  // Any key order, unknown keys skipped, all eleven required. InvalidAdvertisement otherwise.
  [[nodiscard]] static std::expected<ResourceAdvertisement, ResourceError> unpack(ByteView bytes);
  friend bool operator==(const ResourceAdvertisement&, const ResourceAdvertisement&) = default;
};

// First 4 bytes of SHA-256(part ‖ random hash).
[[nodiscard]] MapHash resource_map_hash(ByteView part, const ResourceRandomHash& random_hash);
// SHA-256(data ‖ random hash).
[[nodiscard]] Hash32 resource_hash_of(ByteView data, const ResourceRandomHash& random_hash);
// resource hash ‖ SHA-256(data ‖ resource hash).
[[nodiscard]] std::array<std::uint8_t, RESOURCE_PROOF_LEN> resource_proof(ByteView data,
                                                                          const Hash32& resource_hash);

// A parsed `ResourceReq` payload.
struct ResourceRequest {
  bool hashmap_exhausted = false;
  std::optional<MapHash> last_map_hash;  // present exactly when exhausted
  Hash32 resource_hash{};
  std::vector<MapHash> requested;  // a trailing remainder under 4 bytes is ignored

  [[nodiscard]] Bytes pack() const;
  // InvalidRequest when too short for the flag, the optional map hash and the resource hash.
  [[nodiscard]] static std::expected<ResourceRequest, ResourceError> unpack(ByteView payload);
};

// A `ResourceHmu` payload: resource hash ‖ [segment, bin(map hashes)].
struct HashmapUpdate {
  Hash32 resource_hash{};
  std::uint64_t segment = 0;
  Bytes hashes;

  [[nodiscard]] Bytes pack() const;
  // InvalidHashmap on any other shape.
  [[nodiscard]] static std::expected<HashmapUpdate, ResourceError> unpack(ByteView payload);
};

// A standard bzip2 stream of block size 9 (our own encoder: its bytes are not libbz2's).
// CompressionFailed when it would pass n + n/100 + 601 bytes (libbz2's bound) or memory runs out.
[[nodiscard]] std::expected<Bytes, ResourceError> bzip2_compress(ByteView data);
// Output buffer max(1024, expected + expected/10), retried at ×2, ×4, ×8; DecompressionFailed
// when it still does not fit, when it would pass `max_output`, or when the stream is bad. Memory
// grows with the output actually produced, never with the expected size alone.
[[nodiscard]] std::expected<Bytes, ResourceError> bzip2_decompress(
    ByteView data, std::uint64_t expected_size,
    std::uint64_t max_output = std::numeric_limits<std::uint64_t>::max());

}  // namespace morva::mesh
