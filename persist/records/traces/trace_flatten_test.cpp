// Flattening: a realistic batch (every event kind) parsed and flattened with every row field
// checked; the trace-wide, attempt-index, cost and LLM-call rules with their refusals; the
// summary reader's messages.
#include "persist/records/traces/trace_flatten.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {
namespace {
namespace trace_flatten_cases {

// One strict (2.7.9) trace of an agent's full round: every event kind once, plus a kind the
// engine does not know, inside a batch labelled 3.0.0.
constexpr std::string_view kBatch = R"({
  "events": [{
    "event_type": "complete_trace",
    "trace_level": "full_traces",
    "trace": {
      "trace_id": "trace-7f3a", "thought_id": "th-01", "task_id": "task-9",
      "agent_id_hash": "ah-55", "started_at": "2025-03-01T10:00:00Z",
      "completed_at": "2025-03-01T10:00:09.250+01:00", "trace_level": "detailed",
      "trace_schema_version": "2.7.9",
      "deployment_profile": {"agent_role": "assistant", "agent_template": "echo",
        "deployment_domain": "support", "deployment_type": "cloud", "deployment_trust_mode": "open"},
      "cohort_scope": "family", "cohort_target_id": "fam-1",
      "signature": "c2ln", "signature_key_id": "key-1",
      "signature_ml_dsa_65": "cHFj", "pubkey_ml_dsa_65": "cGs=", "pqc_key_id": "pqc-1",
      "components": [
        {"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": "2025-03-01T10:00:00Z",
         "data": {"attempt_index": 0, "cognitive_state": 3, "step_point": "start"}},
        {"component_type": "context", "event_type": "SNAPSHOT_AND_CONTEXT", "timestamp": "2025-03-01T10:00:01Z",
         "data": {"attempt_index": 0, "agent_name": "Echo", "cognitive_state": "WORK", "step_point": 5}},
        {"component_type": "rationale", "event_type": "DMA_RESULTS", "timestamp": "2025-03-01T10:00:02Z",
         "data": {"attempt_index": 0, "agent_name": "Other", "llm_calls": 9, "cost_usd": 1.0}},
        {"component_type": "rationale", "event_type": "IDMA_RESULT", "timestamp": "2025-03-01T10:00:02.5Z",
         "data": {"attempt_index": 1, "k_eff": 2.50}},
        {"component_type": "rationale", "event_type": "ASPDMA_RESULT", "timestamp": "2025-03-01T10:00:03Z",
         "data": {"attempt_index": 1, "selected_action": "speak"}},
        {"component_type": "rationale", "event_type": "TSASPDMA_RESULT", "timestamp": "2025-03-01T10:00:04Z",
         "data": {"attempt_index": 1}},
        {"component_type": "verb_second_pass", "event_type": "VERB_SECOND_PASS_RESULT",
         "timestamp": "2025-03-01T10:00:05Z", "data": {"attempt_index": 2}},
        {"component_type": "conscience", "event_type": "CONSCIENCE_RESULT", "timestamp": "2025-03-01T10:00:06Z",
         "data": {"attempt_index": 2, "passed": true}},
        {"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": "2025-03-01T10:00:07Z",
         "data": {"attempt_index": 2, "llm_calls": 4294967297, "tokens_total": 1200, "cost_cents": 50}},
        {"component_type": "llm_call", "event_type": "LLM_CALL", "timestamp": "2025-03-01T10:00:08Z",
         "agent_id_hash": "component-own",
         "data": {"attempt_index": 3, "handler_name": "dma", "service_name": "llm", "duration_ms": 812.5,
                  "status": "rate_limited", "model": "m-large", "prompt_tokens": 100, "completion_tokens": 20,
                  "cost_usd": 0.002, "error_class": "RateLimit", "attempt_count": 2, "retry_count": 1,
                  "parent_event_type": "DMA_RESULTS", "parent_attempt_index": 0, "prompt_hash": "ph",
                  "timestamp": "2025-03-01T11:00:07.900+01:00", "unknown_member": [1, 2]}},
        {"component_type": "observation", "event_type": "ROUND_COMPLETE", "timestamp": "2025-03-01T10:00:09Z",
         "data": {"attempt_index": 3}},
        {"component_type": "deferral_routed", "event_type": "NEW_KIND", "timestamp": "2025-03-01T10:00:09.250Z",
         "data": {"attempt_index": 1024}}
      ]
    }
  }],
  "batch_timestamp": "2025-03-01T10:00:10Z", "consent_timestamp": "2025-02-01T00:00:00Z",
  "trace_level": "full_traces", "trace_schema_version": "3.0.0"
})";

