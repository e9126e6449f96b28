// Active rosters, cohort dispatch, roster changes and delegations (slots 45-57, 71): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

#define MORVA_BUILT_ROSTER_OPERATIONS
