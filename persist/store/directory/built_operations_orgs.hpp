// Location proofs, organisations, memberships and partner records (slots 32-44): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

#define MORVA_BUILT_LOCATION_ORG_OPERATIONS
