// The backends' operations on fountain-coded content and aggregation rows: eviction of a unit's
// symbols down to a retention tier, the hard delete of its symbols, the aggregation read, the
// manifest range checks both backends' readers share, the row readers of the held-content listing
// on both backends, and the SQLite row reader of the symbol listing.
//
// Invariants: an eviction or hard delete of a unit without a manifest deletes nothing; counts and
// deletes touch only the symbols of the (content_id, corpus_kind) pair and deletes rank them
// inside the statement (retention_priority, then symbol_id, ascending); a manifest's stored
// integers are narrowed to the record's widths with a check, never cut, while the held listing
// clamps them to 0.
// Not here: the manifest, aggregation and scope-blob row decoders (sqlite_fountain_rows.hpp,
// pg_fountain_rows.hpp), admission (federation/fountain_admission.hpp), the integrity re-check
// on reading (fountain_integrity.hpp).
#pragma once

#include "base/json/json.hpp"
#include "persist/records/blobs/aggregation.hpp"
#include "persist/records/blobs/fountain_records.hpp"
#include "persist/records/enums.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;
struct PgRow;

// Symbols deleted; the manifest is read first (sqlite_read_content_manifest,
// pg_read_content_manifest) and a unit without one deletes nothing. Errors: the manifest read's; SQLite
// "evict_fountain_content_to_tier: {}", Postgres "evict content_symbols: {}".
[[nodiscard]] std::expected<std::uint64_t, StoreError> evict_content_to_tier(const SqliteBackend& backend,
                                                                             std::string_view content_id,
                                                                             std::string_view corpus_kind,
                                                                             records::FountainTier tier);
[[nodiscard]] std::expected<std::uint64_t, StoreError> evict_content_to_tier(const PostgresBackend& backend,
                                                                             std::string_view content_id,
                                                                             std::string_view corpus_kind,
                                                                             records::FountainTier tier);

// Symbols deleted; the manifest stays. Errors: SQLite "evict_fountain_content_hard_delete: {}",
// Postgres "hard_delete content_symbols: {}".
[[nodiscard]] std::expected<std::uint64_t, StoreError> hard_delete_content_symbols(
    const SqliteBackend& backend, std::string_view content_id, std::string_view corpus_kind);
[[nodiscard]] std::expected<std::uint64_t, StoreError> hard_delete_content_symbols(
    const PostgresBackend& backend, std::string_view content_id, std::string_view corpus_kind);

// Errors: "read content_aggregation: {}", "aggregation_level out of u64 range",
// "fan_in out of u64 range" (Postgres also "decode column {}: {}").
[[nodiscard]] std::expected<std::optional<records::AggregationRecordV1>, StoreError> get_aggregation(
    const SqliteBackend& backend, std::string_view aggregate_content_id);
[[nodiscard]] std::expected<std::optional<records::AggregationRecordV1>, StoreError> get_aggregation(
    const PostgresBackend& backend, std::string_view aggregate_content_id);

// The stored integers of a manifest row, before their range checks.
struct StoredManifestNumbers {
  std::int64_t manifest_version = 0;
  std::int64_t n_source = 0;
  std::int64_t k_repair = 0;
  std::int64_t symbol_size = 0;
  std::int64_t original_content_length = 0;
  std::int64_t min_viable_symbols = 0;
};

// The range checks both backends' manifest readers run, in record order, first failure deciding:
// "manifest_version out of u16 range", "n_source out of u32 range", "k_repair out of u32 range",
// "symbol_size out of u32 range", "original_content_length out of u64 range",
// "min_viable_symbols out of u32 range" (Backend). Sets the six fields of `manifest` on success.
[[nodiscard]] std::expected<void, StoreError> apply_stored_manifest_numbers(
    const StoredManifestNumbers& stored, records::FountainManifestV1& manifest);

// ---- row readers (SQLite: the current row of `stmt`) -------------------------------------------

// The stored values of one held-content row before the listing's clamping.
struct HeldContentRow {
  std::string content_id;
  std::string corpus_kind;
  std::string pqc_key_id;
  std::int64_t original_content_length = 0;
  std::int64_t n_source = 0;
  std::int64_t k_repair = 0;
  std::int64_t min_viable_symbols = 0;
  std::int64_t symbol_size = 0;
  std::int64_t held = 0;    // symbols of the unit still stored
  std::string admitted_at;  // RFC 3339 text, as listed
  json::Value envelope;
};

// The listing's view of a row: a length below 0 and counts outside 0..4294967295 read as 0;
// content_bytes is the clamped held count times the clamped symbol size; recoverable compares
// the raw held count with the raw min_viable_symbols; cohort_scope only when a JSON string.
[[nodiscard]] records::FountainHeldMeta fountain_held_meta_of(const HeldContentRow& row);

// The held-content statement's row (11 columns by position, see SQLITE_HELD_CONTENT_SQL). An
// envelope that is not JSON or an admitted_at that is not RFC 3339 is a conversion error naming
// content_manifest and the column; the time text itself is listed as stored.
[[nodiscard]] std::expected<records::FountainHeldMeta, SqliteError> sqlite_row_to_fountain_held_meta(
    const SqliteStatement& stmt);

// The same row of PG_HELD_CONTENT_SQL, read by column name: Backend "decode column {}: {}".
// admitted_at is written in the "+00:00" form with the fewest fraction digits.
[[nodiscard]] std::expected<records::FountainHeldMeta, StoreError> pg_row_to_fountain_held_meta(PgRow row);

struct ContentSymbolRaw {
  std::string content_id;
  std::int64_t symbol_id = 0;
  std::int64_t retention_priority = 0;
  Bytes symbol_bytes;
};
[[nodiscard]] std::expected<ContentSymbolRaw, SqliteError> sqlite_row_to_content_symbol_raw(
    const SqliteStatement& stmt);

// The statements those readers serve; a unit's held count is of its own (content_id,
// corpus_kind) symbols only.
inline constexpr std::string_view SQLITE_HELD_CONTENT_SQL =
    "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
    "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM content_symbols s WHERE "
    "s.content_id "
    "= m.content_id AND s.corpus_kind = m.corpus_kind) AS held, m.envelope FROM content_manifest m WHERE "
    "m.pqc_key_id = ?1 ORDER BY m.admitted_at DESC, m.content_id ASC";
inline constexpr std::string_view PG_HELD_CONTENT_SQL =
    "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
    "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM morvalens.content_symbols s "
    "WHERE "
    "s.content_id = m.content_id AND s.corpus_kind = m.corpus_kind) AS held, m.envelope FROM "
    "morvalens.content_manifest m WHERE m.pqc_key_id = $1 ORDER BY m.admitted_at DESC, m.content_id ASC";

}  // namespace morva::persist::store
