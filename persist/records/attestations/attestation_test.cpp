/*
 * Checks how attestation rows and delegation graphs are read from JSON, written back and, for
 * attestations, hashed. Most of the attestation cases start from one text of required members, to
 * which with() adds further members; since the writer leaves out defaults, that same text also
 * serves as the expected output. Local input records are turned into rows by from_local_input, and
 * graphs nest edges and withdrawals whose errors surface through the outer reader. Expected error
 * columns are counted from the start of the input, so changing the length of the shared text moves
 * them.
 */
#include "persist/records/attestations/attestation.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::records {
namespace {

using testing::read_outcome;

// The eleven required members.
const std::string kRequired =
    R"("attestation_id":"a1","attesting_key_id":"k1","attested_key_id":"k2","attestation_type":"vouches",)"
    R"("asserted_at":"2026-01-02T03:04:05Z","attestation_envelope":{"kind":"v"},"original_content_hash":"00",)"
    R"("scrub_signature_classical":"sig","scrub_key_id":"k1","scrub_timestamp":"2026-01-02T03:04:05Z",)"
    R"("persist_row_hash":"")";

// The extra text must be empty or begin with a comma, as it is placed straight after the last
// required member. To double as expected output, its members must also follow the order in which
// the writer puts them.
std::string with(std::string_view extra) { return "{" + kRequired + std::string(extra) + "}"; }

TEST(Attestation, RequiredMembersOnlyReadWithDefaultsAndWriteBackTheSame) {
  const auto a = json::read_text<Attestation>(with(""));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->cohort_scope, "federation");
  EXPECT_EQ(a->tier, "federation");
  EXPECT_TRUE(a->subject_key_ids.empty());
  EXPECT_FALSE(a->weight || a->expires_at || a->scrub_signature_pqc || a->pqc_completed_at ||
               a->withdraws_admission_rule || a->promoted_at);
  // Members equal to their defaults are left out on writing, so the output is the input again,
  // with no nulls and no empty subject list.
  EXPECT_EQ(json::write_compact(*a), with(""));
}

// Stating a default must be the same as leaving it out, in the written text and in the row hash;
// otherwise one row could have two hashes depending on how its sender spelled it.
TEST(Attestation, DefaultsLeftOutAndHashedAlike) {
  const auto bare = *json::read_text<Attestation>(with(""));
  const auto stated = *json::read_text<Attestation>(
      with(R"(,"cohort_scope":"federation","tier":"federation","subject_key_ids":[])"));
  EXPECT_EQ(json::write_compact(stated), with(""));
  EXPECT_EQ(*compute_row_hash(stated), *compute_row_hash(bare));
  // The match with the default is exact: "Federation" with a capital is another value, so it is
  // kept, written out and hashed.
  const auto local = *json::read_text<Attestation>(with(R"(,"cohort_scope":"self","tier":"Federation")"));
  EXPECT_EQ(json::write_compact(local), with(R"(,"cohort_scope":"self","tier":"Federation")"));
  EXPECT_NE(*compute_row_hash(local), *compute_row_hash(bare));
}

// The texts are owned strings because the rows are assembled at run time; pointers into the
// temporaries made by with() would dangle.
struct AttestationMemberReadingTableCase {
  const char* name;
  std::string input;
  std::string expected;
};

