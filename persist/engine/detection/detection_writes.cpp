// The insert-or-compare on each backend: the stored row is read only when the insert did nothing.
#include "persist/engine/detection/detection_writes.hpp"

#include <fmt/format.h>

namespace morva::persist::engine::detection {

using store::DerivedError;
using store::PgParam;

// Admits one row per key and lets control flow tell a repeat from a clash: the insert's change
// count decides whether a second query runs, and the caller's callback gives the final verdict.
// Failures of the first statement carry the insert context and those of the second the check
// context, both through one formatter. The SQLite and Postgres paths take the same steps and
// differ in how they bind parameters and hand over the row.
DerivedError backend_error(std::string_view context, std::string_view detail) {
  return DerivedError(DerivedError::Backend{fmt::format("{}: {}", context, detail)});
}

DerivedResult<void> sqlite_insert_or_compare(
    store::SqliteDb& db, std::string_view insert_sql, std::span<const store::SqliteValue> params,
    std::string_view insert_context, std::string_view stored_sql, std::string_view key,
    std::string_view check_context,
    const std::function<DerivedResult<void>(const store::SqliteStatement&)>& compare) {
  auto stmt = db.prepare(insert_sql);
  if (!stmt) return std::unexpected(backend_error(insert_context, stmt.error().message));
  if (auto bound = store::bind_values(*stmt, params); !bound)
    return std::unexpected(backend_error(insert_context, bound.error().message));
  if (auto done = stmt->step(); !done)
    return std::unexpected(backend_error(insert_context, done.error().message));
  // The count describes the latest write on this connection, so it must be read right after the
  // step. A skipped insert gives 0 and falls through to the comparison.
  if (db.changes() == 1) return {};
  auto check = db.prepare(stored_sql);
  if (!check) return std::unexpected(backend_error(check_context, check.error().message));
  if (auto bound = check->bind_text(1, key); !bound)
    return std::unexpected(backend_error(check_context, bound.error().message));
  auto row = check->step();
  if (!row) return std::unexpected(backend_error(check_context, row.error().message));
  // The outer test caught a failed step; a false value inside a successful one means that no row
  // has the key any more.
  if (!*row) return {};
  return compare(*check);
}

DerivedResult<void> pg_insert_or_compare(store::PgConn& conn, std::string_view insert_sql,
                                         std::span<const PgParam> params, std::string_view insert_context,
                                         std::string_view stored_sql, std::string_view key,
                                         std::string_view check_context,
                                         const std::function<DerivedResult<void>(store::PgRow)>& compare) {
  auto inserted = conn.execute(insert_sql, params);
  if (!inserted) return std::unexpected(backend_error(insert_context, inserted.error().message));
  if (inserted->affected_rows() == 1) return {};
  const PgParam key_param[] = {PgParam::text(key)};
  auto found = conn.execute(stored_sql, key_param);
  if (!found) return std::unexpected(backend_error(check_context, found.error().message));
  if (found->rows() == 0) return {};
  // The row view points into `found`, so `compare` must not keep it after returning.
  return compare(store::PgRow{&*found, 0});
}

}  // namespace morva::persist::engine::detection
