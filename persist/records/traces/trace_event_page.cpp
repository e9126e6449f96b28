// The conversion of a stored trace event into its exported page items.
#include "persist/records/traces/trace_event_page.hpp"

namespace morva::persist::records {
namespace {

// Only an absent optional becomes None; an empty string stays a text. The string is moved out, so
// the caller's member must not be read afterwards.
PageValue text_or_none(std::optional<std::string>&& s) {
  if (!s) return std::monostate{};
  return std::move(*s);
}
PageValue int_or_none(std::optional<std::int32_t> v) {
  if (!v) return std::monostate{};
  return static_cast<std::int64_t>(*v);
}
// Tests presence, not value, so a cost of 0.0 is exported as a number.
PageValue float_or_none(std::optional<double> v) {
  if (!v) return std::monostate{};
  return *v;
}

}  // namespace

TraceEventPageRow to_page_row(TraceEventRow&& row) {
  // Taken out of the row so that the tree can be freed before the items are built, instead of
  // living beside its own text.
  json::Value payload = std::move(row.payload);
  std::string payload_text = json::write_compact(payload);
  payload = json::Value();  // released once its text is made
  // The item order is the exported order. The array has a fixed size of 27: an extra item does not
  // compile, but a dropped one would compile and leave an empty key with None at the end. Keys are
  // views of string literals, so they outlive the row. The unsigned attempt index is widened to 64
  // bits, so 3000000000 stays positive.
  return TraceEventPageRow{{
      {"event_id", row.event_id},
      {"trace_id", std::move(row.trace_id)},
      {"thought_id", std::move(row.thought_id)},
      {"task_id", text_or_none(std::move(row.task_id))},
      {"step_point", text_or_none(std::move(row.step_point))},
      {"event_type", std::string(text_form(row.event_type))},
      {"attempt_index", static_cast<std::int64_t>(row.attempt_index)},
      {"ts", to_rfc3339(row.ts, Rfc3339Form::utc_offset)},
      {"agent_name", text_or_none(std::move(row.agent_name))},
      {"agent_id_hash", std::move(row.agent_id_hash)},
      {"cognitive_state", text_or_none(std::move(row.cognitive_state))},
      {"trace_level", std::string(text_form(row.trace_level))},
      {"payload", std::move(payload_text)},
      {"cost_llm_calls", int_or_none(row.cost_llm_calls)},
      {"cost_tokens", int_or_none(row.cost_tokens)},
      {"cost_usd", float_or_none(row.cost_usd)},
      {"signature", std::move(row.signature)},
      {"signing_key_id", std::move(row.signing_key_id)},
      {"signature_verified", row.signature_verified},
      {"schema_version", std::move(row.schema_version)},
      {"pii_scrubbed", row.pii_scrubbed},
      {"agent_role", text_or_none(std::move(row.agent_role))},
      {"agent_template", text_or_none(std::move(row.agent_template))},
      {"deployment_domain", text_or_none(std::move(row.deployment_domain))},
      {"deployment_type", text_or_none(std::move(row.deployment_type))},
      {"deployment_region", text_or_none(std::move(row.deployment_region))},
      {"deployment_trust_mode", text_or_none(std::move(row.deployment_trust_mode))},
  }};
}

// Unknown text gives nullopt and not the row's default of persist, so the caller has to handle it.
std::optional<VerificationSource> parse_verification_source(std::string_view text) {
  if (text == "persist") return VerificationSource::persist;
  if (text == "edge") return VerificationSource::edge;
  return std::nullopt;
}

}  // namespace morva::persist::records
