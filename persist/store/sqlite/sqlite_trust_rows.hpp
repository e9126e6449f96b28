// The SQLite decoder of the trust columns of one federation_keys row into a TrustRow.
//
// Invariants: columns are found by name (key_id, trust_type, trust_relationship, trust_domains,
// trusted_by, trusted_at, expires_at); a stored value that does not read is an error naming
// `federation_keys.{column}`, never a stand-in (a damaged time is not "now"): every failure is a
// conversion error the operation wraps as its Backend error. trust_domains NULL or empty text
// reads as no list.
// Not here: the statements and their error labels (directory_trust_columns.cpp).
#pragma once

#include "persist/records/attestations/trust_grant.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>

namespace morva::persist::store {

// The current row of a stepped statement selecting the seven trust columns.
[[nodiscard]] std::expected<records::TrustRow, SqliteError> sqlite_row_to_trust_row(
    const SqliteStatement& stmt);

}  // namespace morva::persist::store
