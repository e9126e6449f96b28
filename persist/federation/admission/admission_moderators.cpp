// Authority roots, named moderators and duty holders over the steward-binding and reach queries.
#include "persist/federation/admission/admission_moderators.hpp"

#include "base/try.hpp"
#include "morva-verify-core/line_preimage.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/groups/community.hpp"

#include <algorithm>

namespace morva::persist::federation {
namespace {

// Both values are matched byte for byte, so a different case or a trailing space makes a different
// protocol or role.
constexpr std::string_view FOUNDER_ONLY = "founder_only";
constexpr std::string_view FOUNDER = "founder";

// Narrows the authority roots to those with a steward binding at `now`. An unbound root is skipped
// without an error, but a failed check ends the call, so callers never get a partial set.
Result<KeyIdSet> steward_bound_roots(const FederationDirectory& directory, std::string_view community_id,
                                     Timestamp now) {
  auto roots = community_authority_roots(directory, community_id);
  if (!roots) return roots;
  KeyIdSet bound;
  for (const std::string& root : *roots) {
    auto is_bound = is_steward_bound(directory, root, now);
    MORVA_TRY(is_bound);
    if (*is_bound) bound.insert(root);
  }
  return bound;
}

// The bound roots and the keys their chains reach.
// Appointments made for another community do not count.
Result<KeyIdSet> moderator_set(const FederationDirectory& directory, const KeyIdSet& bound_roots,
                               std::string_view community_id, std::string_view duty, Timestamp now) {
  // Starting from the roots makes them moderators for whatever duty is asked, with no appointment
  // needed.
  KeyIdSet moderators = bound_roots;
  for (const std::string& root : bound_roots) {
    auto reached = delegates_under_scope(directory, root, duty, MODERATOR_CHAIN_DEPTH, /*attenuate=*/true,
                                         /*withdraws_aware=*/true, now, community_id);
    if (!reached) return reached;
    moderators.merge(*reached);
  }
  return moderators;
}

}  // namespace

Result<KeyIdSet> community_authority_roots(const FederationDirectory& directory,
                                           std::string_view community_key_id) {
  auto community = directory.lookup_community(community_key_id);
  MORVA_TRY(community);
  KeyIdSet roots;
  // A read that succeeds but finds nothing yields an empty set, not an error. This check must stay
  // ahead of the dereferences below.
  if (!community->has_value()) return roots;
  // With members f (role "founder") and m (role "member"), "founder_only" gives {f} and any other
  // protocol gives {f, m}.
  const bool founders_only = (*community)->consensus_protocol == FOUNDER_ONLY;
  for (const records::CommunityMember& member : (*community)->members)
    if (!founders_only || member.role == FOUNDER) roots.insert(member.key_id);
  return roots;
}

// Checks binding and reach root by root and stops at the first match, so later roots cost no reads
// and their failures go unseen.
Result<bool> is_named_moderator(const FederationDirectory& directory, std::string_view key_id,
                                std::string_view community_id, std::string_view duty, Timestamp now) {
  auto roots = community_authority_roots(directory, community_id);
  MORVA_TRY(roots);
  const KeyIdSet target{std::string(key_id)};
  for (const std::string& root : *roots) {
    auto bound = is_steward_bound(directory, root, now);
    if (!bound) return bound;
    if (!*bound) continue;
    if (root == key_id) return true;
    auto reached =
        reaches_any_under_scope(directory, root, duty, MODERATOR_CHAIN_DEPTH, target, /*attenuate=*/true,
                                /*withdraws_aware=*/true, now, community_id);
    // An error or a hit is already the final answer; only a clean "not reached" moves on to the
    // next root.
    if (!reached || *reached) return reached;
  }
  return false;
}

Result<std::vector<std::string>> moderators_of(const FederationDirectory& directory,
                                               std::string_view community_key_id, std::string_view duty,
                                               Timestamp now) {
  auto roots = steward_bound_roots(directory, community_key_id, now);
  MORVA_TRY(roots);
  auto moderators = moderator_set(directory, *roots, community_key_id, duty, now);
  MORVA_TRY(moderators);
  return std::vector<std::string>(moderators->begin(), moderators->end());
}

Result<KeyIdSet> duty_holders_for_community(const FederationDirectory& directory,
                                            std::string_view community_id, std::string_view /*duty*/,
                                            Timestamp now) {
  if (community_id.empty()) return KeyIdSet{};
  return steward_bound_roots(directory, community_id, now);
}

Result<KeyIdSet> duty_holders_for_content(const FederationDirectory& directory,
                                          std::string_view content_sha256, std::string_view community_id,
                                          std::string_view duty, Timestamp now) {
  std::vector<records::Attestation> bindings;
  // Malformed text skips the read and leaves `bindings` empty, so the query falls back to the
  // community's duty holders.
  if (verify::is_lower_hex_sha256(content_sha256)) {
    auto rows = directory.attestations_binding_content(content_sha256);
    MORVA_TRY(rows);
    bindings = std::move(*rows);
  }
  auto holders = duty_holders_for_community(directory, community_id, duty, now);
  if (!holders) return holders;
  // Without bindings there are no subjects to add, and without bound roots nobody can moderate, so
  // the chain walk is skipped in both cases.
  if (bindings.empty() || holders->empty()) return holders;

  // Anyone can name anyone as a subject; only a binding that a moderator for the duty attested
  // gives its subjects standing.
  auto moderators = moderator_set(directory, *holders, community_id, duty, now);
  if (!moderators) return moderators;
  // The move has to follow moderator_set, which reads the same set.
  KeyIdSet out = std::move(*holders);
  // Only the attester is checked. The subjects it names are added as they stand, with no steward
  // binding required of them.
  for (const records::Attestation& binding : bindings)
    if (moderators->contains(binding.attesting_key_id))
      out.insert(binding.subject_key_ids.begin(), binding.subject_key_ids.end());
  return out;
}

}  // namespace morva::persist::federation
