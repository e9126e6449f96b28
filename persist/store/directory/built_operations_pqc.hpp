// Post-quantum completion, promotion, hybrid-pending listings and trust columns (slots 73-84): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

#define MORVA_BUILT_PQC_TRUST_OPERATIONS
