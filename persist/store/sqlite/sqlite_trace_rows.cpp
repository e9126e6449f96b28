// Trace-event, trace-summary, LLM-call and repository-projection rows from SQLite, read in the
// same order as their Postgres twins so that a damaged row reports the same first column.
#include "persist/store/sqlite/sqlite_trace_rows.hpp"

#include "base/json/json.hpp"
#include "persist/records/enums.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace morva::persist::store {

// Turns SQLite result rows into trace records, and holds the SELECT lists those rows must come
// from. Each decoder wraps one row in a SqliteRowReader, pulls columns by name into a local
// record, and hands the record to finish(), which yields either the record or the failure the
// reader holds. Decoders do not return early: after a failure the helpers hand back placeholder
// values and the remaining reads still run. The select lists and the position constants are tied
// together, because reads go by name while conversion errors quote a zero-based place in the list.
// The order of reads inside a decoder is therefore behaviour, not style: it decides which of
// several bad columns is reported.
const std::string_view SQLITE_TRACE_EVENT_COLUMNS =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
    "agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
    "signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, "
    "audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";

// Items stay bare column names, since the listing puts a table prefix before each one. Adding or
// removing an item ahead of ts or status shifts the places that call_pos quotes: ts has seven
// items before it and status nineteen.
const std::string_view SQLITE_LLM_CALL_COLUMNS =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, "
    "ts, "
    "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, "
    "completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, "
    "prompt, "
    "response_text";

