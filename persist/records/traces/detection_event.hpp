// The scoring service's signed detection event, as put_detection_event takes it and
// get_detection_events returns it (a JSON array, newest first).
//
// Invariants: all fifteen members are required and always written, in declaration order; only
// `cohort_cell` and `conformity_payload` take null (as one JSON value among others, written back
// unchanged). `detection_id` reads in any standard UUID form and is written lower-case
// hyphenated; byte members are JSON arrays of integers 0..255. The reader checks kinds only: no
// byte-array lengths, no signature, no relation between `canonical_bytes` and the rest.
// An erased event (its `trace_id`, `body_sha256` and `canonical_bytes` cleared by the erasure of
// an agent's traces) has no form here: the stored-row readers leave such rows out of the listing
// rather than write members this reader would refuse.
// Not here: the signature check, the idempotent insert, the filter (EventFilterJson,
// analytics_filters.hpp).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct DetectionEvent {
  Uuid detection_id;
  std::string trace_id;
  Bytes body_sha256;  // 32 bytes when well formed; the store checks
  std::string detector;
  Severity severity = Severity::info;
  json::Value cohort_cell;  // the six cohort labels, shape unchecked
  MeasurementStatus conformity_variant = MeasurementStatus::numeric;
  json::Value conformity_payload;  // the score, or the reason
  std::string lens_core_version;
  std::int32_t ratchet_calibration_version = 0;  // the calibration bundle scored against
  Bytes canonical_bytes;                         // what both signatures sign
  Bytes ed25519_sig;
  Bytes ml_dsa_65_sig;
  std::string signing_key_id;
  Timestamp ts;
  bool operator==(const DetectionEvent&) const = default;
};

// put_detection_event's `event_json`: the event, or "DetectionEvent JSON decode: {reader}".
[[nodiscard]] std::expected<DetectionEvent, TraceRowError> decode_detection_event_json(std::string_view text);
// get_detection_events' `filter_json`: the filter, or "EventFilter JSON decode: {reader}".
[[nodiscard]] std::expected<EventFilterJson, TraceRowError> decode_event_filter_json(std::string_view text);

}  // namespace morva::persist::records

// json::write_compact of one event or of the listing's array.
extern template struct morva::json::Codecs<morva::persist::records::DetectionEvent>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::DetectionEvent>>;
