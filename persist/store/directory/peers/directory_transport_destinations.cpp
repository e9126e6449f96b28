// Transport destinations (slots 100-102) on both backends: the addresses at which an identity
// occurrence can be reached, one row per (occurrence, transport kind, destination).
//
// Invariants: a put is one upsert on that triple and replaces both timestamps (a put without
// last_seen_at clears a stored one); a listing is ordered by kind, then destination; a removal
// reports whether it deleted a row. The rows are unsigned and disposable, so nothing here checks
// a kind or an address. A stored time that does not read fails the listing with its table and
// column named (an optional one too: damage never reads as absent).
// Not here: filtering by the age of last_seen_at (the caller's), the capsule's forwarding.
#include "base/try.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

using records::TransportDestination;

constexpr std::string_view DESTINATION_PUT_LABEL = "put_transport_destination";
constexpr std::string_view DESTINATION_LIST_LABEL = "list_transport_destinations_for";
constexpr std::string_view DESTINATION_REMOVE_LABEL = "remove_transport_destination";
constexpr std::string_view DESTINATIONS_TABLE = "transport_destinations";

constexpr std::string_view SQLITE_DESTINATION_PUT_SQL =
    "INSERT INTO transport_destinations "
    "(occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (occurrence_key_id, transport_kind, destination) "
    "DO UPDATE SET asserted_at = excluded.asserted_at, last_seen_at = excluded.last_seen_at";
constexpr std::string_view PG_DESTINATION_PUT_SQL =
    "INSERT INTO morvalens.transport_destinations "
    "(occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (occurrence_key_id, transport_kind, destination) "
    "DO UPDATE SET asserted_at = EXCLUDED.asserted_at, last_seen_at = EXCLUDED.last_seen_at";

constexpr std::string_view SQLITE_DESTINATION_LIST_SQL =
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at "
    "FROM transport_destinations WHERE occurrence_key_id = ?1 ORDER BY transport_kind, destination";
constexpr std::string_view PG_DESTINATION_LIST_SQL =
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at "
    "FROM morvalens.transport_destinations WHERE occurrence_key_id = $1 ORDER BY transport_kind, destination";

constexpr std::string_view SQLITE_DESTINATION_REMOVE_SQL =
    "DELETE FROM transport_destinations "
    "WHERE occurrence_key_id = ?1 AND transport_kind = ?2 AND destination = ?3";
constexpr std::string_view PG_DESTINATION_REMOVE_SQL =
    "DELETE FROM morvalens.transport_destinations "
    "WHERE occurrence_key_id = $1 AND transport_kind = $2 AND destination = $3";

constexpr int ASSERTED_AT_POSITION = 3;
constexpr int LAST_SEEN_AT_POSITION = 4;

std::expected<Timestamp, SqliteError> sqlite_destination_time(std::string_view text, std::string_view column,
                                                              int position) {
  auto t = sqlite_parse_stored_time(text, DESTINATIONS_TABLE, column);
  if (!t) return std::unexpected(sqlite_conversion_error(position, t.error().message));
  return *t;
}

std::expected<TransportDestination, SqliteError> sqlite_row_to_transport_destination(
    const SqliteStatement& row) {
  TransportDestination out;
  auto occurrence = sqlite_read<std::string>(row, 0);
  MORVA_TRY(occurrence);
  out.occurrence_key_id = std::move(*occurrence);
  auto kind = sqlite_read<std::string>(row, 1);
  MORVA_TRY(kind);
  out.transport_kind = std::move(*kind);
  auto destination = sqlite_read<std::string>(row, 2);
  MORVA_TRY(destination);
  out.destination = std::move(*destination);
  auto asserted_text = sqlite_read<std::string_view>(row, ASSERTED_AT_POSITION);
  MORVA_TRY(asserted_text);
  auto asserted = sqlite_destination_time(*asserted_text, "asserted_at", ASSERTED_AT_POSITION);
  MORVA_TRY(asserted);
  out.asserted_at = *asserted;
  auto seen_text = sqlite_read<std::optional<std::string_view>>(row, LAST_SEEN_AT_POSITION);
  MORVA_TRY(seen_text);
  if (*seen_text) {
    auto seen = sqlite_destination_time(**seen_text, "last_seen_at", LAST_SEEN_AT_POSITION);
    MORVA_TRY(seen);
    out.last_seen_at = *seen;
  }
  return out;
}

