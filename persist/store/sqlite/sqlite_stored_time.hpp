// Reading a time a SQLite row decoder finds stored as text: the instant, or a message that names
// the table, the column and the damaged text. A stored time that does not read is the
// operation's error; it never reads as the current time.
#pragma once

#include "base/time.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

// On failure a SqliteError without codes (the text is not SQLite's):
// "{table}.{column} \"{text}\" does not read as RFC 3339: {parser message}".
[[nodiscard]] std::expected<Timestamp, SqliteError> sqlite_parse_stored_time(
    std::string_view text, std::string_view table, std::string_view column,
    Rfc3339Reading reading = Rfc3339Reading::strict);

// One time column of a decoder: its table, its name and its place in the decoder's select list.
struct StoredTimeColumn {
  std::string_view table;
  std::string_view column;
  int position = 0;
};

// A time text already read from `where`: a text that does not read is the row layer's
// conversion failure at `where.position`, its message the one above.
[[nodiscard]] std::expected<Timestamp, SqliteError> sqlite_stored_time(std::string_view text,
                                                                       const StoredTimeColumn& where);

// The column read by name: required TEXT, or TEXT/NULL (NULL gives none), then as above.
[[nodiscard]] std::expected<Timestamp, SqliteError> sqlite_read_stored_time(const SqliteStatement& stmt,
                                                                            const StoredTimeColumn& where);
[[nodiscard]] std::expected<std::optional<Timestamp>, SqliteError> sqlite_read_optional_stored_time(
    const SqliteStatement& stmt, const StoredTimeColumn& where);

// Nanoseconds from the epoch to `t` on the time line (a leap second folded into the following
// second, as Timestamp's arithmetic does); none past what 64 bits hold (about 1678-2262).
[[nodiscard]] std::optional<std::int64_t> time_line_nanos(Timestamp t);

// "morva_stored_instant(value)", which every connection has: the stored time `value` read as
// sqlite_parse_stored_time reads it, as time_line_nanos; NULL for a value that is not a text, does
// not read, or lies past 64 bits. Lets one statement test stored times against an instant without
// a second reader of the text.
inline constexpr char STORED_INSTANT_FUNCTION[] = "morva_stored_instant";
[[nodiscard]] std::expected<void, SqliteError> add_stored_instant_function(sqlite3* db);

}  // namespace morva::persist::store