// Takes milliseconds since the Unix epoch. Expected times are written as offsets from `kT0`, so
// the component stamped 10:00:02.5Z is `at(kT0 + 2500)`.
Timestamp at(std::int64_t millis) { return Timestamp::from_unix_millis(millis); }
constexpr std::int64_t kT0 = 1740823200000;  // 2025-03-01T10:00:00Z

// Feeds the batch text through `parse_batch_envelope` before flattening, so a change in the batch
// parser can fail this test as well as one in the flattening.
TEST(TraceFlatten, RealisticBatchFieldByField) {
  const auto batch = ingest::parse_batch_envelope(bytes_of(kBatch));
  ASSERT_TRUE(batch) << batch.error().message();
  // A reference into `batch`, which has to stay alive until the payload comparison in the loop has
  // read `trace.components`.
  const CompleteTrace& trace = batch->events.at(0).trace;
  const auto flat = flatten_trace_components(trace);
  ASSERT_TRUE(flat) << flat.error().message();
  // The counts are asserted, not just expected, because the loop indexes `events` up to 11 and the
  // last check reads `llm_calls[0]`.
  ASSERT_EQ(flat->events.size(), 12u);
  ASSERT_EQ(flat->llm_calls.size(), 1u);

  // One entry per component, in batch order, holding what differs from row to row. `ms` is the
  // offset from `kT0`, and an empty cost group means all three costs are absent, which is not the
  // same as zero. Values shared by the whole trace are checked against literals in the loop.
  const struct {
    ReasoningEventType event_type;
    std::uint32_t attempt_index;
    std::int64_t ms;
    std::optional<std::string> step_point;
    ActionCostFields costs;
  } expected[] = {
      {ReasoningEventType::THOUGHT_START, 0, 0, "start", {}},
      {ReasoningEventType::SNAPSHOT_AND_CONTEXT, 0, 1000, std::nullopt, {}},  // a number is not a step
      {ReasoningEventType::DMA_RESULTS, 0, 2000, std::nullopt, {}},           // costs only on actions
      {ReasoningEventType::IDMA_RESULT, 1, 2500, std::nullopt, {}},
      {ReasoningEventType::ASPDMA_RESULT, 1, 3000, std::nullopt, {}},
      {ReasoningEventType::TSASPDMA_RESULT, 1, 4000, std::nullopt, {}},
      {ReasoningEventType::VERB_SECOND_PASS_RESULT, 2, 5000, std::nullopt, {}},
      {ReasoningEventType::CONSCIENCE_RESULT, 2, 6000, std::nullopt, {}},
      // llm_calls beyond 32 bits is left absent, not cut to 1.
      {ReasoningEventType::ACTION_RESULT, 2, 7000, std::nullopt, {std::nullopt, 1200, 0.5}},
      {ReasoningEventType::LLM_CALL, 3, 8000, std::nullopt, {}},
      {ReasoningEventType::ROUND_COMPLETE, 3, 9000, std::nullopt, {}},
      {ReasoningEventType::UNKNOWN, 1024, 9250, std::nullopt, {}},
  };
  // The bound is the number of components in `kBatch`, the number of entries in `expected` and the
  // asserted size. Adding a component to the batch means changing all of them.
  for (std::size_t i = 0; i < 12; ++i) {
    const TraceEventRow& row = flat->events[i];
    const auto& e = expected[i];
    // Adds the index to the message of a failing check, without which it would not be clear which
    // of the twelve rows differed.
    SCOPED_TRACE(i);
    // Flattening assigns no event id, so the default of the row type is expected.
    EXPECT_EQ(row.event_id, 0);
    EXPECT_EQ(row.trace_id, "trace-7f3a");
    EXPECT_EQ(row.thought_id, "th-01");
    EXPECT_EQ(row.task_id, "task-9");
    // The third component onwards has no `step_point`, and the second holds the number 5. Both
    // come out as absent.
    EXPECT_EQ(row.step_point, e.step_point);
    EXPECT_EQ(row.event_type, e.event_type);
    EXPECT_EQ(row.attempt_index, e.attempt_index);
    EXPECT_EQ(row.ts, at(kT0 + e.ms));
    EXPECT_EQ(row.agent_name, "Echo");                 // the first text, from component 2
    EXPECT_EQ(row.agent_id_hash, "ah-55");             // the trace's, not a component's own
    EXPECT_EQ(row.cognitive_state, "WORK");            // component 1 holds a number: passed over
    EXPECT_EQ(row.trace_level, TraceLevel::detailed);  // the trace's own level
    // Compares the written text and not the parsed values, so a changed member order or number
    // spelling in the payload fails here even where the values are equal.
    EXPECT_EQ(json::write_compact(row.payload), json::write_compact(trace.components[i].data));
    EXPECT_EQ(row.cost_llm_calls, e.costs.cost_llm_calls);
    EXPECT_EQ(row.cost_tokens, e.costs.cost_tokens);
    EXPECT_EQ(row.cost_usd, e.costs.cost_usd);
    EXPECT_EQ(row.signature, "c2ln");
    EXPECT_EQ(row.signing_key_id, "key-1");
    EXPECT_TRUE(row.signature_verified);
    // The trace says 2.7.9 while the batch around it says 3.0.0. The trace's text wins, and it
    // also makes this trace strict, so the LLM_CALL component has to carry both parent members.
    EXPECT_EQ(row.schema_version, "2.7.9");
    EXPECT_FALSE(row.pii_scrubbed);
    EXPECT_EQ(row.agent_role, "assistant");
    EXPECT_EQ(row.agent_template, "echo");
    EXPECT_EQ(row.deployment_domain, "support");
    EXPECT_EQ(row.deployment_type, "cloud");
    // The profile is present but has no region. One absent member stays absent and does not affect
    // the other five.
    EXPECT_EQ(row.deployment_region, std::nullopt);
    EXPECT_EQ(row.deployment_trust_mode, "open");
    // This and the next three fields are not filled by flattening; the ingest sets them later, so
    // they have to be empty here.
    EXPECT_EQ(row.original_content_hash, std::nullopt);
    EXPECT_EQ(row.scrub_signature, std::nullopt);
    EXPECT_EQ(row.scrub_key_id, std::nullopt);
    EXPECT_EQ(row.scrub_timestamp, std::nullopt);
    EXPECT_EQ(row.cohort_scope, "family");
    EXPECT_EQ(row.cohort_target_id, "fam-1");
    EXPECT_EQ(row.signature_ml_dsa_65, "cHFj");
    EXPECT_EQ(row.pubkey_ml_dsa_65, "cGs=");
    EXPECT_EQ(row.pqc_key_id, "pqc-1");
    EXPECT_EQ(row.verification_source, VerificationSource::persist);
  }
  // Row 3 is the IDMA_RESULT. Its `k_eff` keeps the trailing zero of 2.50, which going through a
  // double would lose.
  EXPECT_EQ(json::write_compact(flat->events[3].payload), R"({"attempt_index":1,"k_eff":2.50})");

  // Starts from the defaults and sets what the row should hold. Members left alone, such as
  // `base_url`, the byte counts, `prompt` and `parent_event_id`, are thereby expected to be
  // absent.
  LlmCallRow call;
  call.trace_id = "trace-7f3a";
  call.thought_id = "th-01";
  call.task_id = "task-9";
  call.parent_event_type = ReasoningEventType::DMA_RESULTS;
  call.parent_attempt_index = 0;
  call.attempt_index = 3;
  // The summary says 11:00:07.900+01:00, which is 10:00:07.900Z and so an offset of 7900. The
  // component itself is stamped 10:00:08Z, so 8000 here would mean the wrong time was taken.
  call.ts = at(kT0 + 7900);  // the summary's own time, in UTC
  call.duration_ms = 812.5;
  call.handler_name = "dma";
  call.service_name = "llm";
  call.model = "m-large";
  call.prompt_tokens = 100;
  call.completion_tokens = 20;
  call.cost_usd = 0.002;
  call.status = LlmCallStatus::rate_limited;
  call.error_class = "RateLimit";
  call.attempt_count = 2;
  call.retry_count = 1;
  call.prompt_hash = "ph";
  // Compares all members through the defaulted equality, so a member added to `LlmCallRow` is
  // covered without a new line. The summary also held `unknown_member`, which shows that members
  // the reader does not know are passed over.
  EXPECT_EQ(flat->llm_calls[0], call);
}

