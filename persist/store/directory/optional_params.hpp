// Optional fields as bound parameters: a present value binds as text, an absent one as NULL; and
// the Postgres time parameter they share.
//
// Invariants: times bind in each backend's column form (pg_time_param; sqlite_time_value for SQLite).
// Not here: the statements that bind them.
#pragma once

#include "base/time.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <optional>
#include <string>

namespace morva::persist::store {

[[nodiscard]] inline SqliteValue sqlite_optional_text(const std::optional<std::string>& text) {
  return text ? SqliteValue(*text) : SqliteValue();
}

[[nodiscard]] inline PgParam pg_optional_text(const std::optional<std::string>& text) {
  return text ? PgParam::text(*text) : PgParam::null();
}

// A Postgres time parameter: the timestamptz text of pg_timestamp_text.
[[nodiscard]] inline PgParam pg_time_param(Timestamp t) { return PgParam::text(pg_timestamp_text(t)); }

[[nodiscard]] inline PgParam pg_optional_time(const std::optional<Timestamp>& t) {
  return t ? pg_time_param(*t) : PgParam::null();
}

}  // namespace morva::persist::store
