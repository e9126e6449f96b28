// The Postgres decoder of one federation_revocations row.
//
// Invariants: columns are found by name and read in a fixed order (the content hash first), so
// the first failing column names the error; the stored hash bytes come back as lower-case hex.
// `revocation_id` is read as text, so the statement selects it as `revocation_id::text`.
// Not here: the statements (directory_revocations.cpp); no stored text is checked (the schema's
// constraints limit the region).
#pragma once

#include "persist/records/federation_error.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <expected>

namespace morva::persist::store {

// The record of one row of the 15 revocation columns (any order). Error: Backend
// "decode column {}: {}".
[[nodiscard]] std::expected<records::Revocation, records::federation::Error> pg_row_to_revocation(PgRow row);

}  // namespace morva::persist::store
