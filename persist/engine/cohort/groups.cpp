// The group bodies, one directory call each with its JSON result; the community roster growth
// runs the joining rules first.
#include "persist/engine/cohort/groups.hpp"

#include "base/try.hpp"
#include "persist/engine/cohort/cohort_json.hpp"
#include "persist/engine/cohort/roster_authority.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/membership_revocation.hpp"

#include <utility>

namespace morva::persist::engine::cohort {
namespace {

// Reads pass a directory result through one of two helpers that turn records into compact JSON
// text, while writes hand their record straight to the directory. This helper serves single
// lookups and keeps three outcomes apart: an error, a success holding no text, and a success
// holding the record's JSON. The list helper has no "not found" case, since an empty list is still
// a valid array. Adding a community member is the one call that runs a check before it reaches the
// directory.
template <class Found>
Result<std::optional<std::string>> optional_json(Result<std::optional<Found>> found) {
  MORVA_TRY(found);
  // A missing record stays an empty optional and does not become the text "null". The test must
  // come first, as the double dereference below goes through the result and then the optional.
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(json::write_compact(**found));
}

// Renders a listing in the order the directory gave it. No records yield "[]", so an empty answer
// is a success and can be told from a failed query, which is passed on as an error.
template <class Record>
Result<std::string> array_json(Result<std::vector<Record>> listed) {
  MORVA_TRY(listed);
  return json_array_text(*listed);
}

}  // namespace

Result<void> put_family(const FederationDirectory& directory, records::Family family) {
  return directory.put_family(std::move(family));
}

Result<void> put_community(const FederationDirectory& directory, records::Community community) {
  return directory.put_community(std::move(community));
}

// Callers get an empty optional, not an error, when the directory finds no family under this id.
Result<std::optional<std::string>> lookup_family_json(const FederationDirectory& directory,
                                                      std::string_view family_key_id) {
  return optional_json(directory.lookup_family(family_key_id));
}

Result<std::optional<std::string>> lookup_community_json(const FederationDirectory& directory,
                                                         std::string_view community_key_id) {
  return optional_json(directory.lookup_community(community_key_id));
}

Result<std::string> list_families_for_member_json(const FederationDirectory& directory,
                                                  std::string_view member_key_id) {
  return array_json(directory.list_families_for_member(member_key_id));
}

Result<std::string> list_communities_for_member_json(const FederationDirectory& directory,
                                                     std::string_view member_key_id) {
  return array_json(directory.list_communities_for_member(member_key_id));
}

// Differs from list_families_for_member_json only in the directory query it calls; nothing is
// filtered here, so what counts as active is decided by the directory.
Result<std::string> list_families_for_member_active_json(const FederationDirectory& directory,
                                                         std::string_view member_key_id) {
  return array_json(directory.list_families_for_member_active(member_key_id));
}

Result<std::string> list_communities_for_member_active_json(const FederationDirectory& directory,
                                                            std::string_view member_key_id) {
  return array_json(directory.list_communities_for_member_active(member_key_id));
}

Result<std::string> list_family_membership_revocations_for_json(const FederationDirectory& directory,
                                                                std::string_view family_key_id) {
  return array_json(directory.list_family_membership_revocations_for(family_key_id));
}

Result<std::string> list_community_membership_revocations_for_json(const FederationDirectory& directory,
                                                                   std::string_view community_key_id) {
  return array_json(directory.list_community_membership_revocations_for(community_key_id));
}

Result<std::string> active_family_members_json(const FederationDirectory& directory,
                                               std::string_view family_key_id) {
  return array_json(directory.active_family_members(family_key_id));
}

Result<std::string> active_community_members_json(const FederationDirectory& directory,
                                                  std::string_view community_key_id) {
  return array_json(directory.active_community_members(community_key_id));
}

// Takes the kind of group as an argument, so one call serves families and communities alike. The
// kind must fit the id, since nothing here compares the two.
Result<std::string> cohort_active_members_json(const FederationDirectory& directory,
                                               records::CohortKind cohort, std::string_view group_key_id) {
  return array_json(directory.active_members(cohort, group_key_id));
}

// Uses array_json and not json_key_id_set, so the output is neither sorted nor stripped of repeats
// here; it keeps whatever order the directory returns.
Result<std::string> cohort_active_member_keys_json(const FederationDirectory& directory,
                                                   records::CohortKind cohort,
                                                   std::string_view group_key_id) {
  return array_json(directory.active_member_keys(cohort, group_key_id));
}

// The joining check comes first, and its error ends the call before anything is written. When it
// passes, the directory's bool is returned unchanged.
Result<bool> add_community_member(const FederationDirectory& directory, std::string_view community_key_id,
                                  records::CommunityMember member) {
  // A copy in the form the check takes, made while `member` is still whole; the original is moved
  // away only in the final call.
  const records::RosterMember joining{member.key_id, member.joined_at, member.role};
  // The check is given the current time, not the `joined_at` supplied by the caller, which travels
  // separately inside `joining`. The last argument is this operation's name.
  MORVA_TRY(check_member_may_join(directory, records::CohortKind::community, community_key_id, joining,
                                  Timestamp::now(), "add_community_member"));
  return directory.add_community_member(community_key_id, std::move(member));
}

}  // namespace morva::persist::engine::cohort
