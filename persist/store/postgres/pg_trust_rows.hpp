// The Postgres decoder of the trust columns of one morvalens.federation_keys row into a TrustRow.
//
// Invariants: columns are found by name and read in this order: trust_type, trust_relationship,
// trusted_by, key_id, trust_domains (text[]), trusted_at, expires_at; the first column that does not read
// ends the decode with federation Backend "decode column {}: {}"; type and relationship texts outside their
// sets are "unknown trust_type: {}" / "unknown trust_relationship: {}". Not here: the statements and their
// error labels (directory_trust_columns.cpp).
#pragma once

#include "persist/records/attestations/trust_grant.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <expected>

namespace morva::persist::store {

// Backend "pg_row_to_trust_row: trusted_by IS NULL — filter contract violated" when the row holds
// no grant: every trust read selects granted rows only.
[[nodiscard]] std::expected<records::TrustRow, records::federation::Error> pg_row_to_trust_row(PgRow row);
[[nodiscard]] records::federation::Error err_trust_row_trusted_by_null();

}  // namespace morva::persist::store
