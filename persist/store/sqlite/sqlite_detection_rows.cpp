// The raw readers, the conversions into records with their stored-value checks, and the
// single-row reads that must declare exactly the parameters they are given.
#include "persist/store/sqlite/sqlite_detection_rows.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <limits>

namespace morva::persist::store {

// Rows leave SQLite in two stages. The raw readers copy columns by name into plain structs and
// fail with SqliteError; the conversions then turn a raw struct into a record, checking stored
// values and failing with DerivedError. The first stage needs the statement still standing on its
// row, the second needs no statement. The query functions at the end run a caller's prepared
// statement through single_row, which checks, binds, steps and reads in that order. The column
// names in these texts must match those the raw readers ask for.
const std::string_view SQLITE_DETECTION_COLUMNS =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, "
    "conformity_payload, lens_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, "
    "ml_dsa_65_sig, signing_key_id, ts";
// The text already ends in a WHERE clause, so a further condition has to be appended with AND.
const std::string_view SQLITE_DETECTION_LISTING_SELECT =
    "SELECT "
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, "
    "conformity_payload, lens_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, "
    "ml_dsa_65_sig, signing_key_id, ts "
    "FROM morvalens_derived_detection_events_visible WHERE erased_at IS NULL";
// There is no WHERE clause here, so current and older bundles both match unless a caller appends a
// condition.
const std::string_view SQLITE_CALIBRATION_SELECT =
    "SELECT ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, "
    "cohort_centroids, "
    "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at FROM "
    "morvalens_derived_calibration_bundles";
// Its single ?1 matches the parameter count of 1 that sqlite_query_calibration_bundle insists on;
// changing the number of parameters means changing that call too.
const std::string_view SQLITE_CALIBRATION_BY_VERSION_SQL =
    "SELECT ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, "
    "cohort_centroids, "
    "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at FROM "
    "morvalens_derived_calibration_bundles WHERE ratchet_calibration_version = ?1";
// single_row takes the first row and this text has no ORDER BY, so the answer is definite only
// while at most one bundle has is_current = 1.
const std::string_view SQLITE_CURRENT_CALIBRATION_SQL =
    "SELECT ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, "
    "cohort_centroids, "
    "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at FROM "
    "morvalens_derived_calibration_bundles WHERE is_current = 1";
const std::string_view SQLITE_CALIBRATION_CANONICAL_BYTES_SQL =
    "SELECT canonical_bytes FROM morvalens_derived_calibration_bundles WHERE ratchet_calibration_version = "
    "?1";
// This names the events table itself and sets no erased_at condition, whereas the listing goes
// through the visible relation and filters on erased_at.
const std::string_view SQLITE_DETECTION_CANONICAL_BYTES_SQL =
    "SELECT canonical_bytes FROM morvalens_derived_detection_events WHERE detection_id = ?1";
const std::string_view SQLITE_EDGE_DETECTION_ROW_HASH_SQL =
    "SELECT persist_row_hash FROM edge_detection_events WHERE detection_id = ?1";

namespace {

// The two table names serve error messages only; the SQL texts above spell out their tables
// themselves, so a renamed table has to be changed in both places.
constexpr std::string_view DETECTION_TABLE = "morvalens_derived_detection_events";
constexpr std::string_view CALIBRATION_TABLE = "morvalens_derived_calibration_bundles";

// Reads columns by name in call order, keeping the first failure.
class RawReader {
 public:
  explicit RawReader(const SqliteStatement& row) : row_(row) {}

  // T comes from the field passed in, so a field's type decides how its column is read. After the
  // first failure later calls do nothing and leave their fields as they were, which lets a reader
  // list its columns without checking each one.
  template <class T>
  void operator()(std::string_view column, T& out) {
    if (error_) return;
    auto v = sqlite_read<T>(row_, column);
    if (!v) {
      error_ = std::move(v.error());
      return;
    }
    out = std::move(*v);
  }

  // Must end every use of the reader: it is the one place where a kept failure surfaces, and
  // without it a half-filled struct would pass for a full row. It moves the error out, so call it
  // once.
  template <class Raw>
  std::expected<Raw, SqliteError> finish(Raw raw) {
    if (error_) return std::unexpected(std::move(*error_));
    return raw;
  }