// Folds the many events of one trace into a single row. A CASE without ELSE gives NULL for events
// of other types, and aggregates skip NULL, so each payload member is taken only from its own
// event type. JSON booleans extract as 1 and 0: MIN over a flag therefore means "true in each
// event that has it", and MAX means "true in at least one". Cost columns use MAX, not SUM: events
// with cost_tokens 200, 500 and 300 give tokens_total 500. MIN(ts) and MAX(ts) compare stored
// values, so they are the earliest and latest instants only while the stored text form sorts
// chronologically.
const std::string_view SQLITE_TRACE_SUMMARY_PROJECTION =
    "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, "
    "MIN(agent_id_hash) AS agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS agent_role, "
    "MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS deployment_type, MIN(ts) AS "
    "started_at, MAX(ts) AS completed_at, MIN(trace_level) AS trace_level, MIN(schema_version) AS "
    "schema_version, MIN(signature_verified) AS signature_verified, MIN(cognitive_state) AS "
    "cognitive_state, MAX(CASE WHEN event_type = 'THOUGHT_START' THEN json_extract(payload, "
    "'$.thought_type') END) AS thought_type, MAX(CASE WHEN event_type = 'THOUGHT_START' THEN "
    "json_extract(payload, '$.thought_depth') END) AS thought_depth, AVG(CASE WHEN event_type = "
    "'DMA_RESULTS' THEN json_extract(payload, '$.csdma_plausibility_score') END) AS "
    "csdma_plausibility_score, AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, "
    "'$.dsdma_domain_alignment') END) AS dsdma_domain_alignment, MAX(CASE WHEN event_type = "
    "'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain') END) AS dsdma_domain, AVG(CASE WHEN "
    "event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_k_eff') END) AS idma_k_eff, AVG(CASE "
    "WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_correlation_risk') END) AS "
    "idma_correlation_risk, MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, "
    "'$.idma_fragility_flag') END) AS idma_fragility_flag, MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN "
    "json_extract(payload, '$.idma_phase') END) AS idma_phase, MIN(CASE WHEN event_type = "
    "'CONSCIENCE_RESULT' THEN json_extract(payload, '$.conscience_passed') END) AS conscience_passed, "
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.action_was_overridden') END) AS action_was_overridden, MIN(CASE WHEN event_type = "
    "'CONSCIENCE_RESULT' THEN json_extract(payload, '$.entropy_passed') END) AS entropy_passed, MIN(CASE "
    "WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') END) AS "
    "coherence_passed, MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.optimization_veto_passed') END) AS optimization_veto_passed, MIN(CASE WHEN event_type = "
    "'CONSCIENCE_RESULT' THEN json_extract(payload, '$.epistemic_humility_passed') END) AS "
    "epistemic_humility_passed, MAX(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, "
    "'$.action_executed') END) AS selected_action, MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN "
    "json_extract(payload, '$.success') END) AS action_success, MAX(cost_llm_calls) AS llm_calls, "
    "MAX(cost_tokens) AS tokens_total, MAX(cost_usd) AS cost_usd, MIN(CASE WHEN event_type = "
    "'DMA_RESULTS' AND (json_type(payload, '$.csdma_plausibility_score') IN ('true', 'false', 'object', "
    "'array') OR (json_type(payload, '$.csdma_plausibility_score') = 'text' AND (json_extract(payload, "
    "'$.csdma_plausibility_score') GLOB '*[^0-9.eE+-]*' OR json_extract(payload, "
    "'$.csdma_plausibility_score') NOT GLOB '*[0-9]*'))) THEN 'csdma_plausibility_score of a DMA_RESULTS "
    "does not read as f64' WHEN event_type = 'DMA_RESULTS' AND (json_type(payload, "
    "'$.dsdma_domain_alignment') IN ('true', 'false', 'object', 'array') OR (json_type(payload, "
    "'$.dsdma_domain_alignment') = 'text' AND (json_extract(payload, '$.dsdma_domain_alignment') GLOB "
    "'*[^0-9.eE+-]*' OR json_extract(payload, '$.dsdma_domain_alignment') NOT GLOB '*[0-9]*'))) THEN "
    "'dsdma_domain_alignment of a DMA_RESULTS does not read as f64' WHEN event_type = 'IDMA_RESULT' AND "
    "(json_type(payload, '$.idma_k_eff') IN ('true', 'false', 'object', 'array') OR (json_type(payload, "
    "'$.idma_k_eff') = 'text' AND (json_extract(payload, '$.idma_k_eff') GLOB '*[^0-9.eE+-]*' OR "
    "json_extract(payload, '$.idma_k_eff') NOT GLOB '*[0-9]*'))) THEN 'idma_k_eff of a IDMA_RESULT does "
    "not read as f64' WHEN event_type = 'IDMA_RESULT' AND (json_type(payload, '$.idma_correlation_risk') "
    "IN ('true', 'false', 'object', 'array') OR (json_type(payload, '$.idma_correlation_risk') = 'text' "
    "AND (json_extract(payload, '$.idma_correlation_risk') GLOB '*[^0-9.eE+-]*' OR json_extract(payload, "
    "'$.idma_correlation_risk') NOT GLOB '*[0-9]*'))) THEN 'idma_correlation_risk of a IDMA_RESULT does "
    "not read as f64' WHEN event_type = 'IDMA_RESULT' AND json_type(payload, '$.idma_fragility_flag') "
    "NOT IN ('true', 'false', 'null') THEN 'idma_fragility_flag of a IDMA_RESULT does not read as bool' "
    "WHEN event_type = 'CONSCIENCE_RESULT' AND json_type(payload, '$.conscience_passed') NOT IN ('true', "
    "'false', 'null') THEN 'conscience_passed of a CONSCIENCE_RESULT does not read as bool' WHEN "
    "event_type = 'CONSCIENCE_RESULT' AND json_type(payload, '$.action_was_overridden') NOT IN ('true', "
    "'false', 'null') THEN 'action_was_overridden of a CONSCIENCE_RESULT does not read as bool' WHEN "
    "event_type = 'CONSCIENCE_RESULT' AND json_type(payload, '$.entropy_passed') NOT IN ('true', "
    "'false', 'null') THEN 'entropy_passed of a CONSCIENCE_RESULT does not read as bool' WHEN event_type "
    "= 'CONSCIENCE_RESULT' AND json_type(payload, '$.coherence_passed') NOT IN ('true', 'false', 'null') "
    "THEN 'coherence_passed of a CONSCIENCE_RESULT does not read as bool' WHEN event_type = "
    "'CONSCIENCE_RESULT' AND json_type(payload, '$.optimization_veto_passed') NOT IN ('true', 'false', "
    "'null') THEN 'optimization_veto_passed of a CONSCIENCE_RESULT does not read as bool' WHEN "
    "event_type = 'CONSCIENCE_RESULT' AND json_type(payload, '$.epistemic_humility_passed') NOT IN "
    "('true', 'false', 'null') THEN 'epistemic_humility_passed of a CONSCIENCE_RESULT does not read as "
    "bool' WHEN event_type = 'ACTION_RESULT' AND json_type(payload, '$.success') NOT IN ('true', "
    "'false', 'null') THEN 'success of a ACTION_RESULT does not read as bool' END) AS payload_unread";

