// Detection-event and calibration-bundle rows on SQLite: one table of good and damaged literal
// rows per decoder (raw read, then conversion), and the listing and single-row reads on the
// migrated schema.
#include "persist/store/sqlite/sqlite_detection_rows.hpp"

#include "base/test_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace sqlite_detection_rows_cases {

using Cols = testing::LiteralColumns;
using testing::with_changes;

// The one row of "SELECT {expr} AS {name}, ..." on `db`, decoded by `decode`.
template <class Decode>
auto decode_literal(SqliteDb& db, const Cols& cols, Decode decode) {
  // Named rather than passed as a temporary, because the failure messages below print the same
  // text that was prepared.
  const std::string sql = testing::literal_select(cols);
  auto stmt = db.prepare(sql);
  // EXPECT, not ASSERT: GoogleTest's ASSERT macros return without a value, so they do not compile
  // in a function that returns a result.
  EXPECT_TRUE(stmt.has_value()) << sql;
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  // `decode` runs while the statement still stands on its row. The statement dies on return, so
  // whatever `decode` gives back must own its data, as the record types and error strings used
  // here do.
  return decode(*stmt);
}

// The one spelling expected from `to_string()`. The upper-case and the braced id in the case table
// have to come back in this form too.
constexpr const char* UUID_LOWER = "6f1c1b8e-6a2a-4c55-9d43-0a6c1f1e2d3b";

// Each value is an SQL expression, not a plain string, so the literal picks SQLite's storage
// class: quotes give TEXT, x'..' gives BLOB, bare digits give INTEGER. An empty expression stands
// for a column that is absent. Two values are deliberately awkward: the payload 'null ' has a
// trailing space and must still parse as JSON null, and `ts` carries a +02:00 offset.
const Cols DETECTION = {
    {"detection_id", fmt::format("'{}'", UUID_LOWER)},
    {"trace_id", "'trace-1'"},
    {"body_sha256", "x'ab01'"},
    {"detector", "'drift'"},
    {"severity", "'warning'"},
    {"cohort_cell", "'{\"region\":\"eu\"}'"},
    {"conformity_variant", "'indeterminate'"},
    {"conformity_payload", "'null '"},
    {"lens_core_version", "'1.2.0'"},
    {"ratchet_calibration_version", "7"},
    {"canonical_bytes", "x'0a0b'"},
    {"ed25519_sig", "x'11'"},
    {"ml_dsa_65_sig", "x'22'"},
    {"signing_key_id", "'k1'"},
    {"ts", "'2030-01-02T03:04:05+02:00'"},
};

// Runs both decoding steps and flattens their different error types into one string. Failures of
// the first step get the prefix "raw: ", while those of the conversion start with "backend: " by
// themselves, so a case can state which step must refuse the row.
std::expected<records::DetectionEvent, std::string> detect(const SqliteStatement& row) {
  auto raw = sqlite_row_to_detection_raw(row);
  if (!raw) return std::unexpected("raw: " + raw.error().message);
  auto event = detection_event_from_sqlite_raw(std::move(*raw));
  if (!event) return std::unexpected(event.error().message());
  return std::move(*event);
}

// The unchanged row is checked field by field here. The parameterised cases below each change only
// a few columns of it, so their failures mean something only while this row decodes.
TEST(SqliteDetectionRow, GoodAndDamagedRows) {
  SqliteDb db = testing::open_memory_sqlite();
  auto good = decode_literal(db, DETECTION, detect);
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->detection_id.to_string(), UUID_LOWER);
  EXPECT_EQ(good->severity, records::Severity::warning);
  EXPECT_EQ(good->conformity_variant, records::MeasurementStatus::indeterminate);
  EXPECT_EQ(json::write_compact(good->cohort_cell), R"({"region":"eu"})");
  EXPECT_TRUE(good->conformity_payload.is_null());
  // The offset is applied, not dropped: 03:04:05+02:00 is 01:04:05 in UTC.
  EXPECT_EQ(good->ts, *parse_rfc3339("2030-01-02T01:04:05Z"));
  EXPECT_EQ(good->ratchet_calibration_version, 7);
  EXPECT_EQ(good->body_sha256, (Bytes{0xab, 0x01}));
  EXPECT_EQ(good->canonical_bytes, (Bytes{0x0a, 0x0b}));
  EXPECT_EQ(good->signing_key_id, "k1");

  // The raw failures name the column that failed.
  EXPECT_NE(
      decode_literal(db, with_changes(DETECTION, {{"trace_id", "NULL"}}), detect).error().find("trace_id"),
      std::string::npos);
  // Here the column is left out of the select altogether, unlike the NULL above. The read by name
  // must report that as an error that names the column.
  EXPECT_NE(decode_literal(db, with_changes(DETECTION, {{"signing_key_id", ""}}), detect)
                .error()
                .find("signing_key_id"),
            std::string::npos);
}

