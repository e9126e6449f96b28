// Detection events: the full member set in both forms, UUID forms, byte arrays, the two members
// that take null, refusals with their texts, and the filter.
#include "persist/records/traces/detection_event.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
namespace rt = morva::persist::records::testing;
using morva::Timestamp;
using morva::persist::records::decode_detection_event_json;
using morva::persist::records::decode_event_filter_json;
using morva::persist::records::DetectionEvent;
using morva::persist::records::EventFilterJson;
using morva::persist::records::Severity;
using rt::read_outcome;

// Members before and after `ts`, so single members can be replaced or dropped.
std::string detection_event(std::string_view id = R"("67E5504410B1426F9247BB680E5FE0C8")",
                            std::string_view cohort_cell = R"({"agent_role":"r"})",
                            std::string_view extra = "", std::string_view severity = R"("warning")") {
  // The arguments are pasted as raw JSON: strings need their own quotes, and `extra` must begin
  // with a comma. The negative calibration version and the empty signature array are deliberate
  // values that the reader accepts.
  return R"({"detection_id":)" + std::string(id) +
         R"(,"trace_id":"tr-1","body_sha256":[1,2,3],"detector":"drift","severity":)" +
         std::string(severity) + R"(,"cohort_cell":)" + std::string(cohort_cell) +
         R"(,"conformity_variant":"numeric","conformity_payload":0.75,"lens_core_version":"1.2.0",)"
         R"("ratchet_calibration_version":-1,"canonical_bytes":[123,125],"ed25519_sig":[9],"ml_dsa_65_sig":[],)"
         R"("signing_key_id":"k1")" +
         std::string(extra) + R"(,"ts":"2026-01-02T05:04:05.5+02:00"})";
}

// Differs from the default input in two places: the UUID gains hyphens and lower case, and
// 05:04:05.5 at +02:00 becomes 03:04:05.500Z, with three fraction digits.
constexpr std::string_view kWritten =
    R"({"detection_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","trace_id":"tr-1","body_sha256":[1,2,3],)"
    R"("detector":"drift","severity":"warning","cohort_cell":{"agent_role":"r"},"conformity_variant":"numeric",)"
    R"("conformity_payload":0.75,"lens_core_version":"1.2.0","ratchet_calibration_version":-1,)"
    R"("canonical_bytes":[123,125],"ed25519_sig":[9],"ml_dsa_65_sig":[],"signing_key_id":"k1",)"
    R"("ts":"2026-01-02T03:04:05.500Z"})";

TEST(DetectionEvent, ReadsAndWritesEveryMemberInOrder) {
  // The unknown member `note` is skipped without an error and does not appear in the written text.
  const auto e = json::read_text<DetectionEvent>(detection_event(
      R"("67E5504410B1426F9247BB680E5FE0C8")", R"({"agent_role":"r"})", R"(,"note":"dropped")"));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->severity, Severity::warning);
  // 1767323045500 milliseconds is 2026-01-02 03:04:05.5 UTC, so the offset has been applied and
  // the half second kept.
  EXPECT_EQ(e->ts, Timestamp::from_unix_millis(1767323045500));
  EXPECT_EQ(json::write_compact(*e), kWritten);
  EXPECT_TRUE(rt::round_trips(*e));

  // The array form, with the braced and URN UUID forms; the list is written without spaces.
  const auto array = json::read_text<DetectionEvent>(
      R"(["{67e55044-10b1-426f-9247-bb680e5fe0c8}","tr-1",[1,2,3],"drift","warning",{"agent_role":"r"},)"
      R"("numeric",0.75,"1.2.0",-1,[123,125],[9],[],"k1","2026-01-02T03:04:05.5Z"])");
  ASSERT_TRUE(array) << array.error().text();
  // Equality shows that neither the UUID spelling nor the original time offset is kept in the
  // record.
  EXPECT_EQ(*array, *e);
  EXPECT_EQ(json::write_compact(std::vector<DetectionEvent>{*e, *e}),
            "[" + std::string(kWritten) + "," + std::string(kWritten) + "]");
  EXPECT_EQ(
      json::read_text<DetectionEvent>(detection_event(R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")"))
          .value(),
      *e);

  // cohort_cell (and conformity_payload) take any JSON value, null included, and keep it.
  for (std::string_view cell : {"null", R"("cell-7")", "[1,[2]]"}) {
    const auto odd =
        json::read_text<DetectionEvent>(detection_event(R"("67e55044-10b1-426f-9247-bb680e5fe0c8")", cell));
    ASSERT_TRUE(odd) << cell << ": " << odd.error().text();
    // The comma after the cell is part of the search, so a value with something appended would not
    // match. The inputs are already compact, which is why they can be expected back character for
    // character.
    EXPECT_NE(json::write_compact(*odd).find(R"("cohort_cell":)" + std::string(cell) + ","),
              std::string::npos);
  }
}

