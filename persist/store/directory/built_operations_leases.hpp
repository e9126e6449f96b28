// Shared-instance leases, transport destinations and active halts (slots 96-102, 122-124): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

// Filled in as the operations of this group are built.
#define MORVA_BUILT_LEASE_OPERATIONS
