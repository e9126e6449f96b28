// Wholeness witnesses and consent (slots 105-111): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

// Filled in as the operations of this group are built.
#define MORVA_BUILT_WITNESS_CONSENT_OPERATIONS
