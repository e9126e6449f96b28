// Batch parsing: which refusal wins, the exact texts, kinds and details of TraceRowError, the
// depth rule at its boundary, the nesting limit of the body and the value tree round trip.
#include "persist/records/traces/trace_batch_parse.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {
namespace {
namespace trace_batch_parse_cases {

// "ok" or "{kind} | {message} | {detail}"; for MalformedJson, whose detail is the reader's
// message that the text form carries, "{kind} | {message}".
std::string outcome(std::string_view body) {
  const auto r = ingest::parse_batch_envelope(bytes_of(body));
  if (r) return "ok";
  const TraceRowError& e = r.error();
  if (e.is<TraceRowError::MalformedJson>()) {
    EXPECT_EQ(e.message(), "malformed JSON: " + e.detail());
    return std::string(e.kind()) + " | " + e.message();
  }
  return std::string(e.kind()) + " | " + e.message() + " | " + e.detail();
}

std::string component(std::string_view data) {
  return R"({"component_type":"rationale","event_type":"DMA_RESULTS","timestamp":"2025-03-01T10:00:00Z","data":)" +
         std::string(data) + "}";
}

// A trace with the given extra members (version, profile) and components.
std::string trace(std::string_view extra, std::string_view components = "") {
  return R"({"trace_id":"t1","thought_id":"h1","agent_id_hash":"a","started_at":"2025-03-01T10:00:00Z",)"
         R"("completed_at":"2025-03-01T10:00:01Z","trace_level":"generic","components":[)" +
         std::string(components) + R"(],"signature":"c2ln","signature_key_id":"k")" + std::string(extra) +
         "}";
}

std::string complete_trace_event(std::string_view trace_text) {
  return R"({"event_type":"complete_trace","trace":)" + std::string(trace_text) +
         R"(,"trace_level":"generic"})";
}

std::string body(std::string_view events, std::string_view extra = "") {
  return R"({"events":[)" + std::string(events) +
         R"(],"batch_timestamp":"2025-03-01T12:00:00Z","consent_timestamp":"2025-03-01T00:00:00Z",)"
         R"("trace_level":"detailed")" +
         std::string(extra) + "}";
}

// `levels` nested arrays around `inner`.
std::string nested(int levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

constexpr std::string_view kProfile =
    R"(,"deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
    R"("deployment_type":"y","deployment_trust_mode":"m"})";
constexpr std::string_view kSupported = R"(["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])";

struct RefusalCase {
  const char* name;
  std::string body;
  std::string expected;
};

const std::vector<RefusalCase>& trace_batch_parse_refusals_cases() {
  const std::string plain = complete_trace_event(trace(""));
  const std::string strict_no_profile = complete_trace_event(trace(R"(,"trace_schema_version":"2.7.9")"));
  const std::string too_deep = complete_trace_event(trace("", component(R"({"x":)" + nested(32, "1") + "}")));
  static const std::vector<RefusalCase> cases = {
      {"plain batch", body(plain), "ok"},
      {"blanks around", "\n\t " + body(plain) + "\r\n", "ok"},
      {"empty body", "",
       "schema_malformed_json | malformed JSON: EOF while parsing a value at line 1 column 0"},
      {"empty array", "[]",
       "schema_malformed_json | malformed JSON: invalid length 0, expected struct BatchEnvelope with 6 "
       "elements "
       "at line 1 column 2"},
      {"second value", body(plain) + " {}",
       "schema_malformed_json | malformed JSON: trailing characters at line 1 column " +
           std::to_string(body(plain).size() + 2)},
      {"byte order mark", "\xEF\xBB\xBF" + body(plain),
       "schema_malformed_json | malformed JSON: expected value at line 1 column 1"},
      {"events absent",
       R"({"batch_timestamp":"2025-03-01T12:00:00Z","consent_timestamp":"2025-03-01T00:00:00Z",)"
       R"("trace_level":"generic"})",
       "schema_malformed_json | malformed JSON: missing field `events` at line 1 column 109"},
      {"version null", body(plain, R"(,"trace_schema_version":null)"),
       "schema_malformed_json | malformed JSON: invalid type: unit value, expected a string at line 1 "
       "column " +
           std::to_string(body(plain).size() + 27)},
      {"trace_level twice", body(plain, R"(,"trace_level":"generic")"),
       "schema_malformed_json | malformed JSON: duplicate field `trace_level` at line 1 column " +
           std::to_string(body(plain).size() + 13)},
      {"version empty", body(plain, R"(,"trace_schema_version":"")"),
       "schema_unsupported_version | unsupported trace_schema_version: \"\"; supported = " +
           std::string(kSupported) + " | "},
      {"version 3.0", body(plain, R"(,"trace_schema_version":"3.0")"),
       "schema_unsupported_version | unsupported trace_schema_version: \"3.0\"; supported = " +
           std::string(kSupported) + " | 3.0"},
      {"version with quote", body(plain, R"(,"trace_schema_version":"a\"b\n")"),
       "schema_unsupported_version | unsupported trace_schema_version: \"a\\\"b\\n\"; supported = " +
           std::string(kSupported) + " | a\"b\n"},
      {"no events, bad version", body("", R"(,"trace_schema_version":"9")"),
       "schema_unsupported_version | unsupported trace_schema_version: \"9\"; supported = " +
           std::string(kSupported) + " | 9"},
      {"no events", body("", R"(,"trace_schema_version":"3.0.0")"),
       "schema_missing_field | missing required field: events | events"},
      {"2.7.9 trace without profile", body(strict_no_profile),
       "schema_missing_field | missing required field: deployment_profile | deployment_profile"},
      {"2.7.9 trace in a 3.0.0 batch", body(strict_no_profile, R"(,"trace_schema_version":"3.0.0")"),
       "schema_missing_field | missing required field: deployment_profile | deployment_profile"},
      {"2.7.9 trace, profile null",
       body(complete_trace_event(trace(R"(,"trace_schema_version":"2.7.9","deployment_profile":null)"))),
       "schema_missing_field | missing required field: deployment_profile | deployment_profile"},
      {"2.7.9 trace with profile",
       body(complete_trace_event(
           trace(std::string(R"(,"trace_schema_version":"2.7.9")") + std::string(kProfile)))),
       "ok"},
      {"2.7.0 trace without profile", body(complete_trace_event(trace(R"(,"trace_schema_version":"2.7.0")"))),
       "ok"},
      {"trace version outside the list",
       body(complete_trace_event(trace(R"(,"trace_schema_version":"7.7.7")"))), "ok"},
      {"too deep data", body(too_deep),
       "schema_data_too_deep | component data blob exceeds max depth (32) | 32"},
      {"first event's profile before second event's depth", body(strict_no_profile + "," + too_deep),
       "schema_missing_field | missing required field: deployment_profile | deployment_profile"},
      {"same event: depth before profile",
       body(complete_trace_event(
           trace(R"(,"trace_schema_version":"2.7.9")", component(R"({"x":)" + nested(32, "1") + "}")))),
       "schema_data_too_deep | component data blob exceeds max depth (32) | 32"},
      {"32 arrays, innermost empty",
       body(complete_trace_event(trace("", component(R"({"x":)" + nested(32, "") + "}")))), "ok"},
      {"empty data", body(complete_trace_event(trace("", component("{}")))), "ok"},
  };
  return cases;
}

class TraceBatchParseRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TraceBatchParseRefusals, RefusalsInOrder) {
  const RefusalCase& c = GetParam();
  EXPECT_EQ(outcome(c.body), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceBatchParseRefusals,
                         ::testing::ValuesIn(trace_batch_parse_refusals_cases()),
                         morva::test::row_names(trace_batch_parse_refusals_cases(), &RefusalCase::name));

TEST(TraceBatchParse, NestingLimitOfTheBody) {
  // `data` is the seventh nested level of the body: 120 more levels read (and are then too
  // deep), the 121st is the 128th of the body.
  const auto at = [](int levels) {
    return body(complete_trace_event(trace("", component(R"({"x":)" + nested(levels, "") + "}"))));
  };
  EXPECT_EQ(outcome(at(33)), "schema_data_too_deep | component data blob exceeds max depth (32) | 32");
  EXPECT_EQ(outcome(at(120)), "schema_data_too_deep | component data blob exceeds max depth (32) | 32");
  const std::string refused = outcome(at(121));
  EXPECT_EQ(
      refused.rfind("schema_malformed_json | malformed JSON: recursion limit exceeded at line 1 column ", 0),
      0u)
      << refused;
}

TEST(TraceBatchParse, ReturnsTheEnvelopeAsRead) {
  const std::string data = R"({"b":1.50,"a":{"z":true,"y":null},"b":"last"})";
  const auto r = ingest::parse_batch_envelope(
      bytes_of(body(complete_trace_event(trace(R"(,"cohort_scope":"family")", component(data))))));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->trace_schema_version.text(), "2.7.legacy");
  const CompleteTrace& t = r->events.at(0).trace;
  EXPECT_EQ(t.trace_schema_version.text(), "2.7.legacy");
  EXPECT_EQ(t.cohort_scope, "family");
  EXPECT_EQ(json::write_compact(t.components.at(0).data), R"({"a":{"y":null,"z":true},"b":"last"})");

