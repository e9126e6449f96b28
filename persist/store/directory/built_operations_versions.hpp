// Group versions, supersedes, history and the membership-change quorum (slots 58-70): the backend overrides
// of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

#define MORVA_BUILT_GROUP_VERSION_OPERATIONS                                                              \
  Result<std::uint32_t> supersede_group_row(CohortKind cohort, json::Value new_group,                     \
                                            std::optional<json::Value> authorization) const override;     \
  Result<std::vector<GroupVersion>> list_group_versions(CohortKind cohort, std::string_view group_key_id) \
      const override;
