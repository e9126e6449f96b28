// Accord nonces, proposals, participations and decisions (slots 115-121, 125-126): the backend overrides of
// this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

// Pastes this group's declarations into the body of a backend class, where `override` ties each
// one to a base virtual with the same name, parameter types and constness, so a signature that
// drifts from its base stops compiling. The two lookups by proposal digest return an optional
// inside a Result, which leaves a backend room to tell a missing row from a failed read. The put
// operations take their record by value, so an implementation may move from it; the digests and
// nonces arrive as views and must be copied if they are to outlive the call.
#define MORVA_BUILT_ACCORD_OPERATIONS                                                                        \
  Result<void> put_accord_proposal(AccordProposal proposal, std::optional<json::Value> authority_signature)  \
      const override;                                                                                        \
  Result<std::optional<federation::StoredAccordProposal>> get_accord_proposal(                               \
      std::string_view proposal_digest) const override;                                                      \
  Result<std::vector<federation::StoredAccordProposal>> list_accord_proposals_by_anchor(                     \
      std::string_view action, std::string_view prior_family_digest) const override;                         \
  Result<void> put_accord_participation(AccordParticipation participation,                                   \
                                        const std::vector<ThresholdMember>& standing_roster) const override; \
  Result<std::vector<federation::StoredAccordParticipation>> list_accord_participations(                     \
      std::string_view proposal_digest) const override;                                                      \
  Result<void> put_accord_decision(AccordDecision decision, std::optional<json::Value> steward_signatures)   \
      const override;                                                                                        \
  Result<std::optional<federation::StoredAccordDecision>> get_accord_decision(                               \
      std::string_view proposal_digest) const override;                                                      \
  Result<void> issue_accord_nonce(std::string_view family_key_id, std::string_view nonce) const override;    \
  Result<bool> accord_nonce_issued(std::string_view family_key_id, std::string_view nonce) const override;
