// The signed ingest: envelope, canonical bytes, signature, then the store's one-transaction put.
#include "persist/engine/blobreads/signed_ingest.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/directory/attestation_emission.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <fmt/format.h>

namespace morva::persist::engine::blobreads {

using records::BlobError;

// The empty id is turned away first so that it cannot match an id in the handles that is itself
// empty. The local signer is optional and is asked last.
bool is_engine_key(const EngineHandles& handles, std::string_view key_id) {
  if (key_id.empty()) return false;
  if (key_id == handles.self_key_id || key_id == handles.signing_key_id) return true;
  return handles.local_signer != nullptr && key_id == handles.local_signer->key_id();
}

// The local signer is wrapped in an adapter to fit the keyring signer type. The fallback is
// returned without comparing its key to the id and may be null, so a caller must test the result.
keyring::SharedHardwareSigner select_blob_signer(const EngineHandles& handles,
                                                 std::string_view attesting_key_id) {
  if (handles.local_signer != nullptr && handles.local_signer->key_id() == attesting_key_id)
    return std::make_shared<store::LocalSignerAdapter>(handles.local_signer);
  return handles.signer;
}

// Everything that can be refused without the store is settled first: the key id, the signer, the
// signatures. The backend is reached only in the last statement, so a signing failure leaves
// nothing written.
BlobResult<std::string> put_blob_signing(const EngineHandles& handles, SignedIngest ingest) {
  if (ingest.attesting_key_id.empty())
    return std::unexpected(BlobError::invalid_argument("attesting_key_id is empty"));
  if (!is_engine_key(handles, ingest.attesting_key_id))
    return std::unexpected(BlobError::invalid_argument(fmt::format(
        "attesting_key_id {} is not this engine's key — the engine signs holder claims only for itself",
        ingest.attesting_key_id)));
  const keyring::SharedHardwareSigner signer = select_blob_signer(handles, ingest.attesting_key_id);
  if (signer == nullptr)
    return std::unexpected(BlobError::attestation_emission_failed("signer.sign: no signer"));

  // The byte view below points into this string, which must stay unchanged until the hash and both
  // signing calls are done.
  std::string canonical;
  json::write_canonical_json(canonical, federation::holds_bytes_evidence(ingest.sha256));
  const ByteView canonical_bytes(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size());
  auto signature = signer->sign(canonical_bytes);
  if (!signature)
    return std::unexpected(
        BlobError::attestation_emission_failed("signer.sign: " + signature.error().message()));
  // Fetched before the attestation is filled in, because the scrub key id is derived from it
  // further down.
  auto public_key = signer->public_key();
  if (!public_key)
    return std::unexpected(BlobError::attestation_emission_failed(
        "holds_bytes derive scrub_key_id (signer public_key): " + public_key.error().message()));

  store::BlobAttestationInput attestation;
  attestation.attesting_key_id = ingest.attesting_key_id;
  attestation.attestation_id = std::move(ingest.attestation_id);
  // This is the hash of the envelope's canonical bytes, not of the blob; the blob's digest enters
  // through the evidence the envelope is built from.
  attestation.original_content_hash_hex = hex_encode(crypto::sha256(canonical_bytes));
  attestation.scrub_signature_classical = base64_encode(*signature);
  // With the local key's post-quantum half the claim is signed whole at once, so a peer takes it
  // (a federation row needs both halves) without waiting for a sweep to complete it.
  if (handles.local_signer != nullptr &&
      store::emitter_key_id(*handles.local_signer) == ingest.attesting_key_id &&
      handles.local_signer->has_pqc()) {
    // Signs the same bytes again and replaces the classical signature too, so that both halves
    // come from one signing call.
    auto hybrid = handles.local_signer->sign(canonical_bytes);
    if (!hybrid)
      return std::unexpected(
          BlobError::attestation_emission_failed("signer.sign: " + hybrid.error().message()));
    attestation.scrub_signature_classical = base64_encode(hybrid->classical.signature);
    attestation.scrub_signature_pqc = base64_encode(hybrid->pqc.signature);
  }
  attestation.scrub_key_id = verify::derive_key_id(signer->alias(), *public_key);
  attestation.scrub_timestamp = ingest.now;
  // The lambda moves out of ingest and attestation, so it may run only once. The empty argument
  // stands where put_blob_on passes its claim check: this claim was built above, not received. The
  // final true marks an own put, which the is_engine_key test has established.
  return visit_backend(handles.backend, [&](const auto& held) {
    return store::put_blob_with_attestation(held, ingest.sha256, std::move(ingest.body),
                                            std::move(ingest.media_type), std::move(attestation), {}, true);
  });
}

}  // namespace morva::persist::engine::blobreads
