// The two checks. A newcomer to a community is judged by the community's own admission applied to
// a copy holding that member alone; a `self` group's roster is the occurrences bound to its key.
#include "persist/engine/cohort/roster_authority.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/directory/directory_communities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace morva::persist::engine::cohort {
namespace {

namespace fed = records::federation;
using records::CohortKind;

// Works on the member list of a family or a community alike, needing only a key_id on each
// element. Ids are compared exactly, and an empty roster lists nobody.
template <class Members>
bool on_roster(const Members& members, std::string_view key_id) {
  return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.key_id == key_id; });
}

// The one refusal text shared by the join and the revocation checks, so both name the verb, the
// group and its protocol: adding u4 to f-quorum gives a text that starts with "add_member" and
// says "governed by "quorum:2/3"". It returns the bare error; the callers wrap it in
// std::unexpected.
fed::Error needs_quorum(std::string_view operation, CohortKind cohort, std::string_view group_key_id,
                        std::string_view protocol) {
  return fed::InvalidArgument{
      fmt::format("{}: {} group {} is governed by {}; its roster changes only through the membership quorum "
                  "(cohort_supersede_group_with_quorum)",
                  operation, records::cohort_kind_text(cohort), text::debug_str(group_key_id),
                  text::debug_str(protocol))};
}

}  // namespace

// Tests the prefix alone and is case-sensitive: "quorum:2/3" is governed, "majority" and
// "founder_only" are not. The numbers after the colon are not parsed here.
bool quorum_governed(std::string_view consensus_protocol) {
  return consensus_protocol.starts_with("quorum:");
}

// Passing means only that this check has no objection; the directory's add still decides. The
// roster test must stay ahead of the quorum test: f-quorum lists u1, so adding u1 passes here and
// the add answers false, while u4 is refused. With the order reversed, a repeated add to a quorum
// group would become an error.
federation::Result<void> check_member_may_join(const federation::FederationDirectory& directory,
                                               CohortKind cohort, std::string_view group_key_id,
                                               const records::RosterMember& member, Timestamp now,
                                               std::string_view operation) {
  if (cohort == CohortKind::self) return {};
  if (cohort == CohortKind::family) {
    auto family = directory.lookup_family(group_key_id);
    MORVA_TRY(family);
    if (!*family || on_roster((*family)->members, member.key_id)) return {};
    if (quorum_governed((*family)->consensus_protocol))
      return std::unexpected(needs_quorum(operation, cohort, group_key_id, (*family)->consensus_protocol));
    return {};
  }
  // Every cohort other than `self` and family arrives here, so an affiliations group is looked up
  // as a community and meets the same admission.
  auto community = directory.lookup_community(group_key_id);
  MORVA_TRY(community);
  if (!*community || on_roster((*community)->members, member.key_id)) return {};
  // A reference into the lookup result, whose contents are moved into the probe below. The quorum
  // refusal has to come before that move, because it still reads the protocol from here.
  records::Community& live = **community;
  if (quorum_governed(live.consensus_protocol))
    return std::unexpected(needs_quorum(operation, cohort, group_key_id, live.consensus_protocol));
  // The community's own admission, applied to the newcomer alone under the community's policy.
  records::Community probe = std::move(live);
  // Replacing the whole list keeps present members out of the judgement: for c-open with u1 and u2
  // and newcomer a1, the rules see a1 alone. The probe is local and is never stored.
  probe.members = {records::CommunityMember{member.key_id, member.joined_at, member.role}};
  // The geographic rule runs first, so a newcomer who fails both rules gets the geographic
  // refusal.
  if (auto geographic = store::check_geographic_rule(directory, probe, now); !geographic) return geographic;
  return store::check_stewardship_rule(directory, probe, now);
}

// Asks in a fixed order: does the group exist, is the key listed, is the group free of a quorum.
// The first "no" gives the error, so an unlisted key in a quorum group is reported as not on the
// roster. Unlike the join check, an unknown group is refused here.
federation::Result<void> check_revocable(const federation::FederationDirectory& directory, CohortKind cohort,
                                         std::string_view group_key_id, std::string_view removed_key_id,
                                         std::string_view operation) {
  // Both helpers build their text only when called. They capture by reference, which holds because
  // they are called only inside this function.
  const auto unknown_group = [&] {
    return std::unexpected(fed::Error(
        fed::InvalidArgument{fmt::format("{}: unknown {} group {}", operation,
                                         records::cohort_kind_text(cohort), text::debug_str(group_key_id))}));
  };
  const auto not_member = [&] {
    return std::unexpected(fed::Error(fed::InvalidArgument{
        fmt::format("{}: {} is not on the roster of {} group {}", operation, text::debug_str(removed_key_id),
                    records::cohort_kind_text(cohort), text::debug_str(group_key_id))}));
  };
  switch (cohort) {
    case CohortKind::self: {
      // A `self` group is its identity key, so the group exists when that key has a record. It has
      // no consensus protocol, hence no quorum test in this case.
      auto key = directory.lookup_public_key(group_key_id);
      MORVA_TRY(key);
      if (!*key) return unknown_group();
      // The listing includes expired bindings, so an occurrence past its expiry can still be named
      // in a revocation.
      auto occurrences = directory.list_identity_occurrences_for(group_key_id);
      MORVA_TRY(occurrences);
      const bool bound = std::any_of(occurrences->begin(), occurrences->end(),
                                     [&](const auto& o) { return o.occurrence_key_id == removed_key_id; });
      if (!bound) return not_member();
      return {};
    }
    case CohortKind::family: {
      auto family = directory.lookup_family(group_key_id);
      MORVA_TRY(family);
      if (!*family) return unknown_group();
      if (!on_roster((*family)->members, removed_key_id)) return not_member();
      if (quorum_governed((*family)->consensus_protocol))
        return std::unexpected(needs_quorum(operation, cohort, group_key_id, (*family)->consensus_protocol));
      return {};
    }
    case CohortKind::community:
    // Both kinds read the community record, but the refusal texts name the cohort the caller
    // passed.
    case CohortKind::affiliations: {
      auto community = directory.lookup_community(group_key_id);
      MORVA_TRY(community);
      if (!*community) return unknown_group();
      if (!on_roster((*community)->members, removed_key_id)) return not_member();
      if (quorum_governed((*community)->consensus_protocol))
        return std::unexpected(
            needs_quorum(operation, cohort, group_key_id, (*community)->consensus_protocol));
      return {};
    }
  }
  // Each case above returns, so only a value outside the enumerators gets here; it is refused as
  // an unknown group instead of running off the end of the function.
  return unknown_group();
}

}  // namespace morva::persist::engine::cohort
