// Active rosters, cohort dispatch, roster changes and inbound delegations (slots 45-49, 51-57,
// 71), written once against the interface: every step is another operation of the same object.
//
// Invariants: each call reads the clock at most once and folds every revocation against that one
// instant (effective at or before it counts); revocations are matched by key alone, never against
// joined_at. Called operations' errors pass through unchanged. No step holds a lock or a
// transaction: an earlier committed write stays when a later one fails. The SQL backends override
// add_member and swap_member to run the same steps in one transaction.
// Not here: the backends' own writes (add_community_member, the revocation puts, record_hard_case).
#include "base/try.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/cohort_roster_changes.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/federation/revocation_fold.hpp"
#include "persist/federation/signed_terms.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/records/keys/revocation.hpp"

#include <fmt/format.h>

#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace morva::persist::federation {
namespace {

using records::CohortKind;

// Every entry with a revoked key goes, duplicates included, and the rest keep their order: a, b,
// a, c with a revoked leaves b, c. The set holds views, so the strings they point into must
// outlive this call.
template <class Member>
void drop_keys(std::vector<Member>& members, const std::unordered_set<std::string_view>& revoked) {
  if (revoked.empty()) return;
  std::erase_if(members, [&](const Member& m) { return revoked.contains(m.key_id); });
}

// The roster of `group` (as read) less every member revoked by the time its revocations are
// listed (`list`); `unknown` words the refusal of an unknown group key.
template <class Group, class Revocation>
Result<decltype(Group::members)> active_roster(Result<std::optional<Group>> group, std::string_view unknown,
                                               std::string_view group_key_id,
                                               const std::function<Result<std::vector<Revocation>>()>& list) {
  // The caller has already read the group. A failed read or an unknown key returns here, before
  // any revocations are listed.
  MORVA_TRY(group);
  if (!*group)
    return std::unexpected(records::federation::InvalidArgument{fmt::format("{} {}", unknown, group_key_id)});
  auto revocations = list();
  MORVA_TRY(revocations);
  auto members = std::move((*group)->members);
  // The clock is read after the listing, so a revocation that takes effect while it is being
  // listed already counts. The revocations must stay alive until the members are dropped, because
  // the removal works on views of their keys.
  drop_keys(members, keys_revoked_at(*revocations, Timestamp::now(), removed_member_key));
  return members;
}

// The groups whose revocations do not remove `member` by `now`, in listing order.
template <class Group, class Revocation>
Result<std::vector<Group>> still_member_of(
    Result<std::vector<Group>> groups, std::string_view member, Timestamp now,
    const std::function<Result<std::vector<Revocation>>(const Group&)>& list) {
  // With no groups the loop lists nothing and the answer is an empty success. Otherwise there is
  // one revocation listing per group, and the first that fails ends the call without a partial
  // list.
  MORVA_TRY(groups);
  std::vector<Group> kept;
  for (auto& group : *groups) {
    auto revocations = list(group);
    MORVA_TRY(revocations);
    // Only a revocation of this member matters. One that names another member of the same group
    // leaves the group in the result.
    if (!key_revoked_at(*revocations, member, now, removed_member_key)) kept.push_back(std::move(group));
  }
  return kept;
}

records::GroupRef group_ref(const records::Family& family) {
  return {CohortKind::family, family.family_key_id, family.family_name, family.consensus_protocol,
          family.founded_at};
}

// The kind is community even when the caller asked for affiliations, since both are served from
// the same community record.
records::GroupRef group_ref(const records::Community& community) {
  return {CohortKind::community, community.community_key_id, community.community_name,
          community.consensus_protocol, community.founded_at};
}

// Order and duplicates carry over unchanged. The members are taken by value so that their strings
// can be moved out.
template <class Member>
std::vector<records::RosterMember> roster_members(std::vector<Member> members) {
  std::vector<records::RosterMember> out;
  out.reserve(members.size());
  for (auto& m : members) out.push_back({std::move(m.key_id), m.joined_at, std::move(m.role)});
  return out;
}

// One body serves the three revocation types because it fills their fields by position. They must
// keep the same field order: the first two are both key strings, so swapping them in one type
// would still compile and would record the group as the removed member.
template <class Revocation>
Revocation removal(std::string_view group_key_id, std::string_view removed_key_id,
                   const records::RevokeSpec& spec, Timestamp now) {
  // The clock reading only records when the removal was made. The effective time comes from the
  // spec, may lie in the past or the future, and is what the active rosters are judged by.
  return Revocation{std::string(group_key_id),
                    std::string(removed_key_id),
                    now,
                    spec.effective_at,
                    spec.reason,
                    spec.witness_set,
                    std::string()};
}

}  // namespace

