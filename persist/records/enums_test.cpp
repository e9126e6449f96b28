// The closed enumerations: every name reads and writes as itself, each enumeration's
// unknown-variant message, the catch-alls, GoalScope's internal tag and the queue column texts.
#include "persist/records/enums.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_outcome;

// Every declared name of E, read as JSON and as a text form, gives a value written back as the
// same name; the values are distinct and in declaration order.
template <class E>
void expect_names(const std::vector<std::string>& names) {
  // The position in the list doubles as the expected enumerator number, so names must be given in
  // declaration order. A new variant is covered only once its name is added to the caller's list.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Quotes are simply put around the name, which makes valid JSON as long as no name needs
    // escaping.
    const auto read = json::read_text<E>("\"" + names[i] + "\"");
    // ASSERT, because the lines below dereference read. A failure leaves only this call of
    // expect_names; the test then goes on with the next enumeration.
    ASSERT_TRUE(read.has_value()) << names[i];
    // Guards the pairing of name and enumerator: two swapped entries in a variant table would
    // still read and write consistently but fail here. It also exposes a name missing from a
    // catch-all table, since that name would read as the last variant.
    EXPECT_EQ(static_cast<std::size_t>(*read), i) << names[i];
    EXPECT_EQ(json::write_compact(*read), "\"" + names[i] + "\"");
    // A unit variant may also be written as an object with one member holding null, so
    // {"trusted":null} must equal "trusted".
    EXPECT_EQ(json::read_text<E>("{\"" + names[i] + "\":null}").value(), *read);
    EXPECT_EQ(text_form(*read), names[i]);
    // The text form must agree with the JSON path in both directions.
    EXPECT_EQ(from_text_form<E>(names[i]), *read);
  }
}

// The names are spelled out again here and not taken from the variant tables, so changing a
// spelling in a table fails this test.
TEST(Enums, EveryNameRoundTrips) {
  expect_names<TrustClass>({"untrusted", "trusted", "restricted", "blocked"});
  expect_names<PeerIdentityType>({"temporary", "partnered", "anonymous"});
  expect_names<TrustRelationship>({"direct", "registry"});
  expect_names<TraceLevel>({"generic", "detailed", "full_traces"});
  // "unknown" is listed at index 8: the catch-all's own name must read as itself like the others.
  expect_names<ComponentType>({"observation", "context", "rationale", "conscience", "action",
                               "verb_second_pass", "llm_call", "deferral_routed", "unknown"});
  // UNKNOWN is number 11, the last of twelve, and is in capitals, unlike the catch-all of
  // ComponentType.
  expect_names<ReasoningEventType>({"THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT",
                                    "ASPDMA_RESULT", "TSASPDMA_RESULT", "VERB_SECOND_PASS_RESULT",
                                    "CONSCIENCE_RESULT", "ACTION_RESULT", "LLM_CALL", "ROUND_COMPLETE",
                                    "UNKNOWN"});
  expect_names<LlmCallStatus>(
      {"ok", "timeout", "rate_limited", "model_not_available", "instructor_retry", "other_error"});
  expect_names<TaskClass>({"qa_eval", "discord", "real_user_discord", "real_user_cli", "real_user_api",
                           "wakeup_ritual", "other"});
  expect_names<ScoringFactor>({"csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff",
                               "idma_correlation_risk", "conscience_override_rate"});
  expect_names<Severity>({"info", "warning", "critical"});
  expect_names<MeasurementStatus>({"numeric", "indeterminate", "unavailable"});
  expect_names<M1Dimension>(
      {"sustainability", "adaptivity", "coherence", "plurality", "flourishing", "justice", "wonder"});
  // The JSON names; the lower-case texts of the queue table are checked in QueueColumnTexts.
  expect_names<OutboundStatus>({"Pending", "Sending", "AwaitingAck", "Delivered", "Abandoned"});
  expect_names<AbandonReason>({"MaxAttempts", "TtlExpired", "OperatorCancel"});
  expect_names<FountainTier>({"Full", "T2", "T3", "T4", "T5"});
  expect_names<ReachabilityVerdict>({"Reachable", "RetractedAtRoot", "MissingScope", "SignerUnreached",
                                     "SubstrateUnavailable", "NoTrustRoots"});
}

