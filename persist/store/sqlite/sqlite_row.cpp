// Column reads by the SQLite value rules, bind lists, and the SQLite time texts.
//
// Invariants: no read converts between storage classes except INTEGER to float; NULL reads only
// into optional types.
// Not here: statement text, the operations' own labels.
#include "persist/store/sqlite/sqlite_row.hpp"

#include "base/encoding.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "persist/store/optional_column.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <utility>

namespace morva::persist::store {
namespace {

// Reads typed values out of a SQLite row, binds lists of values to a statement, and builds the
// time texts and errors that go with both. sqlite_read finds the column, takes its bytes and
// storage class together, settles NULL and hands the rest to the convert specialisation for the
// type. SqliteRowReader sits on top for decoders that read many columns: it keeps the first error,
// and its methods give back empty values once one is held, so a decoder must look at the error
// before it uses the results.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// The message carries both the zero-based index and the name, as in "Invalid column type Text at
// index: 4, name: notes".
SqliteError mismatch(int index, std::string_view name, std::string_view what) {
  return SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                     fmt::format("Invalid column type {} at index: {}, name: {}", what, index, name)};
}

// Turns a position or a name into a checked zero-based index: with 15 columns, 0 to 14 pass and 15
// is refused. Nothing unchecked may go on to the column calls, because SQLite leaves their result
// undefined for an index out of range.
std::expected<int, SqliteError> resolve(const SqliteStatement& stmt, const SqliteColumn& column) {
  if (const auto* position = std::get_if<int>(&column.ref)) {
    if (*position < 0 || *position >= stmt.column_count())
      return std::unexpected(
          SqliteError{SQLITE_RANGE, SQLITE_RANGE, fmt::format("Invalid column index: {}", *position)});
    return *position;
  }
  std::string_view name = std::get<std::string_view>(column.ref);
  if (const int i = stmt.column_index(name); i >= 0) return i;
  return std::unexpected(
      SqliteError{SQLITE_RANGE, SQLITE_RANGE, fmt::format("Invalid column name: {}", name)});
}

// A column's value as read once: its storage class with its bytes when TEXT or BLOB.
using ColumnValue = SqliteStatement::ColumnBytes;

// Declared without a body, so a type that has no specialisation does not build instead of
// converting by some default. sqlite_read has dealt with NULL before it calls this.
template <class T>
std::expected<T, SqliteError> convert(const SqliteStatement& stmt, int i, const ColumnValue& value);

// The view points into SQLite's memory for the current row and ends with the next step, reset or
// finalise of the statement; a value that must outlive the row is read as std::string.
template <>
std::expected<std::string_view, SqliteError> convert(const SqliteStatement& stmt, int i,
                                                     const ColumnValue& value) {
  if (value.type != SQLITE_TEXT)
    return std::unexpected(mismatch(i, stmt.column_name(i), storage_class_name(value.type)));
  if (!is_valid_utf8(value.bytes)) return std::unexpected(sqlite_conversion_error(i, "invalid UTF-8"));
  return value.bytes;
}
// Gives an owned copy, which stays valid after the statement moves on.
template <>
std::expected<std::string, SqliteError> convert(const SqliteStatement& stmt, int i,
                                                const ColumnValue& value) {
  if (value.type != SQLITE_TEXT)
    return std::unexpected(mismatch(i, stmt.column_name(i), storage_class_name(value.type)));
  // Checked as it is copied: a signature column is some kilobytes of every row of a page.
  std::string text;
  if (!assign_valid_utf8(text, value.bytes))
    return std::unexpected(sqlite_conversion_error(i, "invalid UTF-8"));
  return text;
}
// Only INTEGER storage passes: 20.0 stored as REAL or '20' stored as TEXT is refused, where
// SQLite's own integer call would convert it without a word.
template <>
std::expected<std::int64_t, SqliteError> convert(const SqliteStatement& stmt, int i,
                                                 const ColumnValue& value) {
  if (value.type != SQLITE_INTEGER)
    return std::unexpected(mismatch(i, stmt.column_name(i), storage_class_name(value.type)));
  return stmt.column_int64(i);
}
// An INTEGER that must fit the field's width: never its low bits.
template <class N>
std::expected<N, SqliteError> narrow(const SqliteStatement& stmt, int i, const ColumnValue& value) {
  if (value.type != SQLITE_INTEGER)
    return std::unexpected(mismatch(i, stmt.column_name(i), storage_class_name(value.type)));
  std::int64_t v = stmt.column_int64(i);
  // For std::uint8_t, 255 passes, while 256 and -1 are refused with the number in the message.
  if (!std::in_range<N>(v))
    return std::unexpected(SqliteError{
        SQLITE_RANGE, SQLITE_RANGE,
        fmt::format("Integer {} out of range at index: {}, name: {}", v, i, stmt.column_name(i))});
  return static_cast<N>(v);
}
template <>
std::expected<std::int32_t, SqliteError> convert(const SqliteStatement& stmt, int i,
                                                 const ColumnValue& value) {
  return narrow<std::int32_t>(stmt, i, value);
}
template <>
std::expected<std::uint8_t, SqliteError> convert(const SqliteStatement& stmt, int i,
                                                 const ColumnValue& value) {
  return narrow<std::uint8_t>(stmt, i, value);
}
template <>
std::expected<std::uint32_t, SqliteError> convert(const SqliteStatement& stmt, int i,
                                                  const ColumnValue& value) {
  return narrow<std::uint32_t>(stmt, i, value);
}
// SQLite integers are signed 64-bit, so only negative numbers can fail the range check here, and
// nothing above 9223372036854775807 can come out.
template <>
std::expected<std::uint64_t, SqliteError> convert(const SqliteStatement& stmt, int i,
                                                  const ColumnValue& value) {
  return narrow<std::uint64_t>(stmt, i, value);
}
// Any number but 0 reads as true, 2 and -1 included.
template <>
std::expected<bool, SqliteError> convert(const SqliteStatement& stmt, int i, const ColumnValue& value) {
  if (value.type != SQLITE_INTEGER)
    return std::unexpected(mismatch(i, stmt.column_name(i), storage_class_name(value.type)));
  return stmt.column_int64(i) != 0;
}
// INTEGER is let in because SQLite may store a whole number that way: 5.0 put into a column of
// NUMERIC affinity is kept as 5. Beyond 2^53 an integer may lose its last digits on the way to
// double.
template <>
std::expected<double, SqliteError> convert(const SqliteStatement& stmt, int i, const ColumnValue& value) {
  if (value.type != SQLITE_FLOAT && value.type != SQLITE_INTEGER)
    return std::unexpected(mismatch(i, stmt.column_name(i), storage_class_name(value.type)));
  return stmt.column_double(i);
}
// Like the text view, this borrows SQLite's memory and is good only while the statement stays on
// the row. TEXT is refused even though its bytes could be read.
template <>
std::expected<ByteView, SqliteError> convert(const SqliteStatement& stmt, int i, const ColumnValue& value) {
  if (value.type != SQLITE_BLOB)
    return std::unexpected(mismatch(i, stmt.column_name(i), storage_class_name(value.type)));
  return ByteView(reinterpret_cast<const std::uint8_t*>(value.bytes.data()), value.bytes.size());
}
// The type check is left to the view's conversion; the copy then frees the result from the
// statement's lifetime.
template <>
std::expected<Bytes, SqliteError> convert(const SqliteStatement& stmt, int i, const ColumnValue& value) {
  auto blob = convert<ByteView>(stmt, i, value);
  MORVA_TRY(blob);
  return Bytes(blob->begin(), blob->end());
}

}  // namespace