// ---- shared pieces of the roster changes --------------------------------------------------------

std::string_view membership_change_kind(CohortKind cohort) {
  // Everything but family gets the community kind, affiliations included. For self this would be
  // the wrong word, so add_member and revoke_member both return before they reach it.
  return cohort == CohortKind::family ? records::FAMILY_MEMBERSHIP_CHANGE
                                      : records::COMMUNITY_MEMBERSHIP_CHANGE;
}

records::HardCaseEvent member_added_event(CohortKind cohort, std::string_view group_key_id,
                                          std::string_view member_key_id, Timestamp now) {
  records::HardCaseEvent event;
  // The id is led by the event's kind, as a removal's is: were a community add led by the family
  // kind, a family and a community of one key id adding one member within a second would share
  // it, and insert-or-nothing would drop the second event.
  event.kind = std::string(membership_change_kind(cohort));
  // Adding new to community com at second 1700000000 gives
  // community_membership_change:com:new:1700000000. The time is cut to whole seconds, so adds of
  // the same key to the same group within one second share an id.
  event.event_id = records::membership_event_id(
      {event.kind, group_key_id, member_key_id, std::to_string(now.unix_seconds())});
  event.target_key_id = std::string(group_key_id);
  event.subject_key_id = std::string(member_key_id);
  event.detail = json::Value(json::Object{
      {"change_kind", "added"},
      {"cohort_key_id", group_key_id},
      {"subject_key_id", member_key_id},
  });
  // This is the same instant the id's seconds were taken from, so the id can be derived again from
  // the stored event.
  event.emitted_at = now;
  return event;
}

records::FamilyMembershipRevocation family_removal(std::string_view family_key_id,
                                                   std::string_view removed_key_id,
                                                   const records::RevokeSpec& spec, Timestamp now) {
  return removal<records::FamilyMembershipRevocation>(family_key_id, removed_key_id, spec, now);
}

records::CommunityMembershipRevocation community_removal(std::string_view community_key_id,
                                                         std::string_view removed_key_id,
                                                         const records::RevokeSpec& spec, Timestamp now) {
  return removal<records::CommunityMembershipRevocation>(community_key_id, removed_key_id, spec, now);
}

// The identity takes the place of the group and the occurrence that of the removed member.
records::IdentityOccurrenceRevocation occurrence_removal(std::string_view identity_key_id,
                                                         std::string_view occurrence_key_id,
                                                         const records::RevokeSpec& spec, Timestamp now) {
  return removal<records::IdentityOccurrenceRevocation>(identity_key_id, occurrence_key_id, spec, now);
}

// ---- active rosters (45-49) ---------------------------------------------------------------------

auto FederationDirectory::list_identity_occurrences_for_active(std::string_view identity_key_id) const
    -> Result<std::vector<IdentityOccurrence>> {
  // The revocations and the clock are read before the occurrences, unlike in active_roster, where
  // the group comes first. The revocations are kept to the end because the set built from them is
  // still used after the second read.
  auto revocations = list_identity_occurrence_revocations_for(identity_key_id);
  MORVA_TRY(revocations);
  const auto revoked = keys_revoked_at(*revocations, Timestamp::now(), revoked_occurrence_key);
  // There is no check that the identity exists: one without occurrences gives an empty list, not a
  // refusal.
  auto occurrences = list_identity_occurrences_for(identity_key_id);
  MORVA_TRY(occurrences);
  if (!revoked.empty())
    std::erase_if(*occurrences,
                  [&](const IdentityOccurrence& o) { return revoked.contains(o.occurrence_key_id); });
  return occurrences;
}

