// Organisation membership chains and the steward quorum.
#include "morva-verify-core/org_authority.hpp"

#include "base/json/members.hpp"
#include "base/try.hpp"
#include "morva-verify-core/canonical_json.hpp"

#include <algorithm>

namespace morva::verify {
namespace {

// The match is exact and case-sensitive. An unknown role gives nothing, and parse_org_membership
// then drops the whole membership, so a role spelled differently can never grant anything.
std::optional<OrgRole> role_from_text(std::string_view text) {
  if (text == "org_admin") return OrgRole::OrgAdmin;
  if (text == "key_manager") return OrgRole::KeyManager;
  if (text == "operator") return OrgRole::Operator;
  if (text == "viewer") return OrgRole::Viewer;
  return std::nullopt;
}

// Comparing each std::string with the view directly avoids building a temporary string per lookup.
bool contains(std::span<const std::string> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The membership's own signature, as a one-of-one quorum of its attesting key.
bool is_signed_by_attesting_key(const OrgMembershipClaim& claim,
                                std::span<const ThresholdMember> known_keys) {
  // The signature covers the canonical form of the whole envelope, including members the claim
  // never reads. An envelope that cannot be canonicalised counts as unsigned.
  auto bytes = jcs_canonical_bytes(*claim.record.signed_envelope);
  if (!bytes) return false;
  // Only the first entry with this member_id is tried, so a second entry under the same id has no
  // effect.
  auto key = std::find_if(known_keys.begin(), known_keys.end(),
                          [&](const ThresholdMember& m) { return m.member_id == claim.attesting_key_id; });
  if (key == known_keys.end()) return false;
  ThresholdSignature signature{claim.attesting_key_id, std::string(claim.record.ed25519_signature_base64),
                               std::nullopt};
  // A missing ML-DSA-65 text stays nullopt and is passed on as such; the verification below then
  // decides.
  if (claim.record.mldsa65_signature_base64)
    signature.mldsa65_signature_base64 = std::string(*claim.record.mldsa65_signature_base64);
  // One member, one signature and a threshold of 1 mean that no other known key can stand in for
  // the attesting key.
  return verify_threshold_signatures(*bytes, std::span(&*key, 1), std::span(&signature, 1), 1).has_value();
}

}  // namespace

std::string_view reason_name(OrgAuthReason reason) {
  switch (reason) {
    case OrgAuthReason::Authorized:
      return "Authorized";
    case OrgAuthReason::NoQualifyingGrant:
      return "NoQualifyingGrant";
    case OrgAuthReason::ChainNotAnchored:
      return "ChainNotAnchored";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "";
}

// The envelope pointer is dereferenced before any check, so the caller must supply a non-null one.
std::optional<OrgMembershipClaim> parse_org_membership(const OrgMembershipEvidence& record) {
  const json::Value& envelope = *record.signed_envelope;
  if (!envelope.is_object()) return std::nullopt;
  const auto role_text = json::string_member(envelope, "role");
  if (!role_text) return std::nullopt;
  const auto role = role_from_text(*role_text);
  if (!role) return std::nullopt;
  // Status has to be a string, but its text does not decide whether parsing succeeds: "suspended"
  // still yields a claim, with active false.
  const auto status = json::string_member(envelope, "status");
  const auto user_id = json::string_member(envelope, "user_id");
  const auto org_id = json::string_member(envelope, "org_id");
  const auto attesting = json::string_member(envelope, "attesting_key_id");
  if (!status || !user_id || !org_id || !attesting) return std::nullopt;
  // The ids are copied, while record keeps borrowing the envelope and signature texts. Their owner
  // must outlive the claim, because the signature check reads them again later.
  return OrgMembershipClaim{std::string(*user_id),
                            std::string(*org_id),
                            std::string(*attesting),
                            *status == "active",
                            *role,
                            record};
}

OrgRoleDecision check_org_role(std::string_view actor, std::string_view org_id, OrgRole required,
                               std::span<const OrgMembershipEvidence> memberships,
                               std::span<const ThresholdMember> known_keys,
                               std::span<const std::string> anchor_key_ids) {
  std::vector<OrgMembershipClaim> claims;
  for (const OrgMembershipEvidence& record : memberships) {
    // Unreadable records are skipped without changing the reason, so one bad record cannot block a
    // good one.
    if (auto claim = parse_org_membership(record)) claims.push_back(std::move(*claim));
  }
  // The reason moves to ChainNotAnchored once a qualifying claim fails its chain and never moves
  // back, so NoQualifyingGrant means that no chain was tried.
  OrgAuthReason reason = OrgAuthReason::NoQualifyingGrant;
  for (const OrgMembershipClaim& claim : claims) {
    const bool grants = claim.role == OrgRole::OrgAdmin || claim.role == required;
    if (claim.user_id != actor || claim.org_id != org_id || !claim.active || !grants) continue;
    // Each candidate starts with an empty list. Sharing it would let keys visited for a failed
    // candidate refuse a later one.
    std::vector<std::string> visited;
    if (verify_membership_chain(claim, org_id, claims, known_keys, anchor_key_ids, visited)) {
      return {true, claim.attesting_key_id, OrgAuthReason::Authorized};
    }
    reason = OrgAuthReason::ChainNotAnchored;
  }
  return {false, std::nullopt, reason};
}

bool verify_membership_chain(const OrgMembershipClaim& claim, std::string_view org_id,
                             std::span<const OrgMembershipClaim> all_claims,
                             std::span<const ThresholdMember> known_keys,
                             std::span<const std::string> anchor_key_ids, std::vector<std::string>& visited) {
  // An anchor-attested membership must still carry a valid signature of that anchor.
  if (!is_signed_by_attesting_key(claim, known_keys)) return false;
  // Checked before the visited list, so reaching an anchor ends the walk with success whatever was
  // visited earlier.
  if (contains(anchor_key_ids, claim.attesting_key_id)) return true;
  // What a key can prove does not depend on the claim that led to it, so a second visit adds
  // nothing. This also limits the recursion depth to the number of distinct attesting keys.
  if (contains(visited, claim.attesting_key_id)) return false;
  visited.push_back(claim.attesting_key_id);
  for (const OrgMembershipClaim& parent : all_claims) {
    // A parent is found by comparing its user_id with the attesting key id, so both must use the
    // same identifiers. The organisation is compared at every link, which keeps an admin of one
    // organisation from vouching in another.
    if (parent.user_id != claim.attesting_key_id || parent.org_id != org_id || !parent.active ||
        parent.role != OrgRole::OrgAdmin) {
      continue;
    }
    if (verify_membership_chain(parent, org_id, all_claims, known_keys, anchor_key_ids, visited)) return true;
  }
  return false;
}

std::expected<void, VerifyError> verify_steward_quorum(const json::Value& signed_envelope,
                                                       std::span<const ThresholdMember> roster,
                                                       std::span<const ThresholdSignature> signatures,
                                                       std::uint64_t threshold) {
  auto bytes = jcs_canonical_bytes(signed_envelope);
  MORVA_TRY(bytes);
  // The signatures are checked against the bytes computed here, never against the envelope's
  // original text.
  auto count = verify_founder_threshold(*bytes, roster, signatures, static_cast<std::size_t>(threshold));
  if (count) return {};
  return std::unexpected(
      VerifyError::integrity("partner_record steward quorum not met: " + count.error().message()));
}

}  // namespace morva::verify
