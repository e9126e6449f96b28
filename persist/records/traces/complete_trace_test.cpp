// Trace records: verbatim timestamps, the version text, the catch-all enumerations, the defaulted
// members in both forms, and the two writers' member sets.
#include "persist/records/traces/complete_trace.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
using morva::Timestamp;
using morva::persist::records::CompleteTrace;
using morva::persist::records::ComponentType;
using morva::persist::records::DeploymentProfile;
using morva::persist::records::ReasoningEventType;
using morva::persist::records::TraceComponent;
using morva::persist::records::TraceSchemaVersion;
using morva::persist::records::testing::error_of;

// Feeds JSON texts to the trace reader and compares the records, the re-written texts and the
// refusal messages with fixed expectations. The object-form tests start from one valid trace that
// embeds this component and splice extra members into it; the array-form test builds its own
// positional texts. Refused inputs sit in a table whose rows carry the reader to call, so one
// parameterised test serves three record types. The expected messages hold exact columns, so a
// change in the length of the shared texts shifts them.
constexpr std::string_view kComponent =
    R"({"component_type":"Observation","event_type":"llm_call","timestamp":"2025-03-01 10:00:00Z","data":{}})";

// `extra` is pasted in just before the closing brace, so it must start with a comma. Without it
// the text has 325 characters up to that brace, which is the base for the columns in the refusal
// rows.
std::string trace_object(std::string_view extra = "") {
  return std::string(R"({"trace_id":"tr-1","thought_id":"th-1","agent_id_hash":"ah",)"
                     R"("started_at":"2025-03-01T12:00:00+02:00","completed_at":"2025-03-01T10:00:01.5Z",)"
                     R"("trace_level":"detailed","components":[)") +
         std::string(kComponent) + R"(],"signature":"c2ln","signature_key_id":"k1")" + std::string(extra) +
         "}";
}

TEST(CompleteTrace, DefaultsAndVerbatimTexts) {
  const auto trace = json::read_text<CompleteTrace>(trace_object());
  ASSERT_TRUE(trace) << trace.error().text();
  EXPECT_EQ(trace->trace_schema_version.text(), "2.7.legacy");
  EXPECT_EQ(trace->cohort_scope, "federation");
  EXPECT_FALSE(trace->task_id.has_value());
  EXPECT_EQ(trace->started_at.text, "2025-03-01T12:00:00+02:00");
  // 12:00 at +02:00 is 10:00 UTC, which is 1740823200: the instant is normalised while the text
  // beside it keeps its offset.
  EXPECT_EQ(trace->started_at.instant, Timestamp::from_unix_seconds(1740823200));
  const TraceComponent& c = trace->components.at(0);
  EXPECT_EQ(c.component_type, ComponentType::unknown);   // "Observation": another casing
  EXPECT_EQ(c.event_type, ReasoningEventType::UNKNOWN);  // "llm_call" is not an event type
  EXPECT_EQ(c.timestamp.text, "2025-03-01 10:00:00Z");   // the space is kept

  // The absent `task_id` and the default `cohort_scope` are left out, yet the schema version is
  // written although the input had none. Unmatched enumeration texts come out as the catch-all
  // names, so "Observation" cannot be recovered from the record.
  EXPECT_EQ(
      json::write_compact(*trace),
      R"({"trace_id":"tr-1","thought_id":"th-1","agent_id_hash":"ah",)"
      R"("started_at":"2025-03-01T12:00:00+02:00","completed_at":"2025-03-01T10:00:01.5Z",)"
      R"("trace_level":"detailed","trace_schema_version":"2.7.legacy","components":[)"
      R"({"component_type":"unknown","event_type":"UNKNOWN","timestamp":"2025-03-01 10:00:00Z","data":{}}],)"
      R"("signature":"c2ln","signature_key_id":"k1"})");
  // The value tree holds the same members, in byte order of their names.
  EXPECT_EQ(json::write_compact(json::to_value(*trace)).substr(0, 61),
            R"({"agent_id_hash":"ah","completed_at":"2025-03-01T10:00:01.5Z")");
  // The omitted members must come back as the same defaults, or this equality breaks.
  EXPECT_EQ(json::read_text<CompleteTrace>(json::write_compact(*trace)).value(), *trace);
}

TEST(CompleteTrace, OptionalMembersProfileAndScope) {
  const auto trace = json::read_text<CompleteTrace>(trace_object(
      R"(,"task_id":null,"trace_schema_version":"9.9.9","cohort_scope":"Federation","pqc_key_id":"pq",)"
      R"("deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
      R"("deployment_type":"y","deployment_trust_mode":"m"})"));
  ASSERT_TRUE(trace) << trace.error().text();
  EXPECT_FALSE(trace->trace_schema_version.is_known());
  EXPECT_EQ(trace->trace_schema_version.text(), "9.9.9");
  const std::string written = json::write_compact(*trace);
  // Inside the profile an absent region is written as an explicit null, unlike the trace's own
  // `task_id`, which disappears even when the input gave it as null.
  EXPECT_NE(written.find(R"("deployment_region":null,"deployment_trust_mode":"m")"), std::string::npos);
  // The comparison with the default is case-sensitive: "Federation" is not "federation", so it is
  // kept and written.
  EXPECT_NE(written.find(R"("cohort_scope":"Federation")"), std::string::npos);
  EXPECT_EQ(written.find("task_id"), std::string::npos);
  // Producers of 2.7.9 and 3.0.0 sign the profile's value tree: the absent region is a null there.
  const json::Value tree = json::to_value(*trace);
  const json::Value* region = tree.find("deployment_profile")->find("deployment_region");
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(region->is_null());
  EXPECT_EQ(json::read_text<CompleteTrace>(written).value(), *trace);

  const auto explicit_default =
      json::read_text<CompleteTrace>(trace_object(R"(,"cohort_scope":"federation")"));
  // A default spelled out in the input is dropped like an omitted one; the record does not
  // remember which of the two it read.
  EXPECT_EQ(json::write_compact(*explicit_default).find("cohort_scope"), std::string::npos);

  // A known version points at the shared constant instead of holding a copy.
  const TraceSchemaVersion known = TraceSchemaVersion::parse("2.7.9");
  EXPECT_TRUE(known.is_known());
  // Both sides are character pointers, so this compares addresses; an equal text held in a
  // separate buffer would fail.
  EXPECT_EQ(known.text().data(), TraceSchemaVersion::V2_7_9.data());
  const TraceSchemaVersion copy = known;
  // Copying must keep the pointer to the constant, not duplicate the characters.
  EXPECT_EQ(copy.text().data(), TraceSchemaVersion::V2_7_9.data());
  EXPECT_FALSE(TraceSchemaVersion::parse("").is_known());
}