// OptionalColumn takes the optional off the type, so reads of T and std::optional<T> share one
// conversion and differ only in what NULL does: an empty optional for the second, a mismatch error
// for the first.
template <class T>
std::expected<T, SqliteError> sqlite_read(const SqliteStatement& stmt, SqliteColumn column) {
  using Inner = typename OptionalColumn<T>::type;
  auto index = resolve(stmt, column);
  MORVA_TRY(index);
  // The storage class is taken before any typed read, since SQLite leaves a column's reported type
  // undefined once a value has been converted.
  const ColumnValue value = stmt.column_bytes(*index);
  if (value.type == SQLITE_NULL) {
    if constexpr (OptionalColumn<T>::optional)
      return T{};
    else
      return std::unexpected(mismatch(*index, stmt.column_name(*index), "Null"));
  }
  auto converted = convert<Inner>(stmt, *index, value);
  MORVA_TRY(converted);
  return T(std::move(*converted));
}

// The template's body is in this file, so these instantiations are the list of types that other
// files can read. A new type needs its line here and, unless it is the optional of a type already
// handled, a convert specialisation.
template std::expected<std::string, SqliteError> sqlite_read<std::string>(const SqliteStatement&,
                                                                          SqliteColumn);
template std::expected<std::string_view, SqliteError> sqlite_read<std::string_view>(const SqliteStatement&,
                                                                                    SqliteColumn);
