// The accord calls, and the participant's standing entry built from the stored family and its key
// in force now; a roster the caller hands in is only compared with it, never used.
#include "persist/engine/cohort/accords.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/federation/key_in_force.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace morva::persist::engine::cohort {
namespace {

namespace fed = records::federation;

}  // namespace

// Turns accord calls into directory calls and returns the directory's results unchanged, with
// failures coming back as error values. Only the participation path does work of its own. There
// put_accord_participation has stored_standing_entry build a roster of at most one entry, compares
// the caller's roster with it, then hands the built roster to the directory together with the
// participation. No state is kept here between calls.
Result<void> put_accord_proposal(const FederationDirectory& directory, verify::AccordProposal proposal,
                                 std::optional<json::Value> authority_signature) {
  return directory.put_accord_proposal(std::move(proposal), std::move(authority_signature));
}

// Two layers of result: an error when the lookup itself failed, and an empty optional inside a
// success when it found nothing. Callers have to test both before they read the proposal.
Result<std::optional<federation::StoredAccordProposal>> get_accord_proposal(
    const FederationDirectory& directory, std::string_view proposal_digest) {
  return directory.get_accord_proposal(proposal_digest);
}

Result<std::vector<federation::StoredAccordProposal>> list_accord_proposals_by_anchor(
    const FederationDirectory& directory, std::string_view action, std::string_view prior_family_digest) {
  return directory.list_accord_proposals_by_anchor(action, prior_family_digest);
}

// Yields no entry or exactly one. A failed lookup or an unstored family is an error, while a
// participant without standing is a success with an empty roster, so callers must check for
// emptiness before using front(). `now` is the moment at which the key has to be in force.
Result<std::vector<verify::ThresholdMember>> stored_standing_entry(
    const FederationDirectory& directory, const verify::AccordParticipation& participation, Timestamp now) {
  std::vector<verify::ThresholdMember> roster;
  auto family = directory.lookup_family(participation.family_key_id);
  MORVA_TRY(family);
  // MORVA_TRY only passes on failed lookups; a family that is not there arrives as a success with
  // an empty optional. Checked here, it gets an error naming the family instead of one about the
  // member.
  if (!*family) {
    return std::unexpected(fed::InvalidArgument{
        fmt::format("accord participation: family {} is not stored, so it has no standing roster",
                    text::debug_str(participation.family_key_id))});
  }
  // The members come from the active list, not from the family record just read, which serves only
  // as proof that the family exists. In the test, m2 is named in the family but revoked, and so
  // ends with an empty roster.
  auto active = directory.active_family_members(participation.family_key_id);
  MORVA_TRY(active);
  auto member = std::find_if(active->begin(), active->end(),
                             [&](const auto& m) { return m.key_id == participation.member_id; });
  // Not an active member: an empty roster, which the store refuses naming the member.
  if (member == active->end()) return roster;
  // Membership and key are separate conditions: the test's m3 is still a member, but its key is
  // revoked, so it gets no entry. The standing must be tested before `key->key` is read below.
  auto key = federation::signing_key_in_force(directory, member->key_id, now);
  MORVA_TRY(key);
  if (key->standing != federation::SigningKey::Standing::in_force) return roster;
  // Only the exact text "founder" gives the founder role. An absent role or any other text becomes
  // an ordinary member.
  const verify::Role role =
      member->role == std::optional<std::string>("founder") ? verify::Role::founder : verify::Role::member;
  // Filled by position: id, Ed25519 key, ML-DSA-65 key, role. Swapping the two keys would pin each
  // under the wrong algorithm.
  roster.push_back(
      {member->key_id, key->key->pubkey_ed25519_base64, key->key->pubkey_ml_dsa_65_base64, role});
  return roster;
}

Result<void> put_accord_participation(const FederationDirectory& directory,
                                      verify::AccordParticipation participation,
                                      const std::vector<verify::ThresholdMember>& caller_roster) {
  // Must run before the participation is moved into the directory call at the end, because it
  // reads the family and member ids from it.
  auto standing = stored_standing_entry(directory, participation, Timestamp::now());
  MORVA_TRY(standing);
  // With an empty roster there is nothing to compare and front() would be undefined; the call goes
  // on so that the directory gives the refusal.
  if (!standing->empty()) {
    const verify::ThresholdMember& stored = standing->front();
    auto handed = std::find_if(caller_roster.begin(), caller_roster.end(),
                               [&](const auto& m) { return m.member_id == stored.member_id; });
    // Leaving the participant out of the handed-in roster is accepted: m1 passes with no roster at
    // all. One differing key is enough to refuse, as when the impostor hands in m1's id with its
    // own keys. Roles are not compared.
    if (handed != caller_roster.end() &&
        (handed->ed25519_public_key_base64 != stored.ed25519_public_key_base64 ||
         handed->mldsa65_public_key_base64 != stored.mldsa65_public_key_base64)) {
      return std::unexpected(
          fed::InvalidArgument{fmt::format("accord participation: the standing roster handed in pins member "
                                           "{} to other keys than the family's "
                                           "stored roster",
                                           text::debug_str(stored.member_id))});
    }
  }
  // Passes the roster built from the store, even when the caller's entry matched.
  return directory.put_accord_participation(std::move(participation), *standing);
}

Result<std::vector<federation::StoredAccordParticipation>> list_accord_participations(
    const FederationDirectory& directory, std::string_view proposal_digest) {
  return directory.list_accord_participations(proposal_digest);
}

Result<void> put_accord_decision(const FederationDirectory& directory, verify::AccordDecision decision,
                                 std::optional<json::Value> steward_signatures) {
  return directory.put_accord_decision(std::move(decision), std::move(steward_signatures));
}

Result<std::optional<federation::StoredAccordDecision>> get_accord_decision(
    const FederationDirectory& directory, std::string_view proposal_digest) {
  return directory.get_accord_decision(proposal_digest);
}

Result<void> set_active_halt(const FederationDirectory& directory, std::string_view family_key_id,
                             std::string_view active_halt_id) {
  return directory.set_active_halt(family_key_id, active_halt_id);
}

Result<void> clear_active_halt(const FederationDirectory& directory, std::string_view family_key_id,
                               std::string_view active_halt_id) {
  return directory.clear_active_halt(family_key_id, active_halt_id);
}

Result<std::optional<federation::ActiveHalt>> get_active_halt(const FederationDirectory& directory,
                                                              std::string_view family_key_id) {
  return directory.get_active_halt(family_key_id);
}

// A nonce belongs to a family. The test issues "n1" for "fam" before it stores the proposal that
// carries it.
Result<void> issue_accord_nonce(const FederationDirectory& directory, std::string_view family_key_id,
                                std::string_view nonce) {
  return directory.issue_accord_nonce(family_key_id, nonce);
}

Result<bool> accord_nonce_issued(const FederationDirectory& directory, std::string_view family_key_id,
                                 std::string_view nonce) {
  return directory.accord_nonce_issued(family_key_id, nonce);
}

}  // namespace morva::persist::engine::cohort
