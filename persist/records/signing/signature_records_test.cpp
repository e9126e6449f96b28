// WireBallot reading and the three-tier merge order; the classical handshake message in base64.
#include "persist/records/signing/signature_records.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_outcome;

// Each row pairs an input with the full outcome text, so wording and column are part of what is
// checked. The column is that of the last character consumed: in [256,... it is 4, the digit 6,
// and in the row without a hash it is 61, the closing brace. The first row also pins that member
// order in the input is free, that the unknown member x is dropped, and that 03:04:05+01:00 is
// written back as 02:04:05Z.
const std::vector<OutcomeCase>& wire_ballot_reading_cases() {
  static const std::vector<OutcomeCase> cases = {
      {"object", read_outcome<WireBallot>,
       R"({"canonical_bytes_hash":"ab","quorum_weight":2,"signed_timestamp":"2026-01-02T03:04:05+01:00","x":1})",
       R"(ok {"quorum_weight":2,"signed_timestamp":"2026-01-02T02:04:05Z","canonical_bytes_hash":"ab"})"},
      {"array", read_outcome<WireBallot>, R"([3,"2026-01-02T03:04:05.120Z","AB"])",
       R"(ok {"quorum_weight":3,"signed_timestamp":"2026-01-02T03:04:05.120Z","canonical_bytes_hash":"AB"})"},
      {"weight zero", read_outcome<WireBallot>, R"([0,"2026-01-02T03:04:05Z","ab"])",
       R"(ok {"quorum_weight":0,"signed_timestamp":"2026-01-02T03:04:05Z","canonical_bytes_hash":"ab"})"},
      {"weight 256", read_outcome<WireBallot>, R"([256,"2026-01-02T03:04:05Z","ab"])",
       "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"weight -1", read_outcome<WireBallot>, R"([-1,"2026-01-02T03:04:05Z","ab"])",
       "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"weight fraction", read_outcome<WireBallot>, R"([1.5,"2026-01-02T03:04:05Z","ab"])",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 4"},
      {"missing hash", read_outcome<WireBallot>,
       R"({"quorum_weight":1,"signed_timestamp":"2026-01-02T03:04:05Z"})",
       "missing field `canonical_bytes_hash` at line 1 column 61"},
      {"short array", read_outcome<WireBallot>, R"([1,"2026-01-02T03:04:05Z"])",
       "invalid length 2, expected struct WireBallot with 3 elements at line 1 column 26"},
      {"no offset", read_outcome<WireBallot>, R"([1,"2026-01-02T03:04:05","ab"])",
       "premature end of input at line 1 column 24"},
      {"not a record", read_outcome<WireBallot>, "null",
       "invalid type: unit value, expected struct WireBallot at line 1 column 4"},
  };
  // The static list is built on the first call and returned by reference, so the parameter
  // generator and the row namer below work on the same rows in the same order.
  return cases;
}

class WireBallotReading : public ::testing::TestWithParam<OutcomeCase> {};

// The reader is a function pointer stored in the row, which keeps the record type out of the test
// body. It folds success and failure into one string, "ok " plus the rewritten JSON or else the
// error text, so a single comparison covers both.
TEST_P(WireBallotReading, Reading) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, WireBallotReading, ::testing::ValuesIn(wire_ballot_reading_cases()),
                         morva::test::row_names(wire_ballot_reading_cases(), &OutcomeCase::name));

// Takes the time as text so that rows can state offsets and nanoseconds directly. The braces fill
// WireBallot by position, so the arguments follow its member order.
WireBallot ballot(std::uint8_t weight, std::string_view time, std::string hash) {
  return {weight, parse_rfc3339(time).value(), std::move(hash)};
}

// The expected value is seen from a: -1 means a wins, 1 means b wins.
struct MergeOrderCase {
  const char* name;
  WireBallot a, b;
  int expected;
};

