// The edge detection event: one verdict of a detector at the edge about one federation key (the
// suspect, not the detector), as `put_edge_detection_event` takes it and
// `get_edge_detection_events` returns it.
//
// Invariants: all eleven members are required and always written, in declaration order;
// `observed_at` is written in UTC with the letter Z; `evidence` is any JSON value (null
// included) and is written back unchanged; `severity` and `detector_kind` are free text.
// Not here: signature checks, the row hash (the producer's), the replay rule and the UUID check
// of the Postgres store; the filter record (EdgeEventFilterJson, analytics_filters.hpp).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct EdgeDetectionEvent {
  std::string detection_id;  // a UUID in text form, by the producer's convention
  std::string tenant_id;
  std::string detector_kind;   // e.g. "unconsented_external_probe"
  std::string subject_key_id;  // the key the verdict is about
  Timestamp observed_at;
  json::Value evidence;
  std::string severity;  // e.g. "warn"; not the `Severity` enumeration
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;  // the producer's claim, stored as given
  std::string persist_row_hash;     // the producer's; compared on a replay
  bool operator==(const EdgeDetectionEvent&) const = default;
};

// put_edge_detection_event's `event_json`, or "EdgeDetectionEvent JSON decode: {reader}".
[[nodiscard]] std::expected<EdgeDetectionEvent, TraceRowError> decode_edge_detection_event_json(
    std::string_view text);
// get_edge_detection_events' `filter_json`, or "EdgeEventFilter JSON decode: {reader}".
[[nodiscard]] std::expected<EdgeEventFilterJson, TraceRowError> decode_edge_event_filter_json(
    std::string_view text);

}  // namespace morva::persist::records

// json::read_text<EdgeDetectionEvent>, json::write_compact (one event or the listing's array).
extern template struct morva::json::Codecs<morva::persist::records::EdgeDetectionEvent>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::EdgeDetectionEvent>>;