// Uses the same event-type filters and MIN/MAX flag rule as the trace summary, under the shorter
// aliases that the repository decoder looks up. Renaming an alias here requires the same change in
// sqlite_row_to_repository_trace_row. Places do not matter to that decoder, because it passes
// none.
const std::string_view SQLITE_REPOSITORY_PROJECTION =
    "MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.csdma_plausibility_score') END) "
    "AS "
    "plausibility, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain_alignment') END) AS "
    "alignment, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.conscience_passed') END) "
    "AS "
    "conscience_passed, "
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.action_was_overridden') "
    "END) AS "
    "action_was_overridden, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.entropy_passed') END) AS "
    "entropy_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') END) AS "
    "coherence_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.optimization_veto_passed') "
    "END) "
    "AS optimization_veto_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.epistemic_humility_passed') END) "
    "AS epistemic_humility_passed, "
    "MAX(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.action_executed') END) AS "
    "selected_action, "
    "MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END) AS "
    "action_success, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) AS "
    "fragility_flag, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_phase') END) AS "
    "fragility_phase";

namespace {

// Places in the select lists above that conversion failures report.
namespace event_pos {
// Zero-based places in SQLITE_TRACE_EVENT_COLUMNS; nothing ties them to the string at compile
// time. Inserting a column before event_type, for instance, would move all of these by one while
// reads by name went on working, so only the error messages would be wrong.
constexpr int event_type = 5, attempt_index = 6, ts = 7, trace_level = 11, payload = 12, scrub_timestamp = 27,
              verification_source = 34;
}
namespace summary_pos {
// Zero-based places in SQLITE_TRACE_SUMMARY_PROJECTION. payload_unread is the last item: for one
// event its CASE yields the first matching complaint, and the outer MIN then keeps the
// alphabetically smallest text across the trace. If one event has a bad conscience_passed and
// another a bad action_was_overridden, the second is named, because "action" sorts before
// "conscience".
constexpr int started_at = 8, completed_at = 9, trace_level = 10, payload_unread = 34;
}
namespace call_pos {
// Zero-based places in SQLITE_LLM_CALL_COLUMNS. The parent type and the attempt indexes need no
// entry here, because their out-of-range or unknown values are replaced rather than reported.
constexpr int ts = 7, status = 19;
}

// The conversion failure of an INTEGER column whose value is outside what it stores.
SqliteError integer_conversion_error(int position, std::string_view cause) {
  // An attempt_index of -1 in an event row reads "Conversion error from type Integer at index: 6,
  // attempt_index out of range: -1".
  return SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                     fmt::format("Conversion error from type Integer at index: {}, {}", position, cause)};
}

