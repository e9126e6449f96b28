// Reading a time a SQLite row decoder finds stored as text: the instant, or a message that names
// the table, the column and the damaged text. A stored time that does not read is the
// operation's error; it never reads as the current time.
#pragma once

#include "base/time.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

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

}  // namespace morva::persist::store