const std::vector<AttestationMemberReadingTableCase>& attestation_member_reading_table_cases() {
  // Expected output follows declaration order, not input order. The first row adds weight at the
  // end but finds it before asserted_at: the offset is looked up in the bare members, and the 1
  // added makes up for the opening brace. The null envelope row replaces 12 characters, the length
  // of {"kind":"v"}.
  static const std::vector<AttestationMemberReadingTableCase> cases = {
      {"integer weight is a float", with(R"(,"weight":2)"),
       "ok " + std::string(with("")).insert(kRequired.find(R"(,"asserted_at")") + 1, R"(,"weight":2.0)")},
      {"nulls are none",
       with(R"(,"weight":null,"expires_at":null,"pqc_completed_at":null,)"
            R"("withdraws_admission_rule":null,"promoted_at":null)"),
       "ok " + with("")},
      {"rule 0 and 255 kept", with(R"(,"withdraws_admission_rule":255)"),
       "ok " + with(R"(,"withdraws_admission_rule":255)")},
      {"capital W is unknown", with(R"(,"Weight":1)"), "ok " + with("")},
      {"null envelope kept",
       "{" + std::string(kRequired).replace(kRequired.find(R"({"kind":"v"})"), 12, "null") + "}",
       "ok {" + std::string(kRequired).replace(kRequired.find(R"({"kind":"v"})"), 12, "null") + "}"},
      {"rule 256", with(R"(,"withdraws_admission_rule":256)"),
       "invalid value: integer `256`, expected u8 at line 1 column 348"},
      {"negative rule", with(R"(,"withdraws_admission_rule":-1)"),
       "invalid value: integer `-1`, expected u8 at line 1 column 347"},
      {"fractional rule", with(R"(,"withdraws_admission_rule":1.5)"),
       "invalid type: floating point `1.5`, expected u8 at line 1 column 348"},
      {"weight as text", with(R"(,"weight":"2")"),
       R"(invalid type: string "2", expected f64 at line 1 column 330)"},
      {"null subjects", with(R"(,"subject_key_ids":null)"),
       "invalid type: unit value, expected a sequence at line 1 column 340"},
      {"null scope", with(R"(,"cohort_scope":null)"),
       "invalid type: unit value, expected a string at line 1 column 337"},
      {"null tier", with(R"(,"tier":null)"),
       "invalid type: unit value, expected a string at line 1 column 329"},
      {"no envelope",
       R"({"attestation_id":"a","attesting_key_id":"k","attested_key_id":"k","attestation_type":"t",)"
       R"("asserted_at":"2026-01-02T03:04:05Z"})",
       "missing field `attestation_envelope` at line 1 column 127"},
      {"duplicate", with(R"(,"tier":"local","tier":"local")"), "duplicate field `tier` at line 1 column 339"},
      {"not a record", "\"a\"",
       R"(invalid type: string "a", expected struct Attestation at line 1 column 3)"},
  };
  return cases;
}

// Columns follow from the shared text: the brace and required members take 317 characters, and the
// rule member with value 256 takes 31 more, so the error is at column 348. The rule must fit 0 to
// 255, which refuses 256, -1 and 1.5. Unlike the filters and input records, an attestation ignores
// an unknown member, and names are case-sensitive, so "Weight" is dropped without setting weight.
// A repeated member is refused even when both values agree.
class AttestationMemberReadingTable : public ::testing::TestWithParam<AttestationMemberReadingTableCase> {};

