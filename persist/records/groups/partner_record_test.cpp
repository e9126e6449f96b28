// Partner records and their signed form: reading rules with their exact messages, the written
// form peers hash, and the row hash consequences.
#include "persist/records/groups/partner_record.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_outcome;

// Members 1-14 in declaration order.
const std::string kFront =
    R"("attestation_id":"att-1","license_id":"lic","partner_id":"p","org_id":"o","license_type":"standard",)"
    R"("max_autonomy_tier":"A9","requires_supervisor":true,"deployment_limit":4294967295,"offline_grace_hours":0,)"
    R"("status":"paused","revision":0,"issued_at":"2026-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00Z",)"
    R"("asserted_at":"2026-01-02T03:04:05.5Z")";
const std::string kFrontArray =
    R"("att-1","lic","p","o","standard","A9",true,4294967295,0,"paused",0,"2026-01-01T00:00:00Z",)"
    R"("2027-01-01T00:00:00Z","2026-01-02T03:04:05.5Z")";

// kFront as written back: the timestamp in its exact millisecond form.
const std::string kFrontWritten = [] {
  std::string s = kFront;
  return s.replace(s.find("05.5Z"), 5, "05.500Z");
}();

std::string record(const std::string& rest) { return "{" + kFront + rest + "}"; }

const std::vector<OutcomeCase>& partner_record_reading_rules_cases() {
  static const std::string envelope = R"(,"signed_envelope":{"a":null,"b":[1]})";
  static const std::vector<OutcomeCase> cases = {
      {"row hash left out reads empty", read_outcome<PartnerRecord>, record(envelope),
       "ok {" + kFrontWritten + envelope + R"(,"persist_row_hash":""})"},
      {"null withdrawal left out", read_outcome<PartnerRecord>,
       record(
           R"(,"persist_row_hash":"x","withdrawn_at":null,"signed_envelope":null,"capabilities_granted":["a"])"),
       "ok {" + kFrontWritten + R"(,"signed_envelope":null,"persist_row_hash":"x"})"},
      {"row hash null refused", read_outcome<PartnerRecord>, record(envelope + R"(,"persist_row_hash":null)"),
       "invalid type: unit value, expected a string at line 1 column 408"},
      {"envelope required", read_outcome<PartnerRecord>, record(""),
       "missing field `signed_envelope` at line 1 column 348"},
      {"deployment limit above u32", read_outcome<PartnerRecord>, R"({"deployment_limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"negative revision", read_outcome<PartnerRecord>, R"({"revision":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {"supervisor as text", read_outcome<PartnerRecord>, R"({"requires_supervisor":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {"duplicate", read_outcome<PartnerRecord>, R"({"org_id":"a","org_id":"b"})",
       "duplicate field `org_id` at line 1 column 22"},
      {"array of fifteen", read_outcome<PartnerRecord>, "[" + kFrontArray + ",[]]",
       "ok {" + kFrontWritten + R"(,"signed_envelope":[],"persist_row_hash":""})"},
      {"array of sixteen", read_outcome<PartnerRecord>, "[" + kFrontArray + R"(,7,"2026-03-01T00:00:00Z"])",
       "ok {" + kFrontWritten +
           R"(,"signed_envelope":7,"withdrawn_at":"2026-03-01T00:00:00Z","persist_row_hash":""})"},
      {"array of fourteen", read_outcome<PartnerRecord>, "[" + kFrontArray + "]",
       "invalid length 14, expected struct PartnerRecord with 17 elements at line 1 column 139"},
  };
  return cases;
}

class PartnerRecordReadingRules : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(PartnerRecordReadingRules, ReadingRules) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, PartnerRecordReadingRules,
                         ::testing::ValuesIn(partner_record_reading_rules_cases()),
                         morva::test::row_names(partner_record_reading_rules_cases(), &OutcomeCase::name));

const std::vector<OutcomeCase>& signed_partner_record_reading_and_written_form_cases() {
  static const std::string inner = record(R"(,"signed_envelope":{"z":1,"a":2})");
  static const std::string inner_written =
      "{" + kFrontWritten + R"(,"signed_envelope":{"a":2,"z":1},"persist_row_hash":""})";
  static const std::vector<OutcomeCase> cases = {
      {"empty quorum reads", read_outcome<SignedPartnerRecord>,
       R"({"threshold":0,"steward_signatures":[],"partner_record":)" + inner + "}",
       R"(ok {"partner_record":)" + inner_written + R"(,"steward_signatures":[],"threshold":0})"},
      {"signatures element by element", read_outcome<SignedPartnerRecord>,
       "[" + inner + R"(,[{"member_id":"m","ed25519_signature_base64":"E"},["n","F","P"]],2])",
       R"(ok {"partner_record":)" + inner_written +
           R"(,"steward_signatures":[{"member_id":"m","ed25519_signature_base64":"E"},)"
           R"({"member_id":"n","ed25519_signature_base64":"F","mldsa65_signature_base64":"P"}],"threshold":2})"},
      {"threshold missing", read_outcome<SignedPartnerRecord>,
       R"({"steward_signatures":[],"partner_record":)" + inner + "}",
       "missing field `threshold` at line 1 column 423"},
      {"short array", read_outcome<SignedPartnerRecord>, "[" + inner + ",[]]",
       "invalid length 2, expected struct SignedPartnerRecord with 3 elements at line 1 column 385"},
  };
  return cases;
}

class SignedPartnerRecordReadingAndWrittenForm : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SignedPartnerRecordReadingAndWrittenForm, ReadingAndWrittenForm) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, SignedPartnerRecordReadingAndWrittenForm,
                         ::testing::ValuesIn(signed_partner_record_reading_and_written_form_cases()),
                         morva::test::row_names(signed_partner_record_reading_and_written_form_cases(),
                                                &OutcomeCase::name));

TEST(PartnerRecord, RowHash) {
  const auto hash = [](const std::string& text) {
    return *compute_row_hash(json::read_text<PartnerRecord>(text).value());
  };
  const std::string base = hash(record(R"(,"signed_envelope":{"a":1,"b":[2]})"));
  EXPECT_EQ(hash(record(R"(,"signed_envelope":{"b":[2],"a":1},"withdrawn_at":null,"persist_row_hash":"q")")),
            base);
  EXPECT_NE(hash(record(R"(,"signed_envelope":{"a":1,"b":[2]},"withdrawn_at":"2026-05-01T00:00:00Z")")),
            base);
}

}  // namespace
}  // namespace morva::persist::records
