// Location proofs, organisations, memberships and partner records (slots 32-44): the backend overrides of
// this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

// Writes take signed wrappers together with the keys or roster to judge them by, passed in by the
// caller as const references, while most listings return the bare records. The `_since` listings
// page with an optional cursor and an unsigned limit: a disengaged cursor carries no starting
// position, and the limit can't be negative but can be zero. The two partner listings of that kind
// take the same arguments and differ in returning bare or signed records. Lines are spliced before
// comments are stripped, so a `//` comment placed inside this body would swallow the declarations
// after it.
#define MORVA_BUILT_LOCATION_ORG_OPERATIONS                                                                  \
  Result<void> put_location_proof(LocationProof proof) const override;                                       \
  Result<std::vector<LocationProof>> list_location_proofs_for(std::string_view subject_key_id)               \
      const override;                                                                                        \
  Result<std::vector<Community>> communities_containing(std::string_view cell_id) const override;            \
  Result<void> put_organization(SignedOrganization organization,                                             \
                                const std::vector<ThresholdMember>& key_directory,                           \
                                const std::vector<std::string>& root_stewards) const override;               \
  Result<void> put_org_membership(SignedOrgMembership membership,                                            \
                                  const std::vector<ThresholdMember>& key_directory,                         \
                                  const std::vector<std::string>& root_stewards) const override;             \
  Result<void> put_partner_record(SignedPartnerRecord record,                                                \
                                  const std::vector<ThresholdMember>& steward_roster) const override;        \
  Result<std::vector<Organization>> list_organizations_for(std::string_view org_id) const override;          \
  Result<std::vector<OrgMembership>> list_org_memberships_for(std::string_view org_id) const override;       \
  Result<std::vector<PartnerRecord>> list_partner_records_for(std::string_view license_id) const override;   \
  Result<std::vector<Organization>> list_organizations_since(std::optional<federation::ListingCursor> after, \
                                                             std::uint32_t limit) const override;            \
  Result<std::vector<OrgMembership>> list_org_memberships_since(                                             \
      std::optional<federation::ListingCursor> after, std::uint32_t limit) const override;                   \
  Result<std::vector<PartnerRecord>> list_partner_records_since(                                             \
      std::optional<federation::ListingCursor> after, std::uint32_t limit) const override;                   \
  Result<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(                                \
      std::optional<federation::ListingCursor> after, std::uint32_t limit) const override;