federation::Result<TransportDestination> pg_row_to_transport_destination(PgRow row) {
  TransportDestination out;
  auto occurrence = pg_dir_get<std::string>(row, 0);
  MORVA_TRY(occurrence);
  out.occurrence_key_id = std::move(*occurrence);
  auto kind = pg_dir_get<std::string>(row, 1);
  MORVA_TRY(kind);
  out.transport_kind = std::move(*kind);
  auto destination = pg_dir_get<std::string>(row, 2);
  MORVA_TRY(destination);
  out.destination = std::move(*destination);
  auto asserted = pg_dir_get<Timestamp>(row, ASSERTED_AT_POSITION);
  MORVA_TRY(asserted);
  out.asserted_at = *asserted;
  auto seen = pg_dir_get<std::optional<Timestamp>>(row, LAST_SEEN_AT_POSITION);
  MORVA_TRY(seen);
  out.last_seen_at = *seen;
  return out;
}

}  // namespace

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::put_transport_destination(const TransportDestination& destination) const
    -> federation::Result<void> {
  const SqliteValue params[] = {destination.occurrence_key_id, destination.transport_kind,
                                destination.destination, sqlite_time_text(destination.asserted_at),
                                sqlite_time_value(destination.last_seen_at)};
  auto done = sqlite_execute(*this, SQLITE_DESTINATION_PUT_SQL, params, DESTINATION_PUT_LABEL);
  MORVA_TRY(done);
  return {};
}

auto SqliteBackend::list_transport_destinations_for(std::string_view occurrence_key_id) const
    -> federation::Result<std::vector<TransportDestination>> {
  return sqlite_select_rows(*this, SQLITE_DESTINATION_LIST_SQL, occurrence_key_id, DESTINATION_LIST_LABEL,
                            sqlite_row_to_transport_destination);
}

auto SqliteBackend::remove_transport_destination(std::string_view occurrence_key_id,
                                                 std::string_view transport_kind,
                                                 std::string_view destination) const
    -> federation::Result<bool> {
  const SqliteValue params[] = {std::string(occurrence_key_id), std::string(transport_kind),
                                std::string(destination)};
  auto removed = sqlite_execute(*this, SQLITE_DESTINATION_REMOVE_SQL, params, DESTINATION_REMOVE_LABEL);
  MORVA_TRY(removed);
  return *removed != 0;
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::put_transport_destination(const TransportDestination& destination) const
    -> federation::Result<void> {
  const PgParam params[] = {PgParam::text(destination.occurrence_key_id),
                            PgParam::text(destination.transport_kind), PgParam::text(destination.destination),
                            PgParam::text(pg_timestamp_text(destination.asserted_at)),
                            pg_optional_time(destination.last_seen_at)};
  auto done = pg_execute(*this, PG_DESTINATION_PUT_SQL, params, DESTINATION_PUT_LABEL);
  MORVA_TRY(done);
  return {};
}

auto PostgresBackend::list_transport_destinations_for(std::string_view occurrence_key_id) const
    -> federation::Result<std::vector<TransportDestination>> {
  return pg_select_rows(*this, PG_DESTINATION_LIST_SQL, PgParam::text(occurrence_key_id),
                        DESTINATION_LIST_LABEL, pg_row_to_transport_destination);
}

auto PostgresBackend::remove_transport_destination(std::string_view occurrence_key_id,
                                                   std::string_view transport_kind,
                                                   std::string_view destination) const
    -> federation::Result<bool> {
  const PgParam params[] = {PgParam::text(occurrence_key_id), PgParam::text(transport_kind),
                            PgParam::text(destination)};
  auto removed = pg_execute(*this, PG_DESTINATION_REMOVE_SQL, params, DESTINATION_REMOVE_LABEL);
  MORVA_TRY(removed);
  return *removed != 0;
}

}  // namespace morva::persist::store
