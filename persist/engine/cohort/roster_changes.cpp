// The verbs' bodies: the checks of roster_authority.cpp, then the one directory call.
#include "persist/engine/cohort/roster_changes.hpp"

#include "base/try.hpp"
#include "persist/engine/cohort/cohort_json.hpp"
#include "persist/engine/cohort/roster_authority.hpp"

#include <utility>

namespace morva::persist::engine::cohort {

using federation::FederationDirectory;
using federation::Result;
using records::CohortKind;

Result<std::optional<std::string>> cohort_lookup_group_json(const FederationDirectory& directory,
                                                            CohortKind cohort,
                                                            std::string_view group_key_id) {
  auto found = directory.lookup_group(cohort, group_key_id);
  MORVA_TRY(found);
  // A group that does not exist is a successful answer without a value; only a failed read is an
  // error.
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(json::write_compact(**found));
}

Result<std::string> cohort_groups_of_json(const FederationDirectory& directory, CohortKind cohort,
                                          std::string_view member_key_id) {
  auto groups = directory.groups_of(cohort, member_key_id);
  MORVA_TRY(groups);
  // A key in no group gives "[]". For `self` the question is whose occurrence the key is, so u1,
  // which is bound to nobody, gets "[]" although it is an identity itself.
  return json_array_text(*groups);
}

// The check answers Result<void> and this verb Result<bool>, so a refusal is rewrapped by moving
// its error; cohort_revoke_member shares the check's type and returns it directly.
Result<bool> cohort_add_member(const FederationDirectory& directory, CohortKind cohort,
                               std::string_view group_key_id, records::RosterMember member) {
  // `self` reaches the directory, which refuses it before any read.
  if (auto may =
          check_member_may_join(directory, cohort, group_key_id, member, Timestamp::now(), "add_member");
      !may)
    return std::unexpected(std::move(may.error()));
  // The member is moved only now, since the check above reads it by reference. An unknown group
  // passes that check and is refused by this call.
  return directory.add_member(cohort, group_key_id, std::move(member));
}

Result<void> cohort_revoke_member(const FederationDirectory& directory, CohortKind cohort,
                                  std::string_view group_key_id, std::string_view removed_key_id,
                                  records::RevokeSpec spec) {
  if (auto revocable = check_revocable(directory, cohort, group_key_id, removed_key_id, "revoke_member");
      !revocable)
    return revocable;
  return directory.revoke_member(cohort, group_key_id, removed_key_id, std::move(spec));
}

Result<bool> cohort_swap_member(const FederationDirectory& directory, CohortKind cohort,
                                std::string_view group_key_id, std::string_view out_key_id,
                                records::RosterMember in_member, records::RevokeSpec spec) {
  // The outgoing key is checked first, and that order also covers the quorum: the join check alone
  // would pass a newcomer already listed in a quorum group, but check_revocable has by then
  // refused the group. Swapping u1 for u2 in c-quorum therefore stops at the first check. A `self`
  // swap skips both and is left to the directory.
  if (cohort != CohortKind::self) {
    MORVA_TRY(check_revocable(directory, cohort, group_key_id, out_key_id, "swap_member"));
    MORVA_TRY(
        check_member_may_join(directory, cohort, group_key_id, in_member, Timestamp::now(), "swap_member"));
  }
  return directory.swap_member(cohort, group_key_id, out_key_id, std::move(in_member), std::move(spec));
}

}  // namespace morva::persist::engine::cohort
