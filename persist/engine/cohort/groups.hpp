// Families and communities: their writes and lookups, the member listings (stored and active),
// the active rosters of every cohort and the one community roster growth.
//
// Invariants: one directory call each except add_community_member, which first runs the joining
// rules of roster_authority.hpp; results are JSON texts in the records' member order, lists in
// the directory's order.
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::engine::cohort {

using federation::FederationDirectory;
using federation::Result;

[[nodiscard]] Result<void> put_family(const FederationDirectory& directory, records::Family family);
[[nodiscard]] Result<void> put_community(const FederationDirectory& directory, records::Community community);
[[nodiscard]] Result<std::optional<std::string>> lookup_family_json(const FederationDirectory& directory,
                                                                    std::string_view family_key_id);
[[nodiscard]] Result<std::optional<std::string>> lookup_community_json(const FederationDirectory& directory,
                                                                       std::string_view community_key_id);

// The member listings, each a JSON array.
[[nodiscard]] Result<std::string> list_families_for_member_json(const FederationDirectory& directory,
                                                                std::string_view member_key_id);
[[nodiscard]] Result<std::string> list_communities_for_member_json(const FederationDirectory& directory,
                                                                   std::string_view member_key_id);
[[nodiscard]] Result<std::string> list_families_for_member_active_json(const FederationDirectory& directory,
                                                                       std::string_view member_key_id);
[[nodiscard]] Result<std::string> list_communities_for_member_active_json(
    const FederationDirectory& directory, std::string_view member_key_id);
[[nodiscard]] Result<std::string> list_family_membership_revocations_for_json(
    const FederationDirectory& directory, std::string_view family_key_id);
[[nodiscard]] Result<std::string> list_community_membership_revocations_for_json(
    const FederationDirectory& directory, std::string_view community_key_id);

// Active rosters.
[[nodiscard]] Result<std::string> active_family_members_json(const FederationDirectory& directory,
                                                             std::string_view family_key_id);
[[nodiscard]] Result<std::string> active_community_members_json(const FederationDirectory& directory,
                                                                std::string_view community_key_id);
[[nodiscard]] Result<std::string> cohort_active_members_json(const FederationDirectory& directory,
                                                             records::CohortKind cohort,
                                                             std::string_view group_key_id);
[[nodiscard]] Result<std::string> cohort_active_member_keys_json(const FederationDirectory& directory,
                                                                 records::CohortKind cohort,
                                                                 std::string_view group_key_id);

// True when appended, false when the key was already on the roster. A community governed by a
// quorum grows only through the quorum; a newcomer passes the community's admission first.
[[nodiscard]] Result<bool> add_community_member(const FederationDirectory& directory,
                                                std::string_view community_key_id,
                                                records::CommunityMember member);

}  // namespace morva::persist::engine::cohort
