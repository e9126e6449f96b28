// JSON declaration of the detection event; the UUID member has its own codec.
#include "persist/records/traces/detection_event.hpp"

#include "base/json/record.hpp"
#include "persist/records/uuid_member.hpp"

using morva::persist::records::DetectionEvent;
using morva::persist::records::UuidText;

// Maps the detection event to JSON and provides the two decoders for its event and filter
// arguments. The field table drives both reading and writing; the explicit instantiations below
// turn it into code for one event and for a list. Both decoders run the generic reader and turn
// its error into a `MalformedJson` row error with a prefix that tells which argument failed.
template <>
struct morva::json::Record<DetectionEvent> {
  using T = DetectionEvent;
  static constexpr std::string_view name = "DetectionEvent";
  // The order here is the written order and also the positions of the array form, so moving an
  // entry changes both.
  static constexpr auto fields = std::tuple{
      required<UuidText>("detection_id", &T::detection_id),
      required("trace_id", &T::trace_id),
      required("body_sha256", &T::body_sha256),
      required("detector", &T::detector),
      required("severity", &T::severity),
      required("cohort_cell", &T::cohort_cell),
      required("conformity_variant", &T::conformity_variant),
      required("conformity_payload", &T::conformity_payload),
      required("lens_core_version", &T::lens_core_version),
      required("ratchet_calibration_version", &T::ratchet_calibration_version),
      required("canonical_bytes", &T::canonical_bytes),
      required("ed25519_sig", &T::ed25519_sig),
      required("ml_dsa_65_sig", &T::ml_dsa_65_sig),
      required("signing_key_id", &T::signing_key_id),
      required("ts", &T::ts),
  };
};

// Matches the extern declaration in the header; it has to follow the specialisation above, which
// it uses.
template struct morva::json::Codecs<DetectionEvent>;
template struct morva::json::Codecs<std::vector<DetectionEvent>>;

namespace morva::persist::records {

std::expected<DetectionEvent, TraceRowError> decode_detection_event_json(std::string_view text) {
  auto event = json::read_text<DetectionEvent>(text);
  if (!event)
    return std::unexpected<TraceRowError>(
        TraceRowError::MalformedJson{"DetectionEvent JSON decode: " + event.error().text()});
  // Reached only with a value present, so the record can be moved out.
  return std::move(*event);
}

std::expected<EventFilterJson, TraceRowError> decode_event_filter_json(std::string_view text) {
  auto filter = json::read_text<EventFilterJson>(text);
  if (!filter)
    return std::unexpected<TraceRowError>(
        TraceRowError::MalformedJson{"EventFilter JSON decode: " + filter.error().text()});
  return std::move(*filter);
}

}  // namespace morva::persist::records
