// The engine's signing identities as its methods use them: the keyring signer's public key and
// signature, the federation key id derived from it, and the local signer's ML-DSA-65 key and
// signature. Key material never leaves the signers; nothing is cached or stored.
// Not here: the signers (morva-keyring, store/directory/local_signer.hpp), the Python conversion.
#pragma once

#include "base/bytes.hpp"
#include "morva-keyring/keyring_error.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/keys/location_proof.hpp"

#include <expected>
#include <optional>
#include <string>

namespace morva::persist::engine::keys {

// Standard base64 of the keyring signer's public key (no length check).
[[nodiscard]] std::expected<std::string, keyring::KeyringError> public_key_b64(const EngineHandles& handles);

// The keyring signer's signature over `message` exactly as given.
[[nodiscard]] std::expected<Bytes, keyring::KeyringError> sign(const EngineHandles& handles,
                                                               ByteView message);

// The federation key id the engine registers and stamps as itself (EngineHandles::self_key_id's
// rule): derive_key_id over the local signer's key id and Ed25519 key when there is a local
// signer, else over the keyring signer's alias and its 32-byte key (ClassicalSign errors
// "local_derived_key_id: ..." otherwise).
[[nodiscard]] std::expected<std::string, store::LocalSignerError> local_derived_key_id(
    const EngineHandles& handles);

// The local signer's ML-DSA-65 public key in standard base64; none without a local signer or
// without its ML-DSA-65 half.
[[nodiscard]] std::expected<std::optional<std::string>, store::LocalSignerError> local_pqc_public_key_b64(
    const EngineHandles& handles);

// The local signer's ML-DSA-65 signature over `message` alone; NoLocalSigner without a local
// signer, PqcNotConfigured without its ML-DSA-65 half.
[[nodiscard]] std::expected<Bytes, store::LocalSignerError> local_pqc_sign(const EngineHandles& handles,
                                                                           ByteView message);

// What a location proof claims of the engine's own key: a cell, its resolution, when it was
// asserted and, optionally, until when it holds and when it was withdrawn.
struct LocationClaim {
  std::string cell_id;
  std::uint8_t cell_resolution = 0;
  Timestamp asserted_at;
  std::optional<Timestamp> valid_until;
  std::optional<Timestamp> withdrawn_at;
};

// The claim as a location proof of the engine's own key (local_derived_key_id's id) with its
// evidence: the claim's envelope (federation::location_proof_envelope) hybrid-signed by the local
// signer, in the form a directory takes it (federation::location_proof_evidence). Times are cut to
// whole microseconds, what every store keeps, so the stored proof still agrees with its envelope.
// The cell is not checked here (the directory's put does). NoLocalSigner / PqcNotConfigured
// without a local signer or its ML-DSA-65 half.
[[nodiscard]] std::expected<records::SignedLocationProof, store::LocalSignerError> sign_location_proof(
    const EngineHandles& handles, LocationClaim claim);

}  // namespace morva::persist::engine::keys
