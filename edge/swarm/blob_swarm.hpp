// The blob-swarm fetch: one chunked blob fetched from several holders at once. The scheduler
// asks each chunk of one holder at a time (holders without a round-trip sample first, then the
// fastest), caps the requests per holder, demotes holders that refuse or lie, asks for the last
// chunks twice (the endgame), checks every chunk's hash and the assembled blob against its
// address before returning it.
//
// Invariants: a chunk is stored only after its hash checked; an endgame duplicate never goes to
// a holder that already has that chunk in flight (it would displace its own waiter); a chunk is
// asked for at most MAX_CHUNK_ATTEMPTS times, a chunk that came back unanswered waits a pause
// (doubling per attempt, capped) before it is asked again, and the whole fetch gives up at its
// deadline; a reply counts only from the holder it was asked of; a withdrawal or revocation is one holder's
// claim (that holder is demoted) and ends the fetch as gone federation-wide only once every holder has said
// so. The scheduler's state is touched by the fetch alone; request tasks only report. Thread safety: one
// fetch is one coroutine; any number of fetches may run at once.
#pragma once

#include "edge/edge.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace morva::edge {

struct SwarmChunk {
  wire::Digest32 sha256{};
  std::uint64_t size = 0;
};

struct SwarmManifest {
  std::vector<SwarmChunk> chunks;
  std::uint64_t total_size = 0;
};

class ChunkVerifyError {
 public:
  struct Mismatch {
    std::string chunk_sha;
  };
  struct Backend {
    std::string message;
  };
  ChunkVerifyError(Mismatch m) : payload_(std::move(m)) {}  // NOLINT: a variant is an error
  ChunkVerifyError(Backend b) : payload_(std::move(b)) {}   // NOLINT
  [[nodiscard]] const std::variant<Mismatch, Backend>& payload() const { return payload_; }
  // Mismatch { chunk_sha: "ab.." } or Backend("...").
  [[nodiscard]] std::string debug_text() const;

 private:
  std::variant<Mismatch, Backend> payload_;
};

class ChunkVerifier {
 public:
  virtual ~ChunkVerifier() = default;
  [[nodiscard]] virtual std::expected<void, ChunkVerifyError> verify_chunk(const wire::Digest32& blob_sha256,
                                                                           const wire::Digest32& chunk_sha256,
                                                                           ByteView bytes) const = 0;
  // The assembled blob against its address.
  [[nodiscard]] virtual std::expected<void, ChunkVerifyError> finalize(const wire::Digest32& blob_sha256,
                                                                       const SwarmManifest& manifest,
                                                                       ByteView assembled) const = 0;
};

// Chunks by their SHA-256; the blob by its address: the SHA-256 of its manifest's canonical form
// (version 1) or of the assembled bytes themselves.
class DigestChunkVerifier final : public ChunkVerifier {
 public:
  [[nodiscard]] std::expected<void, ChunkVerifyError> verify_chunk(const wire::Digest32& blob_sha256,
                                                                   const wire::Digest32& chunk_sha256,
                                                                   ByteView bytes) const override;
  [[nodiscard]] std::expected<void, ChunkVerifyError> finalize(const wire::Digest32& blob_sha256,
                                                               const SwarmManifest& manifest,
                                                               ByteView assembled) const override;
};

struct SwarmSettings {
  std::chrono::milliseconds chunk_timeout{30000};
  double rtt_smoothing = 0.3;
  std::uint64_t endgame_threshold = 2;
  std::uint32_t max_in_flight_per_peer = 4;
  std::uint32_t demotion_strikes = 1;
  // The pause before a chunk that timed out, failed or was refused is asked again: doubled per
  // attempt of that chunk up to the cap.
  std::chrono::milliseconds retry_pause{100};
  std::chrono::milliseconds max_retry_pause{2000};
  // The whole fetch gives up after this long.
  std::chrono::milliseconds fetch_deadline{600000};
  std::shared_ptr<const ChunkVerifier> verifier = std::make_shared<DigestChunkVerifier>();
};

inline constexpr std::uint32_t MAX_CHUNK_ATTEMPTS = 16;

class SwarmError {
 public:
  enum class Kind : std::uint8_t {
    NoHolders,
    ManifestFetchFailed,
    ChunkUnreachable,
    Substrate,
    GoneFederationWide,
    InvalidManifest,
    DeadlineExceeded
  };
  SwarmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  // The fixed texts: "no holders registered for blob {}", ...
  [[nodiscard]] const std::string& message() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// `InvalidManifest`: "manifest has zero chunks", "chunk sizes sum to {} but manifest total_size
// is {}" (the fetch puts the blob in front).
[[nodiscard]] std::expected<void, SwarmError> validate_manifest(const SwarmManifest& manifest);

// The assembled blob, chunks in manifest order.
Awaitable<std::expected<Bytes, SwarmError>> fetch_blob_swarm(std::shared_ptr<Edge> edge,
                                                             wire::Digest32 blob_sha256,
                                                             SwarmManifest manifest,
                                                             std::vector<std::string> holders,
                                                             SwarmSettings settings);

// The round-trip update: the sample when there was none, else sample × w + previous × (1 − w).
// The pause after `attempts` attempts of one chunk: base × 2^(attempts − 1), at most `cap`.
[[nodiscard]] std::chrono::milliseconds retry_pause_after(std::uint32_t attempts,
                                                          std::chrono::milliseconds base,
                                                          std::chrono::milliseconds cap);

[[nodiscard]] std::chrono::nanoseconds update_rtt(std::optional<std::chrono::nanoseconds> previous,
                                                  std::chrono::nanoseconds sample, double weight);

}  // namespace morva::edge
