/*
 * Checks how a peer metadata row is read from JSON, written back and hashed. The table cases pair
 * an input with one expected text: "ok " and the rewritten JSON when reading succeeds, or the
 * exact error with its line and column. A parameterised test runs each row of that table through
 * the reader stored in the row. A separate test fills in the optional members of a parsed row to
 * cover the round trip, the live flag, the hash and the optional form of the record.
 */
#include "persist/records/keys/peer_metadata.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {
namespace peer_metadata_cases {

using testing::read_outcome;

// The smallest object that reads: exactly the five required members, already in written order, so
// it serves both as input and as expected output.
const std::string kFive =
    R"({"key_id":"k","trust":"trusted","inserted_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z","persist_row_hash":"h"})";

const std::vector<testing::OutcomeCase>& peer_metadata_row_reading_table_cases() {
  // Ten elements, one per declared field, with null in each defaulted place. Cutting it at its
  // last comma and closing the bracket gives the nine-element case.
  static const std::string arr =
      R"(["k",null,"blocked",null,null,null,null,"2026-01-02T03:04:05Z","2026-01-02T03:04:05Z","h"])";
  // For a short array the length in the error is the index of the first required field with no
  // element, not the count supplied. ["k"] reports 2 because alias (index 1) is defaulted and
  // trust (index 2) is not; five elements report 7 because transport_identity and removed_at are
  // filled in before inserted_at fails. In the policy case cohort_scope is written ahead of x
  // while 2.50 keeps its trailing zero, and removed_at is rewritten with T and Z.
  static const std::vector<testing::OutcomeCase> cases = {
      {"five members", read_outcome<PeerMetadataRow>, kFive, "ok " + kFive},
      {"policy kept verbatim", read_outcome<PeerMetadataRow>,
       R"({"key_id":"k","trust":"restricted","policy_blob":{"x":[1,2.50],"cohort_scope":"family-acme"},)"
       R"("removed_at":"2026-01-02 03:04:05+00:00","inserted_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z","persist_row_hash":"h"})",
       R"(ok {"key_id":"k","trust":"restricted","policy_blob":{"cohort_scope":"family-acme","x":[1,2.50]},)"
       R"("removed_at":"2026-01-02T03:04:05Z","inserted_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z","persist_row_hash":"h"})"},
      {"null policy dropped", read_outcome<PeerMetadataRow>,
       std::string(kFive).insert(kFive.find(R"(,"inserted_at")"), R"(,"policy_blob":null)"), "ok " + kFive},
      {"no trust", read_outcome<PeerMetadataRow>, R"({"key_id":"k"})",
       "missing field `trust` at line 1 column 14"},
      {"trust is case-sensitive", read_outcome<PeerMetadataRow>, R"({"key_id":"k","trust":"Trusted"})",
       "unknown variant `Trusted`, expected one of `untrusted`, `trusted`, `restricted`, `blocked` at line 1 "
       "column 31"},
      {"array form", read_outcome<PeerMetadataRow>, arr,
       R"(ok {"key_id":"k","trust":"blocked","inserted_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z","persist_row_hash":"h"})"},
      {"array without hash", read_outcome<PeerMetadataRow>, arr.substr(0, arr.rfind(',')) + "]",
       "invalid length 9, expected struct PeerMetadataRow with 10 elements at line 1 column 86"},
      {"empty array", read_outcome<PeerMetadataRow>, "[]",
       "invalid length 0, expected struct PeerMetadataRow with 10 elements at line 1 column 2"},
      {"one element", read_outcome<PeerMetadataRow>, R"(["k"])",
       "invalid length 2, expected struct PeerMetadataRow with 10 elements at line 1 column 5"},
      {"five elements", read_outcome<PeerMetadataRow>, R"(["k",null,"trusted",null,null])",
       "invalid length 7, expected struct PeerMetadataRow with 10 elements at line 1 column 30"},
      {"eight elements", read_outcome<PeerMetadataRow>,
       R"(["k",null,"trusted",null,null,null,null,"2026-01-02T03:04:05Z"])",
       "invalid length 8, expected struct PeerMetadataRow with 10 elements at line 1 column 63"},
      {"not a record", read_outcome<PeerMetadataRow>, "\"k\"",
       R"(invalid type: string "k", expected struct PeerMetadataRow at line 1 column 3)"},
  };
  return cases;
}

class PeerMetadataRowReadingTable : public ::testing::TestWithParam<testing::OutcomeCase> {};

TEST_P(PeerMetadataRowReadingTable, ReadingTable) {
  const testing::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

// Values and names are drawn from the same static vector, so they stay in step when a row is
// added.
INSTANTIATE_TEST_SUITE_P(Rows, PeerMetadataRowReadingTable,
                         ::testing::ValuesIn(peer_metadata_row_reading_table_cases()),
                         morva::test::row_names(peer_metadata_row_reading_table_cases(),
                                                &testing::OutcomeCase::name));

TEST(PeerMetadataRow, FullRowRoundTripsAndOptionalPayloadReadsNull) {
  PeerMetadataRow r = *json::read_text<PeerMetadataRow>(kFive);
  r.alias = "Bob";
  r.notes = "n";
  r.policy_blob = json::Value(json::Object{{"cohort_scope", "x"}});
  r.transport_identity = "host:1";
  r.removed_at = Timestamp::from_unix_seconds(1'800'000'000);
  EXPECT_TRUE(testing::round_trips(r));
  EXPECT_FALSE(r.is_live());
  // Taken before alias is cleared: alias is then the only difference between the two hashed rows,
  // so unequal hashes prove that it is part of the hash.
  const std::string h = *compute_row_hash(r);
  r.alias.reset();
  EXPECT_NE(*compute_row_hash(r), h);
  // For the optional record a bare null reads as none and is written as null, while a present row
  // is written just like the plain record.
  EXPECT_EQ(testing::read_bytes_outcome<std::optional<PeerMetadataRow>>("null"), "ok null");
  EXPECT_EQ(testing::read_bytes_outcome<std::optional<PeerMetadataRow>>(kFive), "ok " + kFive);
}

}  // namespace peer_metadata_cases
}  // namespace
}  // namespace morva::persist::records