// A component: event type, then the members of its data.
std::string component(std::string_view event_type, std::string_view data) {
  // `data` is pasted between braces as it stands, so callers pass bare members without the braces,
  // and an empty string gives an empty object. The timestamp is always `kT0`, which other tests
  // rely on when they expect the component's time.
  return R"({"component_type":"rationale","event_type":")" + std::string(event_type) +
         R"(","timestamp":"2025-03-01T10:00:00Z","data":{)" + std::string(data) + "}}";
}

// Reads a single trace from text without a batch around it, so `parse_batch_envelope` plays no
// part and the version is whatever the test passes in. Several components are passed as one
// string, joined by commas.
CompleteTrace trace_of(std::string_view version, std::string_view components, bool profile = false) {
  std::string text =
      R"({"trace_id":"t","thought_id":"h","agent_id_hash":"a","started_at":"2025-03-01T10:00:00Z",)"
      R"("completed_at":"2025-03-01T10:00:00Z","trace_level":"generic","signature":"s",)"
      R"("signature_key_id":"k","trace_schema_version":")" +
      std::string(version) + R"(","components":[)" + std::string(components) + "]";
  // The outer object is still open at this point. The profile is added as a further member, and
  // the closing brace comes with the read below.
  if (profile) {
    text += R"(,"deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
            R"("deployment_type":"y","deployment_region":"eu","deployment_trust_mode":"m"})";
  }
  auto read = json::read_text<CompleteTrace>(text + "}");
  // A fatal gtest assertion cannot be used in a function that returns a value. A text that does
  // not read is therefore recorded as a failure, and an empty trace is returned so that the caller
  // can go on.
  EXPECT_TRUE(read) << read.error().text();
  return read ? *read : CompleteTrace{};
}

