// Accord governance: proposals, participations and decisions, the family's active halt and its
// issued nonces.
//
// Invariants: one directory call each, except that a participation is admitted against the
// standing roster the store holds, never one the caller hands in: the participant must be an
// active member of the proposal's family whose key is registered and in force now; its entry is
// built from that key. A roster handed in that pins the participant to another key is refused,
// so a caller learns its view is stale instead of having it silently replaced.
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/accord.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/key_record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::engine::cohort {

using federation::FederationDirectory;
using federation::Result;

[[nodiscard]] Result<void> put_accord_proposal(const FederationDirectory& directory,
                                               verify::AccordProposal proposal,
                                               std::optional<json::Value> authority_signature);
[[nodiscard]] Result<std::optional<federation::StoredAccordProposal>> get_accord_proposal(
    const FederationDirectory& directory, std::string_view proposal_digest);
[[nodiscard]] Result<std::vector<federation::StoredAccordProposal>> list_accord_proposals_by_anchor(
    const FederationDirectory& directory, std::string_view action, std::string_view prior_family_digest);

// The participant's standing entry from the stored family roster (see above).
[[nodiscard]] Result<std::vector<verify::ThresholdMember>> stored_standing_entry(
    const FederationDirectory& directory, const verify::AccordParticipation& participation, Timestamp now);

[[nodiscard]] Result<void> put_accord_participation(
    const FederationDirectory& directory, verify::AccordParticipation participation,
    const std::vector<verify::ThresholdMember>& caller_roster);
[[nodiscard]] Result<std::vector<federation::StoredAccordParticipation>> list_accord_participations(
    const FederationDirectory& directory, std::string_view proposal_digest);

[[nodiscard]] Result<void> put_accord_decision(const FederationDirectory& directory,
                                               verify::AccordDecision decision,
                                               std::optional<json::Value> steward_signatures);
[[nodiscard]] Result<std::optional<federation::StoredAccordDecision>> get_accord_decision(
    const FederationDirectory& directory, std::string_view proposal_digest);

[[nodiscard]] Result<void> set_active_halt(const FederationDirectory& directory,
                                           std::string_view family_key_id, std::string_view active_halt_id);
[[nodiscard]] Result<void> clear_active_halt(const FederationDirectory& directory,
                                             std::string_view family_key_id, std::string_view active_halt_id);
[[nodiscard]] Result<std::optional<federation::ActiveHalt>> get_active_halt(
    const FederationDirectory& directory, std::string_view family_key_id);
[[nodiscard]] Result<void> issue_accord_nonce(const FederationDirectory& directory,
                                              std::string_view family_key_id, std::string_view nonce);
[[nodiscard]] Result<bool> accord_nonce_issued(const FederationDirectory& directory,
                                               std::string_view family_key_id, std::string_view nonce);

}  // namespace morva::persist::engine::cohort
