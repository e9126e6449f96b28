// Per-actor eviction: the claims in directory order, one withdrawal and at most one delete each.
#include "persist/engine/blobreads/actor_eviction.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "persist/engine/blobreads/holder_listings.hpp"
#include "persist/store/blobs/blob_eviction.hpp"
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

namespace morva::persist::engine::blobreads {
namespace {

using records::BlobError;

// Withdraws an actor's federation-tier claims to hold blobs and stops keeping the blobs for that
// actor. evict_actor lists the claims, reads a digest from each envelope with claimed_digest,
// emits the withdrawal, then asks the store to end the keeping, and tallies the outcomes in one
// report. Claims are handled one by one with no transaction around them here.
constexpr std::string_view LOG_TARGET = "morva_persist::federation::blobs";

// The blob a claim names: the first evidence_refs element, 64 hex digits of either case.
std::optional<BlobAddress> claimed_digest(const json::Value& envelope) {
  const json::Value* refs = envelope.is_object() ? envelope.find("evidence_refs") : nullptr;
  // The emptiness check must come before front(), which has no valid result on an empty array.
  if (refs == nullptr || !refs->is_array() || refs->as_array().empty()) return std::nullopt;
  const json::Value& first = refs->as_array().front();
  // 64 hex digits encode a 32-byte digest; other lengths are turned away before decoding.
  if (!first.is_string() || first.as_string().size() != 64) return std::nullopt;
  auto digest = records::decode_blob_address(first.as_string());
  if (!digest) return std::nullopt;
  return *digest;
}

}  // namespace

BlobResult<federation::EvictActorReport> evict_actor(const EngineHandles& handles,
                                                     std::string_view attesting_key_id, Timestamp now) {
  const federation::FederationDirectory& directory = directory_of(handles.backend);
  auto listed = directory.list_attestations_by(attesting_key_id);
  if (!listed)
    return std::unexpected(
        BlobError::backend("evict_actor: list_attestations_by failed: " + listed.error().message()));
  // Captures the directory by reference, so it must not be kept beyond this call.
  const store::PutAttestation put = [&directory](const records::Attestation& row) {
    return directory.put_attestation(records::SignedAttestation{row});
  };
  federation::EvictActorReport report;
  for (const records::Attestation& claim : *listed) {
    if (claim.tier != "federation" || !claim.attestation_type.starts_with(federation::HOLDS_BYTES_PREFIX))
      continue;
    auto digest = claimed_digest(claim.attestation_envelope);
    // A claim without a readable digest is skipped whole: neither withdrawn nor counted.
    if (!digest) continue;
    // The outcome is held, not acted on yet, so a failed withdrawal does not prevent the delete
    // step.
    auto withdrawn = store::emit_withdraws(put, claim, handles.local_signer.get(), now);
    // The bytes stay while they are kept for another key; another key's claim that came without
    // them keeps nothing.
    auto deleted = visit_backend(
        handles.backend, [&](auto& held) { return store::end_keeping(held, *digest, attesting_key_id); });
    // An error returns before this claim's withdrawal is counted, and the tallies so far are not
    // returned.
    MORVA_TRY(deleted);
    // Two claims, both withdrawn, with one blob still held by another key, give blobs_evicted 1
    // and withdraws_emitted 2.
    if (*deleted) ++report.blobs_evicted;
    if (withdrawn) {
      ++report.withdraws_emitted;
    } else {
      ++report.withdraws_failed;
      log::log_event(LOG_TARGET, log::LogLevel::Warn,
                     "morva-persist v3.5.0 evict_actor: withdraws emission failed",
                     {{"error", withdrawn.error().message()},
                      {"actor", std::string(attesting_key_id)},
                      {"sha256_prefix", hex_encode(*digest).substr(0, 16)}});
    }
  }
  return report;
}

}  // namespace morva::persist::engine::blobreads
