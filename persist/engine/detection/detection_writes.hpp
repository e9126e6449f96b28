// The steps the detection writes share: a Backend error under its context, and the admission of
// one keyed row (insert that does nothing on a conflict, then a read of the stored row under the
// same key on the same connection, so a repeat is told from a different row).
//
// Invariants: nothing but the one insert is written; the read runs only when the insert changed
// nothing; a row gone between the two (erased meanwhile) is done, not a conflict.
// Not here: what a conflict is for each record (the callers' `compare`).
#pragma once

#include "persist/engine/detection/signed_record_check.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <functional>
#include <span>
#include <string_view>

namespace morva::persist::engine::detection {

// Backend "{context}: {detail}".
[[nodiscard]] store::DerivedError backend_error(std::string_view context, std::string_view detail);

// Column `position` of a detection row read from Postgres.
template <class T>
[[nodiscard]] DerivedResult<T> pg_detect_column(store::PgRow row, int position) {
  return store::pg_family_get<store::PgDetectFamily, T>(row, position);
}

// Runs `insert_sql` with `params` (failures: Backend "{insert_context}: {}"); when it inserted
// nothing, runs `stored_sql` with `key` as ?1 (failures: Backend "{check_context}: {}") and hands
// the statement, on the stored row, to `compare`.
[[nodiscard]] DerivedResult<void> sqlite_insert_or_compare(
    store::SqliteDb& db, std::string_view insert_sql, std::span<const store::SqliteValue> params,
    std::string_view insert_context, std::string_view stored_sql, std::string_view key,
    std::string_view check_context,
    const std::function<DerivedResult<void>(const store::SqliteStatement&)>& compare);

// The same on Postgres, `key` as $1, the stored row handed to `compare`.
[[nodiscard]] DerivedResult<void> pg_insert_or_compare(
    store::PgConn& conn, std::string_view insert_sql, std::span<const store::PgParam> params,
    std::string_view insert_context, std::string_view stored_sql, std::string_view key,
    std::string_view check_context, const std::function<DerivedResult<void>(store::PgRow)>& compare);

}  // namespace morva::persist::engine::detection
