// The positional reader that keeps the first failure, and the bundle built from it.
#include "persist/store/postgres/pg_calibration_bundle_rows.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <optional>

namespace morva::persist::store {

// Builds a calibration bundle from a row by column position, through a small reader that remembers
// the first failure. The decoder issues all its reads in a row without checking each one; once a
// read has failed, the later ones do nothing. The error is collected once at the end and decides
// whether the bundle is returned. The select list, the name table and the read positions must
// therefore stay in the same order.
const std::string_view CALIBRATION_BUNDLE_COLUMNS =
    "ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, "
    "cohort_centroids, "
    "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at";

namespace {

// Indexed by read position and used only to name the column in an error. A name out of step with
// the select list would blame the wrong column.
constexpr std::array<std::string_view, 15> BUNDLE_COLUMN_NAMES = {"ratchet_calibration_version",
                                                                  "projection_version",
                                                                  "calibrated_at",
                                                                  "calibration_corpus_sha256",
                                                                  "calibration_corpus_n",
                                                                  "sample_size_gate",
                                                                  "manifold_threshold_global",
                                                                  "projection_metadata",
                                                                  "cohort_centroids",
                                                                  "is_current",
                                                                  "canonical_bytes",
                                                                  "ed25519_sig",
                                                                  "ml_dsa_65_sig",
                                                                  "signing_key_id",
                                                                  "inserted_at"};

constexpr unsigned OID_FLOAT4 = 700;

// Reads positions in order and keeps the first failure; later reads are skipped.
class CalibrationBundleReader {
 public:
  explicit CalibrationBundleReader(PgRow row) : row_(row) {}

  // Leaves the target untouched when the read fails or is skipped.
  template <class T>
  void read(int position, T& out) {
    if (error_) return;
    auto v = pg_read<T>(row_, position);
    if (!v) {
      // The typed read's text carries its own "decode column N: " lead; keep only the reason.
      std::string_view text = v.error().message;
      // For position 4 the lead is "decode column 4: "; it is cut because fail adds a position of
      // its own. Text without that lead is kept whole.
      const std::string lead = fmt::format("decode column {}: ", position);
      if (text.starts_with(lead)) text.remove_prefix(lead.size());
      return fail(position, text);
    }
    out = std::move(*v);
  }

  // Parses the server's text straight into a float, so the value is never rounded by way of a
  // double.
  void read_float4(int position, float& out) {
    if (error_) return;
    const PgResult& result = *row_.result;
    if (position < 0 || position >= result.columns())
      return fail(position,
                  fmt::format("column index {} out of range for {} columns", position, result.columns()));
    // A double precision or numeric column is refused here even if its text would parse as a
    // float.
    if (result.column_type(position) != OID_FLOAT4)
      return fail(position,
                  fmt::format("cannot read SQL type with oid {} as f32", result.column_type(position)));
    if (result.is_null(row_.row, position)) return fail(position, "unexpected NULL for f32");
    std::string_view t = result.text(row_.row, position);
    // Postgres prints these three values as words, so they are matched before the number parser
    // runs.
    if (t == "NaN") {
      out = std::numeric_limits<float>::quiet_NaN();
    } else if (t == "Infinity") {
      out = std::numeric_limits<float>::infinity();
    } else if (t == "-Infinity") {
      out = -std::numeric_limits<float>::infinity();
    } else {
      // The whole text must be used up: "0.25" passes, while "0.25x" or an empty text fails.
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      if (ec != std::errc() || end != t.data() + t.size())
        fail(position, fmt::format("invalid f32 text \"{}\"", t));
    }
  }

  // Call it once, after the last read, since it moves the stored error out.
  [[nodiscard]] std::optional<DerivedError> take_error() { return std::move(error_); }

 private:
  // Both readers return early once an error is set, so this never overwrites an earlier failure.
  void fail(int position, std::string_view reason) {
    error_ = DerivedError(
        DerivedError::Backend{fmt::format("error retrieving column {}: calibration_bundles.{}: {}", position,
                                          BUNDLE_COLUMN_NAMES[static_cast<std::size_t>(position)], reason)});
  }

  PgRow row_;
  std::optional<DerivedError> error_;
};

}  // namespace

std::expected<records::CalibrationBundle, DerivedError> pg_row_to_calibration_bundle(PgRow row) {
  records::CalibrationBundle b;
  CalibrationBundleReader r(row);
  // Each number is an index into CALIBRATION_BUNDLE_COLUMNS. If position 6 fails, positions 7 to
  // 14 are skipped.
  r.read(0, b.ratchet_calibration_version);
  r.read(1, b.projection_version);
  r.read(2, b.calibrated_at);
  r.read(3, b.calibration_corpus_sha256);
  r.read(4, b.calibration_corpus_n);
  r.read(5, b.sample_size_gate);
  r.read_float4(6, b.manifold_threshold_global);
  r.read(7, b.projection_metadata);
  r.read(8, b.cohort_centroids);
  r.read(9, b.is_current);
  r.read(10, b.canonical_bytes);
  r.read(11, b.ed25519_sig);
  r.read(12, b.ml_dsa_65_sig);
  r.read(13, b.signing_key_id);
  r.read(14, b.inserted_at);
  // Must come before the bundle is returned, because after a failure some of its fields were never
  // filled.
  if (auto error = r.take_error()) return std::unexpected(std::move(*error));
  return b;
}

}  // namespace morva::persist::store