// One damaged or unusual row, given as the columns that differ from DETECTION. Failure texts are
// compared as prefixes, so a case can stop where the parser's own wording begins.
struct DetectionCase {
  const char* name;
  Cols changes;
  std::string outcome;  // "ok", or the start of the failure's text
};

const std::vector<DetectionCase>& detection_cases() {
  // Cases with two bad columns pin the order of the checks: with severity 'high' and cell '{' the
  // severity text must come out. The large version is 2^32 + 7, whose low 32 bits are 7, the good
  // row's value, so a plain narrowing cast would give a believable result instead of the error.
  // The rows expected to fail with "raw: " show that NULL, text in place of a blob and text in
  // place of an integer are not converted.
  static const std::vector<DetectionCase> cases = {
      {"upper-case hyphenated id", {{"detection_id", "'6F1C1B8E-6A2A-4C55-9D43-0A6C1F1E2D3B'"}}, "ok"},
      {"braced id", {{"detection_id", "'{6f1c1b8e-6a2a-4c55-9d43-0a6c1f1e2d3b}'"}}, "ok"},
      {"critical, numeric", {{"severity", "'critical'"}, {"conformity_variant", "'numeric'"}}, "ok"},
      {"id not a UUID", {{"detection_id", "'det-1'"}}, "backend: detection_id not a UUID: "},
      {"severity with a capital", {{"severity", "'Warning'"}}, "backend: unknown severity in DB: Warning"},
      {"variant unknown",
       {{"conformity_variant", "'numeric '"}},
       "backend: unknown conformity_variant in DB: numeric "},
      {"severity decides before the cell",
       {{"severity", "'high'"}, {"cohort_cell", "'{'"}},
       "backend: unknown severity in DB: high"},
      {"cell not JSON", {{"cohort_cell", "'{'"}}, "backend: cohort_cell decode: "},
      {"payload not JSON", {{"conformity_payload", "'1 2'"}}, "backend: conformity_payload decode: "},
      {"time that does not read",
       {{"ts", "'2030-01-02 03:04:05'"}},
       "backend: morvalens_derived_detection_events.ts \"2030-01-02 03:04:05\" does not read as RFC 3339"},
      {"version past 32 bits keeps nothing of it",
       {{"ratchet_calibration_version", "4294967303"}},
       "backend: morvalens_derived_detection_events.ratchet_calibration_version 4294967303 out of i32 range"},
      {"erased row: trace_id NULL", {{"trace_id", "NULL"}, {"body_sha256", "NULL"}}, "raw: "},
      {"digest kept as text", {{"body_sha256", "'ab01'"}}, "raw: "},
      {"version as text", {{"ratchet_calibration_version", "'7'"}}, "raw: "},
      {"missing column", {{"signing_key_id", ""}}, "raw: "},
  };
  return cases;
}

class SqliteDetectionRows : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(SqliteDetectionRows, GoodAndDamagedRows) {
  const DetectionCase& c = GetParam();
  SqliteDb db = testing::open_memory_sqlite();
  auto got = decode_literal(db, with_changes(DETECTION, c.changes), detect);
  // "ok" is a marker and not a message, so it is handled before the prefix check. All accepted
  // rows must still give the same id, whatever spelling was stored.
  if (c.outcome == "ok") {
    EXPECT_TRUE(got.has_value()) << got.error();
    if (got) {
      EXPECT_EQ(got->detection_id.to_string(), UUID_LOWER);
    }
    return;
  }
  // Must stop the test when a row was accepted: `error()` may not be called on a result that holds
  // a value.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with(c.outcome)) << got.error();
}

