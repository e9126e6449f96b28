// The trust-topology filter: defaults, both forms, the failures, and the endpoint precondition.
#include "persist/records/attestations/delegation.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_outcome;

// Columns in the expected texts count from 1 and show where the reader stopped: `label` is refused
// at 49, the closing quote of its name, before its value is reached, while the 3 given for purpose
// is refused at 12, on the digit itself. The short array fills the members in their declared
// order, so null leaves granter_key unset, "e" becomes grantee_key, and the last two keep their
// defaults.
const std::vector<OutcomeCase>& federation_directory_filter_reading_cases() {
  // Static, so the returned reference outlives the call and the rows and their names come from the
  // same list.
  static const std::vector<OutcomeCase> cases = {
      {"empty object", read_outcome<FederationDirectoryFilter>, "{}", R"(ok {"include_revoked":false})"},
      {"granter with revoked", read_outcome<FederationDirectoryFilter>,
       R"({"granter_key":"g","include_revoked":true})", R"(ok {"granter_key":"g","include_revoked":true})"},
      {"a member it does not name", read_outcome<FederationDirectoryFilter>,
       R"({"granter_key":"g","include_revoked":true,"label":"x"})",
       "unknown field `label`, expected one of `granter_key`, `grantee_key`, `purpose`, `include_revoked` at "
       "line "
       "1 column 49"},
      {"short array", read_outcome<FederationDirectoryFilter>, R"([null,"e"])",
       R"(ok {"grantee_key":"e","include_revoked":false})"},
      {"number for purpose", read_outcome<FederationDirectoryFilter>, R"({"purpose":3})",
       "invalid type: integer `3`, expected a string at line 1 column 12"},
      {"text for include_revoked", read_outcome<FederationDirectoryFilter>, R"({"include_revoked":"no"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 23"},
      {"duplicate", read_outcome<FederationDirectoryFilter>, R"({"purpose":"a","purpose":"b"})",
       "duplicate field `purpose` at line 1 column 24"},
  };
  return cases;
}

class FederationDirectoryFilterReading : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(FederationDirectoryFilterReading, Reading) {
  const OutcomeCase& c = GetParam();
  // Success and failure both arrive as text, "ok " with the rewritten value or the reader's
  // message, so one comparison serves both kinds of row.
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, FederationDirectoryFilterReading,
                         ::testing::ValuesIn(federation_directory_filter_reading_cases()),
                         morva::test::row_names(federation_directory_filter_reading_cases(),
                                                &OutcomeCase::name));

TEST(FederationDirectoryFilter, EndpointPrecondition) {
  // The result is dereferenced unchecked, so each text passed in has to be a readable filter.
  const auto endpoint = [](const char* text) {
    return json::read_text<FederationDirectoryFilter>(text)->names_an_endpoint();
  };
  EXPECT_FALSE(endpoint("{}"));
  // A null member reads as absent, and purpose alone is not an endpoint.
  EXPECT_FALSE(endpoint(R"({"granter_key":null,"purpose":"p"})"));
  EXPECT_TRUE(endpoint(R"({"granter_key":""})"));  // an empty text counts as set
  EXPECT_TRUE(endpoint(R"({"grantee_key":"e"})"));
}

}  // namespace
}  // namespace morva::persist::records
