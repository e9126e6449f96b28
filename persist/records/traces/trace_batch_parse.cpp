// Batch parsing and its checks, the texts of TraceRowError, and the envelope's value tree forms.
//
// Invariants: the order of the checks is part of the contract (callers see which refusal wins);
// the depth walk recurses at most 33 calls deep and stops at the first failure.
// Not here: the member rules of the records (trace_batch.cpp, complete_trace.cpp).
#include "persist/records/traces/trace_batch_parse.hpp"

#include "base/overloaded.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"

#include <string>

namespace morva::persist::records {

namespace {
bool is_supported(std::string_view version) {
  for (std::string_view known : SUPPORTED_SCHEMA_VERSIONS) {
    if (version == known) return true;
  }
  return false;
}
}  // namespace

std::string TraceRowError::message() const {
  return std::visit(
      Overloaded{
          [](const MalformedJson& e) { return "malformed JSON: " + e.message; },
          [](const UnsupportedVersion& e) {
            return "unsupported trace_schema_version: " + text::debug_str(e.got) +
                   "; supported = " + text::debug_list(e.supported);
          },
          [](const UnknownTraceLevel& e) { return "unknown trace_level: " + text::debug_str(e.level); },
          [](const MissingField& e) { return "missing required field: " + std::string(e.name); },
          [](const FieldTypeMismatch& e) {
            return "field " + std::string(e.field) + " has wrong type in component data: expected " +
                   std::string(e.expected) + ", got " + std::string(e.got);
          },
          [](const NegativeAttemptIndex& e) {
            return "attempt_index must be non-negative, got " + std::to_string(e.value);
          },
          [](const DataTooDeep& e) {
            return "component data blob exceeds max depth (" + std::to_string(e.limit) + ")";
          },
          [](const AttemptIndexOutOfRange& e) {
            return "attempt_index out of range: got " + std::to_string(e.got) + ", max " +
                   std::to_string(e.max);
          },
      },
      payload_);
}

std::string_view TraceRowError::kind() const {
  static constexpr std::array<std::string_view, std::variant_size_v<Payload>> kKinds = {
      "schema_malformed_json", "schema_unsupported_version",       "schema_unknown_trace_level",
      "schema_missing_field",  "schema_field_type_mismatch",       "schema_negative_attempt_index",
      "schema_data_too_deep",  "schema_attempt_index_out_of_range"};
  return kKinds[payload_.index()];
}

std::string TraceRowError::detail() const {
  return std::visit(Overloaded{
                        [](const MalformedJson& e) { return e.message; },
                        [](const UnsupportedVersion& e) { return e.got; },
                        [](const UnknownTraceLevel& e) { return e.level; },
                        [](const MissingField& e) { return std::string(e.name); },
                        [](const FieldTypeMismatch& e) {
                          return std::string(e.field) + ":expected=" + std::string(e.expected) +
                                 ",got=" + std::string(e.got);
                        },
                        [](const NegativeAttemptIndex& e) { return std::to_string(e.value); },
                        [](const DataTooDeep& e) { return std::to_string(e.limit); },
                        [](const AttemptIndexOutOfRange& e) {
                          return "got=" + std::to_string(e.got) + ",max=" + std::to_string(e.max);
                        },
                    },
                    payload_);
}

std::expected<void, TraceRowError> json_depth_within(const json::Value& value, std::uint32_t depth) {
  if (depth > MAX_COMPONENT_DATA_DEPTH) {
    return std::unexpected<TraceRowError>(TraceRowError::DataTooDeep{MAX_COMPONENT_DATA_DEPTH});
  }
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      if (auto r = json_depth_within(element, depth + 1); !r) return r;
    }
  } else if (value.is_object()) {
    for (const json::Member& member : value.as_object()) {
      if (auto r = json_depth_within(member.value, depth + 1); !r) return r;
    }
  }
  return {};
}

std::expected<void, TraceRowError> check_component_data_depth(const json::Value& data) {
  if (!data.is_object()) return {};
  for (const json::Member& member : data.as_object()) {
    if (auto r = json_depth_within(member.value, 1); !r) return r;
  }
  return {};
}

namespace ingest {

std::expected<BatchEnvelope, TraceRowError> parse_batch_envelope(ByteView body) {
  auto read = json::read_bytes<BatchEnvelope>(body);
  if (!read) return std::unexpected<TraceRowError>(TraceRowError::MalformedJson{read.error().text()});
  BatchEnvelope& envelope = *read;

  const std::string_view version = envelope.trace_schema_version.text();
  if (!is_supported(version)) {
    return std::unexpected<TraceRowError>(TraceRowError::UnsupportedVersion{
        std::string(version),
        std::vector<std::string>(SUPPORTED_SCHEMA_VERSIONS.begin(), SUPPORTED_SCHEMA_VERSIONS.end())});
  }
  if (envelope.events.empty()) return std::unexpected<TraceRowError>(TraceRowError::MissingField{"events"});

  for (const BatchEvent& event : envelope.events) {
    for (const TraceComponent& component : event.trace.components) {
      MORVA_TRY(check_component_data_depth(component.data));
    }
    // Only the trace's own version decides; the envelope's label does not.
    if (event.trace.trace_schema_version.text() == TraceSchemaVersion::V2_7_9 &&
        !event.trace.deployment_profile) {
      return std::unexpected<TraceRowError>(TraceRowError::MissingField{"deployment_profile"});
    }
  }
  return std::move(envelope);
}

}  // namespace ingest

json::Value batch_envelope_to_value(const BatchEnvelope& envelope) { return json::to_value(envelope); }

std::expected<BatchEnvelope, TraceRowError> batch_envelope_from_value(const json::Value& tree) {
  return read_value_tree<BatchEnvelope>(tree);
}

}  // namespace morva::persist::records
