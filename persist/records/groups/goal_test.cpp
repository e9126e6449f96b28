// Goals and the goals filter: reading rules with their exact messages, the written form and row
// hash consequences, the filter's dimension check and the goal_id argument.
#include "persist/records/groups/goal.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::records {
namespace {
namespace goal_cases {

using testing::OutcomeCase;
using testing::read_outcome;

// Left open so that goal() or a row can finish it. The identifier stands in braces and capitals,
// so a row that reads it also proves the rewriting to the lower-case hyphenated form. The columns
// in the refusals below count these bytes: this text is 144 long, "scope": adds 8 and "federation"
// with its quotes 12, which gives column 164 in the bare text row. A change of length here shifts
// those expected columns.
const std::string kHead = R"({"goal_id":"{0190F3C2-7A1B-7C3D-8E4F-A1B2C3D4E5F6}","declared_by_key_id":"k",)"
                          R"("declared_at":"2026-01-02T03:04:05Z","goal_text":"keep the garden",)";
// Spelled as the writer puts it out, in member order and without deliberation_ref, so the same
// text serves as input and as expected output.
const std::string kAlign = R"("meta_goal_alignment":{"dimension":"justice","rationale":"r"})";
// What kHead turns into after a successful read: the leading ok marks success in the outcome text,
// and the identifier has lost its braces and capitals.
const std::string kWrittenHead =
    R"(ok {"goal_id":"0190f3c2-7a1b-7c3d-8e4f-a1b2c3d4e5f6","declared_by_key_id":"k",)"
    R"("declared_at":"2026-01-02T03:04:05Z","goal_text":"keep the garden",)";

// Builds a whole goal text from a scope, given as raw JSON, and a tail placed straight after the
// alignment. A tail that is not empty must therefore bring its own leading comma.
std::string goal(const std::string& scope, const std::string& tail) {
  return kHead + R"("scope":)" + scope + "," + kAlign + tail + "}";
}

// Each row pairs an input with its whole outcome, either the rewritten goal or the exact refusal.
// An unknown kind is refused at column 168, the end of its text, while an absent scope member is
// noticed only at the closing brace, column 169. The two array rows show that retirement may be
// left off the end (six elements) but the alignment may not (five).
const std::vector<OutcomeCase>& goal_reading_cases() {
  static const std::vector<OutcomeCase> cases = {
      {"cohort scope, kind first when written", read_outcome<Goal>,
       goal(R"({"cohort_id":"c","kind":"cohort"})", R"(,"retired_at":"2026-02-01T00:00:00Z")"),
       kWrittenHead + R"("scope":{"kind":"cohort","cohort_id":"c"},)" + kAlign +
           R"(,"retired_at":"2026-02-01T00:00:00Z"})"},
      {"federation scope drops cohort_id; null retirement left out", read_outcome<Goal>,
       goal(R"({"kind":"federation","cohort_id":"c"})", R"(,"retired_at":null,"extra":1)"),
       kWrittenHead + R"("scope":{"kind":"federation"},)" + kAlign + "}"},
      {"scope as an array led by its kind", read_outcome<Goal>, goal(R"(["cohort","c"])", ""),
       kWrittenHead + R"("scope":{"kind":"cohort","cohort_id":"c"},)" + kAlign + "}"},
      {"scope as bare text", read_outcome<Goal>, goal(R"("federation")", ""),
       "invalid type: string \"federation\", expected internally tagged enum GoalScope at line 1 column 164"},
      {"cohort without cohort_id", read_outcome<Goal>, goal(R"({"kind":"cohort"})", ""),
       "missing field `cohort_id` at line 1 column 169"},
      {"scope without kind", read_outcome<Goal>, goal(R"({"cohort_id":"c"})", ""),
       "missing field `kind` at line 1 column 169"},
      {"unknown kind", read_outcome<Goal>, goal(R"({"kind":"planet"})", ""),
       "unknown variant `planet`, expected one of `single_declarer`, `cohort`, `federation` at line 1 column "
       "168"},
      {"no alignment", read_outcome<Goal>, kHead + R"("scope":{"kind":"single_declarer"}})",
       "missing field `meta_goal_alignment` at line 1 column 179"},
      {"capitalised dimension", read_outcome<Goal>,
       kHead +
           R"("scope":{"kind":"federation"},"meta_goal_alignment":{"dimension":"Justice","rationale":"r"}})",
       "unknown variant `Justice`, expected one of `sustainability`, `adaptivity`, `coherence`, `plurality`, "
       "`flourishing`, `justice`, `wonder` at line 1 column 218"},
      {"bad uuid", read_outcome<Goal>, R"({"goal_id":"0190f3c2"})",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 8 at line 1 column "
       "21"},
      {"uuid as number", read_outcome<Goal>, R"({"goal_id":7})",
       "invalid type: integer `7`, expected a formatted UUID string at line 1 column 12"},
      {"array without retirement", read_outcome<Goal>,
       R"(["urn:uuid:0190f3c2-7a1b-7c3d-8e4f-a1b2c3d4e5f6","k","2026-01-02T03:04:05Z","t",)"
       R"({"kind":"single_declarer"},["wonder","why"]])",
       R"(ok {"goal_id":"0190f3c2-7a1b-7c3d-8e4f-a1b2c3d4e5f6","declared_by_key_id":"k",)"
       R"("declared_at":"2026-01-02T03:04:05Z","goal_text":"t","scope":{"kind":"single_declarer"},)"
       R"("meta_goal_alignment":{"dimension":"wonder","rationale":"why"}})"},
      {"array of five", read_outcome<Goal>,
       R"(["0190f3c27a1b7c3d8e4fa1b2c3d4e5f6","k","2026-01-02T03:04:05Z","t",{"kind":"federation"}])",
       "invalid length 5, expected struct Goal with 7 elements at line 1 column 89"},
  };
  return cases;
}

class GoalReading : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(GoalReading, Reading) {
  const OutcomeCase& c = GetParam();
  // Success and refusal are both flattened to text, so one comparison serves either kind of row.
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, GoalReading, ::testing::ValuesIn(goal_reading_cases()),
                         morva::test::row_names(goal_reading_cases(), &OutcomeCase::name));

TEST(Goal, RowHashIgnoresANullRetirement) {
  // Hashes the record read from the text and not the text itself, so only differences that survive
  // reading can change the result.
  const auto hash = [](const std::string& text) {
    return *compute_row_hash(json::read_text<Goal>(text).value());
  };
  const std::string scope = R"({"kind":"federation"})";
  // The two inputs differ in bytes, but both read to a goal whose retired_at is none.
  EXPECT_EQ(hash(goal(scope, R"(,"retired_at":null)")), hash(goal(scope, "")));
  // Without this half, a hash that left out retired_at altogether would pass too.
  EXPECT_NE(hash(goal(scope, R"(,"retired_at":"2026-02-01T00:00:00Z")")), hash(goal(scope, "")));
}

// A row with a value in expected must parse to exactly that filter; a row without one must be
// refused with the text in error, which is not looked at otherwise.
struct GoalsFilterParsingCase {
  const char* name;
  const char* input;
  std::optional<GoalsFilter> expected;
  std::string error;
};

// The rows tell the two stages of parse_goals_filter apart. A number for scope_kind fails in the
// reader, so its message has the decode prefix and a column; Justice is valid text for the wire
// filter and fails only in the dimension check, so its message has neither. The scope kind planet
// passes because that member stays free text.
const std::vector<GoalsFilterParsingCase>& goals_filter_parsing_cases() {
  static const std::vector<GoalsFilterParsingCase> cases = {
      {"empty object", "{}", GoalsFilter{}, ""},
      {"every member",
       R"({"declared_by_key_id":"k","m1_dimension":"justice","scope_kind":"planet","cohort_id":"c","include_retired":true})",
       GoalsFilter{"k", M1Dimension::justice, "planet", "c", true}, ""},
      {"the array form is refused", R"( [null,"wonder"])", std::nullopt,
       "GoalsFilter JSON decode: invalid type: sequence, expected a JSON object"},
      {"capitalised dimension", R"({"m1_dimension":"Justice"})", std::nullopt,
       "unknown m1_dimension: Justice"},
      {"number for scope kind", R"({"scope_kind":1})", std::nullopt,
       "GoalsFilter JSON decode: invalid type: integer `1`, expected a string at line 1 column 15"},
  };
  return cases;
}

class GoalsFilterParsing : public ::testing::TestWithParam<GoalsFilterParsingCase> {};

TEST_P(GoalsFilterParsing, ParsesAndChecksTheDimension) {
  const GoalsFilterParsingCase& c = GetParam();
  const auto got = parse_goals_filter(c.input);
  if (c.expected) {
    // On a refusal the assertion ends the test here, so the dereference below is reached only with
    // a value. The streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, *c.expected) << c.name;
  } else {
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, GoalsFilterParsing, ::testing::ValuesIn(goals_filter_parsing_cases()),
                         morva::test::row_names(goals_filter_parsing_cases(), &GoalsFilterParsingCase::name));

TEST(GoalId, AnyStandardForm) {
  // Bare digits in capitals are accepted and come back hyphenated in lower case.
  EXPECT_EQ(parse_goal_id("0190F3C27A1B7C3D8E4FA1B2C3D4E5F6")->to_string(),
            "0190f3c2-7a1b-7c3d-8e4f-a1b2c3d4e5f6");
  // With start position 0, rfind can match only at the very beginning, so this pins the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(parse_goal_id("nope").error().message().rfind("goal_id is not a valid UUID: ", 0), 0u);
}

}  // namespace goal_cases
}  // namespace
}  // namespace morva::persist::records
