// sqlite_parse_stored_time: the one wording of a damaged stored time, and the column reads that
// every SQLite decoder uses for its time columns.
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace morva::persist::store {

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
  if (!*text) return std::optional<Timestamp>{};
  auto t = sqlite_stored_time(**text, where);
  MORVA_TRY(t);
  return std::optional<Timestamp>(*t);
}

std::optional<std::int64_t> time_line_nanos(Timestamp t) {
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(t.unix_seconds(), std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<std::int64_t>(t.subsec_nanos()), &nanos))
    return std::nullopt;
  return nanos;
}

namespace {

void stored_instant(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) return sqlite3_result_null(context);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  if (text == nullptr) return sqlite3_result_error_nomem(context);
  auto t = sqlite_parse_stored_time({text, size}, "", "");
  if (!t) return sqlite3_result_null(context);
  auto nanos = time_line_nanos(*t);
  if (!nanos) return sqlite3_result_null(context);
  sqlite3_result_int64(context, *nanos);
}

}  // namespace

std::expected<void, SqliteError> add_stored_instant_function(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, STORED_INSTANT_FUNCTION, 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                            &stored_instant, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    return std::unexpected(SqliteError{rc, sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
  return {};
}

}  // namespace morva::persist::store
