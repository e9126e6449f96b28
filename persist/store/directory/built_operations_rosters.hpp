// Active rosters, cohort dispatch, roster changes and delegations (slots 45-57, 71) and hard cases
// (slots 103-104): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
// add_member and swap_member are overridden only to run their steps in one transaction.
#pragma once

#define MORVA_BUILT_ROSTER_OPERATIONS                                                                     \
  Result<bool> add_community_member(std::string_view community_key_id, CommunityMember member)            \
      const override;                                                                                     \
  Result<bool> add_member(CohortKind cohort, std::string_view group_key_id, RosterMember member)          \
      const override;                                                                                     \
  Result<bool> swap_member(CohortKind cohort, std::string_view group_key_id, std::string_view out_key_id, \
                           RosterMember in_member, RevokeSpec removal) const override;                    \
  Result<void> record_hard_case(HardCaseEvent event) const override;                                      \
  Result<std::vector<HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> kind,          \
                                                           std::optional<Timestamp> since) const override;
