// Signing with the engine's local signer from the Python methods: the bound-hybrid signature of a
// document preimage (Ed25519 over the preimage, ML-DSA-65 over the preimage followed by those 64
// signature bytes), whose ML-DSA-65 half runs with the interpreter lock released.
//
// Invariants: the Ed25519 half is made first, synchronously, with the interpreter lock held; only
// the ML-DSA-65 step releases it. The local signer is used read-only and shared; nothing is kept
// between calls. Local-signer errors reach Python through `local_signer_error_to_py`.
// Not here: what a preimage is (each document's own signing bytes), nor any signing of caller
// bytes: the callers decide which forms they sign.
#pragma once

#include "base/bytes.hpp"
#include "base/python/failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <expected>
#include <memory>
#include <string_view>

namespace morva::persist::ffi {

struct PyEngine;

// ValueError text of a signing method on an engine built without local_key_id/local_key_path.
inline constexpr std::string_view NO_LOCAL_SIGNER_MESSAGE =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";

struct BoundHybridSignature {
  store::Ed25519Signature ed25519;  // over the preimage
  Bytes ml_dsa_65;                  // over the preimage followed by `ed25519`
};

// The message the ML-DSA-65 half signs: `preimage` then the 64 signature bytes, nothing between.
[[nodiscard]] Bytes bound_message(ByteView preimage, const store::Ed25519Signature& ed25519);

// The post-quantum half of the bound signature: the local ML-DSA-65 signature
// (engine::keys::local_pqc_sign) of bound_message(preimage, ed25519), run on the engine's runtime
// with the interpreter lock released. A local-signer error (no ML-DSA-65 half: ValueError "PQC
// local not configured (set local_pqc_key_id + local_pqc_key_path)"; a failing signer: RuntimeError "PQC
// sign:
// {}") is raised through `local_signer_error_to_py`; a thread that may not drive the runtime is a
// fault. Lock held on entry and on return.
[[nodiscard]] std::expected<Bytes, python::Failure> local_bound_pqc_sign_blocking(
    const engine::EngineHandles& handles, ByteView preimage, const store::Ed25519Signature& ed25519);

// `PyEngine::require_local_signer`: the bound-hybrid signature of `preimage` with the engine's
// local signer. Without one: ValueError NO_LOCAL_SIGNER_MESSAGE. The Ed25519 half by
// `sign_ed25519` (a hardware-held key refuses), then `local_bound_pqc_sign_blocking`; an error of
// either step goes through `local_signer_error_to_py` and nothing is returned. The engine's alive
// check is the caller's. Lock held on entry and on return.
[[nodiscard]] std::expected<BoundHybridSignature, python::Failure> require_local_signer(
    const PyEngine& engine, ByteView preimage);

}  // namespace morva::persist::ffi
