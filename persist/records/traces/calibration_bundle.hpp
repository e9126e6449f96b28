// The scoring service's signed calibration bundle, as put_calibration_bundle takes it and the two
// get methods return it.
//
// Invariants: all fifteen members are required and always written, in declaration order;
// `projection_metadata` and `cohort_centroids` take any JSON value (null included) and are
// written back unchanged; `manifold_threshold_global` keeps the nearest 32-bit float and is
// written in its shortest round-trip text ("1.0", "0.1"). The reader checks kinds and integer
// ranges only: positivity, signature lengths and the single current bundle are the stores'.
// Not here: the signature check, the current-flag transaction.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morva::persist::records {

struct CalibrationBundle {
  std::int32_t ratchet_calibration_version = 0;  // the number detection events stamp
  std::string projection_version;                // e.g. "crc-v1"
  Timestamp calibrated_at;
  std::string calibration_corpus_sha256;  // provenance; free text
  std::int32_t calibration_corpus_n = 0;
  std::int32_t sample_size_gate = 0;
  float manifold_threshold_global = 0;
  json::Value projection_metadata;
  json::Value cohort_centroids;
  bool is_current = false;
  Bytes canonical_bytes;  // what both signatures sign
  Bytes ed25519_sig;
  Bytes ml_dsa_65_sig;
  std::string signing_key_id;
  Timestamp inserted_at;  // as the producer states it
  bool operator==(const CalibrationBundle&) const = default;
};

// put_calibration_bundle's `bundle_json`: the bundle, or "CalibrationBundle JSON decode: {reader}".
[[nodiscard]] std::expected<CalibrationBundle, TraceRowError> decode_calibration_bundle_json(
    std::string_view text);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::CalibrationBundle>;
