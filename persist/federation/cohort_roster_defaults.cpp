// Active rosters, cohort dispatch and roster changes, written once against the interface.
#include "persist/federation/federation_directory.hpp"

#include "persist/federation/directory_results.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"

namespace morva::persist::federation {

// Answers with an error and not an empty list, so a caller can tell an operation that is not
// provided from an identity without occurrences. The text passed to unsupported() repeats the
// method's name by hand and has to follow any renaming.
auto FederationDirectory::list_identity_occurrences_for_active(std::string_view) const -> Result<std::vector<IdentityOccurrence>> {
  return std::unexpected(unsupported("list_identity_occurrences_for_active"));
}
auto FederationDirectory::list_families_for_member_active(std::string_view) const -> Result<std::vector<Family>> {
  return std::unexpected(unsupported("list_families_for_member_active"));
}
auto FederationDirectory::list_communities_for_member_active(std::string_view) const -> Result<std::vector<Community>> {
  return std::unexpected(unsupported("list_communities_for_member_active"));
}
// The key is left unnamed because it is never read: an unknown family and a known one get the same
// error.
auto FederationDirectory::active_family_members(std::string_view) const -> Result<std::vector<FamilyMember>> {
  return std::unexpected(unsupported("active_family_members"));
}
auto FederationDirectory::active_community_members(std::string_view) const -> Result<std::vector<CommunityMember>> {
  return std::unexpected(unsupported("active_community_members"));
}
// The failure travels in the error channel, apart from both values of the bool, so test the result
// itself before reading the bool.
auto FederationDirectory::add_community_member(std::string_view, CommunityMember) const -> Result<bool> {
  return std::unexpected(unsupported("add_community_member"));
}
// Fails without looking at the cohort kind, so the answer is the same for each kind.
auto FederationDirectory::active_members(CohortKind, std::string_view) const -> Result<std::vector<RosterMember>> {
  return std::unexpected(unsupported("active_members"));
}
auto FederationDirectory::active_member_keys(CohortKind, std::string_view) const -> Result<std::vector<KeyRecord>> {
  return std::unexpected(unsupported("active_member_keys"));
}
// Three outcomes must be kept apart: an error, as here, an empty optional and a group. Treating
// the error as an empty optional would report a group as absent without any lookup.
auto FederationDirectory::lookup_group(CohortKind, std::string_view) const -> Result<std::optional<GroupRef>> {
  return std::unexpected(unsupported("lookup_group"));
}
auto FederationDirectory::groups_of(CohortKind, std::string_view) const -> Result<std::vector<GroupRef>> {
  return std::unexpected(unsupported("groups_of"));
}
auto FederationDirectory::add_member(CohortKind, std::string_view, RosterMember) const -> Result<bool> {
  return std::unexpected(unsupported("add_member"));
}
// Returns before any removal is recorded, so the roster is unchanged after this error.
auto FederationDirectory::revoke_member(CohortKind, std::string_view, std::string_view, RevokeSpec) const -> Result<void> {
  return std::unexpected(unsupported("revoke_member"));
}
// Fails as a whole: neither the removal nor the addition is attempted, so no half-finished swap is
// left behind.
auto FederationDirectory::swap_member(CohortKind, std::string_view, std::string_view, RosterMember, RevokeSpec) const -> Result<bool> {
  return std::unexpected(unsupported("swap_member"));
}
// An error here says nothing about whether delegations exist, so it must not be read as "none".
auto FederationDirectory::delegations_to(std::string_view) const -> Result<std::vector<Attestation>> {
  return std::unexpected(unsupported("delegations_to"));
}

}  // namespace morva::persist::federation
