// Trace batch envelope: the tagged event in both forms, the defaulted version and metadata, the
// written forms, and the refusals with their positions.
#include "persist/records/traces/trace_batch.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
using morva::Timestamp;
using morva::persist::records::BatchEnvelope;
using morva::persist::records::BatchEvent;
using morva::persist::records::CorrelationMetadata;
using morva::persist::records::TraceLevel;

// The reader takes bytes, so the characters are viewed as unsigned bytes in place. The columns in
// the expected errors below are 1-based positions in this text.
std::expected<BatchEnvelope, json::ReadError> read_body(std::string_view text) {
  return json::read_bytes<BatchEnvelope>({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A body that reads yields the marker "<read>" instead of an error text, so a refusal row that is
// accepted by mistake fails with a plain mismatch and error() is not called on a success.
std::string batch_error_of(std::string_view text) {
  const auto r = read_body(text);
  return r ? std::string("<read>") : r.error().text();
}

// One valid trace of 211 bytes. The refusal columns further down depend on that length, so
// changing a value here shifts them. Its own level is "generic" while the events around it say
// "detailed", which shows up a reader that mixes the two.
constexpr std::string_view kTrace =
    R"({"trace_id":"t1","thought_id":"h1","agent_id_hash":"a","started_at":"2025-03-01T10:00:00Z",)"
    R"("completed_at":"2025-03-01T10:00:01Z","trace_level":"generic","components":[],)"
    R"("signature":"c2ln","signature_key_id":"k"})";

// Adds only the braces, so callers can leave out, repeat or reorder members freely.
std::string event_of(std::string_view members) { return "{" + std::string(members) + "}"; }
std::string tagged_first() {
  return event_of(R"("event_type":"complete_trace","trace":)" + std::string(kTrace) +
                  R"(,"trace_level":"detailed")");
}

// Splices raw event text into the array, and an empty string gives an empty list. The tail goes in
// after the last member, so it must bring its own leading comma. The batch time carries a +02:00
// offset and milliseconds so that the tests can see it turned into UTC.
std::string body(std::string_view events, std::string_view tail = "") {
  return R"({"events":[)" + std::string(events) +
         R"(],"batch_timestamp":"2025-03-01T12:00:00.500+02:00","consent_timestamp":"2025-03-01T00:00:00Z",)"
         R"("trace_level":"detailed")" +
         std::string(tail) + "}";
}

TEST(TraceBatch, EnvelopeDefaultsAndWrittenForm) {
  const auto batch = read_body(body(tagged_first()));
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(batch->trace_schema_version.text(), "2.7.legacy");
  EXPECT_FALSE(batch->correlation_metadata.has_value());
  ASSERT_EQ(batch->events.size(), 1u);
  EXPECT_EQ(batch->events[0].trace_level, TraceLevel::detailed);
  // The event and the trace inside it each keep their own level; neither overrides the other.
  EXPECT_EQ(batch->events[0].trace.trace_level, TraceLevel::generic);
  // 12:00:00.500 at +02:00 is 10:00:00.500 UTC, which is 1740823200500 in Unix milliseconds.
  EXPECT_EQ(batch->batch_timestamp, Timestamp::from_unix_millis(1740823200500));

  // The written text has the tag first in the event, the batch time in UTC and the defaulted
  // version spelled out, while the absent metadata leaves no member at all.
  const std::string written = json::write_compact(*batch);
  EXPECT_EQ(written, R"({"events":[{"event_type":"complete_trace","trace":)" +
                         json::write_compact(batch->events[0].trace) +
                         R"(,"trace_level":"detailed"}],"batch_timestamp":"2025-03-01T10:00:00.500Z",)"
                         R"("consent_timestamp":"2025-03-01T00:00:00Z","trace_level":"detailed",)"
                         R"("trace_schema_version":"2.7.legacy"})");
  EXPECT_EQ(read_body(written).value(), *batch);
  // The tree is built by a separate call from the text, so the tag and the omitted metadata are
  // checked there too.
  const json::Value tree = json::to_value(*batch);
  EXPECT_EQ(tree.find("events")->as_array()[0].find("event_type")->as_string(), "complete_trace");
  EXPECT_EQ(tree.find("correlation_metadata"), nullptr);

  // Other versions and an empty event list read; the batch parser refuses them later.
  const auto odd = read_body(body("", R"(,"trace_schema_version":"4.0.0")"));
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_TRUE(odd->events.empty());
  EXPECT_EQ(odd->trace_schema_version.text(), "4.0.0");
  EXPECT_TRUE(read_body(body("", R"(,"trace_schema_version":"3.0.0")"))->trace_schema_version.is_known());
}

TEST(TraceBatch, EventTagStandsAnywhereOrFirstInTheArrayForm) {
  // The element is copied out because the batch it sits in is a temporary that ends with this
  // statement; a reference would dangle.
  const BatchEvent first = read_body(body(tagged_first())).value().events.at(0);
  // The tag comes after the members it governs, and the unknown member "x" is dropped without an
  // error, so the result still equals the tag-first event.
  const std::string last = event_of(R"("trace":)" + std::string(kTrace) +
                                    R"(,"trace_level":"detailed","x":1,"event_type":"complete_trace")");
  // In the array form the tag takes position 0, followed by the trace and then the level.
  const std::string array = R"(["complete_trace",)" + std::string(kTrace) + R"(,"detailed"])";
  for (const std::string& e : {last, array}) {
    const auto batch = read_body(body(e));
    ASSERT_TRUE(batch) << e << ": " << batch.error().text();
    EXPECT_EQ(batch->events.at(0), first) << e;
  }
}

TEST(TraceBatch, CorrelationMetadata) {
  // An empty object is present metadata with no values and is written back as {}. Null, tested
  // below, counts as absent, so the two must not be merged.
  const auto empty = read_body(body(tagged_first(), R"(,"correlation_metadata":{})"));
  ASSERT_TRUE(empty) << empty.error().text();
  ASSERT_TRUE(empty->correlation_metadata.has_value());
  EXPECT_EQ(*empty->correlation_metadata, CorrelationMetadata{});
  EXPECT_NE(json::write_compact(*empty).find(R"("correlation_metadata":{})"), std::string::npos);
  EXPECT_FALSE(read_body(body(tagged_first(), R"(,"correlation_metadata":null)"))->correlation_metadata);

  // Latitude is text: "52.5" comes back with its quotes, and the bare number 52.5 is refused at
  // the end of this test.
  const auto meta = json::read_text<CorrelationMetadata>(R"({"user_timezone":"UTC","user_latitude":"52.5"})");
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(json::write_compact(*meta), R"({"user_timezone":"UTC","user_latitude":"52.5"})");
  // Positions may be null or left off the end, so one or even zero elements will do. Position 1 is
  // deployment_type.
  EXPECT_EQ(json::read_text<CorrelationMetadata>(R"([null,"k8s"])").value().deployment_type, "k8s");
  EXPECT_EQ(json::read_text<CorrelationMetadata>("[]").value(), CorrelationMetadata{});
  // Eight positions are read. With one bracket and eight four-byte steps of the form "1", the
  // ninth element starts at column 34, where the reader stops. A surplus here is reported as
  // trailing characters, unlike the tagged event's array form, which reports an invalid length.
  EXPECT_EQ(json::read_text<CorrelationMetadata>(R"(["1","2","3","4","5","6","7","8","9"])").error().text(),
            "trailing characters at line 1 column 34");
  EXPECT_EQ(json::read_text<CorrelationMetadata>(R"({"user_latitude":52.5})").error().text(),
            "invalid type: floating point `52.5`, expected a string at line 1 column 21");
}

TEST(TraceBatch, EnvelopeArrayForm) {
  // Holds the four required positions and leaves the bracket open, so each case adds its own
  // ending. The version and the metadata may be left off, in that order.
  const std::string head = R"([[],"2025-03-01T10:00:00Z","2025-03-01T10:00:00Z","generic")";
  const auto four = read_body(head + "]");
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(four->trace_schema_version.text(), "2.7.legacy");
  const auto five = read_body(head + R"(,"2.7.9"])");
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(five->trace_schema_version.text(), "2.7.9");
  EXPECT_FALSE(five->correlation_metadata.has_value());
  // The metadata at position 5 may itself be in array form, where position 0 is deployment_region.
  const auto six = read_body(head + R"(,"2.7.0",["eu"]])");
  ASSERT_TRUE(six) << six.error().text();
  EXPECT_EQ(six->correlation_metadata->deployment_region, "eu");
}

struct TraceBatchRefusalCase {
  std::string input;
  const char* text;
};

// Each row pins the full message, and its column shows how far the reader had got. A wrong tag
// type is reported once the value is read: 11 bytes of envelope, 14 up to the colon and the digit
// make column 26. An object given for "events" is refused before its brace is consumed, at column
// 10. Array lengths leave out the tag, so a lone tag has length 0, and a surplus is reported at
// the closing bracket. When several members are missing, the first in declared order is named.
const std::vector<TraceBatchRefusalCase>& trace_batch_refusal_cases() {
  const std::string trace(kTrace);
  // Built on the first call and then kept, so the two calls in the suite registration see the same
  // rows in the same order whatever the order of static initialisation.
  static const std::vector<TraceBatchRefusalCase> cases = {
      {body(tagged_first(), R"(,"trace_schema_version":null)"),
       "invalid type: unit value, expected a string at line 1 column 434"},
      {body(tagged_first()) + " {}", "trailing characters at line 1 column 409"},
      {body(event_of(R"("event_type":"CompleteTrace")")),
       "unknown variant `CompleteTrace`, expected `complete_trace` at line 1 column 40"},
      {body(event_of(R"("event_type":5)")),
       "invalid type: integer `5`, expected variant identifier at line 1 column 26"},
      {body(event_of(R"("event_type":"complete_trace","event_type":"complete_trace")")),
       "duplicate field `event_type` at line 1 column 54"},
      {body(event_of(R"("trace":)" + trace)), "missing field `event_type` at line 1 column 232"},
      {body(event_of(R"("event_type":"complete_trace","trace":)" + trace)),
       "missing field `trace_level` at line 1 column 262"},
      {body(R"(["complete_trace",)" + trace + "]"),
       "invalid length 1, expected struct variant BatchEvent::CompleteTrace with 2 elements at line 1 column "
       "241"},
      {body(R"(["complete_trace"])"),
       "invalid length 0, expected struct variant BatchEvent::CompleteTrace with 2 elements at line 1 column "
       "29"},
      {body("[]"), "missing field `event_type` at line 1 column 13"},
      {body(R"(["complete_trace",)" + trace + R"(,"detailed",null,{"a":[]}])"),
       "invalid length 4, expected 2 elements in sequence at line 1 column 266"},
      {body(R"("complete_trace")"),
       "invalid type: string \"complete_trace\", expected internally tagged enum BatchEvent at line 1 column "
       "27"},
      {body(R"(["complete_trace",{"trace_id":"t"},"detailed"])"),
       "missing field `thought_id` at line 1 column 45"},
      {R"({"events":{},"batch_timestamp":"2025-03-01T10:00:00Z"})",
       "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"batch_timestamp":"2025-03-01T10:00:00Z"})", "missing field `events` at line 1 column 42"},
      {R"({"events":[],"consent_timestamp":"2025-03-01T10:00:00Z","trace_level":"generic"})",
       "missing field `batch_timestamp` at line 1 column 80"},
      {R"([[],"2025-03-01T10:00:00Z","2025-03-01T10:00:00Z"])",
       "invalid length 3, expected struct BatchEnvelope with 6 elements at line 1 column 50"},
  };
  return cases;
}

class TraceBatchRefusal : public ::testing::TestWithParam<TraceBatchRefusalCase> {};

TEST_P(TraceBatchRefusal, Refusals) {
  const TraceBatchRefusalCase& c = GetParam();
  // The input is printed on failure, since the message alone does not tell which row was read.
  EXPECT_EQ(batch_error_of(c.input), c.text) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceBatchRefusal, ::testing::ValuesIn(trace_batch_refusal_cases()),
                         morva::test::row_names(trace_batch_refusal_cases(), &TraceBatchRefusalCase::input));

}  // namespace
