/*
 * Checks the reading, writing and hashing of revocations, along with the revoke request, the
 * listing cursor and the page built from rows. Most revocation inputs are put together from shared
 * text fragments, so a case shows only the reason or region it varies. The tables compare one
 * outcome text per input, either "ok " with the rewritten JSON or the exact error. The remaining
 * tests parse a record, change single members and compare the written text, hash or cursor that
 * results.
 */
#include "persist/records/keys/revocation.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {
namespace revocation_cases {

using testing::read_outcome;

// Ends with a comma, as the middle part does, so that an optional fragment can be placed after it.
const std::string kHead = R"("revocation_id":"r1","revoked_key_id":"k2","revoking_key_id":"k1",)";
// Kept in the form the writer produces, including 1.50 and the three-digit .500Z, because tests
// compare written output with this text character by character.
const std::string kMiddle =
    R"("revoked_at":"2026-01-02T03:04:05Z","effective_at":"2026-01-03T00:00:00.500Z","revocation_envelope":{"k":1.50},)"
    R"("original_content_hash":"ab","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2026-01-02T03:04:05Z",)";
const std::string kHash = R"("persist_row_hash":"")";

// Places reason and region where the writer puts them. A non-empty fragment must bring its own
// trailing comma, such as "reason":"x", while an empty one leaves the object valid.
std::string revocation(std::string_view reason, std::string_view region) {
  return "{" + kHead + std::string(reason) + kMiddle + std::string(region) + kHash + "}";
}

// An absent region and an explicit "us" must give equal records, equal text and equal hashes,
// while "eu" is written and changes the hash.
TEST(Revocation, ObservedRegionDefaultIsLeftOutAndHashedAlike) {
  const auto absent = *json::read_text<Revocation>(revocation("", ""));
  const auto us = *json::read_text<Revocation>(revocation("", R"("observed_region":"us",)"));
  EXPECT_EQ(absent, us);
  EXPECT_EQ(json::write_compact(us), revocation("", ""));
  EXPECT_EQ(*compute_row_hash(us), *compute_row_hash(absent));
  const auto eu = *json::read_text<Revocation>(revocation("", R"("observed_region":"eu",)"));
  EXPECT_EQ(json::write_compact(eu), revocation("", R"("observed_region":"eu",)"));
  EXPECT_NE(*compute_row_hash(eu), *compute_row_hash(us));
  // The region is kept as given and compared exactly, with no case folding, so "US" does not count
  // as the default.
  EXPECT_EQ(json::read_text<Revocation>(revocation("", R"("observed_region":"US",)"))->observed_region, "US");
  EXPECT_FALSE(is_default_observed_region("US"));
}

const std::vector<testing::OutcomeCase>& revocation_reading_table_cases() {
  // Columns point at the end of the token that failed. The head and its brace take 67 characters
  // and "reason":null, takes 14, so the second "reason" key ends at 89 and is refused before its
  // value is read. An array of three reports length 4, since the missing reason is defaulted and
  // revoked_at at index 4 is not; an array of two stops at index 2. The case without a row hash
  // also cuts the middle part's last comma, which would otherwise stand before the closing brace.
  static const std::vector<testing::OutcomeCase> cases = {
      {"null reason is none", read_outcome<Revocation>, revocation(R"("reason":null,)", ""),
       "ok " + revocation("", "")},
      {"empty reason is a value", read_outcome<Revocation>, revocation(R"("reason":"",)", ""),
       "ok " + revocation(R"("reason":"",)", "")},
      {"unknown member skipped", read_outcome<Revocation>, revocation(R"("note":1,)", ""),
       "ok " + revocation("", "")},
      {"null region refused", read_outcome<Revocation>, revocation("", R"("observed_region":null,)"),
       "invalid type: unit value, expected a string at line 1 column 324"},
      {"reason twice", read_outcome<Revocation>, revocation(R"("reason":null,"reason":"x",)", ""),
       "duplicate field `reason` at line 1 column 89"},
      {"no row hash", read_outcome<Revocation>, "{" + kHead + kMiddle.substr(0, kMiddle.size() - 1) + "}",
       "missing field `persist_row_hash` at line 1 column 302"},
      {"no envelope", read_outcome<Revocation>,
       R"({"revocation_id":"r","revoked_key_id":"a","revoking_key_id":"b","revoked_at":"2026-01-02T03:04:05Z","effective_at":"2026-01-02T03:04:05Z"})",
       "missing field `revocation_envelope` at line 1 column 138"},
      {"array of 3", read_outcome<Revocation>, R"(["r","a","b"])",
       "invalid length 4, expected struct Revocation with 15 elements at line 1 column 13"},
      {"array of 2", read_outcome<Revocation>, R"(["r","a"])",
       "invalid length 2, expected struct Revocation with 15 elements at line 1 column 9"},
      {"not a record", read_outcome<Revocation>, "null",
       "invalid type: unit value, expected struct Revocation at line 1 column 4"},
  };
  return cases;
}

class RevocationReadingTable : public ::testing::TestWithParam<testing::OutcomeCase> {};

TEST_P(RevocationReadingTable, ReadingTable) {
  const testing::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, RevocationReadingTable, ::testing::ValuesIn(revocation_reading_table_cases()),
                         morva::test::row_names(revocation_reading_table_cases(),
                                                &testing::OutcomeCase::name));

TEST(Revocation, ArrayFormNeedsAllFifteen) {
  // Covers every field but persist_row_hash. The null at index 6 is the envelope, showing that a
  // required member may hold JSON null.
  const std::string fourteen =
      R"("r","a","b",null,"2026-01-02T03:04:05Z","2026-01-02T03:04:05Z",null,"h","s",null,"b","2026-01-02T03:04:05Z",null,"eu")";
  EXPECT_EQ(read_outcome<Revocation>("[" + fourteen + "]"),
            "invalid length 14, expected struct Revocation with 15 elements at line 1 column 119");
  // Adding the one missing element makes the same text readable, so the error above came from the
  // count alone.
  const auto full = json::read_text<Revocation>("[" + fourteen + R"(,"h"])");
  // Stops the test here on failure, since the next check looks inside the result.
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->observed_region, "eu");
}

