// The engine's revocation operations and the post-quantum completions a caller attaches (a key
// row's: keys/federation_keys.hpp).
//
// Invariants: a revocation is stored only by the directory's put, which checks its signature, the
// columns it binds, its signing time and its revoker's standing (federation/pinned_anchors.hpp),
// whoever offers it. A post-quantum completion is verified by the directory before it is attached.
// Not here: the gates themselves (directory_revocations.cpp, directory_pqc_completion.cpp).
#pragma once

#include "morva-verify-core/genesis.hpp"
#include "persist/engine/attest/attestation_ops.hpp"
#include "persist/federation/pinned_anchors.hpp"
#include "persist/records/keys/revocation.hpp"

#include <span>
#include <string>
#include <string_view>

namespace morva::persist::engine::attest {

using federation::check_revocation_standing;

// The directory's put (which checks the revoker's standing); on success starts the post-quantum
// completion (cold_path.hpp).
[[nodiscard]] Result<void> put_revocation(const EngineHandles& handles, records::SignedRevocation signed_row);

// The revocations of `revoked_key_id`, newest effective_at first, as a compact JSON array.
[[nodiscard]] Result<std::string> revocations_for(const BackendDispatch& backend,
                                                  std::string_view revoked_key_id);

[[nodiscard]] Result<void> attach_attestation_pqc_signature(const BackendDispatch& backend,
                                                            std::string_view attestation_id,
                                                            std::string_view scrub_signature_pqc);
[[nodiscard]] Result<void> attach_revocation_pqc_signature(const BackendDispatch& backend,
                                                           std::string_view revocation_id,
                                                           std::string_view scrub_signature_pqc);

}  // namespace morva::persist::engine::attest
