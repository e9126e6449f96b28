// The pure pieces of the cohort roster changes: the refusals of the `self` cohort, the removal
// records a revocation writes and the hard-case events a genuine change leaves. Shared by the
// interface's default add_member / revoke_member / swap_member and by the store backends, which
// run the same steps inside one transaction.
//
// Invariants: pure; the caller reads the clock and passes the instant in. Every event's id begins
// with its own kind, so events of a family and of a community sharing a key id never share an id.
// Not here: the writes themselves (the directory operations they feed).
#pragma once

#include "base/time.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/records/keys/revocation.hpp"

#include <string_view>

namespace morva::persist::federation {

inline constexpr std::string_view ADD_MEMBER_SELF_REFUSAL =
    "add_member: the `self` cohort admits members via put_identity_occurrence (an occurrence carries "
    "device_class / "
    "hardware_attestation / encryption_pubkeys a RosterMember cannot)";
inline constexpr std::string_view SWAP_MEMBER_SELF_REFUSAL =
    "swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
    "put_identity_occurrence_revocation";

// "family_membership_change" for a family, "community_membership_change" for a community or an
// affiliations group. Not meaningful for `self`, which records no hard case.
[[nodiscard]] std::string_view membership_change_kind(records::CohortKind cohort);

// Id "{kind}:{group}:{member}:{unix seconds of now}", kind by cohort, detail {change_kind "added",
// cohort_key_id, subject_key_id}, emitted at `now`.
[[nodiscard]] records::HardCaseEvent member_added_event(records::CohortKind cohort,
                                                        std::string_view group_key_id,
                                                        std::string_view member_key_id, Timestamp now);

// The removal records of revoke_member: removed (or revoked) at `now`, the rest from `spec`, the
// row hash left to the write.
[[nodiscard]] records::FamilyMembershipRevocation family_removal(std::string_view family_key_id,
                                                                 std::string_view removed_key_id,
                                                                 const records::RevokeSpec& spec,
                                                                 Timestamp now);
[[nodiscard]] records::CommunityMembershipRevocation community_removal(std::string_view community_key_id,
                                                                       std::string_view removed_key_id,
                                                                       const records::RevokeSpec& spec,
                                                                       Timestamp now);
[[nodiscard]] records::IdentityOccurrenceRevocation occurrence_removal(std::string_view identity_key_id,
                                                                       std::string_view occurrence_key_id,
                                                                       const records::RevokeSpec& spec,
                                                                       Timestamp now);

}  // namespace morva::persist::federation
