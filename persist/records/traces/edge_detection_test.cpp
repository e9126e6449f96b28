// Edge detection event: all eleven members required in both forms, evidence as any JSON value,
// UTC normalisation of `observed_at`, and the written form.
#include "persist/records/traces/edge_detection.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
using morva::persist::records::EdgeDetectionEvent;
using morva::persist::records::testing::error_of;

// The members after `persist_row_hash` are replaced case by case.
std::string event_object(std::string_view evidence = R"({"b":1,"a":[1.50,null]})",
                         std::string_view verified = "false",
                         std::string_view tail = R"(,"persist_row_hash":"")") {
  // The arguments are pasted as raw JSON, which lets a case put a string or a number where the
  // boolean belongs. An empty `tail` drops the last member, and the closing brace is still added.
  // The default evidence has its keys out of order and a trailing zero, to show what rewriting
  // does to them.
  return std::string(R"({"detection_id":"0d6f5c8e-2a49-4c1b-9d5f-3b1a7e2c4d10","tenant_id":"t1",)"
                     R"("detector_kind":"unconsented_external_probe","subject_key_id":"k-suspect",)"
                     R"("observed_at":"2026-05-01T12:00:00+02:00","evidence":)") +
         std::string(evidence) + R"(,"severity":"warn","signature":"","signing_key_id":"k-edge",)" +
         R"("signature_verified":)" + std::string(verified) + std::string(tail) + "}";
}

