// Realtime AV chunks sealed twice: the inner layer end to end under the stream epoch's key
// (only group members open it), the outer layer per hop under the link's transit key (a relay
// re-seals only this one and never holds the epoch key), and the wire form of a sealed chunk:
// a 52-byte header (stream id, epoch, chunk sequence, codec, layer), the outer nonce and the
// outer ciphertext, whose plaintext is the inner nonce and the inner ciphertext.
//
// Invariants: both layers authenticate the whole 52-byte header as associated data, so codec and
// layer bytes, which a relay reads in the clear for admission, cannot be changed on the path; the
// outer layer also authenticates the link id and its counter. Every seal draws its nonce fresh
// from the operating system's generator and carries it (12 bytes per layer, 24 per chunk), so no
// nonce repeats under a key whatever process seals under it (a sender or relay restarted with the
// same key included) and sealing the same bytes again is a new, equally valid chunk. Random
// 96-bit nonces keep a key sound for 2^32 seals.
#pragma once

#include "base/bytes.hpp"
#include "morva-crypto/primitives.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace morva::edge::av {

inline constexpr std::uint8_t CODEC_AV1_SVC = 1;
inline constexpr std::uint8_t CODEC_JPEG_XS = 2;
inline constexpr std::uint8_t CODEC_MDC = 3;
inline constexpr std::uint8_t CODEC_OPAQUE = 255;
inline constexpr std::size_t SEALED_HEADER_LEN = 52;
inline constexpr std::size_t AV_NONCE_LEN = 12;
// What one layer adds to its plaintext: its nonce and its tag.
inline constexpr std::size_t AV_LAYER_OVERHEAD = AV_NONCE_LEN + crypto::AES256GCM_TAG_LEN;

using StreamId = std::array<std::uint8_t, 32>;
using AvKey = std::array<std::uint8_t, 32>;
// "StreamId([1, 2, ...])": the form messages show a stream in.
[[nodiscard]] std::string stream_id_debug(const StreamId& id);

struct Layer {
  std::uint8_t spatial = 0, temporal = 0, quality = 0;
  friend bool operator==(const Layer&, const Layer&) = default;
};

// A receiver's policy (the highest spatial, temporal and quality layer it takes) admits `layer`.
[[nodiscard]] inline bool layer_admitted(const Layer& policy, const Layer& layer) {
  return layer.spatial <= policy.spatial && layer.temporal <= policy.temporal &&
         layer.quality <= policy.quality;
}

struct ChunkHeader {
  StreamId stream_id{};
  std::uint64_t epoch = 0;
  std::uint64_t chunk_seq = 0;
  std::uint8_t codec_id = CODEC_OPAQUE;
  Layer layer;
  friend bool operator==(const ChunkHeader&, const ChunkHeader&) = default;
};

struct InnerSealed {
  ChunkHeader header;
  Bytes ciphertext;  // the inner nonce, then the plaintext's ciphertext and tag (plaintext + 28)
};

// Held in its wire form, so that a seal builds the whole chunk in one buffer.
struct SealedAvChunk {
  ChunkHeader header;
  Bytes wire;  // the 52 header bytes, the outer nonce, the outer ciphertext (inner ciphertext + 16)

  [[nodiscard]] static SealedAvChunk from_parts(const ChunkHeader& header, ByteView ciphertext);
  // The outer nonce and ciphertext: everything after the header.
  [[nodiscard]] ByteView ciphertext() const { return ByteView(wire).subspan(SEALED_HEADER_LEN); }
  [[nodiscard]] const Bytes& to_bytes() const { return wire; }
};

class AvFrameError {
 public:
  enum class Kind : std::uint8_t { InnerAead, OuterAead, WireTooShort };
  static AvFrameError inner(const crypto::CryptoError& e) { return {Kind::InnerAead, crypto_debug(e)}; }
  static AvFrameError outer(const crypto::CryptoError& e) { return {Kind::OuterAead, crypto_debug(e)}; }
  static AvFrameError too_short(std::size_t got);

  [[nodiscard]] Kind kind() const { return kind_; }
  // "inner AEAD failed: {}", "outer AEAD failed: {}",
  // "sealed wire too short: got {} bytes, need at least 52".
  [[nodiscard]] std::string message() const;

 private:
  AvFrameError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // Aes256Gcm { operation: "decrypt", detail: "..." }
  static std::string crypto_debug(const crypto::CryptoError& e);
  Kind kind_;
  std::string detail_;
};

// The outer layer's associated data: the header, the link's counter (8 bytes, big-endian) and
// the link id.
[[nodiscard]] Bytes outer_associated_data(const ChunkHeader& header, ByteView link_id,
                                          std::uint64_t link_seq);

[[nodiscard]] InnerSealed inner_sealed_from_parts(Bytes ciphertext, ChunkHeader header);
// The 52 header bytes as they lead the wire form; the associated data of both layers.
[[nodiscard]] std::array<std::uint8_t, SEALED_HEADER_LEN> header_bytes(const ChunkHeader& header);

[[nodiscard]] std::expected<Bytes, AvFrameError> seal_av_inner(ByteView plaintext, const AvKey& epoch_dek,
                                                               const ChunkHeader& header);
[[nodiscard]] std::expected<SealedAvChunk, AvFrameError> seal_av_outer(const InnerSealed& inner,
                                                                       const AvKey& transit_key,
                                                                       ByteView link_id,
                                                                       std::uint64_t link_seq);
[[nodiscard]] std::expected<SealedAvChunk, AvFrameError> seal_av_chunk(
    ByteView plaintext, const AvKey& transit_key, ByteView link_id, std::uint64_t link_seq,
    const AvKey& epoch_dek, const ChunkHeader& header);
[[nodiscard]] std::expected<SealedAvChunk, AvFrameError> sealed_from_bytes(ByteView wire);
[[nodiscard]] std::expected<Bytes, AvFrameError> open_av_chunk(ByteView wire, const AvKey& transit_key,
                                                               ByteView link_id, std::uint64_t link_seq,
                                                               const AvKey& epoch_dek);

}  // namespace morva::edge::av