// The table is passed twice, once for the parameters and once for the test names, which come from
// the `name` field. Names therefore have to stay distinct, since GoogleTest refuses duplicates
// within a suite.
INSTANTIATE_TEST_SUITE_P(Rows, SqliteDetectionRows, ::testing::ValuesIn(detection_cases()),
                         morva::test::row_names(detection_cases(), &DetectionCase::name));

// The good bundle row, again as SQL expressions. The empty blob x'' is a value and not NULL, so it
// must read as zero bytes. The two times use different RFC 3339 forms: "+00:00" without a
// fraction, and "Z" with half a second.
const Cols BUNDLE = {
    {"ratchet_calibration_version", "3"},
    {"projection_version", "'crc-v1'"},
    {"calibrated_at", "'2024-05-01T12:00:00+00:00'"},
    {"calibration_corpus_sha256", "'c0'"},
    {"calibration_corpus_n", "100"},
    {"sample_size_gate", "30"},
    {"manifold_threshold_global", "0.1"},
    {"projection_metadata", "'{\"k\":[1,2]}'"},
    {"cohort_centroids", "'[]'"},
    {"is_current", "1"},
    {"canonical_bytes", "x'0a0b'"},
    {"ed25519_sig", "x'11'"},
    {"ml_dsa_65_sig", "x''"},
    {"signing_key_id", "'k1'"},
    {"inserted_at", "'2024-05-01T12:00:05.5Z'"},
};

// The bundle counterpart of `detect`, with the same "raw: " prefix to keep the two steps apart.
std::expected<records::CalibrationBundle, std::string> calibrate(const SqliteStatement& row) {
  auto raw = sqlite_row_to_calibration_raw(row);
  if (!raw) return std::unexpected("raw: " + raw.error().message);
  auto bundle = calibration_bundle_from_sqlite_raw(std::move(*raw));
  if (!bundle) return std::unexpected(bundle.error().message());
  return std::move(*bundle);
}

TEST(SqliteCalibrationRow, GoodAndDamagedRows) {
  SqliteDb db = testing::open_memory_sqlite();
  auto good = decode_literal(db, BUNDLE, calibrate);
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->ratchet_calibration_version, 3);
  EXPECT_EQ(good->calibration_corpus_n, 100);
  EXPECT_EQ(good->sample_size_gate, 30);
  // 0.1 has no exact binary form, so the stored double and its single-precision rounding differ.
  // The expected value has to be the float literal.
  EXPECT_EQ(good->manifold_threshold_global, 0.1f);  // rounded to single precision
  EXPECT_EQ(json::write_compact(good->projection_metadata), R"({"k":[1,2]})");
  EXPECT_TRUE(good->is_current);
  EXPECT_EQ(good->inserted_at, *parse_rfc3339("2024-05-01T12:00:05.5Z"));
  EXPECT_TRUE(good->ml_dsa_65_sig.empty());

  // The bare literal 1 has storage class INTEGER, not REAL. The threshold must accept it and give
  // 1.0, while the text '0.25' is refused in the cases below.
  auto integer_threshold = decode_literal(
      db, with_changes(BUNDLE, {{"manifold_threshold_global", "1"}, {"is_current", "0"}}), calibrate);
  ASSERT_TRUE(integer_threshold.has_value()) << integer_threshold.error();
  EXPECT_EQ(integer_threshold->manifold_threshold_global, 1.0f);
  EXPECT_FALSE(integer_threshold->is_current);
  // The flag is not limited to 0 and 1: 2 also reads as true.
  EXPECT_TRUE(decode_literal(db, with_changes(BUNDLE, {{"is_current", "2"}}), calibrate)->is_current);
}

// Like DetectionCase, but with no accepted outcome: each row of this table must fail, and
// `failure` is the start of its text.
struct CalibrationCase {
  const char* name;
  Cols changes;
  std::string failure;
};

