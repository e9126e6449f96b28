// The SQLite decoder of one federation_revocations row.
//
// Invariants: columns are found by name and read in a fixed order (the envelope, the hash and the
// times first), so the first failing column names the error; an envelope that is not JSON is a
// conversion failure at position 6 of the select list; a time text that does not read as
// RFC 3339 is a conversion failure naming the table and column; the hash BLOB comes back as
// lower-case hex.
// Not here: the statements (directory_revocations.cpp), the anti-rollback read (which must never
// take a stored time for "now").
#pragma once

#include "persist/records/keys/revocation.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>

namespace morva::persist::store {

// The record of the current row of a statement selecting the 15 revocation columns. Errors: the
// SQLite reader's, or the conversion failure above; the operation wraps them.
[[nodiscard]] std::expected<records::Revocation, SqliteError> sqlite_row_to_revocation(
    const SqliteStatement& stmt);

}  // namespace morva::persist::store
