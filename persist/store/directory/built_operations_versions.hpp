// Group versions, supersedes, history and the membership-change quorum (slots 58-70): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

#define MORVA_BUILT_GROUP_VERSION_OPERATIONS