// An INTEGER column holding an unsigned 32-bit index.
std::uint32_t read_u32_index(SqliteRowReader& in, std::string_view column, int position) {
  // Read at 64 bits, the full width of a SQLite integer, so that an oversized value is still
  // intact when the range test sees it.
  const std::int64_t value = in.read<std::int64_t>(column);
  // This can be true because of an earlier column as well, since the decoders keep reading after a
  // failure. The 0 is a placeholder that never leaves in a record.
  if (in.failed()) return 0;
  // Both ends are needed before the narrowing cast. 4294967295 passes; 4294967296 would wrap to 0
  // and -1 would become 4294967295, both looking like valid indexes.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    in.fail(integer_conversion_error(position, fmt::format("{} out of range: {}", column, value)));
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Reads a required text column and maps it to an enum through the given parser, which signals an
// unknown word with an empty optional. The column name finds the value, while position and what
// only shape the error; what may differ from the column, as with "llm_call status" for status. E
// must be value-initialisable, since E{} is the placeholder returned on failure.
template <class E>
E read_word(SqliteRowReader& in, std::string_view column, int position, std::string_view what,
            std::optional<E> (*parse)(std::string_view)) {
  const std::string text = in.text(column);
  // Stops here so that a column which could not be read is not parsed and then reported a second
  // time as an unknown word.
  if (in.failed()) return E{};
  if (auto value = parse(text)) return *value;
  // The stored text is quoted as it stands. An event row with trace_level "foo", if the parser
  // does not know that word, fails at place 11 with the cause "unknown trace_level: foo".
  in.fail(sqlite_conversion_error(position, fmt::format("unknown {}: {}", what, text)));
  return E{};
}

// Keeps three states: NULL stays empty, 0 is false and any other integer is true. Callers can thus
// tell "no event carried this flag" from "the flag was false".
std::optional<bool> optional_flag(SqliteRowReader& in, std::string_view column) {
  auto value = in.read<std::optional<std::int64_t>>(column);
  if (!value) return std::nullopt;
  return *value != 0;
}

// Strict counterpart of read_parent_event_type: an unknown word fails the row. The persist value
// returned on failure is only a placeholder and must not be taken as a default, because the failed
// reader keeps the record from being returned.
records::VerificationSource read_verification_source(SqliteRowReader& in) {
  const std::string text = in.text("verification_source");
  if (in.failed()) return records::VerificationSource::persist;
  if (auto source = records::parse_verification_source(text)) return *source;
  in.fail(sqlite_conversion_error(event_pos::verification_source,
                                  fmt::format("unknown verification_source: {}", text)));
  return records::VerificationSource::persist;
}

// Exactly one JSON document; one that is not an object reads as an empty object (the readers'
// fixed rule for such a payload, on both backends), one that does not parse fails the row.
json::Value read_payload(SqliteRowReader& in) {
  const std::string text = in.text("payload");
  if (in.failed()) return json::Value(json::Object{});
  // The parser's own message becomes the cause of the conversion error at place 12, so its wording
  // is visible to callers.
  auto value = json::parse_text(text);
  if (!value) {
    in.fail(sqlite_conversion_error(event_pos::payload, value.error().text()));
    return json::Value(json::Object{});
  }
  // Tested only after parsing has succeeded, which keeps the two cases apart: the text "[1,2]" or
  // "7" gives {}, whereas "{bad" has already failed the row above.
  if (!value->is_object()) return json::Value(json::Object{});
  return std::move(*value);
}

// A call row's parent type and attempt indexes are read leniently, as their fixed rule says: an
// unknown type name is UNKNOWN and an index outside 32 bits is 0 (NULL still fails the row).
records::ReasoningEventType read_parent_event_type(SqliteRowReader& in) {
  const std::string text = in.text("parent_event_type");
  // A missing or unreadable column also yields UNKNOWN here, but the reader has recorded the
  // failure, so the row is refused. Only a readable, unrecognised name survives as UNKNOWN.
  if (in.failed()) return records::ReasoningEventType::UNKNOWN;
  return records::parse_reasoning_event_type(text).value_or(records::ReasoningEventType::UNKNOWN);
}

// Lenient twin of read_u32_index: the same bounds, but -1 or 4294967296 becomes 0 without touching
// the reader. A stored 0 and a replaced value look alike in the record, so use this only where
// that loss is accepted.
std::uint32_t read_u32_or_zero(SqliteRowReader& in, std::string_view column) {
  const std::int64_t value = in.read<std::int64_t>(column);
  if (in.failed() || value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Decodes one full trace_events row. Columns that need conversion are read before most plain ones,
// so the order differs from the select list and must be kept when fields are added.
std::expected<records::TraceEventRow, SqliteError> sqlite_row_to_trace_event_row(const SqliteStatement& row) {
  SqliteRowReader in(row, "trace_events");
  records::TraceEventRow r;
  r.event_id = in.read<std::int64_t>("event_id");
  // Read ahead of trace_level, the index, the payload and the times. A row with an unknown
  // event_type and a broken ts therefore reports place 5, not 7.
  r.event_type = read_word<records::ReasoningEventType>(in, "event_type", event_pos::event_type, "event_type",
                                                        records::parse_reasoning_event_type);
  r.trace_level = read_word<records::TraceLevel>(in, "trace_level", event_pos::trace_level, "trace_level",
                                                 records::from_text_form<records::TraceLevel>);
  r.attempt_index = read_u32_index(in, "attempt_index", event_pos::attempt_index);
  // Comes before the timestamps: a row whose payload does not parse and whose ts is malformed
  // reports the payload, at place 12.
  r.payload = read_payload(in);
  r.ts = in.time("ts", event_pos::ts);
  r.scrub_timestamp = in.optional_time("scrub_timestamp", event_pos::scrub_timestamp);
  // Both flags are read as plain integers, not optionals, so NULL fails the row instead of
  // counting as false. The summary decoder differs here, treating a NULL signature flag as false.
  r.signature_verified = in.read<std::int64_t>("signature_verified") != 0;
  r.pii_scrubbed = in.read<std::int64_t>("pii_scrubbed") != 0;
  r.verification_source = read_verification_source(in);
  r.trace_id = in.text("trace_id");
  r.thought_id = in.text("thought_id");
  r.task_id = in.optional_text("task_id");
  r.step_point = in.optional_text("step_point");
  r.agent_name = in.optional_text("agent_name");
  r.agent_id_hash = in.text("agent_id_hash");
  r.cognitive_state = in.optional_text("cognitive_state");
  // Costs stay optional so that an event which recorded no cost is distinct from one that recorded
  // 0.
  r.cost_llm_calls = in.read<std::optional<std::int32_t>>("cost_llm_calls");
  r.cost_tokens = in.read<std::optional<std::int32_t>>("cost_tokens");
  r.cost_usd = in.read<std::optional<double>>("cost_usd");
  r.signature = in.text("signature");
  r.signing_key_id = in.text("signing_key_id");
  r.schema_version = in.text("schema_version");
  r.original_content_hash = in.optional_text("original_content_hash");
  r.scrub_signature = in.optional_text("scrub_signature");
  r.scrub_key_id = in.optional_text("scrub_key_id");
  r.agent_role = in.optional_text("agent_role");
  r.agent_template = in.optional_text("agent_template");
  r.deployment_domain = in.optional_text("deployment_domain");
  r.deployment_type = in.optional_text("deployment_type");
  r.deployment_region = in.optional_text("deployment_region");
  r.deployment_trust_mode = in.optional_text("deployment_trust_mode");
  r.cohort_scope = in.text("cohort_scope");
  r.cohort_target_id = in.optional_text("cohort_target_id");
  r.signature_ml_dsa_65 = in.optional_text("signature_ml_dsa_65");
  r.pubkey_ml_dsa_65 = in.optional_text("pubkey_ml_dsa_65");
  r.pqc_key_id = in.optional_text("pqc_key_id");
  // The one exit of the decoder. Dropping this call and returning r directly would let
  // placeholders such as E{} or an empty payload out as real data.
  return in.finish(std::move(r));
}

// Decodes one grouped row of the summary projection. Aliases such as started_at and llm_calls
// exist only in that projection, so a row from another select list will not do.
std::expected<records::TraceSummary, SqliteError> sqlite_row_to_trace_summary(const SqliteStatement& row) {
  // The two instants are MIN/MAX of trace_events.ts.
  SqliteRowReader in(row, "trace_events");
  records::TraceSummary s;
  s.trace_level = read_word<records::TraceLevel>(in, "trace_level", summary_pos::trace_level, "trace_level",
                                                 records::from_text_form<records::TraceLevel>);
  // Only fetched as text at this point; conversion waits until the identity and deployment columns
  // have been read. A NULL trace_id is thus reported ahead of a timestamp that does not parse.
  const std::string started = in.text("started_at");
  const std::string completed = in.text("completed_at");
  // MIN makes one unverified event enough to mark the whole trace unverified: flags 1, 1, 0 give
  // false. NULLs are skipped, so 1 and NULL give true, and only a trace with no flag at all falls
  // back to 0.
  s.signature_verified = in.read<std::optional<std::int64_t>>("signature_verified").value_or(0) != 0;
  s.thought_depth = in.read<std::optional<std::int32_t>>("thought_depth");
  s.trace_id = in.text("trace_id");
  s.thought_id = in.text("thought_id");
  s.task_id = in.optional_text("task_id");
  // Nullable columns: a trace whose events carry none is listed with none, as on Postgres.
  s.agent_id_hash = in.optional_text("agent_id_hash");
  s.agent_name = in.optional_text("agent_name");
  s.agent_role = in.optional_text("agent_role");
  s.deployment_domain = in.optional_text("deployment_domain");
  s.deployment_type = in.optional_text("deployment_type");
  // Skipped after an earlier failure, when the two strings may be placeholders and converting them
  // would produce a misleading time error.
  if (!in.failed()) {
    // The error names the source column ts, not the alias started_at. The place is what tells the
    // two instants apart: 8 for the start, 9 for the end.
    auto at = sqlite_stored_time(started, {"trace_events", "ts", summary_pos::started_at});
    if (at)
      s.started_at = *at;
    else
      in.fail(std::move(at.error()));
    // Runs even when the start did not convert. With both instants bad, the start's error is the
    // one that stands, as the first failure decides.
    auto until = sqlite_stored_time(completed, {"trace_events", "ts", summary_pos::completed_at});
    if (until)
      s.completed_at = *until;
    else
      in.fail(std::move(until.error()));
  }
  s.schema_version = in.optional_text("schema_version");
  s.cognitive_state = in.optional_text("cognitive_state");
  s.thought_type = in.optional_text("thought_type");
  // The average runs over the DMA_RESULTS events that carry the member: 0.8 and 0.6 give 0.7.
  // SQLite counts a word as 0, so 0.8 and "high" would average to a plausible 0.4; the
  // payload_unread item exists to catch that. It accepts numeric text such as "0.75" or "1e-3",
  // and flags text with a character outside digits, ".", "e", "E", "+" and "-", or with no digit
  // at all.
  s.csdma_plausibility_score = in.read<std::optional<double>>("csdma_plausibility_score");
  s.dsdma_domain_alignment = in.read<std::optional<double>>("dsdma_domain_alignment");
  s.dsdma_domain = in.optional_text("dsdma_domain");
  s.idma_k_eff = in.read<std::optional<double>>("idma_k_eff");
  s.idma_correlation_risk = in.read<std::optional<double>>("idma_correlation_risk");
  // MAX, so one fragile result marks the trace. It is empty when no IDMA_RESULT carries the
  // member, which is not the same as false.
  s.idma_fragility_flag = optional_flag(in, "idma_fragility_flag");
  s.idma_phase = in.optional_text("idma_phase");
  // MIN over the CONSCIENCE_RESULT events: true then false gives false. A JSON null or an absent
  // member is passed over here and by the payload_unread check, while a number or string in its
  // place fails the summary.
  s.conscience_passed = optional_flag(in, "conscience_passed");
  s.action_was_overridden = optional_flag(in, "action_was_overridden");
  s.entropy_passed = optional_flag(in, "entropy_passed");
  s.coherence_passed = optional_flag(in, "coherence_passed");
  s.optimization_veto_passed = optional_flag(in, "optimization_veto_passed");
  s.epistemic_humility_passed = optional_flag(in, "epistemic_humility_passed");
  s.selected_action = in.optional_text("selected_action");
  s.action_success = optional_flag(in, "action_success");
  s.llm_calls = in.read<std::optional<std::int32_t>>("llm_calls");
  s.tokens_total = in.read<std::optional<std::int32_t>>("tokens_total");
  s.cost_usd = in.read<std::optional<double>>("cost_usd");
  // A number member that is no number (a word would average as 0) or a flag member that is no
  // boolean: the trace's summary fails (named) and a listing leaves it out, as on Postgres. Read
  // last, so a column that does not convert is still the failure named.
  if (auto unread = in.optional_text("payload_unread"))
    in.damaged("payload", summary_pos::payload_unread, "member " + *unread);
  return in.finish(std::move(s));
}

// Decodes one trace_llm_calls row. The parent type and status come first, so a NULL
// parent_event_type is reported even when the status word is unknown too.
std::expected<records::LlmCallRow, SqliteError> sqlite_row_to_llm_call_summary(const SqliteStatement& row) {
  SqliteRowReader in(row, "trace_llm_calls");
  records::LlmCallRow r;
  r.parent_event_type = read_parent_event_type(in);
  // Strict, unlike the parent type just read: an unknown status fails the row at place 19.
  r.status = read_word<records::LlmCallStatus>(in, "status", call_pos::status, "llm_call status",
                                               records::from_text_form<records::LlmCallStatus>);
  // Out-of-range values in either index turn into 0 and the call is still listed; a NULL fails the
  // row.
  r.parent_attempt_index = read_u32_or_zero(in, "parent_attempt_index");
  r.attempt_index = read_u32_or_zero(in, "attempt_index");
  r.ts = in.time("ts", call_pos::ts);
  r.trace_id = in.text("trace_id");
  r.thought_id = in.text("thought_id");
  r.task_id = in.optional_text("task_id");
  r.parent_event_id = in.read<std::optional<std::int64_t>>("parent_event_id");
  // Required, so a call with no stored duration fails to decode, whereas the token, byte and cost
  // figures below may be absent.
  r.duration_ms = in.read<double>("duration_ms");
  r.handler_name = in.text("handler_name");
  r.service_name = in.text("service_name");
  r.model = in.optional_text("model");
  r.base_url = in.optional_text("base_url");
  r.response_model = in.optional_text("response_model");
  r.prompt_tokens = in.read<std::optional<std::int32_t>>("prompt_tokens");
  r.completion_tokens = in.read<std::optional<std::int32_t>>("completion_tokens");
  r.prompt_bytes = in.read<std::optional<std::int32_t>>("prompt_bytes");
  r.completion_bytes = in.read<std::optional<std::int32_t>>("completion_bytes");
  r.cost_usd = in.read<std::optional<double>>("cost_usd");
  r.error_class = in.optional_text("error_class");
  r.attempt_count = in.read<std::optional<std::int32_t>>("attempt_count");
  r.retry_count = in.read<std::optional<std::int32_t>>("retry_count");
  r.prompt_hash = in.optional_text("prompt_hash");
  r.prompt = in.optional_text("prompt");
  r.response_text = in.optional_text("response_text");
  return in.finish(std::move(r));
}

// Decodes one trace's contribution to the repository statistics. There are no words or times to
// parse, hence no position constants; failures come only from the row reader.
std::expected<RepositoryTraceRow, SqliteError> sqlite_row_to_repository_trace_row(
    const SqliteStatement& row) {
  SqliteRowReader in(row, "trace_events");
  RepositoryTraceRow r;
  r.deployment_domain = in.optional_text("deployment_domain");
  r.agent_id_hash = in.optional_text("agent_id_hash");
  r.plausibility = in.read<std::optional<double>>("plausibility");
  r.alignment = in.read<std::optional<double>>("alignment");
  // Empty when the trace has no CONSCIENCE_RESULT with this member. Code that consumes the row has
  // to keep "not evaluated" apart from "failed", and the same holds for the other flags here.
  r.conscience_passed = optional_flag(in, "conscience_passed");
  r.action_was_overridden = optional_flag(in, "action_was_overridden");
  r.entropy_passed = optional_flag(in, "entropy_passed");
  r.coherence_passed = optional_flag(in, "coherence_passed");
  r.optimization_veto_passed = optional_flag(in, "optimization_veto_passed");
  r.epistemic_humility_passed = optional_flag(in, "epistemic_humility_passed");
  r.selected_action = in.optional_text("selected_action");
  r.action_success = optional_flag(in, "action_success");
  r.fragility_flag = optional_flag(in, "fragility_flag");
  r.fragility_phase = in.optional_text("fragility_phase");
  return in.finish(std::move(r));
}

}  // namespace morva::persist::store
