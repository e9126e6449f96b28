// The bound-hybrid signing with the engine's local signer: the Ed25519 half on the calling
// thread, the ML-DSA-65 half through the blocking bridge.
#include "persist/ffi/keys/local_signing.hpp"

#include "base/try.hpp"
#include "persist/engine/keys/signing_identity.hpp"
#include "persist/ffi/bridge.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/error_mapping.hpp"

#include <utility>

namespace morva::persist::ffi {

Bytes bound_message(ByteView preimage, const store::Ed25519Signature& ed25519) {
  Bytes bound;
  // The exact final size is reserved, so neither insert reallocates. A 100-byte preimage gives 164
  // bytes, with the signature starting at offset 100.
  bound.reserve(preimage.size() + ed25519.size());
  bound.insert(bound.end(), preimage.begin(), preimage.end());
  bound.insert(bound.end(), ed25519.begin(), ed25519.end());
  return bound;
}

std::expected<Bytes, python::Failure> local_bound_pqc_sign_blocking(const engine::EngineHandles& handles,
                                                                    ByteView preimage,
                                                                    const store::Ed25519Signature& ed25519) {
  // The closure owns its copy of the bound message but only refers to `handles`, which must
  // therefore outlive the call. The result is nested: the outer layer is the bridge's, the inner
  // one the signer's.
  auto outcome = run_blocking(handles.runtime, [&handles, message = bound_message(preimage, ed25519)] {
    return engine::keys::local_pqc_sign(handles, message);
  });
  // The outer layer is tested first, because `*outcome` may be read only once the bridge has
  // delivered a signer result.
  if (!outcome) return python::fail(std::move(outcome.error()));
  if (!*outcome) return python::fail(local_signer_error_to_py(outcome->error()));
  return std::move(**outcome);
}

std::expected<BoundHybridSignature, python::Failure> require_local_signer(const PyEngine& engine,
                                                                          ByteView preimage) {
  const std::shared_ptr<const store::LocalSigner>& signer = engine.handles.local_signer;
  if (!signer) return python::fail(python::PyErrorValue::value_error(std::string(NO_LOCAL_SIGNER_MESSAGE)));
  // This half cannot be moved after the other or run beside it, since its 64 bytes are part of
  // what ML-DSA-65 signs.
  auto ed25519 = signer->sign_ed25519(preimage);
  if (!ed25519) return python::fail(local_signer_error_to_py(ed25519.error()));
  auto ml_dsa_65 = local_bound_pqc_sign_blocking(engine.handles, preimage, *ed25519);
  MORVA_TRY(ml_dsa_65);
  return BoundHybridSignature{*ed25519, std::move(*ml_dsa_65)};
}

}  // namespace morva::persist::ffi