TEST(EdgeDetectionEvent, ReadsAndWritesAllElevenMembersInOrder) {
  const auto event = json::read_text<EdgeDetectionEvent>(event_object());
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_EQ(event->subject_key_id, "k-suspect");
  // 12:00 at +02:00 is 10:00 UTC, which is 1777629600.
  EXPECT_EQ(event->observed_at, morva::Timestamp::from_unix_seconds(1777629600));
  // Required means present, not filled in: empty signature and hash texts are accepted.
  EXPECT_TRUE(event->signature.empty());
  EXPECT_TRUE(event->persist_row_hash.empty());
  EXPECT_FALSE(event->signature_verified);

  const std::string written = json::write_compact(*event);
  // The keys inside the evidence come out sorted, `a` before `b`, while 1.50 keeps its trailing
  // zero. The time is rewritten in UTC, so the output is not a byte copy of the input.
  EXPECT_EQ(written, R"({"detection_id":"0d6f5c8e-2a49-4c1b-9d5f-3b1a7e2c4d10","tenant_id":"t1",)"
                     R"("detector_kind":"unconsented_external_probe","subject_key_id":"k-suspect",)"
                     R"("observed_at":"2026-05-01T10:00:00Z","evidence":{"a":[1.50,null],"b":1},)"
                     R"("severity":"warn","signature":"","signing_key_id":"k-edge",)"
                     R"("signature_verified":false,"persist_row_hash":""})");
  // The written text is in normal form, and reading it again must give an equal record.
  EXPECT_EQ(json::read_text<EdgeDetectionEvent>(written).value(), *event);

  // The array form in declaration order reads the same record.
  const auto array = json::read_text<EdgeDetectionEvent>(
      R"(["0d6f5c8e-2a49-4c1b-9d5f-3b1a7e2c4d10","t1","unconsented_external_probe","k-suspect",)"
      R"("2026-05-01T10:00:00Z",{"b":1,"a":[1.50,null]},"warn","","k-edge",false,""])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, *event);
}

TEST(EdgeDetectionEvent, TakesAnyEvidenceAndAnySeverityText) {
  const auto null_evidence = json::read_text<EdgeDetectionEvent>(event_object("null"));
  ASSERT_TRUE(null_evidence) << null_evidence.error().text();
  // A null here is a stored JSON value; leaving the member out altogether is refused, as a row
  // below shows.
  EXPECT_TRUE(null_evidence->evidence.is_null());
  EXPECT_NE(json::write_compact(*null_evidence).find(R"("evidence":null,)"), std::string::npos);

  std::string critical = event_object();
  // 6 is the length of `"warn"` with its quotes. Including the quotes keeps the replacement a
  // valid JSON string.
  critical.replace(critical.find(R"("warn")"), 6, R"("critical")");
  EXPECT_EQ(json::read_text<EdgeDetectionEvent>(critical).value().severity, "critical");

  // A list of events (the listing's result) writes and reads as an array.
  const std::vector<EdgeDetectionEvent> two{*null_evidence, *null_evidence};
  const std::string list = json::write_compact(two);
  EXPECT_EQ(list.front(), '[');
  // Reading the list back also uses the vector instantiation, so both of its directions are
  // exercised.
  EXPECT_EQ(json::read_text<std::vector<EdgeDetectionEvent>>(list).value(), two);
}

struct EdgeDetectionEventRefusalCase {
  std::string input;
  const char* text;
};

// The rows are built once and shared by reference, so parameters and names cannot get out of step.
const std::vector<EdgeDetectionEventRefusalCase>& edge_detection_event_refusal_cases() {
  static const std::vector<EdgeDetectionEventRefusalCase> cases = {
      {event_object(R"({})", "false", ""), "missing field `persist_row_hash` at line 1 column 288"},
      {R"({"detection_id":"d","tenant_id":"t","detector_kind":"k","subject_key_id":"s",)"
       R"("observed_at":"2026-05-01T12:00:00Z","severity":"warn","signature":"",)"
       R"("signing_key_id":"e","signature_verified":true,"persist_row_hash":"h"})",
       "missing field `evidence` at line 1 column 217"},
      {event_object(R"({})", R"("true")"),
       "invalid type: string \"true\", expected a boolean at line 1 column 288"},
      {event_object(R"({})", "1"), "invalid type: integer `1`, expected a boolean at line 1 column 283"},
      {R"(["d","t","k","s","2026-05-01T12:00:00Z",null,"warn","","e",false])",
       "invalid length 10, expected struct EdgeDetectionEvent with 11 elements at line 1 column 65"},
      {R"({"observed_at":"2026-05-01T12:00:00"})", "premature end of input at line 1 column 36"},
  };
  // In the rows from `event_object` with `{}` as evidence, 282 characters precede the
  // `signature_verified` value. The number 1 therefore ends at column 283 and the quoted "true" at
  // 288; `false` plus the closing brace also ends at 288, so two different errors share that
  // column. Neither 1 nor "true" is converted to a boolean.
  return cases;
}

class EdgeDetectionEventRefusal : public ::testing::TestWithParam<EdgeDetectionEventRefusalCase> {};

TEST_P(EdgeDetectionEventRefusal, Refusals) {
  const EdgeDetectionEventRefusalCase& c = GetParam();
  // One reader serves the whole table, so the rows need no function pointer.
  EXPECT_EQ(error_of<EdgeDetectionEvent>(c.input), c.text) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Rows, EdgeDetectionEventRefusal,
                         ::testing::ValuesIn(edge_detection_event_refusal_cases()),
                         morva::test::row_names(edge_detection_event_refusal_cases(),
                                                &EdgeDetectionEventRefusalCase::input));

TEST(EdgeDetectionEvent, MethodTextsAndFilter) {
  // With nothing present, the first declared member is the one reported, at the closing brace in
  // column 2.
  EXPECT_EQ(morva::persist::records::decode_edge_detection_event_json("{}").error().detail(),
            "EdgeDetectionEvent JSON decode: missing field `detection_id` at line 1 column 2");
  using morva::persist::records::decode_edge_event_filter_json;
  // The filter refuses unknown members, so a misspelt criterion is an error and cannot silently
  // widen the listing. Column 27 is the end of the name `other`; its value has not been read yet.
  EXPECT_EQ(decode_edge_event_filter_json(R"({"peer_key_id":null,"other":1})").error().detail(),
            "EdgeEventFilter JSON decode: unknown field `other`, expected one of `tenant_id`, `peer_key_id`, "
            "`event_type`, `recorded_after`, `limit` at line 1 column 27");
  const auto empty = decode_edge_event_filter_json(R"({"peer_key_id":null})");
  ASSERT_TRUE(empty) << empty.error().message();
  // With no limit given, the effective limit falls back to 1000.
  EXPECT_EQ(empty->effective_limit(), 1000u);
  const auto zero = decode_edge_event_filter_json(R"([null,"k","unconsented_external_probe",null,0])");
  ASSERT_TRUE(zero) << zero.error().message();
  // An explicit 0 stays 0 and is not taken as unset, so the fallback must test for absence and not
  // for zero.
  EXPECT_EQ(zero->effective_limit(), 0u);
  EXPECT_EQ(zero->peer_key_id, "k");
  // The limit is unsigned: -1 is an integer out of range, hence "invalid value", whereas 2.5 below
  // is the wrong kind of number, hence "invalid type".
  EXPECT_EQ(decode_edge_event_filter_json(R"({"limit":-1})").error().detail(),
            "EdgeEventFilter JSON decode: invalid value: integer `-1`, expected usize at line 1 column 11");
  EXPECT_EQ(
      decode_edge_event_filter_json(R"({"limit":2.5})").error().detail(),
      "EdgeEventFilter JSON decode: invalid type: floating point `2.5`, expected usize at line 1 column 12");
}

}  // namespace