auto FederationDirectory::list_families_for_member_active(std::string_view member_identity_key_id) const
    -> Result<std::vector<Family>> {
  // The clock is read before the first listing, and all families are judged at that instant. A
  // revocation that takes effect while the call is running does not count yet.
  const Timestamp now = Timestamp::now();
  return still_member_of<Family, FamilyMembershipRevocation>(
      list_families_for_member(member_identity_key_id), member_identity_key_id, now,
      [this](const Family& f) { return list_family_membership_revocations_for(f.family_key_id); });
}

auto FederationDirectory::list_communities_for_member_active(std::string_view member_identity_key_id) const
    -> Result<std::vector<Community>> {
  // Taken before any read, as for families, so that one instant decides for every community in the
  // answer.
  const Timestamp now = Timestamp::now();
  return still_member_of<Community, CommunityMembershipRevocation>(
      list_communities_for_member(member_identity_key_id), member_identity_key_id, now,
      [this](const Community& c) { return list_community_membership_revocations_for(c.community_key_id); });
}

auto FederationDirectory::active_family_members(std::string_view family_key_id) const
    -> Result<std::vector<FamilyMember>> {
  // An unknown family is refused with InvalidArgument, whereas a known one whose members are all
  // revoked gives an empty list. Callers can therefore tell a wrong key from an empty roster.
  return active_roster<Family, FamilyMembershipRevocation>(
      lookup_family(family_key_id), "active_family_members names unknown family_key_id", family_key_id,
      [&] { return list_family_membership_revocations_for(family_key_id); });
}

auto FederationDirectory::active_community_members(std::string_view community_key_id) const
    -> Result<std::vector<CommunityMember>> {
  return active_roster<Community, CommunityMembershipRevocation>(
      lookup_community(community_key_id), "active_community_members names unknown community_key_id",
      community_key_id, [&] { return list_community_membership_revocations_for(community_key_id); });
}

// Slot 50 is the backends' own (a guarded roster write).
auto FederationDirectory::add_community_member(std::string_view, CommunityMember) const -> Result<bool> {
  // The default refuses, so add_member and swap_member fail for communities and affiliations on a
  // directory that does not override this operation.
  return std::unexpected(unsupported("add_community_member"));
}

// ---- cohort dispatch (51-54) --------------------------------------------------------------------

auto FederationDirectory::active_members(CohortKind cohort, std::string_view group_key_id) const
    -> Result<std::vector<RosterMember>> {
  // Family and community return from inside the switch, and self breaks out to the code below it.
  // A new cohort kind without a case of its own would also land there and be treated as an
  // identity.
  switch (cohort) {
    case CohortKind::family: {
      auto members = active_family_members(group_key_id);
      MORVA_TRY(members);
      return roster_members(std::move(*members));
    }
    case CohortKind::community:
    // Affiliations have no roster of their own here: the group key is looked up as a community
    // key, and errors speak of a community.
    case CohortKind::affiliations: {
      auto members = active_community_members(group_key_id);
      MORVA_TRY(members);
      return roster_members(std::move(*members));
    }
    case CohortKind::self:
      break;
  }
  auto occurrences = list_identity_occurrences_for_active(group_key_id);
  MORVA_TRY(occurrences);
  std::vector<RosterMember> out;
  out.reserve(occurrences->size());
  // An occurrence has no joining time or role, so its asserted_at and device_class fill those two
  // positions of the roster member.
  for (auto& o : *occurrences)
    out.push_back({std::move(o.occurrence_key_id), o.asserted_at, std::move(o.device_class)});
  return out;
}

