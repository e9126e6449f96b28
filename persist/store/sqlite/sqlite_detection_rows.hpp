// Detection-event and calibration-bundle rows on SQLite, read in two steps: a raw reader inside
// the statement's row loop (the row layer's failures only), then a conversion after the loop into
// the record (DerivedError::Backend). Also the single-row reads of the store operations' conflict
// checks and bundle reads.
//
// Invariants: raw readers read by name, in the record's column order; conversions check in a
// fixed order and the first failure decides. A stored time that does not read, or an integer
// outside the record's 32-bit field, is an error naming table and column: never the current time,
// never its low bits. Listings leave erased detection rows (trace_id, body_sha256 and
// canonical_bytes NULL, erased_at set) out in SQL: SQLITE_DETECTION_LISTING_SELECT.
// Not here: the inserts, the signature checks, the listing filter.
#pragma once

#include "base/bytes.hpp"
#include "persist/records/traces/calibration_bundle.hpp"
#include "persist/records/traces/detection_event.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

struct DetectionRowRaw {
  std::string detection_id;
  std::string trace_id;
  Bytes body_sha256;
  std::string detector;
  std::string severity;
  std::string cohort_cell;
  std::string conformity_variant;
  std::string conformity_payload;
  std::string lens_core_version;
  std::int64_t ratchet_calibration_version = 0;
  Bytes canonical_bytes;
  Bytes ed25519_sig;
  Bytes ml_dsa_65_sig;
  std::string signing_key_id;
  std::string ts;
};

struct CalibrationRowRaw {
  std::int64_t ratchet_calibration_version = 0;
  std::string projection_version;
  std::string calibrated_at;
  std::string calibration_corpus_sha256;
  std::int64_t calibration_corpus_n = 0;
  std::int64_t sample_size_gate = 0;
  double manifold_threshold_global = 0;
  std::string projection_metadata;
  std::string cohort_centroids;
  std::int64_t is_current = 0;
  Bytes canonical_bytes;
  Bytes ed25519_sig;
  Bytes ml_dsa_65_sig;
  std::string signing_key_id;
  std::string inserted_at;
};

// The fifteen detection columns in read order, and the listing's select of every row not
// erased; a filter goes on with " AND ...".
extern const std::string_view SQLITE_DETECTION_COLUMNS;
extern const std::string_view SQLITE_DETECTION_LISTING_SELECT;

// The bundle select (fifteen columns, read order) and the statements of the single-row reads.
extern const std::string_view SQLITE_CALIBRATION_SELECT;
extern const std::string_view
    SQLITE_CALIBRATION_BY_VERSION_SQL;                         // ... WHERE ratchet_calibration_version = ?1
extern const std::string_view SQLITE_CURRENT_CALIBRATION_SQL;  // ... WHERE is_current = 1
extern const std::string_view SQLITE_CALIBRATION_CANONICAL_BYTES_SQL;
extern const std::string_view SQLITE_DETECTION_CANONICAL_BYTES_SQL;
extern const std::string_view SQLITE_EDGE_DETECTION_ROW_HASH_SQL;

[[nodiscard]] std::expected<DetectionRowRaw, SqliteError> sqlite_row_to_detection_raw(
    const SqliteStatement& row);
[[nodiscard]] std::expected<CalibrationRowRaw, SqliteError> sqlite_row_to_calibration_raw(
    const SqliteStatement& row);

// Backend texts, in check order: "detection_id not a UUID: {parser}", "unknown severity in DB: {}",
// "unknown conformity_variant in DB: {}", "cohort_cell decode: {reader}", "conformity_payload
// decode: {reader}", "{table}.ts \"{text}\" does not read as RFC 3339: {why}",
// "{table}.ratchet_calibration_version {v} out of i32 range".
[[nodiscard]] std::expected<records::DetectionEvent, DerivedError> detection_event_from_sqlite_raw(
    DetectionRowRaw raw);
// The rows of a listing, converted in row order; the first failure ends it with no records.
[[nodiscard]] std::expected<std::vector<records::DetectionEvent>, DerivedError>
detection_events_from_sqlite_raw(std::vector<DetectionRowRaw> rows);
// Backend texts, in check order: "projection_metadata decode: {reader}", "cohort_centroids decode:
// {reader}", the two stored times, then "{table}.{column} {v} out of i32 range" for
// ratchet_calibration_version, calibration_corpus_n and sample_size_gate.
[[nodiscard]] std::expected<records::CalibrationBundle, DerivedError> calibration_bundle_from_sqlite_raw(
    CalibrationRowRaw raw);

// Single-row reads on a statement the caller prepared from the texts above: the parameter count
// is checked before anything runs, ?1 is bound, one step; none when no row comes back; further
// rows are ignored.
[[nodiscard]] std::expected<std::optional<CalibrationRowRaw>, SqliteError> sqlite_query_calibration_bundle(
    SqliteStatement& stmt, std::int64_t version);
[[nodiscard]] std::expected<std::optional<CalibrationRowRaw>, SqliteError>
sqlite_query_current_calibration_bundle(SqliteStatement& stmt);
[[nodiscard]] std::expected<std::optional<Bytes>, SqliteError> sqlite_query_calibration_canonical_bytes(
    SqliteStatement& stmt, std::int64_t version);
[[nodiscard]] std::expected<std::optional<Bytes>, SqliteError> sqlite_query_detection_canonical_bytes(
    SqliteStatement& stmt, std::string_view detection_id);
[[nodiscard]] std::expected<std::optional<std::string>, SqliteError> sqlite_query_edge_detection_row_hash(
    SqliteStatement& stmt, std::string_view detection_id);

}  // namespace morva::persist::store
