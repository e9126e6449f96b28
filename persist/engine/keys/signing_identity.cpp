// The engine's signing identities.
#include "persist/engine/keys/signing_identity.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "morva-verify-core/key_id.hpp"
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

}  // namespace morva::persist::engine::keys
