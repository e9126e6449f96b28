// The attestation input records: defaults that differ between the two, the array forms that may
// stop after the last required member, and null handling.
#include "persist/records/attestations/attestation_inputs.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_outcome;

const std::vector<OutcomeCase>& emit_attestation_input_reading_cases() {
  // Defaults stand in for absent members, not for empty or null ones: an empty cohort_scope stays
  // empty, and null is refused for cohort_scope and subject_key_ids. Null does read as none for
  // attested_key_id, expires_at and weight, and as a real value for the envelope, whose absence is
  // an error. Writing normalises: envelope keys are sorted, weight 2 becomes 2.0 and +00:00
  // becomes Z, yet 1.50 inside the envelope keeps its digits.
  static const std::vector<OutcomeCase> cases = {
      {"required only", read_outcome<EmitAttestationInput>,
       R"({"attestation_envelope":{"b":1,"a":1.50},"attestation_type":"t"})",
       R"(ok {"attestation_type":"t","attested_key_id":null,"attestation_envelope":{"a":1.50,"b":1},)"
       R"("subject_key_ids":[],"cohort_scope":"federation","expires_at":null,"weight":null})"},
      {"all members", read_outcome<EmitAttestationInput>,
       R"({"attestation_type":"t","attested_key_id":"k","attestation_envelope":null,"subject_key_ids":["s"],)"
       R"("cohort_scope":"community","expires_at":"2026-01-02T03:04:05+00:00","weight":2})",
       R"(ok {"attestation_type":"t","attested_key_id":"k","attestation_envelope":null,"subject_key_ids":["s"],)"
       R"("cohort_scope":"community","expires_at":"2026-01-02T03:04:05Z","weight":2.0})"},
      {"nulls read as none", read_outcome<EmitAttestationInput>,
       R"({"attestation_type":"t","attestation_envelope":1,"attested_key_id":null,"expires_at":null,"weight":null})",
       R"(ok {"attestation_type":"t","attested_key_id":null,"attestation_envelope":1,"subject_key_ids":[],)"
       R"("cohort_scope":"federation","expires_at":null,"weight":null})"},
      {"empty scope kept", read_outcome<EmitAttestationInput>,
       R"({"attestation_type":"t","attestation_envelope":1,"cohort_scope":""})",
       R"(ok {"attestation_type":"t","attested_key_id":null,"attestation_envelope":1,"subject_key_ids":[],)"
       R"("cohort_scope":"","expires_at":null,"weight":null})"},
      {"null scope", read_outcome<EmitAttestationInput>,
       R"({"attestation_type":"t","attestation_envelope":1,"cohort_scope":null})",
       "invalid type: unit value, expected a string at line 1 column 68"},
      {"null subjects", read_outcome<EmitAttestationInput>,
       R"({"attestation_type":"t","attestation_envelope":1,"subject_key_ids":null})",
       "invalid type: unit value, expected a sequence at line 1 column 71"},
      {"weight as text", read_outcome<EmitAttestationInput>,
       R"({"attestation_type":"t","attestation_envelope":1,"weight":"2.5"})",
       "invalid type: string \"2.5\", expected f64 at line 1 column 63"},
      {"missing type", read_outcome<EmitAttestationInput>, R"({"attestation_envelope":1})",
       "missing field `attestation_type` at line 1 column 26"},
      {"missing envelope", read_outcome<EmitAttestationInput>, R"({"attestation_type":"t"})",
       "missing field `attestation_envelope` at line 1 column 24"},
      {"duplicate", read_outcome<EmitAttestationInput>, R"({"weight":1,"weight":2})",
       "duplicate field `weight` at line 1 column 20"},
      {"array of one", read_outcome<EmitAttestationInput>, R"(["t"])",
       "invalid length 2, expected struct EmitAttestationInput with 7 elements at line 1 column 5"},
      {"array of two", read_outcome<EmitAttestationInput>, R"(["t",null])",
       "invalid length 2, expected struct EmitAttestationInput with 7 elements at line 1 column 10"},
      {"array of three", read_outcome<EmitAttestationInput>, R"(["t","k",{}])",
       R"(ok {"attestation_type":"t","attested_key_id":"k","attestation_envelope":{},"subject_key_ids":[],)"
       R"("cohort_scope":"federation","expires_at":null,"weight":null})"},
      {"array of eight", read_outcome<EmitAttestationInput>, R"(["t",null,{},[],"f",null,null,1])",
       "trailing characters at line 1 column 31"},
      {"not a record", read_outcome<EmitAttestationInput>, R"("t")",
       "invalid type: string \"t\", expected struct EmitAttestationInput at line 1 column 3"},
  };
  return cases;
}

// The length in an array error is the index of the first required position left unfilled, not the
// number of elements given. For ["t"], index 1 (attested_key_id) takes its default and index 2
// (the envelope) cannot, so one element and two elements both report length 2. Three elements are
// enough. An eighth is rejected as trailing characters at the place where it starts, column 31.
class EmitAttestationInputReading : public ::testing::TestWithParam<OutcomeCase> {};

// Successes and failures go through the same comparison, so a change in member order, number
// format, message wording or error column fails a row just as a wrong value does.
TEST_P(EmitAttestationInputReading, Reading) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, EmitAttestationInputReading,
                         ::testing::ValuesIn(emit_attestation_input_reading_cases()),
                         morva::test::row_names(emit_attestation_input_reading_cases(), &OutcomeCase::name));

