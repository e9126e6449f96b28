// Held fountain content and tier eviction (slots 112-114): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

// Filled in as the operations of this group are built.
#define MORVA_BUILT_FOUNTAIN_OPERATIONS
