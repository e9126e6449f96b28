// Typed reads of one column of a SQLite result row, bind values, and the SQLite time-text rules:
// the one conversion table every SQLite decoder reads through.
//
//   value type                    storage classes read          refusal
//   std::string(_view)            TEXT (valid UTF-8)            wrong class; conversion (UTF-8)
//   std::int64_t                  INTEGER                       wrong class
//   std::int32_t, std::uint8_t,   INTEGER within the width      wrong class; out of range
//     std::uint32_t, std::uint64_t
//   bool                          INTEGER, non-zero is true     wrong class
//   double                        REAL or INTEGER               wrong class
//   Bytes, ByteView               BLOB                          wrong class
//   std::optional<any of these>   NULL (none), else as above
//
// The row-layer failures, all SqliteError: wrong storage class (SQLITE_MISMATCH, "Invalid column
// type {class} at index: {i}, name: {name}"), missing column (SQLITE_RANGE, "Invalid column name:
// {name}" / "Invalid column index: {i}"), out of range (SQLITE_RANGE, "Integer {v} out of range at
// index: {i}, name: {name}"), conversion failure (SQLITE_MISMATCH, "Conversion error from type
// Text at index: {position}, {cause}"), parameter count (SQLITE_RANGE) and no row
// (SQLITE_NOTFOUND). A stored value that does not read (time, JSON, enumeration word, a number
// outside its field) is a conversion failure whose cause names the table and column.
//
// Invariants: time columns are written in one form only (`sqlite_time_text`: RFC 3339, UTC,
// "+00:00", fraction of 3/6/9 digits only when non-zero).
// Not here: statements, transactions, whole-record decoders of other operations.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::store {

// A column by position or by result-column name.
struct SqliteColumn {
  std::variant<std::string_view, int> ref;
  SqliteColumn(std::string_view name) : ref(name) {}  // NOLINT: names read naturally at call sites
  SqliteColumn(const char* name) : ref(std::string_view(name)) {}  // NOLINT
  SqliteColumn(int position) : ref(position) {}                    // NOLINT
};

// Value types: std::string, std::int64_t, std::int32_t (range-checked), double, Bytes, and
// std::optional of each (NULL gives none). std::string_view and ByteView (and their optionals)
// read like std::string and Bytes without copying; they stay valid until the next step or reset.
template <class T>
[[nodiscard]] std::expected<T, SqliteError> sqlite_read(const SqliteStatement& stmt, SqliteColumn column);

// One bind value: NULL, integer, float, text or blob.
using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

// Binds `values` to ?first, ?first+1, ...
[[nodiscard]] std::expected<void, SqliteError> bind_values(SqliteStatement& stmt,
                                                           std::span<const SqliteValue> values,
                                                           int first = 1);

// Prepares `sql` (not cached: a write runs once), binds `values` to ?1, ?2, ... and steps it
// once. The database's own error.
[[nodiscard]] std::expected<void, SqliteError> sqlite_run_bound(SqliteDb& db, std::string_view sql,
                                                                std::span<const SqliteValue> values);

// The text every SQLite time column holds.
[[nodiscard]] std::string sqlite_time_text(Timestamp t);
[[nodiscard]] SqliteValue sqlite_time_value(const std::optional<Timestamp>& t);

// The instant an RFC 3339 text denotes in the strict reading ("T", "t" or a space between date
// and time; Z, z or an offset with its colon), or the current time when it does not read.
// Never fails.
[[nodiscard]] Timestamp parse_rfc3339_or_now(std::string_view text);

// A column whose text does not convert to the value it stores (JSON, a list, UTF-8): the
// mismatch error "Conversion error from type Text at index: {position}, {cause}".
[[nodiscard]] SqliteError sqlite_conversion_error(int position, std::string_view cause);

// A one-row read whose statement declares `declared` parameters where it takes `expected`.
[[nodiscard]] SqliteError sqlite_parameter_count_error(int expected, int declared);
// A one-row read whose statement returned no row.
[[nodiscard]] SqliteError sqlite_no_row_error();

// The reads of one decoder over the current row of a statement of `table`, by the table above.
// The first failure is kept and every later read returns an empty value, so a decoder lists its
// columns in its read order and ends with `finish`. Positions given to the conversions are the
// places the record's select list gives its columns (a statement may select more in front); -1
// stands for the column's place in this statement.
class SqliteRowReader {
 public:
  SqliteRowReader(const SqliteStatement& row, std::string_view table) : row_(row), table_(table) {}

  [[nodiscard]] bool failed() const { return error_.has_value(); }
  [[nodiscard]] const std::optional<SqliteError>& error() const { return error_; }

  template <class T>
  T read(SqliteColumn column) {
    if (error_) return T{};
    auto value = sqlite_read<T>(row_, column);
    if (!value) {
      error_ = std::move(value.error());
      return T{};
    }
    return std::move(*value);
  }
  std::string text(std::string_view column) { return read<std::string>(column); }
  std::optional<std::string> optional_text(std::string_view column) {
    return read<std::optional<std::string>>(column);
  }
  // A BLOB as lowercase hex.
  std::string blob_hex(std::string_view column);

  // "{table}.{column} {text} does not read as RFC 3339: {why}" for a text that is no instant.
  Timestamp time(std::string_view column, int position = -1);
  std::optional<Timestamp> optional_time(std::string_view column, int position = -1);

  // Any JSON value: "{table}.{column} {text} does not read: {why}".
  json::Value json(std::string_view column, int position = -1);
  // NULL is none; any text (the empty one too) must be JSON.
  std::optional<json::Value> optional_json(std::string_view column, int position = -1);
  // The text as the JSON form of T: "{table}.{column} {text} does not read: {why}".
  template <class T>
  T json_as(std::string_view column, int position = -1) {
    std::string text = this->text(column);
    if (error_) return T{};
    auto value = json::read_text<T>(text);
    if (!value) {
      damaged(column, position, fmt_does_not_read(text, value.error().text()));
      return T{};
    }
    return std::move(*value);
  }

  // An INTEGER that must lie in [low, high]: "{table}.{column} {v} out of {range_name} range".
  std::int64_t integer_in(std::string_view column, std::int64_t low, std::int64_t high,
                          std::string_view range_name, int position = -1);

  // Keeps a conversion failure at `position` (-1: the column's place) whose cause is
  // "{table}.{column} {detail}", unless a failure is kept already.
  void damaged(std::string_view column, int position, std::string_view detail);
  // Keeps `error` unless a failure is kept already.
  void fail(SqliteError error);

  template <class Record>
  std::expected<Record, SqliteError> finish(Record&& record) const {
    if (error_) return std::unexpected(*error_);
    return std::expected<Record, SqliteError>(std::in_place, std::move(record));
  }

 private:
  static std::string fmt_does_not_read(std::string_view text, std::string_view why);

  const SqliteStatement& row_;
  std::string_view table_;
  std::optional<SqliteError> error_;
};

}  // namespace morva::persist::store
