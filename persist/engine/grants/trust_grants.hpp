// The engine's trust-grant operations: grant, revoke and look up the trust one key places in
// another, kept in the trust columns of the grantee's federation_keys row.
//
// Invariants:
// - A grantor or revoker named by the caller is taken on nobody's word: it must be a registered
//   key in force (the one signing-key lookup: validity window and revocations) and hold
//   authority. Authority to grant: this node's own key, or a pinned steward (org_ops.hpp).
//   Authority to revoke: the same, or the grantor of the grant being ended. Otherwise any string
//   could overwrite or end anyone's grant.
// - The grant's own rules (non-empty keys, no self-trust, the domain rule) run first, in their
//   fixed order, with their texts; an empty key or revoker is refused by the directory's texts.
// - The directory records who revoked a grant (revoke_trust writes its audit row in the same
//   transaction as the revocation).
// Not here: the listing (attest/peer_ops.hpp), the SQL (directory_trust_columns.cpp).
#pragma once

#include "base/time.hpp"
#include "morva-verify-core/genesis.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/engine/pqc_sweep.hpp"
#include "persist/records/attestations/trust_grant.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva::persist::engine::grants {

template <class T>
using Result = federation::Result<T>;

// Whether `key_id` may grant trust at `now` against the steward `anchor`: in force, and this
// node's own key (`is_own_key`) or a pinned steward. The directory's read errors unchanged.
[[nodiscard]] Result<bool> may_grant_trust(const federation::FederationDirectory& directory,
                                           const OwnKeyTest& is_own_key, std::string_view key_id,
                                           std::span<const verify::Ed25519PublicKey> anchor, Timestamp now);

// validate_trust_grant, then the grantor's authority (InvalidArgument "grant.trusted_by {} may not
// grant trust: {reason}"), then the directory's grant_trust.
[[nodiscard]] Result<void> federation_grant_trust(const EngineHandles& handles, records::TrustGrant grant);
[[nodiscard]] Result<void> federation_grant_trust(const EngineHandles& handles, records::TrustGrant grant,
                                                  std::span<const verify::Ed25519PublicKey> anchor,
                                                  Timestamp now);

// The revoker's authority (InvalidArgument "revoked_by {} may not revoke the trust of {}:
// {reason}"), then the directory's revoke_trust. Revoking a key without an active grant changes
// nothing and succeeds.
[[nodiscard]] Result<void> federation_revoke_trust(const EngineHandles& handles, std::string_view key,
                                                   std::string_view revoked_by);
[[nodiscard]] Result<void> federation_revoke_trust(const EngineHandles& handles, std::string_view key,
                                                   std::string_view revoked_by,
                                                   std::span<const verify::Ed25519PublicKey> anchor,
                                                   Timestamp now);

// The key's grant (active or expired) as the compact JSON of its TrustRow, or none.
[[nodiscard]] Result<std::optional<std::string>> federation_lookup_trust(const BackendDispatch& backend,
                                                                         std::string_view key);

}  // namespace morva::persist::engine::grants
