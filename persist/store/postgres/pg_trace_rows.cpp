// Trace-event, LLM-call and repository-projection rows from Postgres.
//
// Invariants: the event decoder reads four columns the table leaves nullable (agent_id_hash,
// signature, signing_key_id, schema_version) as required, because the ingest always writes them;
// a NULL there is a damaged row, not an absent value.
#include "persist/store/postgres/pg_trace_rows.hpp"

#include "persist/store/postgres/pg_row_reader.hpp"

#include <fmt/format.h>

namespace morva::persist::store {
namespace {

// Matches the stored spelling exactly: "detailed" gives TraceLevel::detailed, while "Detailed" or
// "detailed " gives nullopt. The caller turns nullopt into a decode error, so an unfamiliar level
// is never replaced by a default.
std::optional<records::TraceLevel> trace_level_exact(std::string_view text) {
  if (text == "generic") return records::TraceLevel::generic;
  if (text == "detailed") return records::TraceLevel::detailed;
  if (text == "full_traces") return records::TraceLevel::full_traces;
  return std::nullopt;
}

// A status added to the enum needs its own line here as well. Without one, a row that carries it
// yields nullopt, and pg_row_to_llm_call_summary then rejects the whole row, not just this column.
std::optional<records::LlmCallStatus> llm_call_status_exact(std::string_view text) {
  using records::LlmCallStatus;
  if (text == "ok") return LlmCallStatus::ok;
  if (text == "timeout") return LlmCallStatus::timeout;
  if (text == "rate_limited") return LlmCallStatus::rate_limited;
  if (text == "model_not_available") return LlmCallStatus::model_not_available;
  if (text == "instructor_retry") return LlmCallStatus::instructor_retry;
  if (text == "other_error") return LlmCallStatus::other_error;
  return std::nullopt;
}

}  // namespace

// Works in two passes over one reader: first the columns whose values need a check beyond their
// SQL type, then those copied straight into the record. The reader collects failures, so no read
// needs its own return. Since the first failure decides the error, moving a read changes which
// message a row with several bad columns reports.
std::expected<records::TraceEventRow, StoreError> pg_row_to_trace_event_row(PgRow row) {
  records::TraceEventRow r;
  PgRowReader<StoreError> in(row, StoreError::backend);
  std::string text;
  if (in.read("event_type", text)) {
    // The text goes into a local first, because the record holds an enum. The body runs only if
    // the read succeeded, so a failed read cannot parse whatever `text` held before.
    if (auto type = records::parse_reasoning_event_type(text))
      r.event_type = *type;
    else
      in.fail(fmt::format("unknown event_type in trace_events row: {}", text));
  }
  if (in.read("trace_level", text)) {
    if (auto level = trace_level_exact(text))
      r.trace_level = *level;
    else
      in.fail(fmt::format("unknown trace_level: {}", text));
  }
  if (in.read("verification_source", text)) {
    if (auto source = records::parse_verification_source(text))
      r.verification_source = *source;
    else
      in.fail(fmt::format("unknown verification_source in trace_events row: {}", text));
  }
  // Read as signed, so that a negative value is still visible here. Cast unchecked, -1 would
  // become 4294967295 in the unsigned field.
  std::int32_t attempt = 0;
  if (in.read("attempt_index", attempt)) {
    if (attempt < 0)
      in.fail(fmt::format("attempt_index {} negative — schema CHECK should have rejected", attempt));
    else
      r.attempt_index = static_cast<std::uint32_t>(attempt);
  }
  // A payload that is JSON but not an object reads as an empty object, as on SQLite.
  json::Value payload;
  // The value is tested before it is moved, so the payload is still intact when is_object() looks
  // at it. A stored [1,2] or "x" becomes {}, while {"a":1} is kept as it is. The replacement is
  // silent: the row still decodes.
  if (in.read("payload", payload))
    r.payload = payload.is_object() ? std::move(payload) : json::Value(json::Object{});
  in.read("event_id", r.event_id);
  in.read("trace_id", r.trace_id);
  in.read("thought_id", r.thought_id);
  in.read("task_id", r.task_id);
  in.read("step_point", r.step_point);
  in.read("ts", r.ts);
  in.read("agent_name", r.agent_name);
  // The call looks the same for a required and an optional column, so whether a NULL is accepted
  // depends on the type of the field passed in. Changing a field's type in the record therefore
  // changes which rows decode.
  in.read("agent_id_hash", r.agent_id_hash);
  in.read("cognitive_state", r.cognitive_state);
  in.read("cost_llm_calls", r.cost_llm_calls);
  in.read("cost_tokens", r.cost_tokens);
  in.read("cost_usd", r.cost_usd);
  in.read("signature", r.signature);
  in.read("signing_key_id", r.signing_key_id);
  in.read("signature_verified", r.signature_verified);
  in.read("schema_version", r.schema_version);
  in.read("pii_scrubbed", r.pii_scrubbed);
  in.read("original_content_hash", r.original_content_hash);
  in.read("scrub_signature", r.scrub_signature);
  in.read("scrub_key_id", r.scrub_key_id);
  in.read("scrub_timestamp", r.scrub_timestamp);
  in.read("agent_role", r.agent_role);
  in.read("agent_template", r.agent_template);
  in.read("deployment_domain", r.deployment_domain);
  in.read("deployment_type", r.deployment_type);
  in.read("deployment_region", r.deployment_region);
  in.read("deployment_trust_mode", r.deployment_trust_mode);
  in.read("cohort_scope", r.cohort_scope);
  in.read("cohort_target_id", r.cohort_target_id);
  in.read("signature_ml_dsa_65", r.signature_ml_dsa_65);
  in.read("pubkey_ml_dsa_65", r.pubkey_ml_dsa_65);
  in.read("pqc_key_id", r.pqc_key_id);
  // The one place where failures of the reads above leave the function. Without this check, a row
  // with an unreadable column would be returned with that field at its initial value, as if it had
  // been stored so.
  if (in.failed()) return std::unexpected(in.take_error());
  return r;
}

// Follows the same scheme as pg_row_to_trace_event_row, but reports through QueryError. Both the
// parent event's type and the call's own status must be known texts, and both attempt indexes must
// not be negative.
std::expected<records::LlmCallRow, QueryError> pg_row_to_llm_call_summary(PgRow row) {
  records::LlmCallRow r;
  PgRowReader<QueryError> in(row, QueryError::backend);
  std::string text;
  if (in.read("parent_event_type", text)) {
    if (auto type = records::parse_reasoning_event_type(text))
      r.parent_event_type = *type;
    else
      in.fail(fmt::format("unknown parent_event_type in trace_llm_calls: {}", text));
  }
  if (in.read("status", text)) {
    if (auto status = llm_call_status_exact(text))
      r.status = *status;
    else
      in.fail(fmt::format("unknown llm_call status: {}", text));
  }
  // One local serves both index columns. This is sound because each value is used only inside the
  // branch of its own successful read, so a failed attempt_index read cannot pick up the parent's
  // number.
  std::int32_t index = 0;
  if (in.read("parent_attempt_index", index)) {
    if (index < 0)
      in.fail(fmt::format("parent_attempt_index {} negative", index));
    else
      r.parent_attempt_index = static_cast<std::uint32_t>(index);
  }
  // The call's own index, separate from the parent's above: a row with parent_attempt_index 0 and
  // attempt_index 2 keeps both numbers.
  if (in.read("attempt_index", index)) {
    if (index < 0)
      in.fail(fmt::format("attempt_index {} negative", index));
    else
      r.attempt_index = static_cast<std::uint32_t>(index);
  }
  in.read("trace_id", r.trace_id);
  in.read("thought_id", r.thought_id);
  in.read("task_id", r.task_id);
  in.read("parent_event_id", r.parent_event_id);
  in.read("ts", r.ts);
  in.read("duration_ms", r.duration_ms);
  in.read("handler_name", r.handler_name);
  in.read("service_name", r.service_name);
  in.read("model", r.model);
  in.read("base_url", r.base_url);
  in.read("response_model", r.response_model);
  in.read("prompt_tokens", r.prompt_tokens);
  in.read("completion_tokens", r.completion_tokens);
  in.read("prompt_bytes", r.prompt_bytes);
  in.read("completion_bytes", r.completion_bytes);
  in.read("cost_usd", r.cost_usd);
  in.read("error_class", r.error_class);
  in.read("attempt_count", r.attempt_count);
  in.read("retry_count", r.retry_count);
  in.read("prompt_hash", r.prompt_hash);
  in.read("prompt", r.prompt);
  in.read("response_text", r.response_text);
  if (in.failed()) return std::unexpected(in.take_error());
  return r;
}

// Has no enumerated text or range to check, so only a column that cannot be read makes it fail. A
// NULL leaves its field empty, and telling "not recorded" from a stored false or zero is left to
// the code that uses the row.
std::expected<RepositoryTraceRow, QueryError> pg_row_to_repository_trace_row(PgRow row) {
  RepositoryTraceRow r;
  PgRowReader<QueryError> in(row, QueryError::backend);
  in.read("deployment_domain", r.deployment_domain);
  in.read("agent_id_hash", r.agent_id_hash);
  in.read("plausibility", r.plausibility);
  in.read("alignment", r.alignment);
  in.read("conscience_passed", r.conscience_passed);
  in.read("action_was_overridden", r.action_was_overridden);
  in.read("entropy_passed", r.entropy_passed);
  in.read("coherence_passed", r.coherence_passed);
  in.read("optimization_veto_passed", r.optimization_veto_passed);
  in.read("epistemic_humility_passed", r.epistemic_humility_passed);
  in.read("selected_action", r.selected_action);
  in.read("action_success", r.action_success);
  in.read("fragility_flag", r.fragility_flag);
  in.read("fragility_phase", r.fragility_phase);
  if (in.failed()) return std::unexpected(in.take_error());
  return r;
}

}  // namespace morva::persist::store