const std::vector<CalibrationCase>& calibration_cases() {
  // The integer cases sit just past the limits. 2147483648 is one above the largest 32-bit value
  // and -2147483649 one below the smallest. 4294967299 is 2^32 + 3, whose low bits equal the good
  // row's version 3, so truncation would go unseen without this case. The row with both JSON
  // columns damaged fixes that the metadata is decoded first.
  static const std::vector<CalibrationCase> cases = {
      {"metadata not JSON", {{"projection_metadata", "'{'"}}, "backend: projection_metadata decode: "},
      {"metadata decides before centroids",
       {{"projection_metadata", "''"}, {"cohort_centroids", "'x'"}},
       "backend: projection_metadata decode: "},
      {"centroids not JSON", {{"cohort_centroids", "'[1,'"}}, "backend: cohort_centroids decode: "},
      {"calibrated_at does not read",
       {{"calibrated_at", "'2024-05-01'"}},
       "backend: morvalens_derived_calibration_bundles.calibrated_at \"2024-05-01\" does not read as RFC "
       "3339"},
      {"inserted_at does not read",
       {{"inserted_at", "'now'"}},
       "backend: morvalens_derived_calibration_bundles.inserted_at \"now\" does not read as RFC 3339"},
      {"version past 32 bits",
       {{"ratchet_calibration_version", "4294967299"}},
       "backend: morvalens_derived_calibration_bundles.ratchet_calibration_version 4294967299 out of i32 "
       "range"},
      {"corpus size past 32 bits",
       {{"calibration_corpus_n", "2147483648"}},
       "backend: morvalens_derived_calibration_bundles.calibration_corpus_n 2147483648 out of i32 range"},
      {"gate below 32 bits",
       {{"sample_size_gate", "-2147483649"}},
       "backend: morvalens_derived_calibration_bundles.sample_size_gate -2147483649 out of i32 range"},
      {"threshold as text", {{"manifold_threshold_global", "'0.25'"}}, "raw: "},
      {"flag NULL", {{"is_current", "NULL"}}, "raw: "},
      {"canonical bytes as text", {{"canonical_bytes", "'0a0b'"}}, "raw: "},
      {"missing column", {{"inserted_at", ""}}, "raw: "},
  };
  return cases;
}

class SqliteCalibrationRows : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(SqliteCalibrationRows, DamagedRows) {
  const CalibrationCase& c = GetParam();
  SqliteDb db = testing::open_memory_sqlite();
  auto got = decode_literal(db, with_changes(BUNDLE, c.changes), calibrate);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with(c.failure)) << got.error();
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteCalibrationRows, ::testing::ValuesIn(calibration_cases()),
                         morva::test::row_names(calibration_cases(), &CalibrationCase::name));

// The migrated schema: the statements prepare, the reads find and miss rows, listings leave
// erased rows out and fail whole on one bad row.
class SqliteDetectionStore : public ::testing::Test {
 protected:
  // SQLite tests a CHECK when a row is written, so this has to run before a test's first insert.
  void SetUp() override {
    // Damaged words need the table's own CHECK constraints out of the way.
    b.sqlite_exec("PRAGMA ignore_check_constraints = ON");
  }

  // `n` feeds three columns: the end of the id, the single canonical byte and the second of `ts`.
  // With n = 3 the id ends in 000000000003, the bytes are x'03' and the time is 00:00:03, so
  // ordering by `ts` is ordering by `n`. Keep `n` between 0 and 59, or the time no longer reads.
  // An erased row gets NULL in the three content columns and a time in `erased_at`.
  void insert_detection(int n, const std::string& severity, bool erased = false) {
    b.sqlite_exec(fmt::format(
        "INSERT INTO morvalens_derived_detection_events (detection_id, trace_id, body_sha256, detector, "
        "severity, "
        "cohort_cell, conformity_variant, conformity_payload, lens_core_version, "
        "ratchet_calibration_version, "
        "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts, erased_at) VALUES "
        "('00000000-0000-4000-8000-{:012}', {}, {}, 'drift', '{}', '{{}}', 'numeric', '0.5', '1.0', 1, {}, "
        "zeroblob(64), zeroblob(3309), 'k1', '2030-01-01T00:00:{:02}+00:00', {})",
        n, erased ? "NULL" : "'t1'", erased ? "NULL" : "zeroblob(32)", severity,
        erased ? "NULL" : fmt::format("x'{:02x}'", n), n, erased ? "'2030-02-01T00:00:00+00:00'" : "NULL"));
  }
  // `version` is used twice, as the key and as the one canonical byte: 4 gives x'04'. A read of
  // the bytes can thus be traced to its row. The doubled braces are fmt's escape and store the
  // JSON text {}.
  void insert_bundle(int version, bool current) {
    b.sqlite_exec(fmt::format(
        "INSERT INTO morvalens_derived_calibration_bundles (ratchet_calibration_version, projection_version, "
        "calibrated_at, calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, "
        "manifold_threshold_global, projection_metadata, cohort_centroids, is_current, canonical_bytes, "
        "ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at) VALUES ({0}, 'crc-v1', "
        "'2024-05-01T12:00:00+00:00', 'c0', 10, 5, 0.25, '{{}}', '[]', {1}, x'{0:02x}', zeroblob(64), "
        "zeroblob(3309), 'k1', '2024-05-01T12:00:00+00:00')",
        version, current ? 1 : 0));
  }