 private:
  const SqliteStatement& row_;
  std::optional<SqliteError> error_;
};

// The conversions report bad stored values through this one error kind, so callers can tell them
// apart by message only.
DerivedError backend(std::string message) { return DerivedError(DerivedError::Backend{std::move(message)}); }

// SQLite integers are 64 bits wide, and a bare cast would silently change a large value.
// 2147483647 passes, while 2147483648 is refused with the table, column and value in the message.
std::expected<std::int32_t, DerivedError> stored_i32(std::int64_t value, std::string_view table,
                                                     std::string_view column) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(backend(fmt::format("{}.{} {} out of i32 range", table, column, value)));
  return static_cast<std::int32_t>(value);
}

// Only the message of the parse error survives; the rest of it is dropped when it becomes a
// DerivedError.
std::expected<Timestamp, DerivedError> stored_time(std::string_view text, std::string_view table,
                                                   std::string_view column) {
  auto t = sqlite_parse_stored_time(text, table, column);
  if (!t) return std::unexpected(backend(std::move(t.error().message)));
  return *t;
}

// The message names the column without its table, for example "cohort_cell decode: ..." followed
// by the parser's text.
std::expected<json::Value, DerivedError> stored_json(std::string_view text, std::string_view column) {
  auto v = json::parse_text(text);
  if (!v) return std::unexpected(backend(fmt::format("{} decode: {}", column, v.error().text())));
  return std::move(*v);
}

// Binds ?1 (when given) to a statement that must declare exactly that many parameters, steps
// once and reads the row with `read`; none without a row.
template <class Read>
auto single_row(SqliteStatement& stmt, int expected_parameters, Read read,
                const std::function<std::expected<void, SqliteError>(SqliteStatement&)>& bind)
    -> std::expected<std::optional<typename std::invoke_result_t<Read, const SqliteStatement&>::value_type>,
                     SqliteError> {
  using Value = typename std::invoke_result_t<Read, const SqliteStatement&>::value_type;
  // Checked before binding because SQLite treats an unbound parameter as NULL: a statement with a
  // forgotten ?2 would run and quietly match nothing. "Got" is the count the caller supplies and
  // "needed" the count the SQL declares, so a caller passing 1 to a statement without parameters
  // reads "Got 1, needed 0".
  if (int declared = stmt.parameter_count(); declared != expected_parameters) {
    return std::unexpected(
        SqliteError{SQLITE_RANGE, SQLITE_RANGE,
                    fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                expected_parameters, declared)});
  }
  // An empty function means there is nothing to bind; calling it would throw
  // std::bad_function_call.
  if (bind) {
    MORVA_TRY(bind(stmt));
  }
  // One step only, so further rows go unnoticed. The statement is not reset here, before or after:
  // it must arrive ready to run, and the caller resets it or lets its cached handle go.
  auto row = stmt.step();
  MORVA_TRY(row);
  // No row is a success holding an empty optional, kept apart from an SQLite failure in the outer
  // expected.
  if (!*row) return std::optional<Value>();
  auto value = read(stmt);
  MORVA_TRY(value);
  return std::optional<Value>(std::move(*value));
}

// Reads by position, which holds as long as the wanted column comes first in the SELECT.
std::expected<Bytes, SqliteError> first_blob(const SqliteStatement& row) {
  return sqlite_read<Bytes>(row, 0);
}
std::expected<std::string, SqliteError> first_text(const SqliteStatement& row) {
  return sqlite_read<std::string>(row, 0);
}

}  // namespace

// Matching is by name, so the order of columns in the SELECT is free. Severity, JSON and time
// values stay as stored here; the conversion below interprets them.
std::expected<DetectionRowRaw, SqliteError> sqlite_row_to_detection_raw(const SqliteStatement& row) {
  DetectionRowRaw raw;
  RawReader read(row);
  read("detection_id", raw.detection_id);
  read("trace_id", raw.trace_id);
  read("body_sha256", raw.body_sha256);
  read("detector", raw.detector);
  read("severity", raw.severity);
  read("cohort_cell", raw.cohort_cell);
  read("conformity_variant", raw.conformity_variant);
  read("conformity_payload", raw.conformity_payload);
  read("lens_core_version", raw.lens_core_version);
  read("ratchet_calibration_version", raw.ratchet_calibration_version);
  read("canonical_bytes", raw.canonical_bytes);
  read("ed25519_sig", raw.ed25519_sig);
  read("ml_dsa_65_sig", raw.ml_dsa_65_sig);
  read("signing_key_id", raw.signing_key_id);
  read("ts", raw.ts);
  return read.finish(std::move(raw));
}

