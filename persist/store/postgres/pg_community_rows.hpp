// The Postgres decoder of one morvalens.federation_communities row into a Community, shared by
// every statement that selects the seven community columns.
//
// Invariants: columns are read by name through the directory getters; members is read and decoded
// first, then policy_blob, then the rest. A NULL policy_blob is no policy; a stored JSON null stays
// a JSON null. The stored row hash is taken over, not recomputed.
// Not here: statements and the operations' error labels (directory_communities.cpp).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/store/postgres/pg_row.hpp"

namespace morva::persist::store {

// Errors (Backend): "decode column {}: {}", "members deserialize: {}".
[[nodiscard]] federation::Result<records::Community> pg_row_to_community(PgRow row);

}  // namespace morva::persist::store
