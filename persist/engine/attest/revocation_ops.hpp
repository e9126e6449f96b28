// The engine's revocation operations and the post-quantum completions a caller attaches.
//
// Invariants: a revocation is stored only after three checks. Its signature and the columns it
// binds are the directory's. Before that, here: its signing time (the anti-rollback key) may not
// lie more than 300 seconds ahead, since one far-future revocation would block every later one of
// that key; and its revoker must have authority over the key: the key itself or the key that
// registered it, in force, or a pinned steward (org_ops.hpp). Otherwise any registered key could
// revoke any other. A post-quantum completion is verified by the directory before it is attached.
// Not here: the gates themselves (directory_revocations.cpp, directory_pqc_completion.cpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "morva-verify-core/genesis.hpp"
#include "persist/engine/attest/attestation_ops.hpp"
#include "persist/records/keys/revocation.hpp"

namespace morva::persist::engine::attest {

// The time and authority checks above. Refusals: ClockSkewViolation; InvalidArgument
// "revocation of {} by {}: the revoker is neither the key, the key that registered it nor a
// steward".
[[nodiscard]] Result<void> check_revocation_standing(const federation::FederationDirectory& directory,
                                                     const records::Revocation& revocation,
                                                     std::span<const verify::Ed25519PublicKey> anchor,
                                                     Timestamp now);

// check_revocation_standing, then the directory's put; on success starts the post-quantum
// completion (cold_path.hpp).
[[nodiscard]] Result<void> put_revocation(const EngineHandles& handles, records::SignedRevocation signed_row);

// The revocations of `revoked_key_id`, newest effective_at first, as a compact JSON array.
[[nodiscard]] Result<std::string> revocations_for_json(const BackendDispatch& backend,
                                                       std::string_view revoked_key_id);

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