auto FederationDirectory::active_member_keys(CohortKind cohort, std::string_view group_key_id) const
    -> Result<std::vector<KeyRecord>> {
  auto members = active_members(cohort, group_key_id);
  MORVA_TRY(members);
  std::vector<KeyRecord> keys;
  keys.reserve(members->size());
  for (const auto& member : *members) {
    // Keys are looked up one at a time in roster order, and the first one missing ends the call.
    // With k2 missing from k1, k2, k3, the record of k3 is never read.
    auto key = lookup_public_key(member.key_id);
    MORVA_TRY(key);
    // A shorter list would lower the quorum the caller computes from it.
    if (!*key) {
      return std::unexpected(records::federation::InvalidArgument{
          fmt::format("active_member_keys: roster member {} of {} {} has no federation_keys row (broken "
                      "roster — refusing to "
                      "undercount a quorum)",
                      member.key_id, records::cohort_kind_text(cohort), group_key_id)});
    }
    keys.push_back(std::move(**key));
  }
  return keys;
}

// An unknown group is a successful, empty optional here, whereas active_members refuses an unknown
// family or community with an error.
auto FederationDirectory::lookup_group(CohortKind cohort, std::string_view group_key_id) const
    -> Result<std::optional<GroupRef>> {
  switch (cohort) {
    case CohortKind::family: {
      auto family = lookup_family(group_key_id);
      MORVA_TRY(family);
      if (!*family) return std::optional<GroupRef>();
      return std::optional<GroupRef>(group_ref(**family));
    }
    case CohortKind::community:
    case CohortKind::affiliations: {
      auto community = lookup_community(group_key_id);
      MORVA_TRY(community);
      if (!*community) return std::optional<GroupRef>();
      return std::optional<GroupRef>(group_ref(**community));
    }
    case CohortKind::self:
      break;
  }
  // An identity counts as a group when its key has a record. Its occurrences are not consulted, so
  // one with none is still found.
  auto key = lookup_public_key(group_key_id);
  MORVA_TRY(key);
  if (!*key) return std::optional<GroupRef>();
  // An identity has no name, consensus protocol or founding time, so these three stay absent
  // rather than empty values.
  return std::optional<GroupRef>(GroupRef{CohortKind::self, std::string(group_key_id), {}, {}, {}});
}

auto FederationDirectory::groups_of(CohortKind cohort, std::string_view member_key_id) const
    -> Result<std::vector<GroupRef>> {
  std::vector<GroupRef> out;
  switch (cohort) {
    case CohortKind::family: {
      // The active listing leaves out families that have already revoked this member, so a removed
      // member no longer sees the group.
      auto families = list_families_for_member_active(member_key_id);
      MORVA_TRY(families);
      for (const auto& f : *families) out.push_back(group_ref(f));
      return out;
    }
    case CohortKind::community:
    case CohortKind::affiliations: {
      auto communities = list_communities_for_member_active(member_key_id);
      MORVA_TRY(communities);
      for (const auto& c : *communities) out.push_back(group_ref(c));
      return out;
    }
    case CohortKind::self:
      break;
  }
  // For self the member is an occurrence key and the answer holds at most one identity.
  // Revocations are not folded here, so a revoked occurrence still leads to its identity.
  auto occurrence = lookup_identity_for_occurrence(member_key_id);
  MORVA_TRY(occurrence);
  if (*occurrence)
    out.push_back(GroupRef{CohortKind::self, std::move((*occurrence)->identity_key_id), {}, {}, {}});
  return out;
}

// ---- roster changes (55-57) ---------------------------------------------------------------------

