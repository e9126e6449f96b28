// What the organisation, membership and partner-record puts and pages share on both backends:
// the insert that keeps one row per attestation_id and tells a repeat from a conflict, and the
// anti-entropy page after a (asserted_at, attestation_id) cursor.
//
// Invariants: an insert runs "INSERT ... ON CONFLICT (attestation_id) DO NOTHING" and, when no
// row was added, compares the stored persist_row_hash with the new one on the same connection
// hold, so racing puts of one id end in one row and the loser learns whether it lost to the same
// record (success) or another one (Conflict). A page runs one of its table's three statements,
// by the cursor it is given (none, an instant and an id, an instant alone), each a seek on the
// table's (asserted_at, attestation_id) index that reads no row before the cursor; rows come back
// in (asserted_at, attestation_id) order and at most `limit` of them.
// Not here: admission, the row decoders.
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace morva::persist::store {

// The row about to be inserted, for the conflict check.
struct InsertOnce {
  std::string_view insert_sql;       // ends in ON CONFLICT (attestation_id) DO NOTHING
  std::string_view stored_hash_sql;  // SELECT persist_row_hash ... WHERE attestation_id = ?1 / $1
  std::string_view attestation_id;
  std::string_view row_hash;
  std::string_view label;  // "organization", "org_membership", "partner_record"
};

// Insert failures go through sqlite_insert_error_message / pg_insert_error_message with the label;
// a failed hash read is Backend "{label} conflict check: {}"; a different stored row is Conflict
// "{label} attestation_id {} already exists with different content".
[[nodiscard]] federation::Result<void> sqlite_insert_once(SqliteDb& db, const InsertOnce& row,
                                                          std::span<const SqliteValue> values);
[[nodiscard]] federation::Result<void> pg_insert_once(PgConn& conn, const InsertOnce& row,
                                                      std::span<const PgParam> values);

// The statements of one table's pages, each read through the (asserted_at, attestation_id)
// index. An OR of the cursor's two cases (or `?1 IS NULL OR ...`) is no seek: the page walks the
// index from the start, or reads and sorts the whole table.
struct SincePageSql {
  std::string first;          // no cursor: the limit
  std::string after_row;      // the cursor's instant, its attestation_id, the limit
  std::string after_instant;  // the cursor's instant, the limit
};
[[nodiscard]] SincePageSql sqlite_since_page_sql(std::string_view table);
[[nodiscard]] SincePageSql pg_since_page_sql(std::string_view table);

// Any failure is Backend "{label}: {}" (Postgres row decoders word their own).
template <class Decode,
          class Record = typename std::invoke_result_t<Decode, const SqliteStatement&>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> sqlite_page(
    const SqliteBackend& backend, const SincePageSql& sql,
    const std::optional<federation::ListingCursor>& after, std::uint32_t limit, std::string_view label,
    Decode decode) {
  const auto rows = static_cast<std::int64_t>(limit);
  if (!after) {
    const SqliteValue params[] = {rows};
    return sqlite_select_rows(backend, sql.first, std::span<const SqliteValue>(params), label, decode);
  }
  if (!after->attestation_id) {
    const SqliteValue params[] = {sqlite_time_text(after->asserted_at), rows};
    return sqlite_select_rows(backend, sql.after_instant, std::span<const SqliteValue>(params), label,
                              decode);
  }
  const SqliteValue params[] = {sqlite_time_text(after->asserted_at), *after->attestation_id, rows};
  return sqlite_select_rows(backend, sql.after_row, std::span<const SqliteValue>(params), label, decode);
}

template <class Decode, class Record = typename std::invoke_result_t<Decode, PgRow>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> pg_page(
    const PostgresBackend& backend, const SincePageSql& sql,
    const std::optional<federation::ListingCursor>& after, std::uint32_t limit, std::string_view label,
    Decode decode) {
  const PgParam rows = PgParam::text(fmt::format("{}", limit));
  if (!after) {
    const PgParam params[] = {rows};
    return pg_select_rows(backend, sql.first, std::span<const PgParam>(params), label, decode);
  }
  if (!after->attestation_id) {
    const PgParam params[] = {PgParam::text(pg_timestamp_text(after->asserted_at)), rows};
    return pg_select_rows(backend, sql.after_instant, std::span<const PgParam>(params), label, decode);
  }
  const PgParam params[] = {PgParam::text(pg_timestamp_text(after->asserted_at)),
                            PgParam::text(*after->attestation_id), rows};
  return pg_select_rows(backend, sql.after_row, std::span<const PgParam>(params), label, decode);
}

}  // namespace morva::persist::store
