// One calibration_bundles row from Postgres, read by position in the fixed column order of the
// bundle statements (BUNDLE_COLUMNS). Every column is NOT NULL with a fixed type in the schema,
// so a column that cannot be read is a broken store invariant: the read throws
// std::runtime_error "error retrieving column {position}: {reason}" instead of returning an error.
//
// Invariants: the threshold is read from a REAL column only, as a 32-bit float (never widened);
// the JSON columns come back as stored; signatures are not checked here.
// Not here: the statements' WHERE parts; the bundle's signature rules (the write path).
#pragma once

#include <string_view>

#include "persist/records/traces/calibration_bundle.hpp"
#include "persist/store/postgres/pg_row.hpp"

namespace morva::persist::store {

// The fifteen columns, in the order the decoder reads them.
extern const std::string_view CALIBRATION_BUNDLE_COLUMNS;

[[nodiscard]] records::CalibrationBundle pg_row_to_calibration_bundle(PgRow row);

}  // namespace morva::persist::store