auto FederationDirectory::add_member(CohortKind cohort, std::string_view group_key_id,
                                     RosterMember member) const -> Result<bool> {
  // The refusal comes before any write, so a call for self changes nothing.
  if (cohort == CohortKind::self)
    return std::unexpected(records::federation::InvalidArgument{std::string(ADD_MEMBER_SELF_REFUSAL)});
  // Copied first because the key is moved into the roster write below, and the event still needs
  // it afterwards.
  std::string key_id = member.key_id;
  auto added = cohort == CohortKind::family
                   ? add_family_member(group_key_id, FamilyMember{std::move(member.key_id), member.joined_at,
                                                                  std::move(member.role)})
                   : add_community_member(
                         group_key_id,
                         CommunityMember{std::move(member.key_id), member.joined_at, std::move(member.role)});
  MORVA_TRY(added);
  // False means the roster did not change, for example because the key is already on it, and then
  // no event is recorded. A revoked member is still on the stored roster, so adding one again ends
  // here too.
  if (!*added) return false;
  // The event is stamped with the current time, not with the member's joined_at, which the caller
  // may set to any instant. If recording fails, the error is returned although the member has been
  // added.
  MORVA_TRY(record_hard_case(member_added_event(cohort, group_key_id, key_id, Timestamp::now())));
  return true;
}

auto FederationDirectory::revoke_member(CohortKind cohort, std::string_view group_key_id,
                                        std::string_view removed_key_id, RevokeSpec removal) const
    -> Result<void> {
  const Timestamp now = Timestamp::now();
  Result<void> written;
  switch (cohort) {
    case CohortKind::self:
      // An occurrence removal ends with its own write: no hard case is recorded for self.
      return put_identity_occurrence_revocation(
          occurrence_removal(group_key_id, removed_key_id, removal, now));
    case CohortKind::family:
      written = put_family_membership_revocation(family_removal(group_key_id, removed_key_id, removal, now));
      break;
    case CohortKind::community:
    case CohortKind::affiliations:
      written =
          put_community_membership_revocation(community_removal(group_key_id, removed_key_id, removal, now));
      break;
  }
  // A failed write returns here, so no case is recorded for a removal that was not stored.
  if (!written) return written;
  // The revocation writes record this same event themselves; a second record of its id adds
  // nothing, but an implementor whose write does not record it still leaves the case.
  const std::string_view kind = membership_change_kind(cohort);
  // The case carries the time the removal takes effect, not the time of this call.
  return record_hard_case(
      records::membership_change_body(kind, group_key_id, removed_key_id, removal.effective_at));
}

auto FederationDirectory::swap_member(CohortKind cohort, std::string_view group_key_id,
                                      std::string_view out_key_id, RosterMember in_member,
                                      RevokeSpec removal) const -> Result<bool> {
  // Checked before the revocation, which would otherwise be written for self and then followed by
  // an add that is refused.
  if (cohort == CohortKind::self)
    return std::unexpected(records::federation::InvalidArgument{std::string(SWAP_MEMBER_SELF_REFUSAL)});
  // The revocation goes first, and if it fails nobody is added. If the add fails afterwards, the
  // group is left without the outgoing member and without the new one.
  MORVA_TRY(revoke_member(cohort, group_key_id, out_key_id, std::move(removal)));
  // False means only that nobody was added, as the revocation is already written by then. Swapping
  // b for b revokes b and returns false, because b is still on the stored roster.
  return add_member(cohort, group_key_id, std::move(in_member));
}

// ---- inbound delegations (71) -------------------------------------------------------------------

auto FederationDirectory::delegations_to(std::string_view key_id) const -> Result<std::vector<Attestation>> {
  auto attestations = list_attestations_for(key_id);
  MORVA_TRY(attestations);
  // The set owns its strings, since each row is moved into the result right after its id is kept
  // and a view into that row might not survive the move.
  std::unordered_set<std::string> kept_ids;
  std::vector<Attestation> out;
  for (auto& a : *attestations) {
    // A delegation is one its owner signed as one, to this key.
    if (!signed_as(a, DELEGATES_TO) || kept_ids.contains(a.attestation_id)) continue;
    // The id has to be stored before the move on the next line empties the row.
    kept_ids.insert(a.attestation_id);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace morva::persist::federation
