// Active halts (slots 122-124) on both backends: at most one active halt per accord family, set
// by an upsert, read by family, and cleared only by naming the halt that is active.
//
// Invariants: each operation is one statement; a set replaces the halt id and refreshes set_at
// (also when the id is the same); a clear deletes only the row that still holds the given id, so
// a clear racing a set of a new id leaves the new one. The family id is not checked against any
// other table. A stored set_at that does not read is get_active_halt's Backend error naming the
// table and column.
// Not here: the resume check that binds a resume to the active halt id (the caller's).
#include "base/try.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <string>

namespace morva::persist::store {
namespace {

using federation::ActiveHalt;

constexpr std::string_view HALT_SET_LABEL = "set_active_halt";
constexpr std::string_view HALT_GET_LABEL = "get_active_halt";
constexpr std::string_view HALT_CLEAR_LABEL = "clear_active_halt";

constexpr std::string_view SQLITE_HALT_SET_SQL =
    "INSERT INTO accord_active_halt (family_key_id, active_halt_id, set_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (family_key_id) DO UPDATE SET "
    "active_halt_id = excluded.active_halt_id, set_at = excluded.set_at";
constexpr std::string_view PG_HALT_SET_SQL =
    "INSERT INTO morvalens.accord_active_halt (family_key_id, active_halt_id, set_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (family_key_id) DO UPDATE SET "
    "active_halt_id = EXCLUDED.active_halt_id, set_at = EXCLUDED.set_at";

constexpr std::string_view SQLITE_HALT_GET_SQL =
    "SELECT family_key_id, active_halt_id, set_at FROM accord_active_halt WHERE family_key_id = ?1";
constexpr std::string_view PG_HALT_GET_SQL =
    "SELECT family_key_id, active_halt_id, set_at FROM morvalens.accord_active_halt WHERE family_key_id = $1";

constexpr std::string_view SQLITE_HALT_CLEAR_SQL =
    "DELETE FROM accord_active_halt WHERE family_key_id = ?1 AND active_halt_id = ?2";
constexpr std::string_view PG_HALT_CLEAR_SQL =
    "DELETE FROM morvalens.accord_active_halt WHERE family_key_id = $1 AND active_halt_id = $2";

constexpr int SET_AT_POSITION = 2;

std::expected<ActiveHalt, SqliteError> sqlite_row_to_active_halt(const SqliteStatement& row) {
  ActiveHalt halt;
  auto family = sqlite_read<std::string>(row, "family_key_id");
  MORVA_TRY(family);
  halt.family_key_id = std::move(*family);
  auto id = sqlite_read<std::string>(row, "active_halt_id");
  MORVA_TRY(id);
  halt.active_halt_id = std::move(*id);
  auto set_text = sqlite_read<std::string_view>(row, "set_at");
  MORVA_TRY(set_text);
  auto set_at = sqlite_parse_stored_time(*set_text, "accord_active_halt", "set_at");
  if (!set_at) return std::unexpected(sqlite_conversion_error(SET_AT_POSITION, set_at.error().message));
  halt.set_at = *set_at;
  return halt;
}

federation::Result<ActiveHalt> pg_row_to_active_halt(PgRow row) {
  ActiveHalt halt;
  auto family = pg_dir_get<std::string>(row, "family_key_id");
  MORVA_TRY(family);
  halt.family_key_id = std::move(*family);
  auto id = pg_dir_get<std::string>(row, "active_halt_id");
  MORVA_TRY(id);
  halt.active_halt_id = std::move(*id);
  auto set_at = pg_dir_get<Timestamp>(row, "set_at");
  MORVA_TRY(set_at);
  halt.set_at = *set_at;
  return halt;
}

}  // namespace

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::set_active_halt(std::string_view family_key_id, std::string_view active_halt_id) const
    -> federation::Result<void> {
  const SqliteValue params[] = {std::string(family_key_id), std::string(active_halt_id),
                                sqlite_time_text(Timestamp::now())};
  auto done = sqlite_execute(*this, SQLITE_HALT_SET_SQL, params, HALT_SET_LABEL);
  MORVA_TRY(done);
  return {};
}

auto SqliteBackend::get_active_halt(std::string_view family_key_id) const
    -> federation::Result<std::optional<ActiveHalt>> {
  return sqlite_select_unique(*this, SQLITE_HALT_GET_SQL, family_key_id, HALT_GET_LABEL,
                              sqlite_row_to_active_halt);
}

auto SqliteBackend::clear_active_halt(std::string_view family_key_id, std::string_view active_halt_id) const
    -> federation::Result<void> {
  const SqliteValue params[] = {std::string(family_key_id), std::string(active_halt_id)};
  auto done = sqlite_execute(*this, SQLITE_HALT_CLEAR_SQL, params, HALT_CLEAR_LABEL);
  MORVA_TRY(done);
  return {};
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::set_active_halt(std::string_view family_key_id, std::string_view active_halt_id) const
    -> federation::Result<void> {
  const PgParam params[] = {PgParam::text(family_key_id), PgParam::text(active_halt_id),
                            PgParam::text(pg_timestamp_text(Timestamp::now()))};
  auto done = pg_execute(*this, PG_HALT_SET_SQL, params, HALT_SET_LABEL);
  MORVA_TRY(done);
  return {};
}

auto PostgresBackend::get_active_halt(std::string_view family_key_id) const
    -> federation::Result<std::optional<ActiveHalt>> {
  auto rows = pg_select_rows(*this, PG_HALT_GET_SQL, PgParam::text(family_key_id), HALT_GET_LABEL,
                             pg_row_to_active_halt);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<ActiveHalt>();
  return std::optional<ActiveHalt>(std::move(rows->front()));
}

auto PostgresBackend::clear_active_halt(std::string_view family_key_id, std::string_view active_halt_id) const
    -> federation::Result<void> {
  const PgParam params[] = {PgParam::text(family_key_id), PgParam::text(active_halt_id)};
  auto done = pg_execute(*this, PG_HALT_CLEAR_SQL, params, HALT_CLEAR_LABEL);
  MORVA_TRY(done);
  return {};
}

}  // namespace morva::persist::store
