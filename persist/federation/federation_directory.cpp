// The bodies an implementor inherits when it does not provide an operation itself. The default
// operations (slots 7, 8, 11, 18, ...) live beside the rules they belong to.
#include "persist/federation/federation_directory.hpp"

#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/records/keys/revocation.hpp"

namespace morva::persist::federation {

Error unsupported(std::string_view method) { return Error(records::federation::Unsupported{method}); }

Error not_implemented(std::string_view method) {
  return records::federation::backend(std::string(method) + " not implemented for this backend");
}

#define MORVA_UNSUPPORTED(name)                 \
  {                                             \
    return std::unexpected(unsupported(#name)); \
  }

Result<void> FederationDirectory::put_public_key(KeyRecord) const MORVA_UNSUPPORTED(put_public_key)
    Result<std::optional<FederationDirectory::KeyRecord>> FederationDirectory::lookup_public_key(
        std::string_view) const MORVA_UNSUPPORTED(lookup_public_key)
        Result<std::vector<FederationDirectory::KeyRecord>> FederationDirectory::lookup_keys_for_identity(
            std::string_view) const
    MORVA_UNSUPPORTED(lookup_keys_for_identity)
        Result<std::vector<FederationDirectory::KeyRecord>> FederationDirectory::list_keys_by_identity_type(
            std::string_view) const MORVA_UNSUPPORTED(list_keys_by_identity_type)
            Result<void> FederationDirectory::put_attestation(SignedAttestation) const
    MORVA_UNSUPPORTED(put_attestation) Result<std::string> FederationDirectory::attestation_upsert_local(
        LocalAttestationInput) const MORVA_UNSUPPORTED(attestation_upsert_local)
        Result<std::string> FederationDirectory::attestation_insert_local(LocalAttestationInput) const
    MORVA_UNSUPPORTED(attestation_insert_local)
        Result<std::vector<FederationDirectory::Attestation>> FederationDirectory::list_attestations_for(
            std::string_view) const MORVA_UNSUPPORTED(list_attestations_for)
            Result<std::vector<FederationDirectory::Attestation>> FederationDirectory::list_attestations_by(
                std::string_view) const MORVA_UNSUPPORTED(list_attestations_by)
                Result<std::vector<FederationDirectory::Attestation>> FederationDirectory::
                    attestations_binding_content(std::string_view) const
    MORVA_UNSUPPORTED(attestations_binding_content) Result<void> FederationDirectory::put_revocation(
        SignedRevocation) const MORVA_UNSUPPORTED(put_revocation)
        Result<std::vector<FederationDirectory::Revocation>> FederationDirectory::revocations_for(
            std::string_view) const
    MORVA_UNSUPPORTED(revocations_for) Result<void> FederationDirectory::put_identity_occurrence(
        IdentityOccurrence) const MORVA_UNSUPPORTED(put_identity_occurrence)
        Result<std::vector<FederationDirectory::IdentityOccurrence>> FederationDirectory::
            list_identity_occurrences_for(std::string_view) const
    MORVA_UNSUPPORTED(list_identity_occurrences_for)
        Result<std::optional<FederationDirectory::IdentityOccurrence>> FederationDirectory::
            lookup_identity_for_occurrence(std::string_view) const MORVA_UNSUPPORTED(
                lookup_identity_for_occurrence) Result<void> FederationDirectory::put_family(Family) const
    MORVA_UNSUPPORTED(put_family) Result<bool> FederationDirectory::add_family_member(std::string_view,
                                                                                      FamilyMember) const
    MORVA_UNSUPPORTED(add_family_member)
        Result<std::optional<FederationDirectory::Family>> FederationDirectory::lookup_family(
            std::string_view) const MORVA_UNSUPPORTED(lookup_family)
            Result<std::vector<FederationDirectory::Family>> FederationDirectory::list_families_for_member(
                std::string_view) const
    MORVA_UNSUPPORTED(list_families_for_member) Result<void> FederationDirectory::put_community(
        Community) const MORVA_UNSUPPORTED(put_community)
        Result<std::optional<FederationDirectory::Community>> FederationDirectory::lookup_community(
            std::string_view) const
    MORVA_UNSUPPORTED(lookup_community)
        Result<std::vector<FederationDirectory::Community>> FederationDirectory::list_communities_for_member(
            std::string_view) const MORVA_UNSUPPORTED(list_communities_for_member)
            Result<void> FederationDirectory::put_identity_occurrence_revocation(
                IdentityOccurrenceRevocation) const
    MORVA_UNSUPPORTED(put_identity_occurrence_revocation)
        Result<void> FederationDirectory::put_family_membership_revocation(FamilyMembershipRevocation) const
    MORVA_UNSUPPORTED(put_family_membership_revocation)
        Result<void> FederationDirectory::put_community_membership_revocation(
            CommunityMembershipRevocation) const MORVA_UNSUPPORTED(put_community_membership_revocation)
            Result<std::vector<FederationDirectory::IdentityOccurrenceRevocation>> FederationDirectory::
                list_identity_occurrence_revocations_for(std::string_view) const
    MORVA_UNSUPPORTED(list_identity_occurrence_revocations_for)
        Result<std::vector<FederationDirectory::FamilyMembershipRevocation>> FederationDirectory::
            list_family_membership_revocations_for(std::string_view) const
    MORVA_UNSUPPORTED(list_family_membership_revocations_for)
        Result<std::vector<FederationDirectory::CommunityMembershipRevocation>> FederationDirectory::
            list_community_membership_revocations_for(std::string_view) const
    MORVA_UNSUPPORTED(list_community_membership_revocations_for)

        Result<std::optional<FederationDirectory::Attestation>> FederationDirectory::get_attestation(
            std::string_view) const MORVA_UNSUPPORTED(get_attestation)

#undef MORVA_UNSUPPORTED

}  // namespace morva::persist::federation