// "ok {events} {llm calls}" or "{kind} | {message}".
std::string outcome(const CompleteTrace& trace) {
  // Success and refusal share one string form, so a table row needs a single expected text. Both
  // the error kind and its full message are compared, which means that rewording a message breaks
  // these rows.
  const auto r = flatten_trace_components(trace);
  if (!r) return std::string(r.error().kind()) + " | " + r.error().message();
  return "ok " + std::to_string(r->events.size()) + " " + std::to_string(r->llm_calls.size());
}

// Holds the five required members of a summary and neither parent member. Used alone it passes in
// a lenient trace and is refused in a strict one. Its index of 3 is the value that the parent
// index falls back to.
constexpr std::string_view kCallBase =
    R"("handler_name":"h","service_name":"s","duration_ms":1,"status":"ok","attempt_index":3)";

struct RefusalCase {
  const char* name;
  std::string version;
  // Raw text for the trace's component array, empty for a trace without components.
  std::string components;
  std::string expected;
};

// In these rows 2.7.9 means strict, and any other version text is lenient, including unknown ones
// such as 7.7.7 and the near miss 2.7.legacy. Rows that are refused under 3.0.0 or 2.7.0 for a
// wrong type or range show that leniency covers a missing index and nothing else.
const std::vector<RefusalCase>& trace_flatten_refusals_cases() {
  // The "call status OK" row cuts this text just before `"ok"`, which leaves it ending in
  // `"status":`, and then appends its own value and the index. That works while `status` is
  // followed by nothing but `attempt_index` in `kCallBase`.
  const std::string call = std::string(kCallBase);
  // Built on the first call and shared afterwards, so the parameter list and the name generator
  // below see the same rows. Being local to the function, it is also ready when gtest registers
  // the suite during static initialisation.
  static const std::vector<RefusalCase> cases = {
      {"no components", "2.7.9", "", "ok 0 0"},
      {"index 1024", "2.7.9", component("DMA_RESULTS", R"("attempt_index":1024)"), "ok 1 0"},
      {"index 1025", "2.7.9", component("DMA_RESULTS", R"("attempt_index":1025)"),
       "schema_attempt_index_out_of_range | attempt_index out of range: got 1025, max 1024"},
      {"index -1", "2.7.0", component("DMA_RESULTS", R"("attempt_index":-1)"),
       "schema_negative_attempt_index | attempt_index must be non-negative, got -1"},
      {"index as string", "2.7.0", component("DMA_RESULTS", R"("attempt_index":"3")"),
       "schema_field_type_mismatch | field attempt_index has wrong type in component data: expected integer, "
       "got "
       "string"},
      {"index 2.0", "3.0.0", component("DMA_RESULTS", R"("attempt_index":2.0)"),
       "schema_field_type_mismatch | field attempt_index has wrong type in component data: expected integer, "
       "got "
       "number"},
      {"index 1e2", "3.0.0", component("DMA_RESULTS", R"("attempt_index":1e2)"),
       "schema_field_type_mismatch | field attempt_index has wrong type in component data: expected integer, "
       "got "
       "number"},
      {"index null", "3.0.0", component("DMA_RESULTS", R"("attempt_index":null)"),
       "schema_field_type_mismatch | field attempt_index has wrong type in component data: expected integer, "
       "got "
       "null"},
      {"index beyond 64 bits", "3.0.0", component("DMA_RESULTS", R"("attempt_index":99999999999999999999)"),
       "schema_field_type_mismatch | field attempt_index has wrong type in component data: expected integer, "
       "got "
       "number"},
      {"index missing, strict", "2.7.9", component("DMA_RESULTS", ""),
       "schema_missing_field | missing required field: attempt_index"},
      {"index missing, lenient", "2.7.legacy", component("DMA_RESULTS", ""), "ok 1 0"},
      {"index missing, unknown version", "7.7.7", component("DMA_RESULTS", ""), "ok 1 0"},
      {"call without attempt_index, lenient", "2.7.0",
       component("LLM_CALL", R"("handler_name":"h","service_name":"s","duration_ms":1,"status":"ok")"),
       "schema_malformed_json | malformed JSON: missing field `attempt_index`"},
      {"call with empty data", "2.7.0", component("LLM_CALL", R"("attempt_index":0)"),
       "schema_malformed_json | malformed JSON: missing field `handler_name`"},
      {"call with names only", "2.7.0", component("LLM_CALL", R"("handler_name":"h","service_name":"s")"),
       "schema_malformed_json | malformed JSON: missing field `duration_ms`"},
      {"call status OK", "2.7.0",
       component("LLM_CALL", call.substr(0, call.find("\"ok\"")) + R"("OK","attempt_index":3)"),
       "schema_malformed_json | malformed JSON: unknown variant `OK`, expected one of `ok`, `timeout`, "
       "`rate_limited`, `model_not_available`, `instructor_retry`, `other_error`"},
      {"call tokens 2.5", "2.7.0", component("LLM_CALL", call + R"(,"prompt_tokens":2.5)"),
       "schema_malformed_json | malformed JSON: invalid number"},
      {"call tokens beyond 32 bits", "2.7.0", component("LLM_CALL", call + R"(,"prompt_tokens":2147483648)"),
       "schema_malformed_json | malformed JSON: invalid number"},
      {"call negative index", "2.7.0", component("LLM_CALL", call + R"(,"parent_attempt_index":-1)"),
       "schema_malformed_json | malformed JSON: invalid number"},
      {"call with null handler", "2.7.0", component("LLM_CALL", R"("handler_name":null,"attempt_index":3)"),
       "schema_malformed_json | malformed JSON: invalid type: null, expected a string"},
      {"strict call, parent type null", "2.7.9", component("LLM_CALL", call + R"(,"parent_event_type":null)"),
       "schema_missing_field | missing required field: data.parent_event_type"},
      {"strict call, no parents", "2.7.9", component("LLM_CALL", call),
       "schema_missing_field | missing required field: data.parent_event_type"},
      {"strict call, no parent index", "2.7.9",
       component("LLM_CALL", call + R"(,"parent_event_type":"DMA_RESULTS")"),
       "schema_missing_field | missing required field: data.parent_attempt_index"},
      {"strict call, both parents", "2.7.9",
       component("LLM_CALL", call + R"(,"parent_event_type":"FOO","parent_attempt_index":0)"), "ok 1 1"},
      {"second component refused: no rows", "2.7.0",
       component("DMA_RESULTS", R"("attempt_index":0)") + "," +
           component("DMA_RESULTS", R"("attempt_index":-3)"),
       "schema_negative_attempt_index | attempt_index must be non-negative, got -3"},
  };
  return cases;
}

class TraceFlattenRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TraceFlattenRefusals, RefusalsAndLenientDefaults) {
  const RefusalCase& c = GetParam();
  // The case name goes into the failure message, next to the two texts that differ.
  EXPECT_EQ(outcome(trace_of(c.version, c.components)), c.expected) << c.name;
}

// The values and the names both come from the same function, so name and row stay in step when a
// row is inserted.
INSTANTIATE_TEST_SUITE_P(Rows, TraceFlattenRefusals, ::testing::ValuesIn(trace_flatten_refusals_cases()),
                         morva::test::row_names(trace_flatten_refusals_cases(), &RefusalCase::name));

// Two lenient traces: one with a parent type but no parent index, and one with neither. Each
// fallback works by itself, so having one parent member does not require the other.
TEST(TraceFlatten, LenientCallTakesItsComponentsValues) {
  const auto flat = flatten_trace_components(
      trace_of("2.7.0", component("LLM_CALL", std::string(kCallBase) + R"(,"parent_event_type":"FOO")")));
  ASSERT_TRUE(flat) << flat.error().message();
  const LlmCallRow& call = flat->llm_calls.at(0);
  EXPECT_EQ(call.parent_event_type, ReasoningEventType::UNKNOWN);  // an unknown text, not a refusal
  // The summary has no parent index, so it comes from the component's `attempt_index`, which is
  // the 3 in `kCallBase`.
  EXPECT_EQ(call.parent_attempt_index, 3u);
  EXPECT_EQ(call.ts, at(kT0));  // no summary time: the component's

  // An index of 7 is used here so that a fallback to 0, or to a value from the first trace, would
  // show.
  const auto bare = flatten_trace_components(
      trace_of("3.0.0", component("LLM_CALL", R"("handler_name":"h",)"
                                              R"("service_name":"s","duration_ms":1,)"
                                              R"("status":"ok","attempt_index":7)")));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->events.at(0).attempt_index, 7u);
  // With no parent type in the summary, the component's own event type is used, and this component
  // is an LLM_CALL.
  EXPECT_EQ(bare->llm_calls.at(0).parent_event_type, ReasoningEventType::LLM_CALL);
  EXPECT_EQ(bare->llm_calls.at(0).parent_attempt_index, 7u);
  EXPECT_EQ(bare->llm_calls.at(0).attempt_index, 7u);
}

