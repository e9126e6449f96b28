// The first step of every trace ingest: the body bytes of a batch read into a `BatchEnvelope`
// and refused, before any key lookup or write, when the engine cannot take it. Also the refusal
// enumeration `TraceRowError` that the parse and the flattening of traces share, and the value
// tree forms of the envelope that the scrubber exchange uses.
//
// Invariants: the checks run in a fixed order (read, batch version, non-empty events, then event
// by event: component data depth, then the 2.7.9 profile rule) and the first failure is returned.
// The envelope comes back whole, every member as read and every default applied. Pure functions.
// Not here: signature checks, scrubbing, flattening (trace_flatten.hpp), storage.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "persist/records/traces/trace_batch.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morva::persist::records {

// The schema versions the engine ingests, in the order the refusal text lists them.
inline constexpr std::array<std::string_view, 4> SUPPORTED_SCHEMA_VERSIONS = {
    TraceSchemaVersion::V2_7_0, TraceSchemaVersion::V2_7_9, TraceSchemaVersion::V2_7_LEGACY,
    TraceSchemaVersion::V3_0_0};

// Deepest value below a component's `data` object that is taken.
inline constexpr std::uint32_t MAX_COMPONENT_DATA_DEPTH = 32;
// Largest `attempt_index` a component may carry.
inline constexpr std::uint32_t MAX_ATTEMPT_INDEX = 1024;

// The refusal of a trace batch or of the rows of one trace.
class TraceRowError {
 public:
  // `message` is the reader's message, with " at line {} column {}" when read from text.
  struct MalformedJson {
    std::string message;
  };
  struct UnsupportedVersion {
    std::string got;
    std::vector<std::string> supported;
  };
  struct UnknownTraceLevel {
    std::string level;
  };
  struct MissingField {  // a static text
    std::string_view name;
  };
  struct FieldTypeMismatch {  // static texts
    std::string_view field;
    std::string_view expected;
    std::string_view got;
  };
  struct NegativeAttemptIndex {
    std::int64_t value;
  };
  struct DataTooDeep {
    std::uint64_t limit;
  };
  struct AttemptIndexOutOfRange {
    std::int64_t got;
    std::uint32_t max;
  };
  using Payload = std::variant<MalformedJson, UnsupportedVersion, UnknownTraceLevel, MissingField,
                               FieldTypeMismatch, NegativeAttemptIndex, DataTooDeep, AttemptIndexOutOfRange>;

  // From a variant's value: TraceRowError(TraceRowError::MissingField{"events"}).
  template <class V>
    requires std::is_constructible_v<Payload, V&&>
  TraceRowError(V&& payload) : payload_(std::forward<V>(payload)) {}  // NOLINT: a variant is an error

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(payload_);
  }
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&payload_);
  }

  // "malformed JSON: ...", "unsupported trace_schema_version: \"9.9\"; supported = [...]", ...
  [[nodiscard]] std::string message() const;
  // "schema_malformed_json", "schema_unsupported_version", ...
  [[nodiscard]] std::string_view kind() const;
  // The short detail the ingest reports beside the kind: the bare texts, no quotes.
  [[nodiscard]] std::string detail() const;

 private:
  Payload payload_;
};

namespace ingest {
// Reads and checks a batch body exactly as received (UTF-8 checked). Returns the envelope or the
// first refusal: MalformedJson (any reading failure, with its position), UnsupportedVersion,
// MissingField "events" / "deployment_profile", DataTooDeep.
[[nodiscard]] std::expected<BatchEnvelope, TraceRowError> parse_batch_envelope(ByteView body);
}  // namespace ingest

// DataTooDeep when any value below the `data` object lies deeper than 32 levels (its members are
// at depth 1); an empty object, or a non-object, passes.
[[nodiscard]] std::expected<void, TraceRowError> check_component_data_depth(const json::Value& data);
// DataTooDeep when `value`, standing at `depth`, or anything inside it lies deeper than 32.
[[nodiscard]] std::expected<void, TraceRowError> json_depth_within(const json::Value& value,
                                                                   std::uint32_t depth);

// Reads a declared record from a value tree; a failure is MalformedJson with the tree reader's
// message.
template <class T>
[[nodiscard]] std::expected<T, TraceRowError> read_value_tree(const json::Value& tree) {
  auto read = json::read_value<T>(tree);
  if (!read)
    return std::unexpected<TraceRowError>(TraceRowError::MalformedJson{std::move(read.error().message)});
  return std::move(*read);
}

// Value tree forms for the scrubber exchange: the envelope as written by to_value, and the
// envelope read back from a tree whose root is an object or an array (any other root is refused
// with the reader's invalid-type message). Failures carry the reader's message without a
// position. The batch checks of parse_batch_envelope are not repeated.
[[nodiscard]] json::Value batch_envelope_to_value(const BatchEnvelope& envelope);
[[nodiscard]] std::expected<BatchEnvelope, TraceRowError> batch_envelope_from_value(const json::Value& tree);

}  // namespace morva::persist::records
