// Attestation and revocation filters, the attestation cursor and page, and the literal LIKE
// pattern of dimension prefixes.
#include "persist/records/attestations/attestation_filters.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_outcome;

// Each row pairs a reader with an input and the whole text it must give: "ok " plus the record
// written back as compact JSON, or the error message with its position. Naming the reader per row
// lets one table serve both filters and the cursor.
const std::vector<OutcomeCase>& attestation_filter_reading_cases() {
  // As an array, AttestationFilter needs its first four positions, though an object may omit them:
  // three nulls fail with length 3, four elements pass and the prefixes become []. Absent optional
  // members are left out on writing, while an empty dimension_prefixes is still written. An
  // unknown member is refused at its name, before its value is read: column 29 is the closing
  // quote of "other". The cursor reader keeps version "V1" as it stands and leaves the version
  // check to is_v1.
  static const std::vector<OutcomeCase> cases = {
      {"empty object", read_outcome<AttestationFilter>, "{}", R"(ok {"dimension_prefixes":[]})"},
      {"all members", read_outcome<AttestationFilter>,
       R"({"attesting_key_id":"a","attested_key_id":"b","attestation_type":"t","pqc_completed":false,)"
       R"("dimension_prefixes":["infra:"],"valid_at":"2026-01-02T03:04:05Z","confidence_floor":0.5,)"
       R"("subject_key_id":"s"})",
       R"(ok {"attesting_key_id":"a","attested_key_id":"b","attestation_type":"t","pqc_completed":false,)"
       R"("dimension_prefixes":["infra:"],"valid_at":"2026-01-02T03:04:05Z","confidence_floor":0.5,)"
       R"("subject_key_id":"s"})"},
      {"a member it does not name", read_outcome<AttestationFilter>, R"({"subject_key_id":"s","other":1})",
       "unknown field `other`, expected one of `attesting_key_id`, `attested_key_id`, `attestation_type`, "
       "`pqc_completed`, `dimension_prefixes`, `valid_at`, `confidence_floor`, `subject_key_id` at line 1 "
       "column 29"},
      {"array of four", read_outcome<AttestationFilter>, R"([null,"b",null,true])",
       R"(ok {"attested_key_id":"b","pqc_completed":true,"dimension_prefixes":[]})"},
      {"array of six", read_outcome<AttestationFilter>,
       R"([null,null,null,null,["x"],"2026-01-02T03:04:05Z"])",
       R"(ok {"dimension_prefixes":["x"],"valid_at":"2026-01-02T03:04:05Z"})"},
      {"array of three", read_outcome<AttestationFilter>, R"([null,null,null])",
       "invalid length 3, expected struct AttestationFilter with 8 elements at line 1 column 16"},
      {"null prefixes refused", read_outcome<AttestationFilter>, R"({"dimension_prefixes":null})",
       "invalid type: unit value, expected a sequence at line 1 column 26"},
      {"text for pqc_completed", read_outcome<AttestationFilter>, R"({"pqc_completed":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {"revocation filter needs three positions", read_outcome<RevocationFilter>, R"(["k",null])",
       "invalid length 2, expected struct RevocationFilter with 3 elements at line 1 column 10"},
      {"revocation filter array", read_outcome<RevocationFilter>, R"([null,"r",false])",
       R"(ok {"revoking_key_id":"r","pqc_completed":false})"},
      {"revocation filter empty", read_outcome<RevocationFilter>, "{}", "ok {}"},
      {"cursor", read_outcome<AttestationCursor>,
       R"({"last_attestation_id":"a9","version":"V1","last_asserted_at":"2026-01-02T03:04:05.000001Z"})",
       R"(ok {"version":"V1","last_asserted_at":"2026-01-02T03:04:05.000001Z","last_attestation_id":"a9"})"},
      {"cursor without id", read_outcome<AttestationCursor>,
       R"({"version":"v1","last_asserted_at":"2026-01-02T03:04:05Z"})",
       "missing field `last_attestation_id` at line 1 column 58"},
  };
  return cases;
}

class AttestationFilterReading : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(AttestationFilterReading, Reading) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, AttestationFilterReading,
                         ::testing::ValuesIn(attestation_filter_reading_cases()),
                         morva::test::row_names(attestation_filter_reading_cases(), &OutcomeCase::name));

struct CursorVersionCase {
  const char* name;
  const char* version;
};

// Near misses of "v1": is_v1 has to compare the exact text, without folding case, trimming or
// accepting a later version.
const std::vector<CursorVersionCase>& other_cursor_version_cases() {
  static const std::vector<CursorVersionCase> cases = {
      {"upper case", "V1"},
      {"trailing space", "v1 "},
      {"next version", "v2"},
      {"empty", ""},
  };
  return cases;
}