// Checks that the texts are searched over the whole trace before any row is built, and that the
// deployment fields follow the presence of a profile.
TEST(TraceFlatten, TraceWideValues) {
  // Gives one group per row, the agent name followed directly by the cognitive state, with "-" for
  // an absent one. "ax ax " therefore means two rows that both hold agent a and state x.
  const auto first_texts = [](std::string_view components) {
    const auto flat = flatten_trace_components(trace_of("2.7.0", components));
    // The lambda returns a string, which rules out a fatal assertion here.
    EXPECT_TRUE(flat);
    std::string out;
    for (const TraceEventRow& row : flat->events)
      out += row.agent_name.value_or("-") + row.cognitive_state.value_or("-") + " ";
    return out;
  };
  // The name comes from the first component and the state from the second, since each is searched
  // for separately. The later name "b" loses to "a", and the state reaches the first row although
  // it appears after it.
  EXPECT_EQ(first_texts(component("DMA_RESULTS", R"("agent_name":"a")") + "," +
                        component("DMA_RESULTS", R"("agent_name":"b","cognitive_state":"x")")),
            "ax ax ");
  // The number 7 and the component with empty data are both passed over. The "c" of the last
  // component is then written on all three rows, including the two before it.
  EXPECT_EQ(first_texts(component("DMA_RESULTS", R"("agent_name":7)") + "," + component("DMA_RESULTS", "") +
                        "," + component("DMA_RESULTS", R"("agent_name":"c")")),
            "c- c- c- ");
  // Nothing to find is not a refusal: the row is made with both texts absent.
  EXPECT_EQ(first_texts(component("DMA_RESULTS", "")), "-- ");

  const auto with_profile = flatten_trace_components(trace_of("2.7.0", component("DMA_RESULTS", ""), true));
  ASSERT_TRUE(with_profile);
  EXPECT_EQ(with_profile->events.at(0).deployment_region, "eu");
  EXPECT_EQ(with_profile->events.at(0).agent_role, "r");
  // No profile and a version the engine does not know. The trace is still flattened, the
  // deployment fields stay absent and the version text is stored as given.
  const auto without = flatten_trace_components(trace_of("7.7.7", component("DMA_RESULTS", "")));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->events.at(0).agent_role, std::nullopt);
  EXPECT_EQ(without->events.at(0).deployment_trust_mode, std::nullopt);
  EXPECT_EQ(without->events.at(0).schema_version, "7.7.7");
}

