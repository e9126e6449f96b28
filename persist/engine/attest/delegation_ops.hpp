// The engine's delegation and moderation ceremonies: delegation grants, steward bindings and
// their withdrawals, moderator appointments and removals, moderation reports. Each emits one
// federation-tier attestation signed by the local signer through the directory's admission.
//
// Invariants: an appointment records the community it is made for (envelope member
// "community_id"), so it counts in that community only. A withdrawal that the directory already
// holds (same issuer, same referenced row) is not stored twice; the ceremony then returns the id
// of the stored withdrawal, never an id that names no row.
// Not here: the emission step (attestation_emission.hpp), the walks that read the rows.
#pragma once

#include "persist/engine/attest/attestation_ops.hpp"

#include <span>
#include <string>
#include <string_view>

namespace morva::persist::engine::attest {

[[nodiscard]] Result<std::string> grant_delegation(const BackendDispatch& backend,
                                                   const store::LocalSigner& signer,
                                                   std::string_view delegate_key_id,
                                                   std::span<const std::string> scopes, bool sub_delegation);

// grant_delegation with sub-delegation off.
[[nodiscard]] Result<std::string> steward_bind(const BackendDispatch& backend,
                                               const store::LocalSigner& signer,
                                               std::string_view node_or_agent_key_id,
                                               std::span<const std::string> infra_scopes);

[[nodiscard]] Result<std::string> revoke_delegation(const BackendDispatch& backend,
                                                    const store::LocalSigner& signer,
                                                    std::string_view target_attestation_id,
                                                    std::string_view delegate_key_id);

// A "delegates_to" edge to the moderator with scope [duty], sub-delegation on, for the community.
[[nodiscard]] Result<std::string> add_moderator(const BackendDispatch& backend,
                                                const store::LocalSigner& signer,
                                                std::string_view community_id,
                                                std::string_view moderator_key_id, std::string_view duty);

// Withdraws the appointment `target_attestation_id`. The target must be a "delegates_to" row of
// this node's key to `moderator_key_id` for `duty` (and `community_id` when it names one), or
// naming no stored row at all; anything else is InvalidArgument and nothing is emitted.
[[nodiscard]] Result<std::string> remove_moderator(const BackendDispatch& backend,
                                                   const store::LocalSigner& signer,
                                                   std::string_view community_id,
                                                   std::string_view target_attestation_id,
                                                   std::string_view moderator_key_id, std::string_view duty);

// A "scores" report on dimension "moderation:{allegation_type}:v1" about the content.
[[nodiscard]] Result<std::string> file_moderation(const BackendDispatch& backend,
                                                  const store::LocalSigner& signer,
                                                  std::string_view content_sha256,
                                                  std::string_view community_id, std::string_view duty,
                                                  std::string_view allegation_type);

}  // namespace morva::persist::engine::attest