template std::expected<std::optional<std::string_view>, SqliteError>
sqlite_read<std::optional<std::string_view>>(const SqliteStatement&, SqliteColumn);
template std::expected<ByteView, SqliteError> sqlite_read<ByteView>(const SqliteStatement&, SqliteColumn);
template std::expected<std::optional<std::string>, SqliteError> sqlite_read<std::optional<std::string>>(
    const SqliteStatement&, SqliteColumn);
template std::expected<std::int64_t, SqliteError> sqlite_read<std::int64_t>(const SqliteStatement&,
                                                                            SqliteColumn);
template std::expected<std::optional<std::int64_t>, SqliteError> sqlite_read<std::optional<std::int64_t>>(
    const SqliteStatement&, SqliteColumn);
template std::expected<std::int32_t, SqliteError> sqlite_read<std::int32_t>(const SqliteStatement&,
                                                                            SqliteColumn);
template std::expected<std::optional<std::int32_t>, SqliteError> sqlite_read<std::optional<std::int32_t>>(
    const SqliteStatement&, SqliteColumn);
template std::expected<std::uint8_t, SqliteError> sqlite_read<std::uint8_t>(const SqliteStatement&,
                                                                            SqliteColumn);
template std::expected<std::optional<std::uint8_t>, SqliteError> sqlite_read<std::optional<std::uint8_t>>(
    const SqliteStatement&, SqliteColumn);
template std::expected<std::uint32_t, SqliteError> sqlite_read<std::uint32_t>(const SqliteStatement&,
                                                                              SqliteColumn);
template std::expected<std::optional<std::uint32_t>, SqliteError> sqlite_read<std::optional<std::uint32_t>>(
    const SqliteStatement&, SqliteColumn);
template std::expected<std::uint64_t, SqliteError> sqlite_read<std::uint64_t>(const SqliteStatement&,
                                                                              SqliteColumn);
template std::expected<std::optional<std::uint64_t>, SqliteError> sqlite_read<std::optional<std::uint64_t>>(
    const SqliteStatement&, SqliteColumn);
template std::expected<bool, SqliteError> sqlite_read<bool>(const SqliteStatement&, SqliteColumn);
template std::expected<std::optional<bool>, SqliteError> sqlite_read<std::optional<bool>>(
    const SqliteStatement&, SqliteColumn);
template std::expected<std::optional<ByteView>, SqliteError> sqlite_read<std::optional<ByteView>>(
    const SqliteStatement&, SqliteColumn);
template std::expected<double, SqliteError> sqlite_read<double>(const SqliteStatement&, SqliteColumn);
template std::expected<std::optional<double>, SqliteError> sqlite_read<std::optional<double>>(
    const SqliteStatement&, SqliteColumn);