// Elements are matched by position, so optional members in the middle need a null placeholder;
// just the last three of the seventeen may be cut off. `head` holds thirteen elements, one short
// of the minimum.
TEST(CompleteTrace, ArrayFormNeedsFourteenElements) {
  const std::string head =
      std::string(R"(["tr-1","th-1",null,"ah","2025-03-01T10:00:00Z","2025-03-01T10:00:01Z",)") +
      R"("generic","3.0.0",[],null,"self",null,"c2ln")";
  const auto fourteen = json::read_text<CompleteTrace>(head + R"(,"k1"])");
  ASSERT_TRUE(fourteen) << fourteen.error().text();
  EXPECT_EQ(fourteen->cohort_scope, "self");
  EXPECT_FALSE(fourteen->pqc_key_id.has_value());
  // The message names the full count of 17, not the minimum of 14. Column 116 is the closing
  // bracket, where the reader learns that the array is too short.
  EXPECT_EQ(error_of<CompleteTrace>(head + "]"),
            "invalid length 13, expected struct CompleteTrace with 17 elements at line 1 column 116");
  const auto full = json::read_text<CompleteTrace>(head + R"(,"k1","bWw=","cGs=","pq"])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->pubkey_ml_dsa_65, "cGs=");
  // The positional form also works for a component read on its own, and lower-case "action"
  // matches where "Observation" above did not.
  EXPECT_EQ(json::read_text<TraceComponent>(R"(["action","ACTION_RESULT","2025-03-01T10:00:00Z",{"a":1}])")
                .value()
                .component_type,
            ComponentType::action);
}

// `read` is a plain function pointer, so instances of `error_of` for different record types fit in
// one table.
struct CompleteTraceRefusalCase {
  std::string input;
  std::string (*read)(std::string_view);
  const char* text;
};

// The list is a local static returned by reference, so the test parameters and the row names come
// from the same rows in the same order.
const std::vector<CompleteTraceRefusalCase>& complete_trace_refusal_cases() {
  static const std::vector<CompleteTraceRefusalCase> cases = {
      {trace_object(R"(,"trace_schema_version":null)"), error_of<CompleteTrace>,
       "invalid type: unit value, expected a string at line 1 column 353"},
      {trace_object(R"(,"cohort_scope":null)"), error_of<CompleteTrace>,
       "invalid type: unit value, expected a string at line 1 column 345"},
      {R"({"trace_level":"verbose"})", error_of<CompleteTrace>,
       "unknown variant `verbose`, expected one of `generic`, `detailed`, `full_traces` at line 1 column 24"},
      {R"({"component_type":"action","event_type":"LLM_CALL","timestamp":"2025-03-01T10:00:00Z","data":[]})",
       error_of<TraceComponent>, "invalid type: sequence, expected a map at line 1 column 93"},
      {R"({"component_type":"action","event_type":"LLM_CALL","timestamp":"2025-03-01T10:00:00","data":{}})",
       error_of<TraceComponent>, "premature end of input at line 1 column 84"},
      {R"({"component_type":"action","event_type":"LLM_CALL","timestamp":7,"data":{}})",
       error_of<TraceComponent>, "invalid type: integer `7`, expected a string at line 1 column 64"},
      {R"(["r","t","d","y"])", error_of<DeploymentProfile>,
       "invalid length 4, expected struct DeploymentProfile with 6 elements at line 1 column 17"},
      {R"({"trace_id":"t"})", error_of<CompleteTrace>, "missing field `thought_id` at line 1 column 16"},
  };
  // Example for the first row: 325 characters of the base trace plus the 28 of
  // `,"trace_schema_version":null` give column 353. Null is refused for these two members although
  // they may be absent. The timestamp without an offset fails at its closing quote, column 84.
  return cases;
}

class CompleteTraceRefusal : public ::testing::TestWithParam<CompleteTraceRefusalCase> {};

TEST_P(CompleteTraceRefusal, Refusals) {
  const CompleteTraceRefusalCase& c = GetParam();
  // The input is added to the failure output because the rows have no name of their own.
  EXPECT_EQ(c.read(c.input), c.text) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Rows, CompleteTraceRefusal, ::testing::ValuesIn(complete_trace_refusal_cases()),
                         morva::test::row_names(complete_trace_refusal_cases(),
                                                &CompleteTraceRefusalCase::input));

}  // namespace