// Each row holds a label, a reader for one enumeration, the JSON input and the exact outcome text.
// The vector is a function-local static, so the values and the row names given to the suite come
// from the same object.
const std::vector<OutcomeCase>& enums_unknown_variant_messages_cases() {
  // For a refused string the column is that of its closing quote: "Trusted" is seven letters and
  // two quotes, hence column 9. Several inputs are near misses in case or punctuation, to show
  // that nothing is normalised. The last three rows refuse the form and not the name: content
  // where null is expected, a second member (column 14 is the comma after the first null) and a
  // bare number.
  static const std::vector<OutcomeCase> cases = {
      {"TrustClass", read_outcome<TrustClass>, R"("Trusted")",
       "unknown variant `Trusted`, expected one of `untrusted`, `trusted`, `restricted`, `blocked` at line 1 "
       "column 9"},
      {"PeerIdentityType", read_outcome<PeerIdentityType>, R"("x")",
       "unknown variant `x`, expected one of `temporary`, `partnered`, `anonymous` at line 1 column 3"},
      {"TrustRelationship", read_outcome<TrustRelationship>, R"("x")",
       "unknown variant `x`, expected `direct` or `registry` at line 1 column 3"},
      {"TraceLevel", read_outcome<TraceLevel>, R"("full")",
       "unknown variant `full`, expected one of `generic`, `detailed`, `full_traces` at line 1 column 6"},
      {"LlmCallStatus", read_outcome<LlmCallStatus>, R"("OK")",
       "unknown variant `OK`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
       "`instructor_retry`, `other_error` at line 1 column 4"},
      {"TaskClass", read_outcome<TaskClass>, R"("qa-eval")",
       "unknown variant `qa-eval`, expected one of `qa_eval`, `discord`, `real_user_discord`, "
       "`real_user_cli`, "
       "`real_user_api`, `wakeup_ritual`, `other` at line 1 column 9"},
      {"ScoringFactor", read_outcome<ScoringFactor>, R"("x")",
       "unknown variant `x`, expected one of `csdma_plausibility`, `dsdma_domain_alignment`, `idma_k_eff`, "
       "`idma_correlation_risk`, `conscience_override_rate` at line 1 column 3"},
      {"Severity", read_outcome<Severity>, R"("warn")",
       "unknown variant `warn`, expected one of `info`, `warning`, `critical` at line 1 column 6"},
      {"MeasurementStatus", read_outcome<MeasurementStatus>, R"("x")",
       "unknown variant `x`, expected one of `numeric`, `indeterminate`, `unavailable` at line 1 column 3"},
      {"M1Dimension", read_outcome<M1Dimension>, R"("x")",
       "unknown variant `x`, expected one of `sustainability`, `adaptivity`, `coherence`, `plurality`, "
       "`flourishing`, `justice`, `wonder` at line 1 column 3"},
      {"OutboundStatus", read_outcome<OutboundStatus>, R"("pending")",
       "unknown variant `pending`, expected one of `Pending`, `Sending`, `AwaitingAck`, `Delivered`, "
       "`Abandoned` "
       "at line 1 column 9"},
      {"AbandonReason", read_outcome<AbandonReason>, R"("max_attempts")",
       "unknown variant `max_attempts`, expected one of `MaxAttempts`, `TtlExpired`, `OperatorCancel` at "
       "line 1 "
       "column 14"},
      {"FountainTier", read_outcome<FountainTier>, R"("t2")",
       "unknown variant `t2`, expected one of `Full`, `T2`, `T3`, `T4`, `T5` at line 1 column 4"},
      {"ReachabilityVerdict", read_outcome<ReachabilityVerdict>, R"("reachable")",
       "unknown variant `reachable`, expected one of `Reachable`, `RetractedAtRoot`, `MissingScope`, "
       "`SignerUnreached`, `SubstrateUnavailable`, `NoTrustRoots` at line 1 column 11"},
      {"unit object with content", read_outcome<FountainTier>, R"({"T2": {}})",
       "invalid type: map, expected unit at line 1 column 7"},
      {"two members", read_outcome<Severity>, R"({"info": null, "warning": null})",
       "expected value at line 1 column 14"},
      {"number", read_outcome<Severity>, "3", "expected value at line 1 column 1"},
  };
  return cases;
}

