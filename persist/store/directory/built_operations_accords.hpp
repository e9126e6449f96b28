// Accord nonces, proposals, participations and decisions (slots 115-121, 125-126): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

// Filled in as the operations of this group are built.
#define MORVA_BUILT_ACCORD_OPERATIONS