  // Reads in the two steps that the row functions are made for: raw rows are collected under the
  // connection lock, and JSON, UUID and time parsing happens once the lock is gone. Errors of
  // either step come back as text.
  std::expected<std::vector<records::DetectionEvent>, std::string> list() {
    std::vector<DetectionRowRaw> raws;
    {
      auto conn = b.sqlite().lock();
      // The listing select already ends in its WHERE clause, so an ordering can be appended
      // directly. Without it SQLite promises no row order, and the tests below index into the
      // result.
      auto stmt = conn->prepare(std::string(SQLITE_DETECTION_LISTING_SELECT) + " ORDER BY ts");
      if (!stmt) return std::unexpected(stmt.error().message);
      while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().message);
        // A successful step that yields false means the rows are used up, which is different from
        // the failed step tested above.
        if (!*row) break;
        auto raw = sqlite_row_to_detection_raw(*stmt);
        if (!raw) return std::unexpected(raw.error().message);
        // The raw row owns its strings and bytes, so it stays valid when the next step overwrites
        // the statement's current row.
        raws.push_back(std::move(*raw));
      }
    }
    auto events = detection_events_from_sqlite_raw(std::move(raws));
    if (!events) return std::unexpected(events.error().message());
    return std::move(*events);
  }

  testing::DualBackends b;
};

TEST_F(SqliteDetectionStore, ListingLeavesErasedRowsOutAndFailsWholeOnOneBadRow) {
  insert_detection(1, "info");
  insert_detection(2, "critical", /*erased=*/true);
  insert_detection(3, "warning");
  auto listed = list();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Three rows were inserted and the erased one is missing. Had the SQL let it through, its NULL
  // `trace_id` would have made the raw read fail, not just changed the count.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].canonical_bytes, (Bytes{0x01}));
  EXPECT_EQ((*listed)[1].severity, records::Severity::warning);

  // Row 6 differs from a valid severity only by its capital letter and has good rows on both
  // sides. The listing must give the error alone, not the rows converted before it.
  for (int n = 4; n <= 10; ++n) insert_detection(n, n == 6 ? "Critical" : "info");
  auto failed = list();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "backend: unknown severity in DB: Critical");
}