// An empty fixture; it only gives the suite its parameter type.
class EnumsUnknownVariantMessages : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(EnumsUnknownVariantMessages, UnknownVariantMessages) {
  const OutcomeCase& c = GetParam();
  // The reader reduces success and failure to one string, so a single comparison covers both the
  // verdict and the message with its position.
  EXPECT_EQ(c.read(c.input), c.expected);
}

// Instantiates the suite once per row and takes each test's label from the row's name member, so a
// failure points at its row.
INSTANTIATE_TEST_SUITE_P(Rows, EnumsUnknownVariantMessages,
                         ::testing::ValuesIn(enums_unknown_variant_messages_cases()),
                         morva::test::row_names(enums_unknown_variant_messages_cases(), &OutcomeCase::name));

// from_text_form reports no message, so the same refusals show up as an empty optional. The empty
// string gets no special treatment.
TEST(Enums, UnknownVariantMessages) {
  EXPECT_EQ(from_text_form<FountainTier>("t2"), std::nullopt);
  EXPECT_EQ(from_text_form<TrustClass>(""), std::nullopt);
}

// Successful rows expect "ok " followed by the value written back as JSON, which shows what an
// unrecognised name turned into.
const std::vector<OutcomeCase>& enums_catch_alls_cases() {
  // The same text can be exact for one enumeration and unrecognised for the other: "llm_call"
  // reads as itself for ComponentType but as UNKNOWN for ReasoningEventType. The object form with
  // an unlisted key falls back too. The fallback covers names only, so the number 1 is still an
  // error.
  static const std::vector<OutcomeCase> cases = {
      {"event exact", read_outcome<ReasoningEventType>, R"("LLM_CALL")", R"(ok "LLM_CALL")"},
      {"event other case", read_outcome<ReasoningEventType>, R"("llm_call")", R"(ok "UNKNOWN")"},
      {"event empty", read_outcome<ReasoningEventType>, R"("")", R"(ok "UNKNOWN")"},
      {"event object form", read_outcome<ReasoningEventType>, R"({"NEW_EVENT": null})", R"(ok "UNKNOWN")"},
      {"component exact", read_outcome<ComponentType>, R"("llm_call")", R"(ok "llm_call")"},
      {"component capitalised", read_outcome<ComponentType>, R"("Observation")", R"(ok "unknown")"},
      {"component UNKNOWN", read_outcome<ComponentType>, R"("UNKNOWN")", R"(ok "unknown")"},
      {"catch-all still needs a string", read_outcome<ComponentType>, "1",
       "expected value at line 1 column 1"},
  };
  return cases;
}

class EnumsCatchAlls : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(EnumsCatchAlls, CatchAlls) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, EnumsCatchAlls, ::testing::ValuesIn(enums_catch_alls_cases()),
                         morva::test::row_names(enums_catch_alls_cases(), &OutcomeCase::name));

// from_text_form has its own fallback branch, separate from the JSON reader, so the rule is
// checked again on this path.
TEST(Enums, CatchAlls) {
  EXPECT_EQ(from_text_form<ComponentType>("Observation"), ComponentType::unknown);
  EXPECT_EQ(from_text_form<ReasoningEventType>("llm_call"), ReasoningEventType::UNKNOWN);
}

