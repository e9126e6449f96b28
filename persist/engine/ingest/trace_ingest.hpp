// Signed trace batch ingest: a batch body is parsed, every trace's hybrid signature verified
// against its signer's key as the directory holds it, each component's content hashed as
// received, the batch scrubbed, each component's scrubbed content signed by the engine's keyring
// signer, the traces flattened into rows, every row admitted under its signer's cohort
// memberships, and the rows stored, both tables in one transaction.
//
// Invariants: the first failure ends the call and nothing of the batch is stored; every row that
// is stored was verified in this process (a `VerifiedBatch` is the only way to skip the check, and
// only the full check mints one); the writer judged by the cohort gate is the trace's verified
// signer, never the engine; a scrubber may rewrite content but not what verification and
// admission read (signer, signatures, ids, scope), so a stored row's claims are the signed ones.
// The scrubber and the signer are called with no lock held.
// Not here: the Python entry (persist/ffi), the row writers (persist/store/traces).
#pragma once

#include "base/bytes.hpp"
#include "morva-keyring/signer.hpp"
#include "persist/engine/ingest/scrubber.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/store/store_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace morva::persist::store {
class SqliteBackend;
class PostgresBackend;
}  // namespace morva::persist::store

namespace morva::persist::engine {

// Built once per engine, shared read-only by every ingest call.
struct IngestPipeline {
  std::shared_ptr<const Scrubber> scrubber;  // NullScrubber when the host gave none
  keyring::SharedHardwareSigner signer;      // the engine's keyring signer
  std::string signing_key_id;                // the key id derived from it: every row's scrub_key_id
};

struct BatchSummary {
  std::uint64_t envelopes_processed = 0;
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t trace_events_conflicted = 0;
  std::uint64_t trace_llm_calls_inserted = 0;
  std::uint64_t scrubbed_fields = 0;
  std::uint64_t signatures_verified = 0;
  friend bool operator==(const BatchSummary&, const BatchSummary&) = default;
};

class VerifiedBatch;

// The full check of a batch body on its own: parse, then every trace's signature against the
// directory (signing_key_in_force at the current time, HybridPolicy::Strict, the verifying keys
// the directory's). What a relay in this process runs before it hands the body on; the result is
// the only way to ingest without verifying again. Errors: Schema, Store (the key lookup), Verify
// ("unknown signing key id: {}", the hybrid-required refusal, "hybrid verify failed: {token}").
[[nodiscard]] std::expected<VerifiedBatch, store::IngestError> verify_batch(
    const federation::FederationDirectory& directory, ByteView body);

// Proof that this process verified every trace of exactly these body bytes in full. Made only by
// verify_batch and the ingest's own check, so a caller's claim alone can never produce one.
class VerifiedBatch {
 public:
  [[nodiscard]] const std::array<std::uint8_t, 32>& body_sha256() const { return body_sha256_; }
  [[nodiscard]] std::uint64_t signatures_verified() const { return signatures_verified_; }

 private:
  friend std::expected<VerifiedBatch, store::IngestError> verify_batch(const federation::FederationDirectory&,
                                                                       ByteView);
  VerifiedBatch(std::array<std::uint8_t, 32> body_sha256, std::uint64_t signatures_verified)
      : body_sha256_(body_sha256), signatures_verified_(signatures_verified) {}
  std::array<std::uint8_t, 32> body_sha256_;
  std::uint64_t signatures_verified_;
};

// The full ingest: rows carry verification_source "persist". Errors (IngestError): Schema (parse,
// flattening), Store (key lookup, identity resolution, "admission_family_key_ids: {}",
// "admission_community_key_ids: {}", the writers), Verify, Scrub (the scrubber's, or "scrubber
// altered {member} of a verified trace — rejected"), Sign (the keyring error's text), Scope (a
// family or community row outside the signer's groups).
[[nodiscard]] std::expected<BatchSummary, store::IngestError> ingest_batch(
    const store::SqliteBackend& backend, const IngestPipeline& pipeline, ByteView body);
[[nodiscard]] std::expected<BatchSummary, store::IngestError> ingest_batch(
    const store::PostgresBackend& backend, const IngestPipeline& pipeline, ByteView body);

// The ingest of a body verify_batch already passed: no second key lookup or signature check;
// rows carry verification_source "edge" and `signatures_verified` is 0. A body other than the
// verified one is refused as PipelineInvariant "pipeline_verdict_mismatch" before anything else.
[[nodiscard]] std::expected<BatchSummary, store::IngestError> ingest_verified_batch(
    const store::SqliteBackend& backend, const IngestPipeline& pipeline, ByteView body,
    const VerifiedBatch& verdict);
[[nodiscard]] std::expected<BatchSummary, store::IngestError> ingest_verified_batch(
    const store::PostgresBackend& backend, const IngestPipeline& pipeline, ByteView body,
    const VerifiedBatch& verdict);

}  // namespace morva::persist::engine
