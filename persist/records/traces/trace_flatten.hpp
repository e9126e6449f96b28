// Flattening one verified trace into the rows the store writes for it: one `TraceEventRow` per
// component and one `LlmCallRow` per LLM_CALL component, that component's `data` read as an
// `LlmCallSummary`.
//
// Invariants: one pass over the components, rows in component order; the first refusal ends the
// pass and no row of the trace is returned. Trace-wide values (agent name, cognitive state,
// deployment profile) are the same on every row. A 2.7.9 trace is strict (attempt index and
// parent members required); every other version text is lenient. Counts that do not fit the
// 32-bit columns are left absent rather than cut to their low bits.
// Not here: verification (the pass marks every row verified, so it runs only after it), the
// scrub and verification fields the ingest sets afterwards, inserting, deduplicating.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/traces/complete_trace.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"
#include "persist/records/traces/trace_event_page.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

// The record an agent puts in the `data` of an LLM_CALL component. Read only; members in
// declaration order (the order of the array form).
struct LlmCallSummary {
  std::string handler_name;
  std::string service_name;
  std::optional<Timestamp> timestamp;
  double duration_ms = 0;
  LlmCallStatus status = LlmCallStatus::ok;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::uint32_t attempt_index = 0;
  std::optional<ReasoningEventType> parent_event_type;
  std::optional<std::uint32_t> parent_attempt_index;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;
  bool operator==(const LlmCallSummary&) const = default;
};

// A row of trace_llm_calls, fields in column order (the store assigns call_id). Its JSON form is
// the LLM-call listing's row: every field in this order, absent ones as null, ts in the Z form.
struct LlmCallRow {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> parent_event_id;
  ReasoningEventType parent_event_type = ReasoningEventType::UNKNOWN;
  std::uint32_t parent_attempt_index = 0;
  std::uint32_t attempt_index = 0;
  Timestamp ts;
  double duration_ms = 0;
  std::string handler_name;
  std::string service_name;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  LlmCallStatus status = LlmCallStatus::ok;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;
  bool operator==(const LlmCallRow&) const = default;
};

struct FlattenedTrace {
  std::vector<TraceEventRow> events;  // one per component
  std::vector<LlmCallRow> llm_calls;  // one per LLM_CALL component
};

// The rows of one trace, or the first refusal: MissingField ("attempt_index",
// "data.parent_event_type", "data.parent_attempt_index"), FieldTypeMismatch,
// NegativeAttemptIndex, AttemptIndexOutOfRange, MalformedJson (an unreadable LlmCallSummary,
// without position). Event rows carry signature_verified true, pii_scrubbed false and
// verification_source persist; the caller replaces the scrub and verification fields.
[[nodiscard]] std::expected<FlattenedTrace, TraceRowError> flatten_trace_components(
    const CompleteTrace& trace);

// The member `name` of the first component whose `data` holds it as a JSON string.
[[nodiscard]] std::optional<std::string> first_component_text(std::span<const TraceComponent> components,
                                                              std::string_view name);

struct ActionCostFields {
  std::optional<std::int32_t> cost_llm_calls;
  std::optional<std::int32_t> cost_tokens;
  std::optional<double> cost_usd;
  bool operator==(const ActionCostFields&) const = default;
};
// For an ACTION_RESULT component: `llm_calls` and `tokens_total` when whole numbers that fit 32
// signed bits, `cost_usd` when a finite number, else `cost_cents` / 100. All absent for any other
// component. Never fails.
[[nodiscard]] ActionCostFields action_cost_fields(const TraceComponent& component);

// The member `attempt_index` of `data`: 0 to 1024, or MissingField / FieldTypeMismatch /
// NegativeAttemptIndex / AttemptIndexOutOfRange.
[[nodiscard]] std::expected<std::uint32_t, TraceRowError> read_attempt_index(const json::Value& data);

// Reads a summary from a tree whose root is an object (resp. an array of exactly 22 elements); a
// root of another kind fails with the invalid-type message. Failures are the reader's message.
[[nodiscard]] std::expected<LlmCallSummary, TraceRowError> llm_call_summary_from_value_object(
    const json::Value& tree);
[[nodiscard]] std::expected<LlmCallSummary, TraceRowError> llm_call_summary_from_value_array(
    const json::Value& tree);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::LlmCallSummary>;
extern template struct morva::json::Codecs<morva::persist::records::LlmCallRow>;