template std::expected<Bytes, SqliteError> sqlite_read<Bytes>(const SqliteStatement&, SqliteColumn);
template std::expected<std::optional<Bytes>, SqliteError> sqlite_read<std::optional<Bytes>>(
    const SqliteStatement&, SqliteColumn);

// Binds to consecutive parameters, which SQLite counts from 1: with first = 3, two values go to ?3
// and ?4. The first bind that fails ends the loop with its error, and the values before it stay
// bound.
std::expected<void, SqliteError> bind_values(SqliteStatement& stmt, std::span<const SqliteValue> values,
                                             int first) {
  int index = first;
  for (const auto& value : values) {
    std::expected<void, SqliteError> bound;
    // std::monostate stands for SQL NULL. The last branch takes for granted that Bytes is the one
    // alternative left; if the variant gains another, std::get throws there until it has a branch
    // of its own.
    if (std::holds_alternative<std::monostate>(value))
      bound = stmt.bind_null(index);
    else if (const auto* i = std::get_if<std::int64_t>(&value))
      bound = stmt.bind_int64(index, *i);
    else if (const auto* d = std::get_if<double>(&value))
      bound = stmt.bind_double(index, *d);
    else if (const auto* s = std::get_if<std::string>(&value))
      bound = stmt.bind_text(index, *s);
    else
      bound = stmt.bind_blob(index, std::get<Bytes>(value));
    if (!bound) return bound;
    ++index;
  }
  return {};
}

// A single step runs an INSERT, UPDATE or DELETE to its end; a row that a query returned would be
// dropped. The number of changed rows is not reported, so a caller that needs it asks the
// connection.
std::expected<void, SqliteError> sqlite_run_bound(SqliteDb& db, std::string_view sql,
                                                  std::span<const SqliteValue> values) {
  auto stmt = db.prepare(sql);
  MORVA_TRY(stmt);
  if (auto bound = bind_values(*stmt, values); !bound) return bound;
  MORVA_TRY(stmt->step());
  return {};
}

// Times bound through sqlite_time_value use this one form as well, so equal instants are stored as
// equal texts.
std::string sqlite_time_text(Timestamp t) { return to_rfc3339(t, Rfc3339Form::utc_offset); }

// An absent time is bound as SQL NULL, not as an empty text, so IS NULL conditions find it.
SqliteValue sqlite_time_value(const std::optional<Timestamp>& t) {
  if (!t) return std::monostate{};
  return sqlite_time_text(*t);
}

// A text that is not strict RFC 3339 gives the moment of the call, and the caller gets no sign of
// it, so two reads of one such row differ. SqliteRowReader::time reports the same text as an
// error.
Timestamp parse_rfc3339_or_now(std::string_view text) {
  auto parsed = parse_rfc3339(text, Rfc3339Reading::strict);
  return parsed ? *parsed : Timestamp::now();
}

// position is the place in the select list, or -1 when the column could not be found. The message
// says Text whatever the column holds, as in "Conversion error from type Text at index: 6, invalid
// UTF-8".
SqliteError sqlite_conversion_error(int position, std::string_view cause) {
  return SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                     fmt::format("Conversion error from type Text at index: {}, {}", position, cause)};
}

