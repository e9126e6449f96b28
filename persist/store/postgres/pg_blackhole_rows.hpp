// The Postgres decoder of one morvalens.blackhole_rules row into a BlackholeRecord.
//
// Invariants: columns are read by name through the directory getters; identity_hash must hold
// exactly 16 bytes. The stored row hash is taken over, not recomputed.
// Not here: statements and the operations' error labels (directory_blackhole_rules.cpp).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/postgres/pg_row.hpp"

namespace morva::persist::store {

// Errors (Backend): "decode column {}: {}".
[[nodiscard]] federation::Result<records::BlackholeRecord> pg_row_to_blackhole_record(PgRow row);

}  // namespace morva::persist::store
