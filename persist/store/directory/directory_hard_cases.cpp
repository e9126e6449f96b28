// Hard cases (slots 103-104) on both backends: an append-only log of observations keyed by a
// deterministic id, so recording one observation twice leaves one row.
//
// Invariants: a record is one INSERT ... ON CONFLICT DO NOTHING (the first record of an id fixes
// its row; later ones succeed and change nothing). Listings bind every filter value as a
// parameter, numbered in the order the filters are added (kind first), and return newest first,
// ties by descending id, with no limit. SQLite compares emitted_at as text, which is time order
// because every row is written in the one column form of sqlite_time_text.
// Not here: the recorders (roster changes, removals, witness and consent checks), the row
// decoders (pg_/sqlite_group_rows).
#include "base/try.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

using records::HardCaseEvent;

constexpr std::string_view HARD_CASE_LIST_LABEL = "list_hard_case_events";
constexpr std::string_view SELECT_COLUMNS =
    "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at";
constexpr std::string_view HARD_CASE_ORDER = " ORDER BY emitted_at DESC, event_id DESC";

// The listing's statement: `marker` is "$" or "?", `table` the backend's table name.
std::string listing_sql(std::string_view marker, std::string_view table, bool by_kind, bool since) {
  std::string sql = fmt::format("{} FROM {}", SELECT_COLUMNS, table);
  std::vector<std::string> clauses;
  if (by_kind) clauses.push_back(fmt::format("kind = {}{}", marker, clauses.size() + 1));
  if (since) clauses.push_back(fmt::format("emitted_at >= {}{}", marker, clauses.size() + 1));
  for (std::size_t i = 0; i < clauses.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + clauses[i];
  sql += HARD_CASE_ORDER;
  return sql;
}

}  // namespace

// ---- steps --------------------------------------------------------------------------------------

std::vector<SqliteValue> sqlite_hard_case_params(const HardCaseEvent& event) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? SqliteValue(*v) : SqliteValue();
  };
  return {event.event_id,
          event.kind,
          optional_text(event.target_key_id),
          optional_text(event.subject_key_id),
          json::write_compact(event.detail),
          sqlite_time_text(event.emitted_at)};
}

std::vector<PgParam> pg_hard_case_params(const HardCaseEvent& event) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? PgParam::text(*v) : PgParam::null();
  };
  return {PgParam::text(event.event_id),
          PgParam::text(event.kind),
          optional_text(event.target_key_id),
          optional_text(event.subject_key_id),
          PgParam::text(json::write_compact(event.detail)),
          PgParam::text(pg_timestamp_text(event.emitted_at))};
}

std::expected<void, SqliteError> sqlite_insert_hard_case(SqliteDb& db, const HardCaseEvent& event) {
  auto stmt = db.cached(SQLITE_HARD_CASE_INSERT_SQL);
  MORVA_TRY(stmt);
  const auto params = sqlite_hard_case_params(event);
  if (auto bound = bind_values(*stmt, params); !bound) return bound;
  auto done = stmt->step();
  MORVA_TRY(done);
  return {};
}

std::expected<void, PgError> pg_insert_hard_case(PgConn& db, const HardCaseEvent& event) {
  const auto params = pg_hard_case_params(event);
  auto done = db.execute(PG_HARD_CASE_INSERT_SQL, params);
  MORVA_TRY(done);
  return {};
}

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::record_hard_case(HardCaseEvent event) const -> federation::Result<void> {
  auto conn = lock();
  if (auto done = sqlite_insert_hard_case(*conn, event); !done)
    return std::unexpected(labelled("record_hard_case", done.error().message));
  return {};
}

auto SqliteBackend::list_hard_case_events(std::optional<std::string_view> kind,
                                          std::optional<Timestamp> since) const
    -> federation::Result<std::vector<HardCaseEvent>> {
  std::vector<SqliteValue> params;
  if (kind) params.emplace_back(std::string(*kind));
  if (since) params.emplace_back(sqlite_time_text(*since));
  const std::string sql = listing_sql("?", "hard_case_events", kind.has_value(), since.has_value());
  auto conn = lock();
  auto stmt = conn->cached(sql);
  if (!stmt) return std::unexpected(labelled(HARD_CASE_LIST_LABEL, stmt.error().message));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(labelled(HARD_CASE_LIST_LABEL, bound.error().message));
  std::vector<HardCaseEvent> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(labelled(HARD_CASE_LIST_LABEL, row.error().message));
    if (!*row) return out;
    auto event = sqlite_row_to_hard_case_event(*stmt);
    if (!event) return std::unexpected(labelled(HARD_CASE_LIST_LABEL, event.error().message));
    out.push_back(std::move(*event));
  }
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::record_hard_case(HardCaseEvent event) const -> federation::Result<void> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  if (auto done = pg_insert_hard_case(**conn, event); !done)
    return std::unexpected(labelled("record_hard_case", done.error().message));
  return {};
}

auto PostgresBackend::list_hard_case_events(std::optional<std::string_view> kind,
                                            std::optional<Timestamp> since) const
    -> federation::Result<std::vector<HardCaseEvent>> {
  std::vector<PgParam> params;
  if (kind) params.push_back(PgParam::text(*kind));
  if (since) params.push_back(PgParam::text(pg_timestamp_text(*since)));
  const std::string sql = listing_sql("$", "morvalens.hard_case_events", kind.has_value(), since.has_value());
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  auto result = (*conn)->execute(sql, params);
  if (!result) return std::unexpected(labelled(HARD_CASE_LIST_LABEL, result.error().message));
  std::vector<HardCaseEvent> out;
  out.reserve(static_cast<std::size_t>(result->rows()));
  for (int r = 0; r < result->rows(); ++r) {
    auto event = pg_row_to_hard_case_event(PgRow{&*result, r});
    MORVA_TRY(event);
    out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace morva::persist::store
