// Who may change a group's roster without the membership quorum, and which entries may join.
//
// A group whose consensus_protocol is "quorum:M/N" counts its stored roster against N: a member
// appended outside the quorum would leave N behind the roster and refuse every later quorum, so
// such a group grows only through the quorum-gated supersede; and a revocation would lower the
// count a quorum needs without the members' consent, so neither is made outside it. A newcomer of a community
// passes the admission put_community applies to its members (geographic proof, stewardship of node and agent
// keys). A revocation names a group that exists and a key on its stored roster.
//
// Invariants: reads only, through the directory; the first failed read is returned unchanged;
// refusals are InvalidArgument (the community admission's own kinds for its rules). A key
// already on the roster is no refusal: the change then writes nothing (the add answers false).
#pragma once

#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"

#include <string_view>

namespace morva::persist::engine::cohort {

// True for a protocol of the form "quorum:..." (the only form a membership quorum counts).
[[nodiscard]] bool quorum_governed(std::string_view consensus_protocol);

// The refusals before `member` joins the family or community `group_key_id` outside the quorum.
// An unknown group passes (the add itself refuses it with its own text); `self` passes.
[[nodiscard]] federation::Result<void> check_member_may_join(const federation::FederationDirectory& directory,
                                                             records::CohortKind cohort,
                                                             std::string_view group_key_id,
                                                             const records::RosterMember& member,
                                                             Timestamp now, std::string_view operation);

// The refusals before `removed_key_id` is revoked from the group: the group must exist, the key
// be on its stored roster (for `self`, an occurrence of the identity) and, for a family or
// community, the group not be quorum-governed (a revocation shrinks the roster that counts the
// quorum, so it too needs the members' consent).
[[nodiscard]] federation::Result<void> check_revocable(const federation::FederationDirectory& directory,
                                                       records::CohortKind cohort,
                                                       std::string_view group_key_id,
                                                       std::string_view removed_key_id,
                                                       std::string_view operation);

}  // namespace morva::persist::engine::cohort