std::expected<CalibrationRowRaw, SqliteError> sqlite_row_to_calibration_raw(const SqliteStatement& row) {
  CalibrationRowRaw raw;
  RawReader read(row);
  read("ratchet_calibration_version", raw.ratchet_calibration_version);
  read("projection_version", raw.projection_version);
  read("calibrated_at", raw.calibrated_at);
  read("calibration_corpus_sha256", raw.calibration_corpus_sha256);
  read("calibration_corpus_n", raw.calibration_corpus_n);
  read("sample_size_gate", raw.sample_size_gate);
  read("manifold_threshold_global", raw.manifold_threshold_global);
  read("projection_metadata", raw.projection_metadata);
  read("cohort_centroids", raw.cohort_centroids);
  read("is_current", raw.is_current);
  read("canonical_bytes", raw.canonical_bytes);
  read("ed25519_sig", raw.ed25519_sig);
  read("ml_dsa_65_sig", raw.ml_dsa_65_sig);
  read("signing_key_id", raw.signing_key_id);
  read("inserted_at", raw.inserted_at);
  return read.finish(std::move(raw));
}

// Checks run in a fixed order and the first bad value ends the conversion, so a row with a bad
// severity and a bad ts reports the severity only.
std::expected<records::DetectionEvent, DerivedError> detection_event_from_sqlite_raw(DetectionRowRaw raw) {
  records::DetectionEvent e;
  auto id = Uuid::parse_any_form(raw.detection_id);
  if (!id) return std::unexpected(backend(fmt::format("detection_id not a UUID: {}", id.error().message())));
  e.detection_id = *id;
  auto severity = records::from_text_form<records::Severity>(raw.severity);
  if (!severity) return std::unexpected(backend(fmt::format("unknown severity in DB: {}", raw.severity)));
  e.severity = *severity;
  auto variant = records::from_text_form<records::MeasurementStatus>(raw.conformity_variant);
  if (!variant)
    return std::unexpected(
        backend(fmt::format("unknown conformity_variant in DB: {}", raw.conformity_variant)));
  e.conformity_variant = *variant;
  auto cell = stored_json(raw.cohort_cell, "cohort_cell");
  MORVA_TRY(cell);
  e.cohort_cell = std::move(*cell);
  auto payload = stored_json(raw.conformity_payload, "conformity_payload");
  MORVA_TRY(payload);
  e.conformity_payload = std::move(*payload);
  auto ts = stored_time(raw.ts, DETECTION_TABLE, "ts");
  MORVA_TRY(ts);
  e.ts = *ts;
  auto version = stored_i32(raw.ratchet_calibration_version, DETECTION_TABLE, "ratchet_calibration_version");
  MORVA_TRY(version);
  e.ratchet_calibration_version = *version;
  // The remaining fields need no decoding and are moved out of the raw row. Canonical bytes and
  // signatures pass through unchanged rather than being rebuilt from the decoded fields.
  e.trace_id = std::move(raw.trace_id);
  e.body_sha256 = std::move(raw.body_sha256);
  e.detector = std::move(raw.detector);
  e.lens_core_version = std::move(raw.lens_core_version);
  e.canonical_bytes = std::move(raw.canonical_bytes);
  e.ed25519_sig = std::move(raw.ed25519_sig);
  e.ml_dsa_65_sig = std::move(raw.ml_dsa_65_sig);
  e.signing_key_id = std::move(raw.signing_key_id);
  return e;
}

// All or nothing: one bad row fails the whole batch and the events already converted are dropped.
// Order is kept, and no rows give an empty vector.
std::expected<std::vector<records::DetectionEvent>, DerivedError> detection_events_from_sqlite_raw(
    std::vector<DetectionRowRaw> rows) {
  std::vector<records::DetectionEvent> out;
  out.reserve(rows.size());
  for (auto& raw : rows) {
    auto event = detection_event_from_sqlite_raw(std::move(raw));
    MORVA_TRY(event);
    out.push_back(std::move(*event));
  }
  return out;
}

