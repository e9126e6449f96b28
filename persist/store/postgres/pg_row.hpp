// Typed reads of one column of a PostgreSQL result row, and the store's Postgres row helpers.
// A read names its column by name or by 0-based position and asks for one value type; it succeeds
// only when the column's SQL type is one that type accepts (no widening: an int4 column does not
// read as a 64-bit integer) and, for a non-optional type, the value is not NULL. A refusal is the
// text "decode column {column}: {reason}", which each error family wraps as its own backend
// variant: `pg_store_get_*` gives StoreError, `pg_analytics_get_*` QueryError, `pg_dir_get_*`
// federation::Error.
//
// Invariants: values are copied out of the result; the row may be dropped after the read.
// Not here: running statements, the decoders of whole records that other operations own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/store_error.hpp"

namespace morva::persist::store {

// One row of a result; the result must outlive it.
struct PgRow {
  const PgResult* result = nullptr;
  int row = 0;
};

// A column by name (the first of that name) or by position.
struct PgColumn {
  std::variant<std::string_view, int> ref;
  PgColumn(std::string_view name) : ref(name) {}  // NOLINT: names read naturally at call sites
  PgColumn(const char* name) : ref(std::string_view(name)) {}  // NOLINT
  PgColumn(int position) : ref(position) {}  // NOLINT
  // The name as given, or the position in decimal.
  [[nodiscard]] std::string text() const;
};

// The value types a column reads as; std::optional<T> of each reads NULL as none.
//   std::string (text, varchar, bpchar, name)   std::int16_t (int2)   std::int32_t (int4)
//   std::int64_t (int8)   double (float8)   bool (boolean)   Bytes (bytea)   Timestamp (timestamptz)
//   json::Value (json, jsonb)
// Error: "decode column {}: {}".
template <class T>
[[nodiscard]] std::expected<T, std::string> pg_read(PgRow row, PgColumn column);

// ---- store family (StoreError::Backend) ---------------------------------------------------------
template <class T>
[[nodiscard]] std::expected<T, StoreError> pg_store_get(PgRow row, PgColumn column) {
  auto v = pg_read<T>(row, column);
  if (!v) return std::unexpected(StoreError::backend(std::move(v.error())));
  return std::move(*v);
}
[[nodiscard]] inline std::expected<std::string, StoreError> pg_store_get_string_at(PgRow row, int position) {
  return pg_store_get<std::string>(row, position);
}
[[nodiscard]] inline std::expected<std::string, StoreError> pg_store_get_string(PgRow row, std::string_view name) {
  return pg_store_get<std::string>(row, name);
}
[[nodiscard]] inline std::expected<std::int64_t, StoreError> pg_store_get_i64(PgRow row, std::string_view name) {
  return pg_store_get<std::int64_t>(row, name);
}

// ---- analytics family (QueryError::Backend) -----------------------------------------------------
template <class T>
[[nodiscard]] std::expected<T, QueryError> pg_analytics_get(PgRow row, PgColumn column) {
  auto v = pg_read<T>(row, column);
  if (!v) return std::unexpected(QueryError::backend(std::move(v.error())));
  return std::move(*v);
}

// ---- directory family (federation::Error::Backend) ----------------------------------------------
template <class T>
[[nodiscard]] std::expected<T, records::federation::Error> pg_dir_get(PgRow row, PgColumn column) {
  auto v = pg_read<T>(row, column);
  if (!v) return std::unexpected(records::federation::backend(std::move(v.error())));
  return std::move(*v);
}

// ---- row helpers --------------------------------------------------------------------------------

// Column 0 of every row as text, in row order; the first failure ends the collection.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> pg_row_first_text(const PgResult& result);

// A text[] parameter: every element double-quoted, '"' and '\\' escaped.
[[nodiscard]] PgParam pg_text_array_param(std::span<const std::string> values);

// A timestamptz parameter: the instant as RFC 3339 text with nine fraction digits and +00:00.
[[nodiscard]] std::string pg_timestamp_text(Timestamp t);

}  // namespace morva::persist::store
