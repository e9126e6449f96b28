// One cycle of the blob eviction sweep: measure the bytes held in federation_blobs, and when they
// exceed the watermark below the storage budget, delete the blobs whose access has decayed most
// until the excess is freed; each deleted blob that the node had announced holding gets a signed
// `withdraws` of that announcement.
//
// Invariants: at most 1000 blobs per cycle; a blob's row is deleted BEFORE its announcement is
// withdrawn (a failed delete never leaves a withdrawn claim on bytes still held); an announcement
// is withdrawn only for a blob whose full digest it names in its evidence_refs, in hex of either
// case, and the latest such one per digest (its type carries just 8 hex digits, which other
// blobs may share). A stored access time that does not read fails the cycle; a stored digest
// that is not 32 bytes is skipped with a warning. A failed withdraws never stops the cycle.
// Not here: the sweeper loop and its cadence; the directory listing and admission path (passed in).
#pragma once

#include "persist/records/attestations/attestation.hpp"
#include "persist/records/blobs/stream_merkle.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/store/directory/attestation_emission.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

inline constexpr std::uint32_t SWEEP_BATCH_LIMIT = 1000;

struct StorageBudgetSettings {
  std::uint64_t budget_bytes = 0;  // the largest value: no sweeping
  double steady_state_utilisation = 0.8;
  double half_life_days = 7.0;  // not above 0 (or NaN): 2^-52 days
};

struct SweepReport {
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t rows_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  friend bool operator==(const SweepReport&, const SweepReport&) = default;
};

// One stored blob as the sweep sees it.
struct EvictionCandidate {
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size_bytes = 0;
  std::uint64_t access_count = 0;
  Timestamp last_accessed_at;
};

struct SweepContext {
  // Read at the start of the cycle and again after the first byte count; none: no budget cell.
  std::function<std::optional<StorageBudgetSettings>()> read_budget;
  std::string node_key_id;  // the derived key id, or the bare keystore alias when none derives
  std::function<std::expected<std::vector<records::Attestation>, records::federation::Error>(
      std::string_view)>
      list_attestations_by;
  const LocalSigner* signer = nullptr;  // the composed signer; none: every withdraws fails
  PutAttestation put;
};

// Retracts the holding announcement `withdrawn`: a "withdraws" naming its id, type and blobs, by the
// signer's derived key id, hybrid-signed over the RFC 8785 form of that body, asserted at `now`,
// then stored through `put` (the directory's admission path). Nothing is stored when signing
// fails, and `put` is not called. Backend: "withdraws canonicalize: {}", "withdraws hybrid-sign:
// {} — cannot emit ...", "withdraws attestation_id: {}", "withdraws put_attestation: {}".
[[nodiscard]] std::expected<void, records::BlobError> emit_withdraws(const PutAttestation& put,
                                                                     const records::Attestation& withdrawn,
                                                                     const LocalSigner* signer,
                                                                     Timestamp now);

// The watermark: budget × utilisation, truncated, within [0, budget].
[[nodiscard]] std::uint64_t sweep_watermark(const StorageBudgetSettings& settings);

// (access_count + 1) × 2^(−age / half-life), age in whole seconds; factor 1 when age <= 0.
[[nodiscard]] double decay_score(const EvictionCandidate& candidate, Timestamp now, double half_life_days);

// Sum of size_bytes of all blobs. Failure: Backend "federation_blob_bytes: {}" / "pool get: {}".
[[nodiscard]] std::expected<std::uint64_t, records::BlobError> federation_blob_bytes(SqliteBackend& backend);
[[nodiscard]] std::expected<std::uint64_t, records::BlobError> federation_blob_bytes(
    PostgresBackend& backend);

[[nodiscard]] std::expected<SweepReport, records::BlobError> sweep_once(SqliteBackend& backend,
                                                                        const SweepContext& context);
[[nodiscard]] std::expected<SweepReport, records::BlobError> sweep_once(PostgresBackend& backend,
                                                                        const SweepContext& context);

}  // namespace morva::persist::store
