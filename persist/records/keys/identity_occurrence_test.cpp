/*
 * Checks how identity occurrences and transport destinations read from JSON, how they are written
 * back and what that means for the row hash. Small JSON literals go through the text or byte
 * reader, and the result is compared as rewritten text or as an exact error message. A table
 * covers refusals and unusual but accepted input, while the separate tests build on a minimal
 * record and fill in its optional members. Those fuller records are then read back alone, in lists
 * and, for occurrences, inside the signed wrapper.
 */
#include "persist/records/keys/identity_occurrence.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {
namespace identity_occurrence_cases {

using testing::read_outcome;

// Holds just the required members, in compact form and declared order, so the same text serves as
// input and as expected output.
const std::string kFive = R"({"identity_key_id":"id","occurrence_key_id":"occ","device_class":"laptop",)"
                          R"("asserted_at":"2026-01-02T03:04:05Z","persist_row_hash":""})";

TEST(IdentityOccurrence, OptionalsAbsentOrNullWriteAndHashTheSame) {
  const auto absent = *json::read_text<IdentityOccurrence>(kFive);
  const auto nulls = *json::read_text<IdentityOccurrence>(
      R"({"identity_key_id":"id","occurrence_key_id":"occ","device_class":"laptop","hardware_attestation":null,)"
      R"("asserted_at":"2026-01-02T03:04:05Z","valid_until":null,"encryption_pubkeys":null,"persist_row_hash":""})");
  // Null reads as none and none is left out, so the three nulls vanish and the shorter text
  // returns.
  EXPECT_EQ(json::write_compact(nulls), kFive);
  EXPECT_EQ(*compute_row_hash(nulls), *compute_row_hash(absent));
}

const std::vector<testing::OutcomeCase>& identity_occurrence_reading_table_cases() {
  // In the array form a missing defaulted element is filled in and counting goes on to the next
  // required one. Three elements therefore report length 4: hardware_attestation at index 3
  // defaults, asserted_at at index 4 is missing. Seven elements lack only the row hash at index 7.
  // In the half-missing keys row the inner object fails at its own brace, column 65, before the
  // outer record's absent members are noticed. The "toaster" row passes because the reader checks
  // neither the device class nor the base64.
  static const std::vector<testing::OutcomeCase> cases = {
      {"null device class", read_outcome<IdentityOccurrence>,
       R"({"identity_key_id":"a","occurrence_key_id":"b","device_class":null})",
       "invalid type: unit value, expected a string at line 1 column 66"},
      {"non-base64 attestation kept", read_outcome<IdentityOccurrence>,
       R"(["a","b","toaster","not base64!","2026-01-02T03:04:05Z",null,null,""])",
       R"(ok {"identity_key_id":"a","occurrence_key_id":"b","device_class":"toaster",)"
       R"("hardware_attestation":"not base64!","asserted_at":"2026-01-02T03:04:05Z","persist_row_hash":""})"},
      {"array of 7", read_outcome<IdentityOccurrence>,
       R"(["a","b","c",null,"2026-01-02T03:04:05Z",null,null])",
       "invalid length 7, expected struct IdentityOccurrence with 8 elements at line 1 column 51"},
      {"array of 3", read_outcome<IdentityOccurrence>, R"(["a","b","c"])",
       "invalid length 4, expected struct IdentityOccurrence with 8 elements at line 1 column 13"},
      {"keys half missing", read_outcome<IdentityOccurrence>,
       R"({"identity_key_id":"a","encryption_pubkeys":{"x25519_base64":"x"}})",
       "missing field `ml_kem_768_base64` at line 1 column 65"},
      {"short keys array", read_outcome<EncryptionPubkeys>, R"(["x"])",
       "invalid length 1, expected struct EncryptionPubkeys with 2 elements at line 1 column 5"},
      {"wrapper needs its member", read_outcome<SignedIdentityOccurrence>, R"({"occurrence":{}})",
       "missing field `identity_occurrence` at line 1 column 17"},
  };
  return cases;
}

class IdentityOccurrenceReadingTable : public ::testing::TestWithParam<testing::OutcomeCase> {};

// The row supplies the reader, so records of three types share this body.
TEST_P(IdentityOccurrenceReadingTable, ReadingTable) {
  const testing::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, IdentityOccurrenceReadingTable,
                         ::testing::ValuesIn(identity_occurrence_reading_table_cases()),
                         morva::test::row_names(identity_occurrence_reading_table_cases(),
                                                &testing::OutcomeCase::name));

TEST(IdentityOccurrence, FullRecordRoundTripsThroughWrapperAndLists) {
  // Starts from the minimal record and sets each optional member, so the round trips cover the
  // places that kFive leaves empty.
  IdentityOccurrence o = *json::read_text<IdentityOccurrence>(kFive);
  o.hardware_attestation = "dHBt";
  o.valid_until = Timestamp::from_unix_seconds(1'900'000'000);
  o.encryption_pubkeys = EncryptionPubkeys{"eA==", "a2Vt"};
  EXPECT_TRUE(testing::round_trips(o));
  // Searches for the nested object alone, which pins its member order without repeating the whole
  // record.
  EXPECT_NE(json::write_compact(o).find(
                R"("encryption_pubkeys":{"x25519_base64":"eA==","ml_kem_768_base64":"a2Vt"})"),
            std::string::npos);
  EXPECT_TRUE(testing::round_trips(SignedIdentityOccurrence{o}));
  EXPECT_TRUE(testing::round_trips(std::vector<IdentityOccurrence>{o, o}));
  // Wrapping the occurrence in brackets gives the wrapper's array form, which must yield an equal
  // record.
  EXPECT_EQ(
      json::read_text<SignedIdentityOccurrence>("[" + json::write_compact(o) + "]")->identity_occurrence, o);
}

TEST(TransportDestination, ReadsWritesAndDefaultsLastSeen) {
  const std::string four =
      R"({"occurrence_key_id":"o","transport_kind":"mesh","destination":"ab12","asserted_at":"2026-01-02T03:04:05Z"})";
  // An absent last_seen_at is not written as null, so the input comes back unchanged.
  EXPECT_EQ(testing::read_bytes_outcome<TransportDestination>(four), "ok " + four);
  EXPECT_EQ(
      testing::read_bytes_outcome<TransportDestination>(R"(["o","mesh","ab12","2026-01-02T03:04:05Z"])"),
      "ok " + four);
  // Three elements stop at asserted_at, index 3, which is required; the expected count still names
  // all five members.
  EXPECT_EQ(testing::read_bytes_outcome<TransportDestination>(R"(["o","mesh","ab12"])"),
            "invalid length 3, expected struct TransportDestination with 5 elements at line 1 column 19");
  TransportDestination t = *json::read_text<TransportDestination>(four);
  t.last_seen_at = Timestamp::from_unix_millis(1'767'323'045'001);
  // last_seen_at is written last, so the expected text is the old one minus its closing brace plus
  // the new member. The odd millisecond shows up as .001.
  EXPECT_EQ(json::write_compact(t),
            four.substr(0, four.size() - 1) + R"(,"last_seen_at":"2026-01-02T03:04:05.001Z"})");
  EXPECT_TRUE(testing::round_trips(std::vector<TransportDestination>{t}));
}

}  // namespace identity_occurrence_cases
}  // namespace
}  // namespace morva::persist::records
