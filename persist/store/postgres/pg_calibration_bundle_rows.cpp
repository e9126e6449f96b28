#include "persist/store/postgres/pg_calibration_bundle_rows.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <stdexcept>

namespace morva::persist::store {

const std::string_view CALIBRATION_BUNDLE_COLUMNS =
    "ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, "
    "cohort_centroids, "
    "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at";

namespace {

[[noreturn]] void abandon(int position, std::string_view reason) {
  throw std::runtime_error(fmt::format("error retrieving column {}: {}", position, reason));
}

template <class T>
T unchecked(PgRow row, int position) {
  auto v = pg_read<T>(row, position);
  if (!v) {
    // The typed read's text carries its own "decode column N: " lead; keep only the reason.
    std::string_view text = v.error();
    std::string lead = fmt::format("decode column {}: ", position);
    if (text.starts_with(lead)) text.remove_prefix(lead.size());
    abandon(position, text);
  }
  return std::move(*v);
}

constexpr unsigned OID_FLOAT4 = 700;

float unchecked_float4(PgRow row, int position) {
  const PgResult& result = *row.result;
  if (position < 0 || position >= result.columns())
    abandon(position, fmt::format("column index {} out of range for {} columns", position, result.columns()));
  if (result.column_type(position) != OID_FLOAT4)
    abandon(position, fmt::format("cannot read SQL type with oid {} as f32", result.column_type(position)));
  if (result.is_null(row.row, position)) abandon(position, "unexpected NULL for f32");
  std::string_view t = result.text(row.row, position);
  if (t == "NaN") return std::numeric_limits<float>::quiet_NaN();
  if (t == "Infinity") return std::numeric_limits<float>::infinity();
  if (t == "-Infinity") return -std::numeric_limits<float>::infinity();
  float v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size())
    abandon(position, fmt::format("invalid f32 text \"{}\"", t));
  return v;
}

}  // namespace

records::CalibrationBundle pg_row_to_calibration_bundle(PgRow row) {
  records::CalibrationBundle b;
  b.ratchet_calibration_version = unchecked<std::int32_t>(row, 0);
  b.projection_version = unchecked<std::string>(row, 1);
  b.calibrated_at = unchecked<Timestamp>(row, 2);
  b.calibration_corpus_sha256 = unchecked<std::string>(row, 3);
  b.calibration_corpus_n = unchecked<std::int32_t>(row, 4);
  b.sample_size_gate = unchecked<std::int32_t>(row, 5);
  b.manifold_threshold_global = unchecked_float4(row, 6);
  b.projection_metadata = unchecked<json::Value>(row, 7);
  b.cohort_centroids = unchecked<json::Value>(row, 8);
  b.is_current = unchecked<bool>(row, 9);
  b.canonical_bytes = unchecked<Bytes>(row, 10);
  b.ed25519_sig = unchecked<Bytes>(row, 11);
  b.ml_dsa_65_sig = unchecked<Bytes>(row, 12);
  b.signing_key_id = unchecked<std::string>(row, 13);
  b.inserted_at = unchecked<Timestamp>(row, 14);
  return b;
}

}  // namespace morva::persist::store
