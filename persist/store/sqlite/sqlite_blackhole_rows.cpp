// sqlite_row_to_blackhole_record: reads the columns in select order, so the first failing column
// is always the same one.
#include "persist/store/sqlite/sqlite_blackhole_rows.hpp"

#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace morva::persist::store {
namespace {

// Turns the current row of a stepped statement into one record, column by column, and returns at
// the first read, width check or time parse that fails. A caller therefore gets a whole record or
// an error, never a half-filled record.
constexpr std::string_view BLACKHOLE_RULES_TABLE = "blackhole_rules";
// Positions count from 0 in BLACKHOLE_COLUMNS (identity_hash 0, until 1, reason 2, added_at 3) and
// go only into error values, since the reads go by name. Reordering that list means changing these
// too, or errors would point at the wrong column.
constexpr int IDENTITY_HASH_POSITION = 0;
constexpr int UNTIL_POSITION = 1;
constexpr int ADDED_AT_POSITION = 3;

std::expected<Timestamp, SqliteError> stored_rule_time(std::string_view text, std::string_view column,
                                                       int position) {
  return sqlite_stored_time(text, {BLACKHOLE_RULES_TABLE, column, position});
}

}  // namespace

std::expected<records::BlackholeRecord, SqliteError> sqlite_row_to_blackhole_record(
    const SqliteStatement& stmt) {
  records::BlackholeRecord r;
  auto identity = sqlite_read<Bytes>(stmt, "identity_hash");
  MORVA_TRY(identity);
  // The copy below has no bound of its own: a longer blob would run past the fixed array, and a
  // shorter one would leave its tail unwritten.
  if (identity->size() != r.identity_hash.size()) {
    return std::unexpected(sqlite_conversion_error(
        IDENTITY_HASH_POSITION,
        fmt::format("{}.identity_hash holds {} bytes, expected {}", BLACKHOLE_RULES_TABLE, identity->size(),
                    r.identity_hash.size())));
  }
  std::copy(identity->begin(), identity->end(), r.identity_hash.begin());

  auto until = sqlite_read<std::optional<std::string>>(stmt, "until");
  MORVA_TRY(until);
  // NULL is a valid value here and leaves r.until untouched; only a text that is present must
  // parse.
  if (*until) {
    auto t = stored_rule_time(**until, "until", UNTIL_POSITION);
    MORVA_TRY(t);
    r.until = *t;
  }
  auto reason = sqlite_read<std::optional<std::string>>(stmt, "reason");
  MORVA_TRY(reason);
  r.reason = std::move(*reason);
  auto added_at = sqlite_read<std::string>(stmt, "added_at");
  MORVA_TRY(added_at);
  auto added = stored_rule_time(*added_at, "added_at", ADDED_AT_POSITION);
  MORVA_TRY(added);
  r.added_at = *added;
  auto hits = sqlite_read<std::int64_t>(stmt, "hits");
  MORVA_TRY(hits);
  r.hits = *hits;
  auto hash = sqlite_read<std::string>(stmt, "persist_row_hash");
  MORVA_TRY(hash);
  r.persist_row_hash = std::move(*hash);
  return r;
}

}  // namespace morva::persist::store
