// JSON declaration of the calibration bundle; the record machinery derives reader and writer.
#include "persist/records/traces/calibration_bundle.hpp"

#include "base/json/record.hpp"

using morva::persist::records::CalibrationBundle;

// Maps the calibration bundle's members to their JSON names and turns JSON text into a bundle or a
// row error. The field tuple drives reading and writing alike, so its order is the written order.
// Decoding runs the generated reader and wraps its error text in a malformed-JSON error.
template <>
struct morva::json::Record<CalibrationBundle> {
  using T = CalibrationBundle;
  static constexpr std::string_view name = "CalibrationBundle";
  // A member's default in the struct never stands in for a missing JSON member: without is_current
  // the text is refused, not read as false.
  static constexpr auto fields = std::tuple{
      required("ratchet_calibration_version", &T::ratchet_calibration_version),
      required("projection_version", &T::projection_version),
      required("calibrated_at", &T::calibrated_at),
      required("calibration_corpus_sha256", &T::calibration_corpus_sha256),
      required("calibration_corpus_n", &T::calibration_corpus_n),
      required("sample_size_gate", &T::sample_size_gate),
      required("manifold_threshold_global", &T::manifold_threshold_global),
      required("projection_metadata", &T::projection_metadata),
      required("cohort_centroids", &T::cohort_centroids),
      required("is_current", &T::is_current),
      required("canonical_bytes", &T::canonical_bytes),
      required("ed25519_sig", &T::ed25519_sig),
      required("ml_dsa_65_sig", &T::ml_dsa_65_sig),
      required("signing_key_id", &T::signing_key_id),
      required("inserted_at", &T::inserted_at),
  };
};

// Supplies the definitions that the header's extern template declaration promises; it must follow
// the Record specialization it is generated from.
template struct morva::json::Codecs<CalibrationBundle>;

namespace morva::persist::records {

std::expected<CalibrationBundle, TraceRowError> decode_calibration_bundle_json(std::string_view text) {
  auto bundle = json::read_text<CalibrationBundle>(text);
  if (!bundle)
    return std::unexpected<TraceRowError>(
        TraceRowError::MalformedJson{"CalibrationBundle JSON decode: " + bundle.error().text()});
  return std::move(*bundle);
}

}  // namespace morva::persist::records
