// Node goals, peer records, peer metadata and the blackhole rules (slots 85-95): the backend overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

#define MORVA_BUILT_PEER_GOAL_OPERATIONS
