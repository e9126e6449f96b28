// The relational admission rules of an incoming attestation: the rules that can only be decided
// from other directory rows (who made the withdrawn row, who stewards a community, which keys a
// delegation may reach, who may emit a reserved type).
//
// Invariants: every rule reads the directory only through its operations and the admission
// checks; none writes. Authority comes from stored rows only: nothing the submitted attestation
// says about itself (its own subjects, its own envelope) grants it standing, except where a rule
// names the field it reads. The first failed read ends the rule with that error unchanged.
// Not here: the order-independent checks of the write path, the insert, the admission checks.
#pragma once

#include "persist/federation/federation_directory.hpp"

#include <cstdint>
#include <optional>

namespace morva::persist::federation {

// Withdraws rule, for `attestation_type` exactly "withdraws" (any other type admits without a
// number): the number (1..4) of the rule by which the withdrawal was admitted, nothing when it
// needs no authority (no such target, no reference, a "holds_bytes:sha256:" target withdrawn by
// its own attester), or WithdrawsNotAdmitted.
[[nodiscard]] Result<std::optional<std::uint8_t>> check_withdraws_rule(
    const FederationDirectory& directory, const records::Attestation& attestation);

// Authority over "scores" of a "moderation:" or "reconsideration:" dimension: the attester must be
// a steward-bound steward of the envelope's "community_id" community, or be reached from one
// through a "moderate" / "review" delegation chain (attenuated, at most 5 hops); else
// DelegatedScopeUnauthorized. The row's own subject list grants nothing.
[[nodiscard]] Result<void> check_moderation_authority(const FederationDirectory& directory,
                                                      const records::Attestation& attestation);

// A "delegates_to" to a node-only key may carry only "infra:" scopes; else NodeAgencyForbidden.
[[nodiscard]] Result<void> check_node_agency(const FederationDirectory& directory,
                                             const records::Attestation& attestation);

// A "delegates_to" to a "user" key is admitted only from an adult user to a minor; else
// UserTargetStewardBindingForbidden with the reason.
[[nodiscard]] Result<void> check_user_target_steward_binding(const FederationDirectory& directory,
                                                             const records::Attestation& attestation);

// Capacity self-emission, the reserved self-declared level, and the emitters of "accord:",
// "hard_case:" and the reserved namespaces (the emitter's whole identity_type is compared).
[[nodiscard]] Result<void> check_reserved_type_prefixes(const FederationDirectory& directory,
                                                        const records::Attestation& attestation);

// The five rules above in order; the first refusal or read error ends it. The result is the
// withdraws rule's number, to be stored as the row's withdraws_admission_rule.
[[nodiscard]] Result<std::optional<std::uint8_t>> check_relational_rules(
    const FederationDirectory& directory, const records::Attestation& attestation);

}  // namespace morva::persist::federation
