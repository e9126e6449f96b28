// The directory operations both store backends implement, declared once for both classes: each
// backend's header expands MORVA_BUILT_DIRECTORY_OPERATIONS inside its class. An operation added
// here must be defined by both backends (directory/*.cpp), or the library does not link.
// Not here: the operations' contracts, which stand in federation/federation_directory.hpp.
#pragma once

#include "persist/store/directory/built_operations_accords.hpp"
#include "persist/store/directory/built_operations_fountain.hpp"
#include "persist/store/directory/built_operations_leases.hpp"
#include "persist/store/directory/built_operations_orgs.hpp"
#include "persist/store/directory/built_operations_peers.hpp"
#include "persist/store/directory/built_operations_pqc.hpp"
#include "persist/store/directory/built_operations_rosters.hpp"
#include "persist/store/directory/built_operations_versions.hpp"
#include "persist/store/directory/built_operations_witnesses.hpp"

// A macro because the two lists must be one list of member declarations; no template can declare
// members of a class.
#define MORVA_BUILT_DIRECTORY_OPERATIONS                                                                     \
  Result<void> put_public_key(KeyRecord record) const override;                                              \
  Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const override;                \
  Result<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) const override;     \
  Result<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) const override;  \
  Result<void> put_attestation(SignedAttestation attestation) const override;                                \
  Result<std::string> attestation_upsert_local(LocalAttestationInput input) const override;                  \
  Result<std::string> attestation_insert_local(LocalAttestationInput input) const override;                  \
  Result<std::vector<Attestation>> list_attestations_for(std::string_view key_id) const override;            \
  Result<std::vector<Attestation>> list_attestations_by(std::string_view key_id) const override;             \
  Result<std::vector<Attestation>> attestations_binding_content(std::string_view content_id) const override; \
  Result<void> put_revocation(SignedRevocation revocation) const override;                                   \
  Result<std::vector<Revocation>> revocations_for(std::string_view revoked_key_id) const override;           \
  Result<void> put_identity_occurrence(IdentityOccurrence occurrence) const override;                        \
  Result<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string_view identity_key_id)    \
      const override;                                                                                        \
  Result<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(                                  \
      std::string_view occurrence_key_id) const override;                                                    \
  Result<void> put_family(Family family) const override;                                                     \
  Result<bool> add_family_member(std::string_view family_key_id, FamilyMember member) const override;        \
  Result<std::optional<Family>> lookup_family(std::string_view family_key_id) const override;                \
  Result<std::vector<Family>> list_families_for_member(std::string_view member_key_id) const override;       \
  Result<void> put_community(Community community) const override;                                            \
  Result<std::optional<Community>> lookup_community(std::string_view community_key_id) const override;       \
  Result<std::vector<Community>> list_communities_for_member(std::string_view member_key_id) const override; \
  Result<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) const override;   \
  Result<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) const override;       \
  Result<void> put_community_membership_revocation(CommunityMembershipRevocation revocation) const override; \
  Result<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(                \
      std::string_view identity_key_id) const override;                                                      \
  Result<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(                    \
      std::string_view family_key_id) const override;                                                        \
  Result<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(              \
      std::string_view community_key_id) const override;                                                     \
  Result<std::optional<Attestation>> get_attestation(std::string_view attestation_id) const override;        \
  MORVA_BUILT_LOCATION_ORG_OPERATIONS                                                                        \
  MORVA_BUILT_ROSTER_OPERATIONS                                                                              \
  MORVA_BUILT_GROUP_VERSION_OPERATIONS                                                                       \
  MORVA_BUILT_PQC_TRUST_OPERATIONS                                                                           \
  MORVA_BUILT_PEER_GOAL_OPERATIONS                                                                           \
  MORVA_BUILT_LEASE_OPERATIONS                                                                               \
  MORVA_BUILT_WITNESS_CONSENT_OPERATIONS                                                                     \
  MORVA_BUILT_FOUNTAIN_OPERATIONS                                                                            \
  MORVA_BUILT_ACCORD_OPERATIONS
