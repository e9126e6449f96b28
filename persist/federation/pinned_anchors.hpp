// Authority that a write must carry, judged against the directory and never taken from the row or
// the caller: which keys are pinned stewards, what a caller's key directory and steward lists
// narrow to, and who may revoke a key. Every path that stores these rows (the engine, a capsule
// op, a replication apply) goes through these checks, so no path is softer than another.
//
// Invariants: a caller's key directory, root-steward list or steward roster only names which keys
// to consider: a member counts with the keys the directory has registered for it (and only while
// that key is in force), and a root steward or roster member counts only when it is a pinned
// steward: registered with the "steward" role, in force, and rooted by its provenance chain at the
// pinned bootstrap anchor (root_binding). A role in a key row alone is not enough, since a row may
// name any role. A revoker must be in force and be the key itself, the key that registered it, or
// a pinned steward; its signing time may not lie more than 300 seconds ahead.
// Not here: signature checks (signed_envelope_check.hpp), storing rows.
#pragma once

#include "base/time.hpp"
#include "morva-verify-core/genesis.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/records/keys/revocation.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {

// The embedded bootstrap anchor.
[[nodiscard]] std::span<const verify::Ed25519PublicKey> embedded_anchor();

// Whether `key_id` holds `role` ("steward", "accord_holder") in its registered identity_type, is in
// force and roots at `anchor` at `now` (root_binding).
[[nodiscard]] Result<bool> is_pinned_in_role(const FederationDirectory& directory, std::string_view key_id,
                                             std::string_view role,
                                             std::span<const verify::Ed25519PublicKey> anchor, Timestamp now);

// Whether `key_id` is a pinned steward (above) against `anchor` at `now`.
[[nodiscard]] Result<bool> is_pinned_steward(const FederationDirectory& directory, std::string_view key_id,
                                             std::span<const verify::Ed25519PublicKey> anchor, Timestamp now);
// The same against the embedded bootstrap anchor, now.
[[nodiscard]] Result<bool> is_pinned_steward(const FederationDirectory& directory, std::string_view key_id);

// The caller's lists narrowed to what the directory vouches for (see above).
struct PinnedAnchors {
  std::vector<verify::ThresholdMember> key_directory;
  std::vector<std::string> root_stewards;
};
[[nodiscard]] Result<PinnedAnchors> pin_org_anchors(const FederationDirectory& directory,
                                                    const std::vector<verify::ThresholdMember>& key_directory,
                                                    const std::vector<std::string>& root_stewards,
                                                    std::span<const verify::Ed25519PublicKey> anchor,
                                                    Timestamp now);
// Roster members that are pinned stewards, with their registered keys.
[[nodiscard]] Result<std::vector<verify::ThresholdMember>> pin_steward_roster(
    const FederationDirectory& directory, const std::vector<verify::ThresholdMember>& roster,
    std::span<const verify::Ed25519PublicKey> anchor, Timestamp now);

// The revoker's time and authority (above). Refusals: ClockSkewViolation; InvalidArgument
// "revocation of {} by {}: the revoker is neither the key, the key that registered it nor a
// steward".
[[nodiscard]] Result<void> check_revocation_standing(const FederationDirectory& directory,
                                                     const records::Revocation& revocation,
                                                     std::span<const verify::Ed25519PublicKey> anchor,
                                                     Timestamp now);

// The directory's puts of the organisation kinds with the caller's lists pinned against the
// embedded anchor now: the one admission of these rows whoever offers them.
[[nodiscard]] Result<void> admit_organization(const FederationDirectory& directory,
                                              records::SignedOrganization record,
                                              const std::vector<verify::ThresholdMember>& key_directory,
                                              const std::vector<std::string>& root_stewards);
[[nodiscard]] Result<void> admit_org_membership(const FederationDirectory& directory,
                                                records::SignedOrgMembership record,
                                                const std::vector<verify::ThresholdMember>& key_directory,
                                                const std::vector<std::string>& root_stewards);
[[nodiscard]] Result<void> admit_partner_record(const FederationDirectory& directory,
                                                records::SignedPartnerRecord record,
                                                const std::vector<verify::ThresholdMember>& steward_roster);

}  // namespace morva::persist::federation