TEST(Revocation, RoundTripsAndByteReaderAgrees) {
  Revocation r =
      *json::read_text<Revocation>(revocation(R"("reason":"lost",)", R"("observed_region":"apac",)"));
  r.scrub_signature_pqc = "pq";
  r.pqc_completed_at = Timestamp::from_unix_seconds(1'800'000'000);
  // By now every optional member is set and the region is not the default, so nothing is left out
  // of the written text.
  EXPECT_TRUE(testing::round_trips(r));
  EXPECT_TRUE(testing::round_trips(SignedRevocation{r}));
  const std::string text = json::write_compact(SignedRevocation{r});
  // The byte reader and the text reader must give the same outcome for the same input.
  EXPECT_EQ(testing::read_bytes_outcome<SignedRevocation>(text), read_outcome<SignedRevocation>(text));
  // Attaching the post-quantum half changes the hash.
  Revocation pending = r;
  // Both members are cleared on a copy, so r stays complete for the comparison.
  pending.scrub_signature_pqc.reset();
  pending.pqc_completed_at.reset();
  EXPECT_NE(*compute_row_hash(pending), *compute_row_hash(r));
}

const std::vector<testing::OutcomeCase>& revoke_spec_forms_cases() {
  static const std::string t = R"("2026-01-02T03:04:05Z")";
  // The expected texts show that a missing reason is left out while an empty witness_set is still
  // written as []. Positions after effective_at may be missing from an array, but [] fails at
  // length 0 because effective_at itself has no default.
  static const std::vector<testing::OutcomeCase> cases = {
      {"only effective_at", read_outcome<RevokeSpec>, R"({"effective_at":)" + t + "}",
       R"(ok {"effective_at":)" + t + R"(,"witness_set":[]})"},
      {"null witness set", read_outcome<RevokeSpec>, R"({"effective_at":)" + t + R"(,"witness_set":null})",
       "invalid type: unit value, expected a sequence at line 1 column 57"},
      {"one element array", read_outcome<RevokeSpec>, "[" + t + "]",
       R"(ok {"effective_at":)" + t + R"(,"witness_set":[]})"},
      {"empty array", read_outcome<RevokeSpec>, "[]",
       "invalid length 0, expected struct RevokeSpec with 3 elements at line 1 column 2"},
      {"missing effective_at", read_outcome<RevokeSpec>, R"({"reason":"x"})",
       "missing field `effective_at` at line 1 column 14"},
      {"not a record", read_outcome<RevokeSpec>, "1",
       "invalid type: integer `1`, expected struct RevokeSpec at line 1 column 1"},
  };
  return cases;
}

class RevokeSpecForms : public ::testing::TestWithParam<testing::OutcomeCase> {};

TEST_P(RevokeSpecForms, Forms) {
  const testing::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, RevokeSpecForms, ::testing::ValuesIn(revoke_spec_forms_cases()),
                         morva::test::row_names(revoke_spec_forms_cases(), &testing::OutcomeCase::name));

// A "v2" cursor reads without error; only the message builder, given a backend, turns it into a
// refusal text.
TEST(RevocationCursor, VersionIsCheckedByTheListingNotTheReader) {
  const auto v2 = json::read_text<RevocationCursor>(
      R"({"version":"v2","last_revoked_at":"2026-01-02T03:04:05Z","last_revocation_id":"x"})");
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->unsupported_version_message(StoreBackend::sqlite),
            "RevocationCursor version v2 unsupported; v1 only");
  EXPECT_EQ(v2->unsupported_version_message(StoreBackend::postgres),
            "RevocationCursor version v2 unsupported; v0.5.5 ships v1");
  // The version check is case-sensitive: "V1" reads, yet is not v1.
  EXPECT_FALSE(json::read_text<RevocationCursor>(R"(["V1","2026-01-02T03:04:05Z","x"])")->is_v1());
  EXPECT_EQ(read_outcome<RevocationCursor>(R"({"version":"v1","last_revoked_at":"2026-01-02T03:04:05Z"})"),
            "missing field `last_revocation_id` at line 1 column 57");
  // All three fields are required, so here the reported length equals the number of elements
  // supplied.
  EXPECT_EQ(read_outcome<RevocationCursor>(R"(["v1","2026-01-02T03:04:05Z"])"),
            "invalid length 2, expected struct RevocationCursor with 3 elements at line 1 column 29");
}

TEST(RevocationListPage, FullPageNamesItsLastEntry) {
  Revocation a = *json::read_text<Revocation>(revocation("", ""));
  Revocation b = a;
  // b keeps a's revoked_at and differs only in its id, so the expected cursor can be met only by
  // taking the id from the last row.
  b.revocation_id = "r0";
  // One row under a limit of 5 is a short page, and its cursor is written as null instead of being
  // left out.
  EXPECT_EQ(json::write_compact(RevocationListPage::from_rows({a}, 5)),
            R"({"items":[)" + revocation("", "") + R"(],"next_cursor":null})");
  // Two rows meet the limit of 2 exactly, so the cursor names b, the last row as given.
  const auto full = RevocationListPage::from_rows({a, b}, 2);
  EXPECT_EQ(full.next_cursor, RevocationCursor::new_v1(b.revoked_at, "r0"));
  EXPECT_NE(
      json::write_compact(full).find(
          R"("next_cursor":{"version":"v1","last_revoked_at":"2026-01-02T03:04:05Z","last_revocation_id":"r0"})"),
      std::string::npos);
}

}  // namespace revocation_cases
}  // namespace
}  // namespace morva::persist::records