TEST_F(SqliteDetectionStore, SingleRowReads) {
  // The edge row below names "k-edge" in two key columns, so the key is inserted first.
  testing::insert_fixture_key(b.sqlite(), "k-edge");
  b.sqlite_exec(
      "INSERT INTO edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, "
      "observed_at, "
      "evidence, severity, signature, signing_key_id, persist_row_hash) VALUES ('e1', 't', 'kind', 'k-edge', "
      "'2030-01-01T00:00:00+00:00', '{}', 'info', 'sig', 'k-edge', 'hash-e1')");
  insert_detection(1, "info");
  insert_bundle(4, false);
  // The connection is held from here to the end of the test, and the later insert runs on `conn`
  // itself. Statements are declared after it and so are destroyed before it.
  auto conn = b.sqlite().lock();
  auto prepared = [&](std::string_view sql) {
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    return std::move(*stmt);
  };

  {
    // The inner block ends this statement before the insert below changes the table.
    auto stmt = prepared(SQLITE_CURRENT_CALIBRATION_SQL);
    auto none = sqlite_query_current_calibration_bundle(stmt);
    ASSERT_TRUE(none.has_value()) << none.error().message;
    // Two layers are checked: the outer result succeeded and the inner optional is empty. Finding
    // no row is an answer, not an error.
    EXPECT_FALSE(none->has_value()) << "no current bundle yet";
  }
  // Copies bundle 4 as bundle 5. Without a column list SQLite matches the values by position, so
  // the select must name one value for each table column, in the table's order. Only 5, 1 and
  // x'05' replace the version, the current flag and the canonical bytes.
  ASSERT_TRUE(
      conn->execute_script(
              "INSERT INTO morvalens_derived_calibration_bundles SELECT 5, projection_version, "
              "calibrated_at, "
              "calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, manifold_threshold_global, "
              "projection_metadata, cohort_centroids, 1, x'05', ed25519_sig, ml_dsa_65_sig, signing_key_id, "
              "inserted_at FROM morvalens_derived_calibration_bundles WHERE ratchet_calibration_version = 4")
          .has_value());

  auto current_stmt = prepared(SQLITE_CURRENT_CALIBRATION_SQL);
  auto current = sqlite_query_current_calibration_bundle(current_stmt);
  ASSERT_TRUE(current.has_value() && current->has_value());
  EXPECT_EQ((*current)->ratchet_calibration_version, 5);

  auto by_version_stmt = prepared(SQLITE_CALIBRATION_BY_VERSION_SQL);
  auto by_version = sqlite_query_calibration_bundle(by_version_stmt, 4);
  ASSERT_TRUE(by_version.has_value() && by_version->has_value());
  // Moves the raw row out from under the result and the optional, so `by_version` must not be read
  // afterwards.
  auto bundle = calibration_bundle_from_sqlite_raw(std::move(**by_version));
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_FALSE(bundle->is_current) << "a read by version does not need the current bundle";
  EXPECT_EQ(bundle->manifold_threshold_global, 0.25f);
  // The read takes one step and leaves the statement on its row. SQLite refuses to bind a
  // parameter on a statement in that state, so it has to be reset before the next version is
  // bound.
  by_version_stmt.reset();
  auto missing = sqlite_query_calibration_bundle(by_version_stmt, 99);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto bytes_stmt = prepared(SQLITE_CALIBRATION_CANONICAL_BYTES_SQL);
  auto bytes = sqlite_query_calibration_canonical_bytes(bytes_stmt, 5);
  ASSERT_TRUE(bytes.has_value() && bytes->has_value());
  EXPECT_EQ(**bytes, (Bytes{0x05}));

  auto detection_stmt = prepared(SQLITE_DETECTION_CANONICAL_BYTES_SQL);
  // This is the id that `insert_detection(1, ...)` formats, and the byte expected below is the
  // same 1.
  auto detection =
      sqlite_query_detection_canonical_bytes(detection_stmt, "00000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(detection.has_value() && detection->has_value());
  EXPECT_EQ(**detection, (Bytes{0x01}));

  auto hash_stmt = prepared(SQLITE_EDGE_DETECTION_ROW_HASH_SQL);
  auto hash = sqlite_query_edge_detection_row_hash(hash_stmt, "e1");
  ASSERT_TRUE(hash.has_value() && hash->has_value());
  EXPECT_EQ(**hash, "hash-e1");
  // Reset for the same reason as above, before a second id is bound.
  hash_stmt.reset();
  auto no_hash = sqlite_query_edge_detection_row_hash(hash_stmt, "e2");
  ASSERT_TRUE(no_hash.has_value());
  EXPECT_FALSE(no_hash->has_value());

  // A statement with another parameter count is refused before it runs.
  auto wrong_stmt = prepared(SQLITE_DETECTION_CANONICAL_BYTES_SQL);
  // The SQL has one parameter and this read binds none. SQLite would treat the unbound parameter
  // as NULL, which equals nothing, so without the count check the mistake would look like an
  // ordinary missing row.
  auto wrong = sqlite_query_current_calibration_bundle(wrong_stmt);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "Wrong number of parameters passed to query. Got 0, needed 1");
}

}  // namespace sqlite_detection_rows_cases
}  // namespace
}  // namespace morva::persist::store