// Most rows are derived from one valid event, so each differs from it in a single respect; the
// others are short objects that fail early.
const std::vector<rt::OutcomeCase>& detection_event_refusals_cases() {
  const std::string id = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")";
  const std::string full = detection_event(id);
  // Removes one member by cutting from its opening quote through the comma before the next name.
  // This works for a member that has a successor and whose value does not itself contain a comma
  // followed by a quote; `cohort_cell` with its single inner member qualifies.
  const auto without = [&](std::string_view member) {
    std::string s = full;
    const auto at = s.find("\"" + std::string(member) + "\":");
    const auto end = s.find(",\"", at);
    // The extra 1 takes the separating comma along; otherwise two commas would meet and the text
    // would fail as bad syntax instead of a missing field.
    s.erase(at, end - at + 1);
    return s;
  };
  static const std::vector<rt::OutcomeCase> cases = {
      {"missing ts", read_outcome<DetectionEvent>, full.substr(0, full.find(R"(,"ts")")) + "}",
       "missing field `ts` at line 1 column 373"},
      {"missing cohort_cell", read_outcome<DetectionEvent>, without("cohort_cell"),
       "missing field `cohort_cell` at line 1 column 375"},
      {"null ts", read_outcome<DetectionEvent>, full.substr(0, full.find(R"("2026)")) + "null}",
       "invalid type: unit value, expected an RFC 3339 formatted date and time string at line 1 column 382"},
      {"capital severity", read_outcome<DetectionEvent>, detection_event(id, "{}", "", R"("Warning")"),
       "unknown variant `Warning`, expected one of `info`, `warning`, `critical` at line 1 column 134"},
      {"short severity", read_outcome<DetectionEvent>, detection_event(id, "{}", "", R"("warn")"),
       "unknown variant `warn`, expected one of `info`, `warning`, `critical` at line 1 column 131"},
      {"bad uuid", read_outcome<DetectionEvent>, detection_event(R"("67e55044-10b1-426f-9247")"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 23 at line 1 column "
       "41"},
      {"uuid not a string", read_outcome<DetectionEvent>, detection_event("7"),
       "invalid type: integer `7`, expected a formatted UUID string at line 1 column 17"},
      {"hex digest", read_outcome<DetectionEvent>,
       R"({"detection_id":)" + id + R"(,"trace_id":"t","body_sha256":"0102"})",
       "invalid type: string \"0102\", expected a sequence at line 1 column 90"},
      {"byte above 255", read_outcome<DetectionEvent>,
       R"({"detection_id":)" + id + R"(,"trace_id":"t","body_sha256":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 88"},
      {"version beyond i32", read_outcome<DetectionEvent>, R"({"ratchet_calibration_version":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 41"},
      {"second value", read_outcome<DetectionEvent>, full + "{}", "trailing characters at line 1 column 409"},
      {"variant", read_outcome<DetectionEvent>, R"({"conformity_variant":"Numeric"})",
       "unknown variant `Numeric`, expected one of `numeric`, `indeterminate`, `unavailable` at line 1 "
       "column "
       "31"},
  };
  // A bad value is reported as soon as it is read, before missing members are looked for, so the
  // short objects still give the value error. The full event has 408 characters: trailing text is
  // found at column 409, and without the 33 characters of `cohort_cell` the closing brace is at
  // 375. 2147483648 is one above the largest 32-bit signed integer, and 256 one above the largest
  // byte.
  return cases;
}

class DetectionEventRefusals : public ::testing::TestWithParam<rt::OutcomeCase> {};

TEST_P(DetectionEventRefusals, Refusals) {
  const rt::OutcomeCase& c = GetParam();
  // The row's own reader is called and gives the outcome as text, so a row that is wrongly
  // accepted fails as well.
  EXPECT_EQ(c.read(c.input), c.expected) << c.name;
}

// The `name` member labels the rows here, as the inputs are long and much alike.
INSTANTIATE_TEST_SUITE_P(Rows, DetectionEventRefusals, ::testing::ValuesIn(detection_event_refusals_cases()),
                         morva::test::row_names(detection_event_refusals_cases(), &rt::OutcomeCase::name));

TEST(DetectionEvent, Refusals) {
  // Goes through the decoder rather than the bare reader, to check the prefix. An empty array is a
  // valid form with 0 of 15 elements, hence a length error and not a type error.
  EXPECT_EQ(
      decode_detection_event_json("[]").error().detail(),
      "DetectionEvent JSON decode: invalid length 0, expected struct DetectionEvent with 15 elements at "
      "line 1 column 2");
}

TEST(DetectionEvent, Filter) {
  const auto all_null = decode_event_filter_json(R"({"trace_id":null,"detector":null,"since":null})");
  ASSERT_TRUE(all_null) << all_null.error().message();
  // Explicit nulls give the same filter as a default-constructed one, so null means that the
  // criterion is not set.
  EXPECT_EQ(*all_null, EventFilterJson{});
  const auto set = decode_event_filter_json(R"(["t",null,"2026-01-01T02:00:00+02:00"])");
  ASSERT_TRUE(set) << set.error().message();
  // 02:00 at +02:00 is midnight UTC on 2026-01-01, which is 1767225600.
  EXPECT_EQ(set->since, Timestamp::from_unix_seconds(1767225600));
  // The positional form needs all three elements even though each may be null. The prefix says
  // `EventFilter`, while the reader's own text uses the type name `EventFilterJson`.
  EXPECT_EQ(
      decode_event_filter_json(R"(["t",null])").error().detail(),
      "EventFilter JSON decode: invalid length 2, expected struct EventFilterJson with 3 elements at line 1 "
      "column 10");
}

}  // namespace
