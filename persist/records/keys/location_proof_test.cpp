// The location proof: reading rules with their exact messages, the evidence byte array and the
// row hash consequences of the omitted members.
#include "persist/records/keys/location_proof.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {
namespace location_proof_cases {

using testing::OutcomeCase;
using testing::read_bytes_outcome;
using testing::read_outcome;

// The object is left open so that cases can append members. It is 106 characters long, which is
// the base for the columns in the error messages.
const std::string kHead =
    R"({"subject_key_id":"s","cell_id":"872830828ffffff","cell_resolution":7,"asserted_at":"2026-01-02T03:04:05Z")";
// What a successful outcome starts with: "ok " and then the record written back, again left open.
const std::string kWrittenHead =
    R"(ok {"subject_key_id":"s","cell_id":"872830828ffffff","cell_resolution":7,"asserted_at":"2026-01-02T03:04:05Z")";

// Appends the extra members and the closing brace. Since extra follows a complete member, it has
// to start with a comma unless it is empty.
std::string proof(const std::string& extra) { return kHead + extra + "}"; }

// The static list is built once and returned by reference, so the values and the row names of the
// suite below come from the same rows.
const std::vector<OutcomeCase>& location_proof_reading_rules_cases() {
  // Columns count from 1 and mark where reading stopped. The repeated cell_id is refused at column
  // 116, the closing quote of its name (106 + 1 + 9), before its value is read. The rows with
  // resolution 256 and -1 lack later required members too, but the bad value is met first and is
  // what gets reported. An array of five elements reports length 7 because positions 5 and 6 fall
  // back to their defaults and position 7 is the first required one missing; an array of three
  // stops at position 3, asserted_at.
  static const std::vector<OutcomeCase> cases = {
      {"minimal", read_bytes_outcome<LocationProof>, proof(R"(,"persist_row_hash":"")"),
       kWrittenHead + R"(,"persist_row_hash":""})"},
      {"nulls read as absent", read_bytes_outcome<LocationProof>,
       proof(R"(,"valid_until":null,"attestation_evidence":null,"withdrawn_at":null,"persist_row_hash":"")"),
       kWrittenHead + R"(,"persist_row_hash":""})"},
      {"evidence written compactly", read_bytes_outcome<LocationProof>,
       proof(R"(,"attestation_evidence":[0, 255, 16],"persist_row_hash":"")"),
       kWrittenHead + R"(,"attestation_evidence":[0,255,16],"persist_row_hash":""})"},
      {"empty evidence kept", read_bytes_outcome<LocationProof>,
       proof(
           R"(,"attestation_evidence":[],"withdrawn_at":"2026-02-01T00:00:00+01:00","persist_row_hash":"h")"),
       kWrittenHead +
           R"(,"attestation_evidence":[],"withdrawn_at":"2026-01-31T23:00:00Z","persist_row_hash":"h"})"},
      {"unknown member skipped", read_bytes_outcome<LocationProof>,
       proof(R"(,"h3":{"r":7},"persist_row_hash":"")"), kWrittenHead + R"(,"persist_row_hash":""})"},
      {"upper-case cell and resolution 15 read", read_outcome<LocationProof>,
       R"({"subject_key_id":"s","cell_id":"8F2830828FFFFFF","cell_resolution":15,)"
       R"("asserted_at":"2026-01-02T03:04:05Z","persist_row_hash":""})",
       R"(ok {"subject_key_id":"s","cell_id":"8F2830828FFFFFF","cell_resolution":15,)"
       R"("asserted_at":"2026-01-02T03:04:05Z","persist_row_hash":""})"},
      {"row hash required", read_bytes_outcome<LocationProof>, proof(""),
       "missing field `persist_row_hash` at line 1 column 107"},
      {"evidence as base64 text", read_bytes_outcome<LocationProof>,
       proof(R"(,"attestation_evidence":"AAE=","persist_row_hash":"")"),
       "invalid type: string \"AAE=\", expected a sequence at line 1 column 136"},
      {"evidence element 256", read_bytes_outcome<LocationProof>,
       proof(R"(,"attestation_evidence":[1,256],"persist_row_hash":"")"),
       "invalid value: integer `256`, expected u8 at line 1 column 136"},
      {"resolution 256", read_bytes_outcome<LocationProof>,
       R"({"subject_key_id":"s","cell_id":"c","cell_resolution":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 57"},
      {"resolution -1", read_bytes_outcome<LocationProof>,
       R"({"subject_key_id":"s","cell_id":"c","cell_resolution":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 56"},
      {"duplicate", read_bytes_outcome<LocationProof>, proof(R"(,"cell_id":"x")"),
       "duplicate field `cell_id` at line 1 column 116"},
      {"array of eight", read_bytes_outcome<LocationProof>,
       R"(["s","c",3,"2026-01-02T03:04:05Z",null,[9],null,""])",
       R"(ok {"subject_key_id":"s","cell_id":"c","cell_resolution":3,"asserted_at":"2026-01-02T03:04:05Z",)"
       R"("attestation_evidence":[9],"persist_row_hash":""})"},
      {"array of seven", read_bytes_outcome<LocationProof>,
       R"(["s","c",3,"2026-01-02T03:04:05Z",null,null,null])",
       "invalid length 7, expected struct LocationProof with 8 elements at line 1 column 49"},
      {"array of five", read_bytes_outcome<LocationProof>, R"(["s","c",3,"2026-01-02T03:04:05Z",null])",
       "invalid length 7, expected struct LocationProof with 8 elements at line 1 column 39"},
      {"array of three", read_bytes_outcome<LocationProof>, R"(["s","c",3])",
       "invalid length 3, expected struct LocationProof with 8 elements at line 1 column 11"},
  };
  return cases;
}

class LocationProofReadingRules : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(LocationProofReadingRules, ReadingRules) {
  const OutcomeCase& c = GetParam();
  // Each row brings its own read function, so one body serves both entry points, and success and
  // failure are compared as text alike.
  EXPECT_EQ(c.read(c.input), c.expected);
}

// The names come from each row's name member, so a failure points to the rule that broke and not
// just to an index.
INSTANTIATE_TEST_SUITE_P(Rows, LocationProofReadingRules,
                         ::testing::ValuesIn(location_proof_reading_rules_cases()),
                         morva::test::row_names(location_proof_reading_rules_cases(), &OutcomeCase::name));

TEST(LocationProof, RowHashSeesOnlyPresentMembers) {
  // Hashes the record that was read, not the input text, so two spellings that read to the same
  // record give the same hash. The argument is a whole JSON document, passed on as bytes because
  // read_bytes takes a byte view.
  const auto hash = [](const std::string& extra) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data());
    return *compute_row_hash(json::read_bytes<LocationProof>(ByteView(p, extra.size())).value());
  };
  const std::string base = hash(proof(R"(,"persist_row_hash":"")"));
  // Checks two things at once: a null evidence reads as absent, and the value of persist_row_hash
  // does not enter the hash. If either stopped being true, the hashes would differ.
  EXPECT_EQ(hash(proof(R"(,"attestation_evidence":null,"persist_row_hash":"other")")), base);
  // An empty array is a present value and is written, so the hash changes although it holds no
  // bytes.
  EXPECT_NE(hash(proof(R"(,"attestation_evidence":[],"persist_row_hash":"")")), base);
  // Setting an optional time changes the hash as well, so a proof with an expiry cannot share a
  // row hash with the same proof without one.
  EXPECT_NE(hash(proof(R"(,"valid_until":"2027-01-01T00:00:00Z","persist_row_hash":"")")), base);
}

}  // namespace location_proof_cases
}  // namespace
}  // namespace morva::persist::records
