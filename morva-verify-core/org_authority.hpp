// Organisation authority and the steward quorum of partner records.
//
// An actor holds a role in an organisation when one of its active memberships grants the role
// (an admin membership grants every role) and that membership's chain of signed memberships ends
// at an anchor key: each link's own hybrid signature must verify under its attesting key, and the
// attesting key must be an anchor or hold an active, itself anchored, admin membership of the same
// organisation. A partner record's envelope must carry enough valid founder-steward signatures.
// Not here: the directory's own shortcut for anchor actors and the texts of its refusals.
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/threshold.hpp"
#include "morva-verify-core/verify_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::verify {

enum class OrgRole : std::uint8_t { OrgAdmin, KeyManager, Operator, Viewer };

// The three members of a directory organisation-membership record that these checks read,
// borrowed from it: the envelope as signed and the attesting key's signatures over its RFC 8785
// bytes (ML-DSA-65 over those bytes followed by the Ed25519 signature).
struct OrgMembershipEvidence {
  const json::Value* signed_envelope = nullptr;  // never null
  std::string_view ed25519_signature_base64;
  std::optional<std::string_view> mldsa65_signature_base64;
};

struct OrgMembershipClaim {
  std::string user_id;
  std::string org_id;
  std::string attesting_key_id;  // the key that signed this membership
  bool active = false;           // status is exactly "active"
  OrgRole role = OrgRole::Viewer;
  OrgMembershipEvidence record;
};

enum class OrgAuthReason : std::uint8_t { Authorized, NoQualifyingGrant, ChainNotAnchored };

// "Authorized", "NoQualifyingGrant", "ChainNotAnchored": the names refusal messages show.
[[nodiscard]] std::string_view reason_name(OrgAuthReason reason);

struct OrgRoleDecision {
  bool authorised = false;
  std::optional<std::string> attesting_key_id;  // of the granting membership, when authorised
  OrgAuthReason reason = OrgAuthReason::NoQualifyingGrant;
};

// The claim of a membership envelope: string members "role" (one of "org_admin", "key_manager",
// "operator", "viewer"), "status", "user_id", "org_id" and "attesting_key_id". Nothing when the
// envelope does not qualify; extra members are ignored.
[[nodiscard]] std::optional<OrgMembershipClaim> parse_org_membership(const OrgMembershipEvidence& record);

// Whether `actor` holds `required` (or OrgAdmin) in `org_id` through an anchored chain.
[[nodiscard]] OrgRoleDecision check_org_role(std::string_view actor, std::string_view org_id,
                                             OrgRole required,
                                             std::span<const OrgMembershipEvidence> memberships,
                                             std::span<const ThresholdMember> known_keys,
                                             std::span<const std::string> anchor_key_ids);

// Whether `claim` is signed by its attesting key and that key is an anchor or holds an anchored
// admin membership of `org_id`. `visited` is shared across the recursion and stops cycles. Every
// malformed input makes the answer false.
[[nodiscard]] bool verify_membership_chain(const OrgMembershipClaim& claim, std::string_view org_id,
                                           std::span<const OrgMembershipClaim> all_claims,
                                           std::span<const ThresholdMember> known_keys,
                                           std::span<const std::string> anchor_key_ids,
                                           std::vector<std::string>& visited);

// At least `threshold` distinct founder-role stewards of `roster` signed the envelope's RFC 8785
// bytes with both halves. A canonicalisation failure is returned as is; a failed count is
// Integrity "partner_record steward quorum not met: {QuorumError text}".
[[nodiscard]] std::expected<void, VerifyError> verify_steward_quorum(
    const json::Value& signed_envelope, std::span<const ThresholdMember> roster,
    std::span<const ThresholdSignature> signatures, std::uint64_t threshold);

}  // namespace morva::verify
