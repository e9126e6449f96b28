// The engine's attestation operations: intake of signed rows, local-tier writes, the listing by
// issuer, emission with the local signer or the composed signer, and promotion of a local row.
// Each is a plain synchronous body over the open backend's directory; the bindings decode the
// arguments and run these on the engine's runtime.
//
// Invariants: every federation-tier row the engine signs goes through the directory's admission
// path (put_attestation or promote_attestation), so it meets the rules a peer's row meets. The
// engine signs only statements attested by its own key: emission takes the attester from the
// signer, and promotion refuses a local row whose attester is another key (signing it would
// countersign a statement the engine did not make). A completion task starts only after a
// successful intake. Errors are the directory's, or Backend / InvalidArgument with the step named.
// Not here: argument decoding and the Python results (persist/ffi/attest/attestation_methods.cpp).
#pragma once

#include "persist/engine/engine_handles.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/store/directory/attestation_emission.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::engine::attest {

template <class T>
using Result = federation::Result<T>;

// Stores a signed row; on success starts the post-quantum completion (cold_path.hpp).
[[nodiscard]] Result<void> put_attestation(const EngineHandles& handles,
                                           records::SignedAttestation signed_row);

// One local-tier row: upsert (`replace`) or insert; its new attestation_id.
[[nodiscard]] Result<std::string> attestation_local_write(const BackendDispatch& backend,
                                                          records::LocalAttestationInput input, bool replace);
// The batch form: the ids in input order; stops at the first failure (earlier rows stay).
[[nodiscard]] Result<std::vector<std::string>> attestation_local_write_many(
    const BackendDispatch& backend, std::vector<records::LocalAttestationInput> inputs, bool replace);

// The federation-tier rows `attesting_key_id` issued, newest first, as a compact JSON array.
[[nodiscard]] Result<std::string> list_attestations_by(const BackendDispatch& backend,
                                                       std::string_view attesting_key_id);

// Emission signed by `signer` (the attester is its derived key id).
[[nodiscard]] Result<std::string> emit_attestation(const BackendDispatch& backend,
                                                   const store::LocalSigner& signer,
                                                   const records::EmitAttestationInput& input);

// Emission signed by the engine's composed signer, the attester being the engine's own key id
// (EngineHandles::self_key_id): the id its local signer's signatures verify under, so a keyring
// signer of another key cannot make the engine emit rows that fail their own check.
[[nodiscard]] Result<std::string> emit_attestation_self(const EngineHandles& handles,
                                                        const records::EmitAttestationInput& input);

// Signs the local row `attestation_id` with the composed signer and lifts it to the federation
// tier through the directory's admission. What is signed is the row's envelope with the members
// the row grants added (store::promoted_envelope), so the promoted row carries them signed. False
// when it already is federation-tier. A row that names no row, whose attester is not this node's
// key, or whose envelope is no JSON object, is InvalidArgument.
[[nodiscard]] Result<bool> attestation_promote(const EngineHandles& handles, std::string_view attestation_id);

// The directory's put_attestation as the emission step's store call.
[[nodiscard]] store::PutAttestation put_through(const BackendDispatch& backend);

}  // namespace morva::persist::engine::attest