// In the rows decided by weight or time, the tiers below are set to favour the loser, so comparing
// tiers in the wrong order fails them. For example, weight 3 with the year 2020 and hash ff must
// beat weight 2 with 2030 and 00. In the unsigned row the first byte 0xc3 is 195 and z is 122, so
// b wins; a signed comparison would see -61 and turn the result round.
const std::vector<MergeOrderCase>& merge_order_cases() {
  static const std::vector<MergeOrderCase> cases = {
      {"higher weight wins whatever else", ballot(3, "2020-01-01T00:00:00Z", "ff"),
       ballot(2, "2030-01-01T00:00:00Z", "00"), -1},
      {"weight decides for b", ballot(1, "2030-01-01T00:00:00Z", "00"),
       ballot(2, "2020-01-01T00:00:00Z", "ff"), 1},
      {"later signature wins", ballot(2, "2026-01-02T03:04:05Z", "00"),
       ballot(2, "2026-01-02T03:04:06Z", "ff"), 1},
      {"later by a nanosecond", ballot(2, "2026-01-02T03:04:05.000000001Z", "ff"),
       ballot(2, "2026-01-02T03:04:05Z", "00"), -1},
      {"same instant, other offsets: hash decides", ballot(2, "2026-01-02T04:04:05+01:00", "ab"),
       ballot(2, "2026-01-02T03:04:05Z", "aa"), 1},
      {"smaller hash wins", ballot(2, "2026-01-02T03:04:05Z", "aa"), ballot(2, "2026-01-02T03:04:05Z", "ab"),
       -1},
      {"prefix beats extension", ballot(2, "2026-01-02T03:04:05Z", "ab"),
       ballot(2, "2026-01-02T03:04:05Z", "abc"), -1},
      {"upper case beats lower case", ballot(2, "2026-01-02T03:04:05Z", "ab"),
       ballot(2, "2026-01-02T03:04:05Z", "AB"), 1},
      {"bytes compare unsigned", ballot(2, "2026-01-02T03:04:05Z", "\xc3\xa9"),
       ballot(2, "2026-01-02T03:04:05Z", "z"), 1},
      {"identical", ballot(2, "2026-01-02T03:04:05Z", "ab"), ballot(2, "2026-01-02T03:04:05Z", "ab"), 0},
  };
  return cases;
}

class WireBallotMergeOrder : public ::testing::TestWithParam<MergeOrderCase> {};

TEST_P(WireBallotMergeOrder, MergeOrder) {
  const MergeOrderCase& k = GetParam();
  EXPECT_EQ(verify_coord_compare_for_merge(k.a, k.b), k.expected) << k.name;
  // Swapping the arguments must flip the sign, so that two peers holding the ballots in opposite
  // order still pick the same winner. For the identical row the negated 0 is still 0.
  EXPECT_EQ(verify_coord_compare_for_merge(k.b, k.a), -k.expected) << k.name << " (swapped)";
}

INSTANTIATE_TEST_SUITE_P(Rows, WireBallotMergeOrder, ::testing::ValuesIn(merge_order_cases()),
                         morva::test::row_names(merge_order_cases(), &MergeOrderCase::name));

// These rows pin that reading checks shape only: "other" and "not base64!" come back unchanged,
// because neither the algorithm name nor the encoding is examined at this layer. The extra member
// session_key_b64 in the first row is absent from the rewritten output. A missing key is reported
// at the closing brace, column 17, as that is where the object is known to be incomplete.
const std::vector<OutcomeCase>& classical_handshake_msg_b64_reading_cases() {
  static const std::vector<OutcomeCase> cases = {
      {"object", read_outcome<ClassicalHandshakeMsgB64>,
       R"({"x25519_ephemeral_pub_b64":"AAAA","algorithm":"classical-x25519-hkdf-sha256-v1","session_key_b64":"x"})",
       R"(ok {"algorithm":"classical-x25519-hkdf-sha256-v1","x25519_ephemeral_pub_b64":"AAAA"})"},
      {"unknown algorithm reads", read_outcome<ClassicalHandshakeMsgB64>, R"(["other","not base64!"])",
       R"(ok {"algorithm":"other","x25519_ephemeral_pub_b64":"not base64!"})"},
      {"missing key", read_outcome<ClassicalHandshakeMsgB64>, R"({"algorithm":"a"})",
       "missing field `x25519_ephemeral_pub_b64` at line 1 column 17"},
      {"short array", read_outcome<ClassicalHandshakeMsgB64>, R"(["a"])",
       "invalid length 1, expected struct ClassicalHandshakeMsgB64 with 2 elements at line 1 column 5"},
      {"not a record", read_outcome<ClassicalHandshakeMsgB64>, "true",
       "invalid type: boolean `true`, expected struct ClassicalHandshakeMsgB64 at line 1 column 4"},
  };
  return cases;
}

// A class of its own is needed although the parameter type is the same as above, since GoogleTest
// ties parameter rows to the fixture name. Sharing one fixture would run both row lists through
// both tests.
class ClassicalHandshakeMsgB64Reading : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ClassicalHandshakeMsgB64Reading, Reading) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClassicalHandshakeMsgB64Reading,
                         ::testing::ValuesIn(classical_handshake_msg_b64_reading_cases()),
                         morva::test::row_names(classical_handshake_msg_b64_reading_cases(),
                                                &OutcomeCase::name));

// The suite shares its name with the record, which works because TEST pastes suite and test name
// into one class name, ClassicalHandshakeMsgB64_Reading_Test.
TEST(ClassicalHandshakeMsgB64, Reading) {
  EXPECT_TRUE(testing::round_trips(ClassicalHandshakeMsgB64{"a", "b"}));
}

}  // namespace
}  // namespace morva::persist::records
