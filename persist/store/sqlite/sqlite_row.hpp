// Typed reads of one column of a SQLite result row, bind values, and the SQLite time-text rules.
// A read names its column by position or by result-column name and converts by the library's
// value rules: text must be TEXT (valid UTF-8), integers INTEGER, floats REAL or INTEGER, bytes
// BLOB; NULL only for optional types. A refusal is a SqliteError (SQLITE_MISMATCH or SQLITE_RANGE)
// whose message names the column and the storage class met.
//
// Invariants: time columns are written in one form only (`sqlite_time_text`: RFC 3339, UTC,
// "+00:00", fraction of 3/6/9 digits only when non-zero).
// Not here: statements, transactions, whole-record decoders of other operations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

namespace morva::persist::store {

// A column by position or by result-column name.
struct SqliteColumn {
  std::variant<std::string_view, int> ref;
  SqliteColumn(std::string_view name) : ref(name) {}  // NOLINT: names read naturally at call sites
  SqliteColumn(const char* name) : ref(std::string_view(name)) {}  // NOLINT
  SqliteColumn(int position) : ref(position) {}  // NOLINT
};

// Value types: std::string, std::int64_t, std::int32_t (range-checked), double, Bytes, and
// std::optional of each (NULL gives none). std::string_view and ByteView (and their optionals)
// read like std::string and Bytes without copying; they stay valid until the next step or reset.
template <class T>
[[nodiscard]] std::expected<T, SqliteError> sqlite_read(const SqliteStatement& stmt, SqliteColumn column);

// One bind value: NULL, integer, float, text or blob.
using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

// Binds `values` to ?first, ?first+1, ...
[[nodiscard]] std::expected<void, SqliteError> bind_values(SqliteStatement& stmt, std::span<const SqliteValue> values,
                                                           int first = 1);

// The text every SQLite time column holds.
[[nodiscard]] std::string sqlite_time_text(Timestamp t);
[[nodiscard]] SqliteValue sqlite_time_value(const std::optional<Timestamp>& t);

// The instant an RFC 3339 text denotes ("T", "t" or a space between date and time), or the
// current time when it does not parse. Never fails.
[[nodiscard]] Timestamp parse_rfc3339_or_now(std::string_view text);

// A column whose text does not convert to the value it stores (JSON, a list, UTF-8): the
// mismatch error "Conversion error from type Text at index: {position}, {cause}".
[[nodiscard]] SqliteError sqlite_conversion_error(int position, std::string_view cause);

}  // namespace morva::persist::store