std::expected<records::CalibrationBundle, DerivedError> calibration_bundle_from_sqlite_raw(
    CalibrationRowRaw raw) {
  records::CalibrationBundle b;
  auto metadata = stored_json(raw.projection_metadata, "projection_metadata");
  MORVA_TRY(metadata);
  b.projection_metadata = std::move(*metadata);
  auto centroids = stored_json(raw.cohort_centroids, "cohort_centroids");
  MORVA_TRY(centroids);
  b.cohort_centroids = std::move(*centroids);
  auto calibrated_at = stored_time(raw.calibrated_at, CALIBRATION_TABLE, "calibrated_at");
  MORVA_TRY(calibrated_at);
  b.calibrated_at = *calibrated_at;
  auto inserted_at = stored_time(raw.inserted_at, CALIBRATION_TABLE, "inserted_at");
  MORVA_TRY(inserted_at);
  b.inserted_at = *inserted_at;
  // Each pair joins a stored 64-bit value to its 32-bit field in b. This array and names below are
  // matched by index, so an addition goes into both at the same place; otherwise an error would
  // blame the wrong column.
  const std::pair<std::int64_t, std::int32_t*> narrowed[] = {
      {raw.ratchet_calibration_version, &b.ratchet_calibration_version},
      {raw.calibration_corpus_n, &b.calibration_corpus_n},
      {raw.sample_size_gate, &b.sample_size_gate}};
  const std::string_view names[] = {"ratchet_calibration_version", "calibration_corpus_n",
                                    "sample_size_gate"};
  // With sample_size_gate stored as 3000000000, rounds 0 and 1 fill their fields, then round 2
  // fails with "morvalens_derived_calibration_bundles.sample_size_gate 3000000000 out of i32
  // range" and b is discarded.
  for (std::size_t i = 0; i < std::size(narrowed); ++i) {
    auto v = stored_i32(narrowed[i].first, CALIBRATION_TABLE, names[i]);
    MORVA_TRY(v);
    *narrowed[i].second = *v;
  }
  // The record keeps float precision: a stored 0.1 becomes about 0.1000000015, so do not expect
  // exact equality with the stored number.
  b.manifold_threshold_global = static_cast<float>(raw.manifold_threshold_global);
  b.is_current = raw.is_current != 0;
  b.projection_version = std::move(raw.projection_version);
  b.calibration_corpus_sha256 = std::move(raw.calibration_corpus_sha256);
  b.canonical_bytes = std::move(raw.canonical_bytes);
  b.ed25519_sig = std::move(raw.ed25519_sig);
  b.ml_dsa_65_sig = std::move(raw.ml_dsa_65_sig);
  b.signing_key_id = std::move(raw.signing_key_id);
  return b;
}

std::expected<std::optional<CalibrationRowRaw>, SqliteError> sqlite_query_calibration_bundle(
    SqliteStatement& stmt, std::int64_t version) {
  return single_row(stmt, 1, sqlite_row_to_calibration_raw,
                    [version](SqliteStatement& s) { return s.bind_int64(1, version); });
}

// Expects 0 parameters and passes an empty bind function, so a statement that declares ?1 is
// refused before it runs.
std::expected<std::optional<CalibrationRowRaw>, SqliteError> sqlite_query_current_calibration_bundle(
    SqliteStatement& stmt) {
  return single_row(stmt, 0, sqlite_row_to_calibration_raw, {});
}

std::expected<std::optional<Bytes>, SqliteError> sqlite_query_calibration_canonical_bytes(
    SqliteStatement& stmt, std::int64_t version) {
  return single_row(stmt, 1, first_blob, [version](SqliteStatement& s) { return s.bind_int64(1, version); });
}

// The id is bound as text without UUID parsing, so the caller must pass the spelling the column
// holds; another form of the same UUID is a different string.
std::expected<std::optional<Bytes>, SqliteError> sqlite_query_detection_canonical_bytes(
    SqliteStatement& stmt, std::string_view detection_id) {
  return single_row(stmt, 1, first_blob,
                    [detection_id](SqliteStatement& s) { return s.bind_text(1, detection_id); });
}

std::expected<std::optional<std::string>, SqliteError> sqlite_query_edge_detection_row_hash(
    SqliteStatement& stmt, std::string_view detection_id) {
  return single_row(stmt, 1, first_text,
                    [detection_id](SqliteStatement& s) { return s.bind_text(1, detection_id); });
}

}  // namespace morva::persist::store