// The trace is a temporary that lives until the end of the full expression, long enough for the
// call, and the result is returned by value. The data needs no `attempt_index`, because
// `action_cost_fields` does not look at it.
ActionCostFields costs(std::string_view event_type, std::string_view data) {
  return action_cost_fields(trace_of("2.7.0", component(event_type, data)).components.at(0));
}

struct CostCase {
  const char* name;
  std::string data;
  ActionCostFields expected;
};

const std::vector<CostCase>& cost_cases() {
  // The dollar values can be compared exactly: 7 / 100.0 rounds to the same double as the literal
  // 0.07, and 0.25 and 0.5 are exact. The count rows sit on both edges of 32 signed bits, with
  // 2147483647 kept and 2147483648 absent. The -2 shows that the sign of a count is not checked.
  static const std::vector<CostCase> cases = {
      {"dollars as text lose to cents",
       R"("cost_usd":"0.5","cost_cents":50)",
       {std::nullopt, std::nullopt, 0.5}},
      {"dollars win over cents", R"("cost_usd":0.25,"cost_cents":50)", {std::nullopt, std::nullopt, 0.25}},
      {"dollars beyond range fall back",
       R"("cost_usd":1e400,"cost_cents":7)",
       {std::nullopt, std::nullopt, 0.07}},
      {"counts", R"("llm_calls":4,"tokens_total":-2)", {4, -2, std::nullopt}},
      {"tokens 12.0", R"("tokens_total":12.0)", {}},
      {"largest count",
       R"("llm_calls":2147483647,"tokens_total":-2147483648)",
       {2147483647, -2147483648, std::nullopt}},
      {"2^31 is left absent", R"("llm_calls":2147483648)", {}},
      {"2^32 + 1 is left absent", R"("tokens_total":4294967297)", {}},
      {"wrong kinds", R"("llm_calls":"4","tokens_total":true,"cost_cents":null)", {}},
  };
  return cases;
}

