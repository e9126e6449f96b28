// The cohort verbs over groups of every cohort: look a group up, list a key's groups, add, revoke
// and swap a member.
//
// Invariants: lookups and listings are one directory call and answer JSON text (a `self` group
// has only its cohort and key). Changes run the rules of roster_authority.hpp first, then one
// directory change: an add and its audit event, a revocation and its event, a swap (revocation,
// event and add) each in the store's own write; a swap is one transaction in the store, so a
// refused add leaves the revocation unwritten too.
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/revocation.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::engine::cohort {

[[nodiscard]] federation::Result<std::optional<std::string>> cohort_lookup_group_json(
    const federation::FederationDirectory& directory, records::CohortKind cohort,
    std::string_view group_key_id);

[[nodiscard]] federation::Result<std::string> cohort_groups_of_json(
    const federation::FederationDirectory& directory, records::CohortKind cohort,
    std::string_view member_key_id);

// True for a genuine add, false when the key was already on the roster.
[[nodiscard]] federation::Result<bool> cohort_add_member(const federation::FederationDirectory& directory,
                                                         records::CohortKind cohort,
                                                         std::string_view group_key_id,
                                                         records::RosterMember member);

[[nodiscard]] federation::Result<void> cohort_revoke_member(const federation::FederationDirectory& directory,
                                                            records::CohortKind cohort,
                                                            std::string_view group_key_id,
                                                            std::string_view removed_key_id,
                                                            records::RevokeSpec spec);

// The add's answer.
[[nodiscard]] federation::Result<bool> cohort_swap_member(const federation::FederationDirectory& directory,
                                                          records::CohortKind cohort,
                                                          std::string_view group_key_id,
                                                          std::string_view out_key_id,
                                                          records::RosterMember in_member,
                                                          records::RevokeSpec spec);

}  // namespace morva::persist::engine::cohort
