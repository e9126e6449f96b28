// The SQLite decoder of one federation_identity_occurrences row.
//
// Invariants: columns are found by name and read in a fixed order (the two times first, then the
// key halves), so the first failing column names the error; a time text that does not read as
// RFC 3339 is a conversion failure naming the table and column; `encryption_pubkeys` is present
// only when both halves are non-NULL.
// Not here: the statements (directory_occurrences.cpp), any validation of what was stored.
#pragma once

#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>

namespace morva::persist::store {

// The record of the current row of a statement selecting the nine occurrence columns. Errors:
// the SQLite reader's (missing column, wrong storage class), which the operation wraps.
[[nodiscard]] std::expected<records::IdentityOccurrence, SqliteError> sqlite_row_to_identity_occurrence(
    const SqliteStatement& stmt);

}  // namespace morva::persist::store
