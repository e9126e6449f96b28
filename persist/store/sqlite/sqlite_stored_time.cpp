// sqlite_parse_stored_time: the one wording of a damaged stored time, and the column reads that
// every SQLite decoder uses for its time columns.
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

namespace morva::persist::store {

// Turns stored text into a Timestamp in layers, so that a damaged time is worded alike on each
// path. sqlite_parse_stored_time parses and builds the message; sqlite_stored_time keeps that
// message but recasts the error as a conversion failure at a column position. The two sqlite_read
// functions first fetch the text by column name, then hand it down. No path falls back to a
// default time.
std::expected<Timestamp, SqliteError> sqlite_parse_stored_time(std::string_view text, std::string_view table,
                                                               std::string_view column,
                                                               Rfc3339Reading reading) {
  auto parsed = parse_rfc3339(text, reading);
  if (parsed) return *parsed;
  return std::unexpected(SqliteError{0, 0,
                                     fmt::format("{}.{} {} does not read as RFC 3339: {}", table, column,
                                                 text::debug_str(text), parsed.error().message())});
}

std::expected<Timestamp, SqliteError> sqlite_stored_time(std::string_view text,
                                                         const StoredTimeColumn& where) {
  // No reading is passed, so row columns get the strict default; another reading needs
  // sqlite_parse_stored_time itself.
  auto t = sqlite_parse_stored_time(text, where.table, where.column);
  if (!t) return std::unexpected(sqlite_conversion_error(where.position, t.error().message));
  return *t;
}

std::expected<Timestamp, SqliteError> sqlite_read_stored_time(const SqliteStatement& stmt,
                                                              const StoredTimeColumn& where) {
  auto text = sqlite_read<std::string_view>(stmt, where.column);
  MORVA_TRY(text);
  return sqlite_stored_time(*text, where);
}

std::expected<std::optional<Timestamp>, SqliteError> sqlite_read_optional_stored_time(
    const SqliteStatement& stmt, const StoredTimeColumn& where) {
  auto text = sqlite_read<std::optional<std::string_view>>(stmt, where.column);
  MORVA_TRY(text);
  // NULL is a success holding an empty optional, which keeps "no time" distinct from a damaged
  // one.
  if (!*text) return std::optional<Timestamp>{};
  auto t = sqlite_stored_time(**text, where);
  MORVA_TRY(t);
  return std::optional<Timestamp>(*t);
}

}  // namespace morva::persist::store
