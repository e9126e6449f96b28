// The engine's signing identities.
#include "persist/engine/keys/signing_identity.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/store/directory/attestation_emission.hpp"

namespace morva::persist::engine::keys {

std::expected<std::string, keyring::KeyringError> public_key_b64(const EngineHandles& handles) {
  auto key = handles.signer->public_key();
  MORVA_TRY(key);
  return base64_encode(*key);
}

std::expected<Bytes, keyring::KeyringError> sign(const EngineHandles& handles, ByteView message) {
  return handles.signer->sign(message);
}

std::expected<std::string, store::LocalSignerError> local_derived_key_id(const EngineHandles& handles) {
  if (handles.local_signer != nullptr)
    return verify::derive_key_id(handles.local_signer->key_id(), handles.local_signer->public_key());
  return store::local_derived_key_id(*handles.signer);
}

std::expected<std::optional<std::string>, store::LocalSignerError> local_pqc_public_key_b64(
    const EngineHandles& handles) {
  if (handles.local_signer == nullptr) return std::optional<std::string>();
  return handles.local_signer->local_pqc_public_key();
}

std::expected<Bytes, store::LocalSignerError> local_pqc_sign(const EngineHandles& handles, ByteView message) {
  if (handles.local_signer == nullptr)
    return std::unexpected(store::LocalSignerError(store::LocalSignerError::Kind::NoLocalSigner));
  return handles.local_signer->sign_pqc_local(message);
}

namespace {

Timestamp whole_micros(Timestamp t) { return Timestamp::from_unix_micros(t.unix_micros()); }
std::optional<Timestamp> whole_micros(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return whole_micros(*t);
}

}  // namespace

std::expected<records::SignedLocationProof, store::LocalSignerError> sign_location_proof(
    const EngineHandles& handles, LocationClaim claim) {
  if (handles.local_signer == nullptr)
    return std::unexpected(store::LocalSignerError(store::LocalSignerError::Kind::NoLocalSigner));
  std::string subject = handles.self_key_id;
  if (subject.empty()) {
    auto derived = local_derived_key_id(handles);
    MORVA_TRY(derived);
    subject = std::move(*derived);
  }
  records::LocationProof proof;
  proof.subject_key_id = std::move(subject);
  proof.cell_id = std::move(claim.cell_id);
  proof.cell_resolution = claim.cell_resolution;
  proof.asserted_at = whole_micros(claim.asserted_at);
  proof.valid_until = whole_micros(claim.valid_until);
  proof.withdrawn_at = whole_micros(claim.withdrawn_at);
  const json::Value envelope = federation::location_proof_envelope(proof);
  // The envelope is built of texts and numbers only, so it always canonicalises.
  const Bytes canonical = verify::jcs_canonical_bytes(envelope).value();
  auto signature = store::sign_hybrid(handles.local_signer.get(), canonical);
  MORVA_TRY(signature);
  proof.attestation_evidence = federation::location_proof_evidence(
      envelope, base64_encode(signature->classical.signature), base64_encode(signature->pqc.signature));
  proof.persist_row_hash = records::compute_row_hash(proof).value();
  return records::SignedLocationProof{std::move(proof)};
}

}  // namespace morva::persist::engine::keys
