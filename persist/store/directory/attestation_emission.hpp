// The node's own federation-tier attestations: canonicalise the statement, hybrid-sign it with
// the local identity, assemble the full attestation row around the signature and hand it to the
// directory's admission path, so a self-emitted row passes the same pipeline as any other.
//
// Invariants: every check (hybrid signer present, subject ids canonical) runs before the store is
// called, so a failed emission writes nothing; one instant is read per row and used for
// asserted_at, scrub_timestamp and pqc_completed_at; the attester is always the derived key id,
// never a bare alias. Nothing is retried.
// Not here: the admission pipeline (`put_attestation` of the directory), passed in as `put`.
#pragma once

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva-crypto/hybrid_signature.hpp"
#include "morva-keyring/signer.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace morva::persist::store {

// Stores one attestation through the directory's admission path.
using PutAttestation =
    std::function<std::expected<void, records::federation::Error>(const records::Attestation&)>;

// The hybrid signature of the engine's composed signer; NoLocalSigner when there is none.
[[nodiscard]] std::expected<crypto::HybridSignature, LocalSignerError> sign_hybrid(
    const LocalSigner* composed, ByteView message);

// derive_key_id of the keyring signer's alias and its 32-byte Ed25519 public key; ClassicalSign
// "local_derived_key_id: hardware public_key read failed: {}" or "... is {} bytes, not a 32-byte
// Ed25519 key ..." otherwise.
[[nodiscard]] std::expected<std::string, LocalSignerError> local_derived_key_id(
    const keyring::HardwareSigner& keyring_signer);

// The emitter id of a local identity: derive_key_id of its key id and Ed25519 public key.
[[nodiscard]] std::string emitter_key_id(const LocalSigner& signer);

// `input` with its envelope carrying what the row will grant (the "attestation" kind's members)
// and the time it is made (`asserted_at`, at whole microseconds, which orders it among grants and
// withdrawals) when it is an object, so that the signature covers them; what it names already is
// kept, and the row takes the id and time it signs.
[[nodiscard]] records::EmitAttestationInput with_granted_members(records::EmitAttestationInput input,
                                                                 std::string_view attester_key_id,
                                                                 Timestamp asserted_at = Timestamp::now());

// InvalidArgument when the caller's envelope names a member the engine sets itself: the time a
// row is made (`asserted_at`) and its id (`attestation_id`) are the engine's clock and a fresh
// version 4 UUID, never a caller's text.
[[nodiscard]] std::expected<void, records::federation::Error> check_emit_envelope(
    const records::EmitAttestationInput& input);

// The envelope a local row is promoted with: its own members, and the granting members of the
// "attestation" kind (none as null) that it leaves out, so the signature covers every column that
// grants. InvalidArgument "promote: attestation {} has an attestation_envelope that is not a JSON
// object, so it cannot carry what the row grants" otherwise.
[[nodiscard]] std::expected<json::Value, records::federation::Error> promoted_envelope(
    const records::Attestation& local_row);

// The row for `input`, signed by `signature` over `canonical` (pure). InvalidArgument
// "subject_key_ids element must be a canonical lowercase key_id (MC 2.6.3 / §0.6); got {:?}" for
// an empty element or one holding A-Z.
[[nodiscard]] std::expected<records::Attestation, records::federation::Error> assemble_emitted_attestation(
    const records::EmitAttestationInput& input, std::string_view attester_key_id,
    const crypto::HybridSignature& signature, ByteView canonical, Timestamp now, const Uuid& attestation_id);

// assemble_emitted_attestation with the current time and a fresh version 4 UUID, then `put`;
// the new row's id, or the first error (put's unchanged).
[[nodiscard]] std::expected<std::string, records::federation::Error> build_emitted_attestation(
    const PutAttestation& put, const records::EmitAttestationInput& input, std::string_view attester_key_id,
    const crypto::HybridSignature& signature, ByteView canonical);

// Canonicalise, hybrid-sign (Backend "emit_attestation sign_hybrid: {} — a conformant
// federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) signer (MC 5.3.2.4.3.1)"), then
// build_emitted_attestation with emitter_key_id(signer).
[[nodiscard]] std::expected<std::string, records::federation::Error> emit_attestation(
    const PutAttestation& put, const LocalSigner& signer, const records::EmitAttestationInput& input);

// The "delegates_to" grant to `delegate_key_id` with `scope` (order kept) and the flag.
[[nodiscard]] std::expected<std::string, records::federation::Error> build_delegates_to_attestation(
    const PutAttestation& put, const LocalSigner& signer, std::string_view delegate_key_id,
    std::span<const std::string> scope, bool sub_delegation);

// The "withdraws" retraction of the delegates_to row `target_attestation_id`.
[[nodiscard]] std::expected<std::string, records::federation::Error> build_withdraws_delegation(
    const PutAttestation& put, const LocalSigner& signer, std::string_view target_attestation_id,
    std::string_view delegate_key_id);

}  // namespace morva::persist::store
