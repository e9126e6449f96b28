// The SQLite decoder of one blackhole_rules row into a BlackholeRecord.
//
// Invariants: columns are read by name; identity_hash must hold exactly 16 bytes; until and
// added_at must read as RFC 3339 (a damaged time is a conversion failure naming the table and
// column, never the current time). The stored row hash is taken over, not recomputed.
// Not here: statements and the operations' error labels (directory_blackhole_rules.cpp).
#pragma once

#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <string_view>

namespace morva::persist::store {

// The select list of the rule listing (same on both backends).
inline constexpr std::string_view BLACKHOLE_COLUMNS =
    "identity_hash, until, reason, added_at, hits, persist_row_hash";

// The current row of a stepped statement selecting BLACKHOLE_COLUMNS.
[[nodiscard]] std::expected<records::BlackholeRecord, SqliteError> sqlite_row_to_blackhole_record(
    const SqliteStatement& stmt);

}  // namespace morva::persist::store