// Rows for inputs that lie close to a valid event, component or status.
const std::vector<OutcomeCase>& enums_trace_enumeration_edges_cases() {
  // DMA_RESULTS is plural and IDMA_RESULT singular, so the opposite spellings both become UNKNOWN.
  // In {"ACTION_RESULT":1} the name is valid but its content is not null, and the error falls on
  // the 1 at column 18. The number 9 would be LLM_CALL if numbers were taken as indexes, yet it is
  // refused. LlmCallStatus has no catch-all, so its empty name is an error that prints as an empty
  // pair of backticks.
  static const std::vector<OutcomeCase> cases = {
      {"near miss DMA_RESULT", read_outcome<ReasoningEventType>, R"("DMA_RESULT")", R"(ok "UNKNOWN")"},
      {"near miss IDMA_RESULTS", read_outcome<ReasoningEventType>, R"("IDMA_RESULTS")", R"(ok "UNKNOWN")"},
      {"object form", read_outcome<ReasoningEventType>, R"({"ACTION_RESULT":null})", R"(ok "ACTION_RESULT")"},
      {"object form holding 1", read_outcome<ReasoningEventType>, R"({"ACTION_RESULT":1})",
       "invalid type: integer `1`, expected unit at line 1 column 18"},
      {"empty object", read_outcome<ReasoningEventType>, "{}", "expected value at line 1 column 2"},
      {"number is not an index", read_outcome<ReasoningEventType>, "9", "expected value at line 1 column 1"},
      {"component in capitals", read_outcome<ComponentType>, R"("LLM_CALL")", R"(ok "unknown")"},
      {"component empty", read_outcome<ComponentType>, R"("")", R"(ok "unknown")"},
      {"status empty", read_outcome<LlmCallStatus>, R"("")",
       "unknown variant ``, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
       "`instructor_retry`, `other_error` at line 1 column 2"},
  };
  return cases;
}

class EnumsTraceEnumerationEdges : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(EnumsTraceEnumerationEdges, TraceEnumerationEdges) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, EnumsTraceEnumerationEdges,
                         ::testing::ValuesIn(enums_trace_enumeration_edges_cases()),
                         morva::test::row_names(enums_trace_enumeration_edges_cases(), &OutcomeCase::name));

TEST(Enums, TraceEnumerationEdges) {
  // The stored-row parse takes the twelve texts exactly and nothing else.
  EXPECT_EQ(parse_reasoning_event_type("UNKNOWN"), ReasoningEventType::UNKNOWN);
  // ROUND_COMPLETE is the last entry before the catch-all.
  EXPECT_EQ(parse_reasoning_event_type("ROUND_COMPLETE"), ReasoningEventType::ROUND_COMPLETE);
}

// One refused input: name labels the row and text is what the parser gets. Both refer to string
// literals, so the rows can be copied without lifetime concerns.
struct RefusedEventTypeText {
  const char* name;
  std::string_view text;
};

const std::vector<RefusedEventTypeText>& refused_event_type_texts() {
  // from_text_form would turn each of these into UNKNOWN; the stored-row parse must give none.
  // "LLM_CALL " shows that no trimming takes place, and "unknown" that the catch-all's own name is
  // case-sensitive as well.
  static const std::vector<RefusedEventTypeText> texts = {
      {"empty", ""},
      {"lower case unknown", "unknown"},
      {"trailing space", "LLM_CALL "},
      {"lower case", "llm_call"},
      {"singular of a plural", "DMA_RESULT"},
      {"plural of a singular", "IDMA_RESULTS"},
  };
  return texts;
}

class EnumsRefusedEventTypeText : public ::testing::TestWithParam<RefusedEventTypeText> {};

TEST_P(EnumsRefusedEventTypeText, TraceEnumerationEdges) {
  const RefusedEventTypeText& c = GetParam();
  // Comparing with nullopt also fails if the parser answers UNKNOWN, which is the difference from
  // the fallback path that matters here. The text is printed because the label alone does not show
  // it.
  EXPECT_EQ(parse_reasoning_event_type(c.text), std::nullopt) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, EnumsRefusedEventTypeText, ::testing::ValuesIn(refused_event_type_texts()),
                         morva::test::row_names(refused_event_type_texts(), &RefusedEventTypeText::name));

