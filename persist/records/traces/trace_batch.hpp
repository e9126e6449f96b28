// The body of a trace batch as an agent submits it for ingest: `BatchEnvelope` (the events, two
// batch timestamps, the batch trace level, the schema version, optional correlation metadata),
// its event `BatchEvent` (one signed trace with its level, tagged "complete_trace") and
// `CorrelationMetadata`.
//
// Invariants: the reader checks kinds only. An absent `trace_schema_version` is "2.7.legacy" and
// any text reads; an empty `events` list reads; neither is compared with the traces' own
// values. Written forms (write_compact in declaration order, to_value as a tree): the envelope
// always has its first five members and `correlation_metadata` only when present; an event is
// {"event_type":"complete_trace","trace":...,"trace_level":...}, tag first; metadata members
// appear only when present.
// Not here: the batch parser's checks (supported versions, non-empty events, component data),
// signature checks, the scrubber hand-over.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/traces/complete_trace.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::records {

// The one kind of batch event, "complete_trace": a trace and the level it was recorded at.
struct BatchEvent {
  CompleteTrace trace;
  TraceLevel trace_level = TraceLevel::generic;
  bool operator==(const BatchEvent&) const = default;
};

// Deployment and user context of a batch; every member optional free text (latitude and
// longitude included). Any prefix of the array form is complete.
struct CorrelationMetadata {
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_type;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> user_location;
  std::optional<std::string> user_timezone;
  std::optional<std::string> user_latitude;
  std::optional<std::string> user_longitude;
  bool operator==(const CorrelationMetadata&) const = default;
};

// Read from the raw bytes of a batch body (json::read_bytes). The array form needs its first
// four members.
struct BatchEnvelope {
  std::vector<BatchEvent> events;
  Timestamp batch_timestamp;
  Timestamp consent_timestamp;
  TraceLevel trace_level = TraceLevel::generic;
  TraceSchemaVersion trace_schema_version;
  std::optional<CorrelationMetadata> correlation_metadata;
  bool operator==(const BatchEnvelope&) const = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::CorrelationMetadata>;
extern template struct morva::json::Codecs<morva::persist::records::BatchEnvelope>;
