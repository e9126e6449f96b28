// One calibration_bundles row from Postgres, read by position in the fixed column order of the
// bundle statements (CALIBRATION_BUNDLE_COLUMNS). Every column is NOT NULL with a fixed type in
// the schema, so a column that cannot be read is a broken store invariant; it still comes back
// as a value (DerivedError::Backend "error retrieving column {position}: {reason}", the reason
// naming table and column), never as an exception, so no fault crosses into the engine or host.
//
// Invariants: the threshold is read from a REAL column only, as a 32-bit float (never widened);
// the JSON columns come back as stored; signatures are not checked here; the first column that
// fails decides the error and no later column is read.
// Not here: the statements' WHERE parts; the bundle's signature rules (the write path).
#pragma once

#include "persist/records/traces/calibration_bundle.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <string_view>

namespace morva::persist::store {

// The fifteen columns, in the order the decoder reads them.
extern const std::string_view CALIBRATION_BUNDLE_COLUMNS;

[[nodiscard]] std::expected<records::CalibrationBundle, DerivedError> pg_row_to_calibration_bundle(PgRow row);

}  // namespace morva::persist::store
