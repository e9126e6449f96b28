// The engine's revocation operations and the post-quantum completions a caller attaches.
//
// Invariants: the directory checks a revocation's signature, its revoker's authority and its
// signed time before it stores it, and verifies a post-quantum completion before it attaches it;
// these bodies add only the detached completion after a successful store.
// Not here: the gates themselves (directory_revocations.cpp, directory_pqc_completion.cpp).
#pragma once

#include <string>
#include <string_view>

#include "persist/engine/attest/attestation_ops.hpp"
#include "persist/records/keys/revocation.hpp"

namespace morva::persist::engine::attest {

// Stores the revocation; on success starts its post-quantum completion (cold_path.hpp).
[[nodiscard]] Result<void> put_revocation(const EngineHandles& handles, records::SignedRevocation signed_row);

// The revocations of `revoked_key_id`, newest effective_at first, as a compact JSON array.
[[nodiscard]] Result<std::string> revocations_for_json(const BackendDispatch& backend, std::string_view revoked_key_id);

[[nodiscard]] Result<void> attach_key_pqc_signature(const BackendDispatch& backend, std::string_view key_id,
                                                    std::string_view pubkey_ml_dsa_65_base64,
                                                    std::string_view scrub_signature_pqc);
[[nodiscard]] Result<void> attach_attestation_pqc_signature(const BackendDispatch& backend,
                                                            std::string_view attestation_id,
                                                            std::string_view scrub_signature_pqc);
[[nodiscard]] Result<void> attach_revocation_pqc_signature(const BackendDispatch& backend,
                                                           std::string_view revocation_id,
                                                           std::string_view scrub_signature_pqc);

}  // namespace morva::persist::engine::attest