  const auto kept = ingest::parse_batch_envelope(
      bytes_of(body(complete_trace_event(trace("", component(R"({"n":1.50})"))))));
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::write_compact(kept->events.at(0).trace.components.at(0).data), R"({"n":1.50})");
}

struct DepthCase {
  const char* name;
  std::string data;
  bool passes;
};

const std::vector<DepthCase>& trace_batch_parse_depth_walk_cases() {
  static const std::vector<DepthCase> cases = {
      {"number at 1", R"({"a":1})", true},
      {"32 levels of arrays, empty", R"({"a":)" + nested(31, "[]") + "}", true},
      {"value at 33", R"({"a":)" + nested(32, "null") + "}", false},
      {"empty object at 32", R"({"a":)" + nested(31, "{}") + "}", true},
      {"object at 32 with a member", R"({"a":)" + nested(31, R"({"k":0})") + "}", false},
  };
  return cases;
}

class TraceBatchParseDepthWalk : public ::testing::TestWithParam<DepthCase> {};

TEST_P(TraceBatchParseDepthWalk, DepthWalkBoundary) {
  const DepthCase& c = GetParam();
  const auto data = json::parse_text(c.data);
  ASSERT_TRUE(data) << c.name;
  const auto r = check_component_data_depth(*data);
  EXPECT_EQ(r.has_value(), c.passes) << c.name;
  if (!r) {
    EXPECT_TRUE(r.error().is<TraceRowError::DataTooDeep>()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceBatchParseDepthWalk,
                         ::testing::ValuesIn(trace_batch_parse_depth_walk_cases()),
                         morva::test::row_names(trace_batch_parse_depth_walk_cases(), &DepthCase::name));

TEST(TraceBatchParse, DepthWalkBoundary) {
  EXPECT_FALSE(json_depth_within(json::Value(1), 33).has_value());
  EXPECT_TRUE(json_depth_within(json::Value(1), 32).has_value());
}

struct VariantTextCase {
  TraceRowError error;
  std::string_view kind;
  std::string message;
  std::string detail;
};

const std::vector<VariantTextCase>& trace_batch_parse_variant_texts_cases() {
  static const std::vector<VariantTextCase> cases = {
      {TraceRowError::MalformedJson{"missing field `x` at line 1 column 2"}, "schema_malformed_json",
       "malformed JSON: missing field `x` at line 1 column 2", "missing field `x` at line 1 column 2"},
      {TraceRowError::UnsupportedVersion{"9.9.9", {"2.7.0", "3.0.0"}}, "schema_unsupported_version",
       R"(unsupported trace_schema_version: "9.9.9"; supported = ["2.7.0", "3.0.0"])", "9.9.9"},
      {TraceRowError::UnknownTraceLevel{"Full\t"}, "schema_unknown_trace_level",
       R"(unknown trace_level: "Full\t")", "Full\t"},
      {TraceRowError::MissingField{"events"}, "schema_missing_field", "missing required field: events",
       "events"},
      {TraceRowError::FieldTypeMismatch{"attempt_index", "integer", "string"}, "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got string",
       "attempt_index:expected=integer,got=string"},
      {TraceRowError::NegativeAttemptIndex{-3}, "schema_negative_attempt_index",
       "attempt_index must be non-negative, got -3", "-3"},
      {TraceRowError::DataTooDeep{32}, "schema_data_too_deep", "component data blob exceeds max depth (32)",
       "32"},
      {TraceRowError::AttemptIndexOutOfRange{5000, 1024}, "schema_attempt_index_out_of_range",
       "attempt_index out of range: got 5000, max 1024", "got=5000,max=1024"},
  };
  return cases;
}

class TraceBatchParseVariantTexts : public ::testing::TestWithParam<VariantTextCase> {};

TEST_P(TraceBatchParseVariantTexts, TextsOfEveryVariant) {
  const VariantTextCase& c = GetParam();
  EXPECT_EQ(c.error.kind(), c.kind);
  EXPECT_EQ(c.error.message(), c.message) << c.kind;
  EXPECT_EQ(c.error.detail(), c.detail) << c.kind;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceBatchParseVariantTexts,
                         ::testing::ValuesIn(trace_batch_parse_variant_texts_cases()),
                         morva::test::row_names(trace_batch_parse_variant_texts_cases(),
                                                &VariantTextCase::kind));

TEST(TraceBatchParse, ValueTreeRoundTrip) {
  const std::string metadata = R"(,"correlation_metadata":{"user_timezone":"UTC"})";
  const auto parsed = ingest::parse_batch_envelope(
      bytes_of(body(complete_trace_event(trace(kProfile, component(R"({"a":1.50})"))), metadata)));
  ASSERT_TRUE(parsed) << parsed.error().message();
  const json::Value tree = batch_envelope_to_value(*parsed);

  const json::Value& t = *tree.find("events")->as_array().at(0).find("trace");
  EXPECT_EQ(t.find("task_id"), nullptr);
  EXPECT_EQ(t.find("cohort_scope"), nullptr);  // the default is left out
  EXPECT_EQ(t.find("cohort_target_id"), nullptr);
  EXPECT_EQ(tree.find("events")->as_array().at(0).find("event_type")->as_string(), "complete_trace");
  EXPECT_EQ(json::write_compact(*tree.find("correlation_metadata")), R"({"user_timezone":"UTC"})");

  const auto back = batch_envelope_from_value(tree);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *parsed);
  EXPECT_EQ(back->events.at(0).trace.cohort_scope, "federation");

  const struct {
    const char* name;
    std::string tree;
    std::string expected;
  } refusals[] = {
      {"string root", R"("x")", R"(invalid type: string "x", expected struct BatchEnvelope)"},
      {"three elements", R"([[],"2025-03-01T12:00:00Z","2025-03-01T00:00:00Z"])",
       "invalid length 3, expected struct BatchEnvelope with 6 elements"},
      {"seven elements", R"([[],"2025-03-01T12:00:00Z","2025-03-01T00:00:00Z","generic","3.0.0",null,1])",
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& r : refusals) {
    const auto read = batch_envelope_from_value(*json::parse_text(r.tree));
    ASSERT_FALSE(read) << r.name;
    EXPECT_TRUE(read.error().is<TraceRowError::MalformedJson>()) << r.name;
    EXPECT_EQ(read.error().detail(), r.expected) << r.name;
  }
}

}  // namespace trace_batch_parse_cases
}  // namespace
}  // namespace morva::persist::records