// Rows for the tagged form, where the variant is chosen by the "kind" member.
const std::vector<OutcomeCase>& enums_goal_scope_cases() {
  // Members are accepted in either order but written with kind first. A missing field is reported
  // at the closing brace: {"kind":"cohort"} is 17 characters long, hence column 17. An unknown
  // kind is reported at the end of its own string, column 16. The array form gives the tag first
  // and then the fields by position, so ["cohort","c2"] is a full cohort. A bare string is refused
  // even for a variant without members, unlike the unit enumerations.
  static const std::vector<OutcomeCase> cases = {
      {"single declarer", read_outcome<GoalScope>, R"({"kind":"single_declarer"})",
       R"(ok {"kind":"single_declarer"})"},
      {"cohort", read_outcome<GoalScope>, R"({"cohort_id":"c1","kind":"cohort"})",
       R"(ok {"kind":"cohort","cohort_id":"c1"})"},
      {"cohort without id", read_outcome<GoalScope>, R"({"kind":"cohort"})",
       "missing field `cohort_id` at line 1 column 17"},
      {"federation ignores members", read_outcome<GoalScope>, R"({"kind":"federation","cohort_id":"c1"})",
       R"(ok {"kind":"federation"})"},
      {"no kind", read_outcome<GoalScope>, R"({"cohort_id":"c1"})",
       "missing field `kind` at line 1 column 18"},
      {"unknown kind", read_outcome<GoalScope>, R"({"kind":"global"})",
       "unknown variant `global`, expected one of `single_declarer`, `cohort`, `federation` at line 1 column "
       "16"},
      {"array form", read_outcome<GoalScope>, R"(["cohort","c2"])",
       R"(ok {"kind":"cohort","cohort_id":"c2"})"},
      {"bare string", read_outcome<GoalScope>, R"("federation")",
       "invalid type: string \"federation\", expected internally tagged enum GoalScope at line 1 column 12"},
  };
  return cases;
}

class EnumsGoalScope : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(EnumsGoalScope, GoalScope) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, EnumsGoalScope, ::testing::ValuesIn(enums_goal_scope_cases()),
                         morva::test::row_names(enums_goal_scope_cases(), &OutcomeCase::name));

TEST(Enums, GoalScope) {
  // One value per alternative, so each entry of the variant table is both written and read.
  const GoalScope scopes[] = {goal_scope::SingleDeclarer{}, goal_scope::Cohort{"c"},
                              goal_scope::Federation{}};
  // The encoded value is printed on failure, since the loop gives no other hint of which scope
  // broke.
  for (const GoalScope& s : scopes) EXPECT_TRUE(testing::round_trips(s)) << json::write_compact(s);
}

TEST(Enums, QueueColumnTexts) {
  // The pairs are written out by hand, so reordering either the enumeration or its column array
  // breaks the match.
  const std::pair<OutboundStatus, const char*> statuses[] = {{OutboundStatus::Pending, "pending"},
                                                             {OutboundStatus::Sending, "sending"},
                                                             {OutboundStatus::AwaitingAck, "awaiting_ack"},
                                                             {OutboundStatus::Delivered, "delivered"},
                                                             {OutboundStatus::Abandoned, "abandoned"}};
  // Checks both directions for each pair: Abandoned must give "abandoned", and "abandoned" must
  // give Abandoned.
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(column_text(status), text);
    EXPECT_EQ(outbound_status_from_column(text), status);
  }
  // The three reasons have their own array in the implementation and so need their own pairs.
  const std::pair<AbandonReason, const char*> reasons[] = {
      {AbandonReason::MaxAttempts, "max_attempts"},
      {AbandonReason::TtlExpired, "ttl_expired"},
      {AbandonReason::OperatorCancel, "operator_cancel"}};
  for (const auto& [reason, text] : reasons) {
    EXPECT_EQ(column_text(reason), text);
    EXPECT_EQ(abandon_reason_from_column(text), reason);
  }
  // The JSON spellings must not pass as column texts. The unknown-variant rows above check the
  // opposite case, where "pending" and "max_attempts" are refused as JSON names.
  EXPECT_EQ(outbound_status_from_column("Pending"), std::nullopt);
  EXPECT_EQ(abandon_reason_from_column("MaxAttempts"), std::nullopt);
}

}  // namespace
}  // namespace morva::persist::records
