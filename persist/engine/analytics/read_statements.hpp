// The statement steps every analytics read of the engine shares: a SQLite statement prepared with
// its values bound (the count checked), a Postgres statement on one pooled connection, the page
// limit check, and the report of a stored row that does not decode.
//
// Invariants: a failure is QueryError::Backend "{context}: {database text}"; the SQLite statement
// is prepared afresh (its text depends on the filter). A row that does not decode fails only
// itself in a listing: it is left out of the page and reported in the log under
// ROW_REPORT_TARGET with the read, the row's key and the decoder's text, so one damaged row never
// takes every caller's listing down.
#pragma once

#include "persist/records/enums.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/skipped_rows.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::engine::analytics {

using store::QueryError;
using store::SqliteValue;

// The store's one skip report (skipped_rows.hpp), shared with the store's own listings.
using store::report_skipped_row;
using store::ROW_REPORT_TARGET;
inline constexpr std::int64_t MAX_PAGE_LIMIT = 10'000;

using store::query_backend_failure;

// InvalidArgument `form` (one "{}" for the limit) unless 1 <= limit <= MAX_PAGE_LIMIT.
[[nodiscard]] std::expected<void, QueryError> check_page_limit(std::int64_t limit, std::string_view form);

// Prepared, its parameter count equal to values.size(), values bound to ?1, ?2, ...
[[nodiscard]] std::expected<store::SqliteStatement, QueryError> sqlite_bound(
    store::SqliteDb& db, std::string_view sql, std::span<const SqliteValue> values,
    std::string_view prepare_context, std::string_view query_context);

// One statement on a connection taken with a single checkout (no retry): "pool: {}" or
// "{context}: {client text}".
[[nodiscard]] std::expected<store::PgResult, QueryError> pg_run(const store::PostgresBackend& backend,
                                                                std::string_view sql,
                                                                std::span<const store::PgParam> params,
                                                                std::string_view context);

// The scope clause's values after `values`.
void append_texts(std::vector<SqliteValue>& values, std::span<const std::string> texts);

// The task class as the stored rows and the filters' values spell it ("qa_eval", ...).
[[nodiscard]] std::string task_class_text(records::TaskClass task_class);

}  // namespace morva::persist::engine::analytics