class AttestationCursorOtherVersions : public ::testing::TestWithParam<CursorVersionCase> {};

TEST_P(AttestationCursorOtherVersions, VersionIsExact) {
  const CursorVersionCase& c = GetParam();
  const Timestamp t = *Timestamp::from_unix(1'767'323'045, 0);
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_FALSE((AttestationCursor{c.version, t, "a"}.is_v1())) << c.version;
}

INSTANTIATE_TEST_SUITE_P(Rows, AttestationCursorOtherVersions,
                         ::testing::ValuesIn(other_cursor_version_cases()),
                         morva::test::row_names(other_cursor_version_cases(), &CursorVersionCase::name));

TEST(AttestationCursor, VersionIsExact) {
  const Timestamp t = *Timestamp::from_unix(1'767'323'045, 0);
  EXPECT_TRUE((AttestationCursor{"v1", t, "a"}.is_v1()));
  const AttestationCursor old{"v0", t, "a"};
  // The message quotes the cursor's own version; the backend decides the wording after the
  // semicolon.
  EXPECT_EQ(old.unsupported_version_message(StoreBackend::sqlite),
            "AttestationCursor version v0 unsupported; v1 only");
  EXPECT_EQ(old.unsupported_version_message(StoreBackend::postgres),
            "AttestationCursor version v0 unsupported; v0.5.5 ships v1");
}

// A page gets a next cursor when the number of rows reaches the limit: two rows at limit 2 do, one
// row at limit 2 and no rows at limit 5 do not. from_rows sees just the rows and the limit, so a
// last page that happens to be full carries a cursor too, and the page after it is empty.
TEST(AttestationListPage, CursorOnlyOnAFullPage) {
  Attestation a;
  a.attestation_id = "a2";
  a.asserted_at = *Timestamp::from_unix(1'767'323'045, 0);
  // The copy shares asserted_at with the first row, so the id alone tells the two apart; a cursor
  // holding just the time could not mark the place between them.
  Attestation b = a;
  b.attestation_id = "a1";
  // The cursor is taken from the last row passed in, here "a1", so rows must already be in listing
  // order.
  const AttestationListPage full = AttestationListPage::from_rows({a, b}, 2);
  ASSERT_TRUE(full.next_cursor.has_value());
  EXPECT_EQ(*full.next_cursor, (AttestationCursor{"v1", a.asserted_at, "a1"}));
  const AttestationListPage partial = AttestationListPage::from_rows({a}, 2);
  EXPECT_FALSE(partial.next_cursor.has_value());
  // Without a cursor the member is written as null, unlike the absent members of the filters,
  // which are left out.
  const AttestationListPage empty = AttestationListPage::from_rows({}, 5);
  EXPECT_EQ(json::write_compact(empty), R"({"items":[],"next_cursor":null})");
  const std::string text = json::write_compact(full);
  EXPECT_NE(
      text.find(
          R"("next_cursor":{"version":"v1","last_asserted_at":"2026-01-02T03:04:05Z","last_attestation_id":"a1"})"),
      std::string::npos);
  EXPECT_TRUE(testing::round_trips(full));
}

struct LikePrefixPatternRowCase {
  const char* prefix;
  const char* pattern;
};

const std::vector<LikePrefixPatternRowCase>& like_prefix_pattern_row_cases() {
  // A backslash goes before each %, _ and backslash of the prefix, then one bare % is added as the
  // wildcard: 100% becomes 100\%%, where the first % is literal and the second matches the rest.
  // The last row mixes the three special characters: doubling backslashes after escaping % and _
  // would also double the backslashes just added. An empty prefix gives a lone %, which matches
  // any text.
  static const std::vector<LikePrefixPatternRowCase> cases = {
      {"", "%"},           {"infra:", "infra:%"}, {"a_b", "a\\_b%"},
      {"100%", "100\\%%"}, {"c:\\x", "c:\\\\x%"}, {"\\%_", "\\\\\\%\\_%"},
  };
  return cases;
}

class LikePrefixPatternRow : public ::testing::TestWithParam<LikePrefixPatternRowCase> {};

TEST_P(LikePrefixPatternRow, MatchesLiterally) {
  const LikePrefixPatternRowCase& c = GetParam();
  EXPECT_EQ(like_prefix_pattern(c.prefix), c.pattern) << c.prefix;
}

// The prefixes double as row names. GoogleTest accepts only letters, digits and underscores there,
// so row_names has to turn texts such as "" and "100%" into valid, distinct names.
INSTANTIATE_TEST_SUITE_P(Rows, LikePrefixPatternRow, ::testing::ValuesIn(like_prefix_pattern_row_cases()),
                         morva::test::row_names(like_prefix_pattern_row_cases(),
                                                &LikePrefixPatternRowCase::prefix));

}  // namespace
}  // namespace morva::persist::records