TEST_P(AttestationMemberReadingTable, MemberReadingTable) {
  const AttestationMemberReadingTableCase& c = GetParam();
  EXPECT_EQ(read_outcome<Attestation>(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, AttestationMemberReadingTable,
                         ::testing::ValuesIn(attestation_member_reading_table_cases()),
                         morva::test::row_names(attestation_member_reading_table_cases(),
                                                &AttestationMemberReadingTableCase::name));

TEST(Attestation, ArrayFormLengths) {
  // Ten elements end at the classical signature, index 9. Index 10, the post-quantum signature, is
  // optional and is passed over; index 11, scrub_key_id, is required, hence length 11 in the
  // error.
  const std::string ten = R"("a","k","k","t",null,"2026-01-02T03:04:05Z",null,{},"h","s")";
  EXPECT_EQ(read_outcome<Attestation>("[" + ten + "]"),
            "invalid length 11, expected struct Attestation with 20 elements at line 1 column 61");
  // Fifteen elements reach persist_row_hash, the last required member, so the five after it take
  // their defaults.
  const std::string fifteen = ten + R"(,null,"k","2026-01-02T03:04:05Z",null,"")";
  const auto a = json::read_text<Attestation>("[" + fifteen + "]");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->tier, "federation");
  // Cutting at the last comma removes just the final "", which leaves index 14 unfilled.
  const std::string fourteen = fifteen.substr(0, fifteen.rfind(','));
  EXPECT_EQ(read_outcome<Attestation>("[" + fourteen + "]"),
            "invalid length 14, expected struct Attestation with 20 elements at line 1 column 98");
  const std::string twenty = fifteen + R"(,["s"],4,"self","local","2026-01-03T00:00:00Z")";
  EXPECT_EQ(read_outcome<Attestation>("[" + twenty + ",1]"), "trailing characters at line 1 column 148");
}

TEST(Attestation, FullRecordRoundTrips) {
  Attestation a = *json::read_text<Attestation>(with(""));
  a.weight = 0.25;
  // The odd microsecond checks that the fraction of a second survives writing and reading.
  a.expires_at = Timestamp::from_unix_micros(1'800'000'000'000'001);
  // An empty signature is present, not absent, so it must be written and must come back as empty
  // text rather than none.
  a.scrub_signature_pqc = "";
  a.pqc_completed_at = Timestamp::from_unix_seconds(1'800'000'000);
  a.subject_key_ids = {"s1", "sha256:ab"};
  a.withdraws_admission_rule = 3;
  a.cohort_scope = "family";
  a.tier = "local";
  a.promoted_at = Timestamp::from_unix_seconds(1'800'000'001);
  EXPECT_TRUE(testing::round_trips(a));
  EXPECT_TRUE(testing::round_trips(SignedAttestation{a}));
  // A SignedAttestation has one position in its array form, so brackets around a written
  // attestation are enough to wrap it.
  const auto wrapped = json::read_text<SignedAttestation>("[" + json::write_compact(a) + "]");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->attestation, a);
}

// The input names no attested key, so the attesting key fills that place and becomes the scrub key
// as well. The given time is used for both asserted_at and scrub_timestamp. Tier is set to "local"
// although an Attestation read without one gets "federation", and the scope "self" comes from the
// input's own default. Hashes and signatures stay empty, so whoever needs them must fill them in
// afterwards.
TEST(Attestation, FromLocalInputBuildsAnUnsignedLocalRow) {
  LocalAttestationInput in;
  in.attesting_key_id = "occ";
  in.attestation_type = "scores";
  in.attestation_envelope = json::Value(json::Object{{"dimension", "x"}});
  in.subject_key_ids = {"s"};
  const Timestamp now = Timestamp::from_unix_seconds(1'750'000'000);
  const Attestation row = Attestation::from_local_input(in, "id-1", now);
  EXPECT_EQ(row.attested_key_id, "occ");
  EXPECT_EQ(row.scrub_key_id, "occ");
  EXPECT_EQ(row.tier, "local");
  EXPECT_EQ(row.cohort_scope, "self");
  EXPECT_EQ(row.asserted_at, now);
  EXPECT_EQ(row.scrub_timestamp, now);
  EXPECT_TRUE(row.original_content_hash.empty() && row.scrub_signature_classical.empty() &&
              row.persist_row_hash.empty());
  EXPECT_FALSE(row.scrub_signature_pqc || row.pqc_completed_at || row.withdraws_admission_rule ||
               row.promoted_at);
  // A stated attested key takes precedence over the fallback to the attesting key.
  in.attested_key_id = "other";
  EXPECT_EQ(Attestation::from_local_input(in, "id-2", now).attested_key_id, "other");
}

struct DelegationGraphReadingCase {
  const char* name;
  std::string input;
  std::string expected;
};

const std::vector<DelegationGraphReadingCase>& delegation_graph_reading_cases() {
  const std::string edge =
      R"({"from_key":"a","to_key":"b","scope":"infra:x","granted_at":"2026-01-02T03:04:05Z","evidence_refs":[],"depth":1})";
  const std::string withdrawn =
      R"({"from_key":"b","to_key":"c","scope":"s","granted_at":"2026-01-02T03:04:05Z","evidence_refs":["e"],)"
      R"("withdrawn_by":{"key_id":"b","withdrawn_at":"2026-01-03T00:00:00Z","kind":"revoked"},"depth":2})";
  // One edge has a withdrawal and the other does not, so the exact match below covers both shapes:
  // withdrawn_by is written when present and left out when absent.
  const std::string graph = R"({"root_key":"a","max_depth":3,"edges":[)" + edge + "," + withdrawn + "]}";
  EXPECT_EQ(read_outcome<DelegationGraph>(graph), "ok " + graph);
  // Reading from bytes has to give the same result as reading from text.
  EXPECT_EQ(testing::read_bytes_outcome<DelegationGraph>(graph), "ok " + graph);
  // Errors name the innermost record that failed. An edge array of five passes over the optional
  // withdrawal at index 5 and fails at depth, index 6, so it reports length 6; a withdrawal of one
  // element reports length 1 of 3. evidence_refs must be present even when it is empty, and
  // max_depth may be 0 but not negative or fractional.
  static const std::vector<DelegationGraphReadingCase> cases = {
      {"empty edges", R"({"root_key":"a","max_depth":0,"edges":[]})",
       R"(ok {"root_key":"a","max_depth":0,"edges":[]})"},
      {"null withdrawal dropped",
       R"({"root_key":"a","max_depth":1,"edges":[["a","b","s","2026-01-02T03:04:05Z",[],null,0]]})",
       R"(ok {"root_key":"a","max_depth":1,"edges":[{"from_key":"a","to_key":"b","scope":"s",)"
       R"("granted_at":"2026-01-02T03:04:05Z","evidence_refs":[],"depth":0}]})"},
      {"negative depth bound", R"({"root_key":"a","max_depth":-1,"edges":[]})",
       "invalid value: integer `-1`, expected usize at line 1 column 30"},
      {"fractional depth bound", R"({"root_key":"a","max_depth":1.5,"edges":[]})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 31"},
      {"no edges", R"({"root_key":"a","max_depth":1})", "missing field `edges` at line 1 column 30"},
      {"short graph array", R"(["a",1])",
       "invalid length 2, expected struct DelegationGraph with 3 elements at line 1 column 7"},
      {"edge without evidence",
       R"({"root_key":"a","max_depth":1,"edges":[{"from_key":"a","to_key":"b","scope":"s","granted_at":"2026-01-02T03:04:05Z","depth":1}]})",
       "missing field `evidence_refs` at line 1 column 126"},
      {"edge array of five",
       R"({"root_key":"a","max_depth":1,"edges":[["a","b","s","2026-01-02T03:04:05Z",[]]]})",
       "invalid length 6, expected struct DelegationEdge with 7 elements at line 1 column 78"},
      {"withdrawal short",
       R"({"root_key":"a","max_depth":1,"edges":[["a","b","s","2026-01-02T03:04:05Z",[],["k"],1]]})",
       "invalid length 1, expected struct WithdrawalEntry with 3 elements at line 1 column 83"},
  };
  return cases;
}

class DelegationGraphReading : public ::testing::TestWithParam<DelegationGraphReadingCase> {};

TEST_P(DelegationGraphReading, ReadsAndWrites) {
  const DelegationGraphReadingCase& c = GetParam();
  EXPECT_EQ(read_outcome<DelegationGraph>(c.input), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DelegationGraphReading, ::testing::ValuesIn(delegation_graph_reading_cases()),
                         morva::test::row_names(delegation_graph_reading_cases(),
                                                &DelegationGraphReadingCase::name));

}  // namespace
}  // namespace morva::persist::records
