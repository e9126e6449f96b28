// Trust grants, trust rows and the trust filter: reading rules with their exact messages, the
// written row and the filter's checked spellings.
#include "persist/records/attestations/trust_grant.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_outcome;

// Checks the trust records through tables of cases and one direct test of the written row. Each
// table is a function holding a static vector, which its suite uses twice, once for the parameters
// and once for the test names. Grant rows compare one outcome string: "ok " and the record written
// back, or the reader's message. Filter rows go through parse_trust_filter and compare either the
// filter or the error message.
const std::vector<OutcomeCase>& trust_grant_reading_rules_cases() {
  // The columns show where reading stops. In the duplicate row column 16 is the closing quote of
  // the second "key", so its value is not reached; for the missing grantor column 66 is the
  // closing brace. The array of three reports length 4 because the absent fourth element,
  // trust_domains, has a default and the fifth, trusted_by, is the first one that must be there.
  static const std::vector<OutcomeCase> cases = {
      {"direct without domains", read_outcome<TrustGrant>,
       R"({"key":"k","trust_type":"partnered","trust_relationship":"direct","trusted_by":"g","x":1})",
       R"(ok {"key":"k","trust_type":"partnered","trust_relationship":"direct","trusted_by":"g"})"},
      {"null domains and expiry read as absent", read_outcome<TrustGrant>,
       R"({"key":"k","trust_type":"temporary","trust_relationship":"registry","trust_domains":null,)"
       R"("trusted_by":"g","expires_at":null})",
       R"(ok {"key":"k","trust_type":"temporary","trust_relationship":"registry","trusted_by":"g"})"},
      {"array without expiry", read_outcome<TrustGrant>, R"(["k","anonymous","registry",["a","b"],"g"])",
       R"(ok {"key":"k","trust_type":"anonymous","trust_relationship":"registry","trust_domains":["a","b"],)"
       R"("trusted_by":"g"})"},
      {"array of three", read_outcome<TrustGrant>, R"(["k","anonymous","registry"])",
       "invalid length 4, expected struct TrustGrant with 6 elements at line 1 column 28"},
      {"unknown trust type", read_outcome<TrustGrant>, R"({"key":"k","trust_type":"Temporary"})",
       "unknown variant `Temporary`, expected one of `temporary`, `partnered`, `anonymous` at line 1 column "
       "35"},
      {"unknown relationship", read_outcome<TrustGrant>, R"({"trust_relationship":"peer"})",
       "unknown variant `peer`, expected `direct` or `registry` at line 1 column 28"},
      {"grantor missing", read_outcome<TrustGrant>,
       R"({"key":"k","trust_type":"partnered","trust_relationship":"direct"})",
       "missing field `trusted_by` at line 1 column 66"},
      {"duplicate", read_outcome<TrustGrant>, R"({"key":"k","key":"j"})",
       "duplicate field `key` at line 1 column 16"},
  };
  return cases;
}

class TrustGrantReadingRules : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(TrustGrantReadingRules, ReadingRules) {
  const OutcomeCase& c = GetParam();
  // The row carries its own reader function, so this body does not name the record type.
  EXPECT_EQ(c.read(c.input), c.expected);
}

// Both arguments must come from the same table, or the names would no longer belong to the rows
// they label.
INSTANTIATE_TEST_SUITE_P(Rows, TrustGrantReadingRules, ::testing::ValuesIn(trust_grant_reading_rules_cases()),
                         morva::test::row_names(trust_grant_reading_rules_cases(), &OutcomeCase::name));

// Covers the difference between none and empty: a missing trust_domains is left out, while an
// empty list is written as [].
TEST(TrustRow, WrittenForm) {
  // 1'767'323'045 seconds is 2026-01-02T03:04:05Z; with zero as the second argument the text has
  // no fraction.
  const Timestamp at = *Timestamp::from_unix(1'767'323'045, 0);
  TrustRow bare{"k",         PeerIdentityType::partnered, TrustRelationship::direct, std::nullopt, "g", at,
                std::nullopt};
  EXPECT_EQ(json::write_compact(bare),
            R"({"key":"k","trust_type":"partnered","trust_relationship":"direct","trusted_by":"g",)"
            R"("trusted_at":"2026-01-02T03:04:05Z"})");
  TrustRow full{
      "k", PeerIdentityType::anonymous, TrustRelationship::registry, std::vector<std::string>{}, "g", at, at};
  // Written inside a vector so that the list codec is exercised as well as the single row.
  EXPECT_EQ(json::write_compact(std::vector<TrustRow>{full}),
            R"([{"key":"k","trust_type":"anonymous","trust_relationship":"registry","trust_domains":[],)"
            R"("trusted_by":"g","trusted_at":"2026-01-02T03:04:05Z","expires_at":"2026-01-02T03:04:05Z"}])");
}

// One row of the filter table. A present expected means the parse must succeed and error is
// ignored; none means it must fail with exactly the text in error.
struct TrustFilterParsingCase {
  const char* name;
  const char* input;
  std::optional<TrustFilter> expected;
  std::string error;
};

const std::vector<TrustFilterParsingCase>& trust_filter_parsing_cases() {
  // Rows with the decode prefix fail while the JSON is read; the two without it pass the reader
  // and fail in to_trust_filter. Type errors point at the end of the offending value: in the
  // include_expired row the text "yes" fills columns 20 to 24, and 24 is reported.
  static const std::vector<TrustFilterParsingCase> cases = {
      {"empty object", "{}", TrustFilter{}, ""},
      {"include expired only", R"({"include_expired":true})", TrustFilter{{}, {}, {}, true}, ""},
      {"all members, array", R"(["anonymous","registry","eu",false])",
       TrustFilter{PeerIdentityType::anonymous, TrustRelationship::registry, "eu", false}, ""},
      {"nulls", R"({"trust_type":null,"trust_relationship":null,"domain":null})", TrustFilter{}, ""},
      {"capitalised type", R"({"trust_type":"Temporary"})", std::nullopt, "unknown trust_type: Temporary"},
      {"unknown relationship", R"({"trust_relationship":"peer"})", std::nullopt,
       "unknown trust_relationship: peer"},
      {"number for domain", R"({"domain":7})", std::nullopt,
       "TrustFilter JSON decode: invalid type: integer `7`, expected a string at line 1 column 11"},
      {"text for include_expired", R"({"include_expired":"yes"})", std::nullopt,
       "TrustFilter JSON decode: invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {"duplicate", R"({"domain":"a","domain":"b"})", std::nullopt,
       "TrustFilter JSON decode: duplicate field `domain` at line 1 column 22"},
  };
  return cases;
}

class TrustFilterParsing : public ::testing::TestWithParam<TrustFilterParsingCase> {};

TEST_P(TrustFilterParsing, ParsesAndChecksSpellings) {
  const TrustFilterParsingCase& c = GetParam();
  const auto got = parse_trust_filter(c.input);
  if (c.expected) {
    // ASSERT rather than EXPECT, since the next line dereferences got. The streamed error() is
    // evaluated only when the assertion fails, so it is not called on a successful result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, *c.expected) << c.name;
  } else {
    // Must stop the test on an unexpected success, because error() may not be read from a result
    // that holds a value.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TrustFilterParsing, ::testing::ValuesIn(trust_filter_parsing_cases()),
                         morva::test::row_names(trust_filter_parsing_cases(), &TrustFilterParsingCase::name));

}  // namespace
}  // namespace morva::persist::records