// The first argument fills "Got" and the second "needed": (2, 3) reads "Got 2, needed 3".
SqliteError sqlite_parameter_count_error(int expected, int declared) {
  return SqliteError{
      SQLITE_RANGE, SQLITE_RANGE,
      fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", expected, declared)};
}

// A code of its own lets a caller tell an empty result from a column that failed to read.
SqliteError sqlite_no_row_error() {
  return SqliteError{SQLITE_NOTFOUND, SQLITE_NOTFOUND, "Query returned no rows"};
}

// ---- SqliteRowReader ----

std::string SqliteRowReader::fmt_does_not_read(std::string_view text, std::string_view why) {
  return fmt::format("{} does not read: {}", text::debug_str(text), why);
}

// The first error stays and later ones are dropped, so a decoder can read column after column and
// check once at the end, with the error naming the first column that went wrong.
void SqliteRowReader::fail(SqliteError error) {
  if (!error_) error_ = std::move(error);
}

// Puts table and column before the detail. A position of 0 or more is used as given; a negative
// one asks for a lookup by name, which is done only when there is an error to report.
void SqliteRowReader::damaged(std::string_view column, int position, std::string_view detail) {
  if (error_) return;
  if (position < 0) {
    // If the name is not found either, the message carries -1 and the lookup's own error is
    // dropped, so the damage itself is what gets reported.
    auto at = resolve(row_, column);
    position = at ? *at : -1;
  }
  error_ = sqlite_conversion_error(position, fmt::format("{}.{} {}", table_, column, detail));
}

// The held error decides, not the text: an empty BLOB also gives an empty string without being a
// failure.
std::string SqliteRowReader::blob_hex(std::string_view column) {
  auto bytes = read<ByteView>(column);
  return error_ ? std::string() : hex_encode(bytes);
}

// On failure the result is a default Timestamp, which looks like any other time, so only the held
// error tells them apart. The table and column go to sqlite_parse_stored_time, and its message is
// used without passing through damaged, which would add them again.
Timestamp SqliteRowReader::time(std::string_view column, int position) {
  auto text = read<std::string_view>(column);
  if (error_) return Timestamp();
  auto t = sqlite_parse_stored_time(text, table_, column);
  if (!t) {
    if (position < 0) position = resolve(row_, column).value_or(-1);
    error_ = sqlite_conversion_error(position, t.error().message);
    return Timestamp();
  }
  return *t;
}

// std::nullopt has two meanings here, a NULL column or a failed read, and only the held error
// separates them.
std::optional<Timestamp> SqliteRowReader::optional_time(std::string_view column, int position) {
  auto text = read<std::optional<std::string_view>>(column);
  if (error_ || !text) return std::nullopt;
  auto t = sqlite_parse_stored_time(*text, table_, column);
  if (!t) {
    if (position < 0) position = resolve(row_, column).value_or(-1);
    error_ = sqlite_conversion_error(position, t.error().message);
    return std::nullopt;
  }
  return *t;
}

// The refused text is quoted in the error along with the parser's reason, in the form:
// table.column "text" does not read: reason.
json::Value SqliteRowReader::json(std::string_view column, int position) {
  auto text = read<std::string_view>(column);
  if (error_) return json::Value();
  auto value = json::parse_text(text);
  if (!value) {
    damaged(column, position, fmt_does_not_read(text, value.error().text()));
    return json::Value();
  }
  // The move is written out because the local is a std::expected and not the returned type;
  // without it the whole document would be copied.
  return std::move(*value);
}

// SQL NULL gives std::nullopt, but the stored text null is valid JSON and gives an optional that
// holds a JSON null.
std::optional<json::Value> SqliteRowReader::optional_json(std::string_view column, int position) {
  auto text = read<std::optional<std::string_view>>(column);
  if (error_ || !text) return std::nullopt;
  auto value = json::parse_text(*text);
  if (!value) {
    damaged(column, position, fmt_does_not_read(*text, value.error().text()));
    return std::nullopt;
  }
  return std::move(*value);
}

// Both ends belong to the range: with low 1 and high 100, 100 passes and 101 is refused. A failure
// returns 0, which may itself lie outside the range, so the error must be checked before the
// number is used.
std::int64_t SqliteRowReader::integer_in(std::string_view column, std::int64_t low, std::int64_t high,
                                         std::string_view range_name, int position) {
  auto value = read<std::int64_t>(column);
  if (error_) return 0;
  if (value < low || value > high) {
    damaged(column, position, fmt::format("{} out of {} range", value, range_name));
    return 0;
  }
  return value;
}

}  // namespace morva::persist::store