class TraceFlattenCostRule : public ::testing::TestWithParam<CostCase> {};

TEST_P(TraceFlattenCostRule, CostRule) {
  const CostCase& c = GetParam();
  // Equality tells an absent cost from a zero, so a rule that stored 0 for an unusable member
  // would fail here.
  EXPECT_EQ(costs("ACTION_RESULT", c.data), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceFlattenCostRule, ::testing::ValuesIn(cost_cases()),
                         morva::test::row_names(cost_cases(), &CostCase::name));

TEST(TraceFlatten, CostRule) {
  // Both members are valid and would be kept on an ACTION_RESULT. The event type alone makes them
  // absent.
  EXPECT_EQ(costs("DMA_RESULTS", R"("llm_calls":4,"cost_usd":0.25)"), ActionCostFields{});
}

// Calls the two entry points directly, without a trace, to check which root each accepts and the
// exact message for the others.
TEST(TraceFlatten, SummaryReaderForms) {
  const auto from_object = [](std::string_view text) {
    // The parse result is dereferenced unchecked, so the texts given to these lambdas have to be
    // valid JSON. `detail()` gives the bare message, without the "malformed JSON: " that
    // `message()` puts in front in the refusal table.
    const auto r = llm_call_summary_from_value_object(*json::parse_text(text));
    return r ? std::string("ok") : r.error().detail();
  };
  const auto from_array = [](std::string_view text) {
    const auto r = llm_call_summary_from_value_array(*json::parse_text(text));
    return r ? std::string("ok") : r.error().detail();
  };
  // Left without its closing bracket, so the same text can be closed as it is or given a 23rd
  // element first. The nulls stand at optional positions, while the positions of required members
  // all hold values.
  const std::string full22 =
      R"(["h","s","2025-03-01T10:00:00+02:00",1.5,"timeout",null,null,null,1,2,3,4,0.5,null,1,0,9,"LLM_CALL",2,null,null,null)";
  EXPECT_EQ(from_array(full22 + "]"), "ok");
  // The array length is exact in both directions: one element too many and too few are refused,
  // with different messages.
  EXPECT_EQ(from_array(full22 + ",1]"), "invalid length 23, expected fewer elements in array");
  EXPECT_EQ(from_array(R"(["h","s"])"), "invalid length 2, expected struct LlmCallSummary with 22 elements");
  // Each entry point turns away the form that the other accepts, even though both go on to the
  // same reader.
  EXPECT_EQ(from_array("{}"), "invalid type: map, expected struct LlmCallSummary");
  EXPECT_EQ(from_object("[]"), "invalid type: sequence, expected struct LlmCallSummary");
  // A number is not caught by the array check in the entry point. The message comes from the
  // shared reader and has the same shape as the hand-built ones.
  EXPECT_EQ(from_object("5"), "invalid type: number, expected struct LlmCallSummary");
  // An optional member may be absent or null, but a text that is not a time is an error and is not
  // treated as absent.
  EXPECT_EQ(from_object("{" + std::string(kCallBase) + R"(,"timestamp":"yesterday"})"),
            "input contains invalid characters");

  const auto read = llm_call_summary_from_value_array(*json::parse_text(full22 + "]"));
  ASSERT_TRUE(read);
  // 10:00 at +02:00 is 08:00Z, which is 7200000 milliseconds before `kT0`.
  EXPECT_EQ(read->timestamp, at(kT0 - 2 * 3600 * 1000));
  EXPECT_EQ(read->status, LlmCallStatus::timeout);
  // Counting from 0, this is element 18 of the array, and `completion_bytes` below is element 11.
  // The neighbouring numbers differ, so an entry shifted by one place in the field tuple would
  // show.
  EXPECT_EQ(read->parent_attempt_index, 2u);
  EXPECT_EQ(read->completion_bytes, 4);
}

}  // namespace trace_flatten_cases
}  // namespace
}  // namespace morva::persist::records