// for_key fills in the type and the envelope and leaves the other members at their defaults. The
// writer still puts out every member, with null for each absent optional one, so the text shows
// the whole record; reading it back must give an equal record.
TEST(EmitAttestationInput, Reading) {
  const auto own = EmitAttestationInput::for_key("delegates_to", json::Value(json::Object{{"scope", "x"}}));
  EXPECT_EQ(
      json::write_compact(own),
      R"({"attestation_type":"delegates_to","attested_key_id":null,"attestation_envelope":{"scope":"x"},)"
      R"("subject_key_ids":[],"cohort_scope":"federation","expires_at":null,"weight":null})");
  EXPECT_TRUE(testing::round_trips(own));
}

const std::vector<OutcomeCase>& local_attestation_input_reading_cases() {
  // The required members sit at indexes 0, 2 and 5, with defaulted ones between them. One element
  // therefore fails at index 2 (length 2), while three and five elements both fail at index 5,
  // because weight and expires_at can be defaulted but the envelope cannot. With several members
  // missing from an object, the first in declaration order is named: {} reports attesting_key_id.
  // The default scope here is "self", where the emission input has "federation".
  static const std::vector<OutcomeCase> cases = {
      {"required only", read_outcome<LocalAttestationInput>,
       R"({"attesting_key_id":"k","attestation_type":"t","attestation_envelope":{"dimension":"d"}})",
       R"(ok {"attesting_key_id":"k","attested_key_id":null,"attestation_type":"t","weight":null,"expires_at":null,)"
       R"("attestation_envelope":{"dimension":"d"},"subject_key_ids":[],"cohort_scope":"self"})"},
      {"envelope without dimension reads", read_outcome<LocalAttestationInput>,
       R"({"attesting_key_id":"k","attestation_type":"t","attestation_envelope":null})",
       R"(ok {"attesting_key_id":"k","attested_key_id":null,"attestation_type":"t","weight":null,"expires_at":null,)"
       R"("attestation_envelope":null,"subject_key_ids":[],"cohort_scope":"self"})"},
      {"missing attesting key first", read_outcome<LocalAttestationInput>, R"({})",
       "missing field `attesting_key_id` at line 1 column 2"},
      {"missing envelope", read_outcome<LocalAttestationInput>,
       R"({"attesting_key_id":"k","attestation_type":"t"})",
       "missing field `attestation_envelope` at line 1 column 47"},
      {"null scope", read_outcome<LocalAttestationInput>,
       R"({"attesting_key_id":"k","attestation_type":"t","attestation_envelope":1,"cohort_scope":null})",
       "invalid type: unit value, expected a string at line 1 column 91"},
      {"array of one", read_outcome<LocalAttestationInput>, R"(["k"])",
       "invalid length 2, expected struct LocalAttestationInput with 8 elements at line 1 column 5"},
      {"array of three", read_outcome<LocalAttestationInput>, R"(["k",null,"t"])",
       "invalid length 5, expected struct LocalAttestationInput with 8 elements at line 1 column 14"},
      {"array of five", read_outcome<LocalAttestationInput>, R"(["k",null,"t",0.5,null])",
       "invalid length 5, expected struct LocalAttestationInput with 8 elements at line 1 column 23"},
      {"array of six", read_outcome<LocalAttestationInput>, R"(["k","j","t",0.5,"2026-01-02T03:04:05Z",{}])",
       R"(ok {"attesting_key_id":"k","attested_key_id":"j","attestation_type":"t","weight":0.5,)"
       R"("expires_at":"2026-01-02T03:04:05Z","attestation_envelope":{},"subject_key_ids":[],"cohort_scope":"self"})"},
      {"list of inputs", read_outcome<std::vector<LocalAttestationInput>>,
       R"([["a",null,"t",null,null,1],["b",null,"u",null,null,2,["s"],"family"]])",
       R"(ok [{"attesting_key_id":"a","attested_key_id":null,"attestation_type":"t","weight":null,"expires_at":null,)"
       R"("attestation_envelope":1,"subject_key_ids":[],"cohort_scope":"self"},{"attesting_key_id":"b",)"
       R"("attested_key_id":null,"attestation_type":"u","weight":null,"expires_at":null,"attestation_envelope":2,)"
       R"("subject_key_ids":["s"],"cohort_scope":"family"}])"},
  };
  return cases;
}

// The "list of inputs" row reads a whole vector, and each element is judged by itself: the first
// stops after six positions and gets no subjects and scope "self", while the second goes on to
// give ["s"] and "family". The envelopes 1 and 2 show that an envelope need not be an object at
// this stage; the reader accepts any JSON value there, null included.
class LocalAttestationInputReading : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(LocalAttestationInputReading, Reading) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalAttestationInputReading,
                         ::testing::ValuesIn(local_attestation_input_reading_cases()),
                         morva::test::row_names(local_attestation_input_reading_cases(), &OutcomeCase::name));

TEST(LocalAttestationInput, Reading) {
  // The values are matched to members by position, in declaration order, so swapping the two
  // leading keys would still compile. Each optional member is set and the scope differs from the
  // default, so a member lost in writing or reading cannot be hidden by its default.
  LocalAttestationInput full{"k",          "j",      "t", 0.25, *Timestamp::from_unix(1, 5), json::Value("e"),
                             {"s1", "s2"}, "species"};
  EXPECT_TRUE(testing::round_trips(full));
}

}  // namespace
}  // namespace morva::persist::records
