// JSON declaration of the edge detection event; the record machinery derives reader and writer.
#include "persist/records/traces/edge_detection.hpp"

#include "base/json/record.hpp"

using morva::persist::records::EdgeDetectionEvent;

// Maps the edge detection event to JSON and provides the decoders for its event and filter
// arguments. One field table serves reading and writing, for single events and for lists. The
// decoders pass on the reader's message behind a prefix naming the argument, wrapped as a
// `MalformedJson` row error.
template <>
struct morva::json::Record<EdgeDetectionEvent> {
  using T = EdgeDetectionEvent;
  static constexpr std::string_view name = "EdgeDetectionEvent";
  // Entry order fixes both the written order and the array positions, and the number of entries is
  // the length the array form demands.
  static constexpr auto fields = std::tuple{
      required("detection_id", &T::detection_id),
      required("tenant_id", &T::tenant_id),
      required("detector_kind", &T::detector_kind),
      required("subject_key_id", &T::subject_key_id),
      required("observed_at", &T::observed_at),
      required("evidence", &T::evidence),
      required("severity", &T::severity),
      required("signature", &T::signature),
      required("signing_key_id", &T::signing_key_id),
      required("signature_verified", &T::signature_verified),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

// These pair with the extern declarations in the header and must stay below the specialisation
// they instantiate.
template struct morva::json::Codecs<EdgeDetectionEvent>;
template struct morva::json::Codecs<std::vector<EdgeDetectionEvent>>;

namespace morva::persist::records {

std::expected<EdgeDetectionEvent, TraceRowError> decode_edge_detection_event_json(std::string_view text) {
  auto event = json::read_text<EdgeDetectionEvent>(text);
  if (!event)
    return std::unexpected<TraceRowError>(
        TraceRowError::MalformedJson{"EdgeDetectionEvent JSON decode: " + event.error().text()});
  return std::move(*event);
}

// The filter's field table is not declared here; this adds just the error prefix.
std::expected<EdgeEventFilterJson, TraceRowError> decode_edge_event_filter_json(std::string_view text) {
  auto filter = json::read_text<EdgeEventFilterJson>(text);
  if (!filter)
    return std::unexpected<TraceRowError>(
        TraceRowError::MalformedJson{"EdgeEventFilter JSON decode: " + filter.error().text()});
  return std::move(*filter);
}

}  // namespace morva::persist::records
