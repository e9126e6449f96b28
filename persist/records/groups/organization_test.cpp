#include "persist/records/groups/organization.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using testing::read_outcome;

const std::string kOrg =
    R"({"attestation_id":"a1","org_id":"o1","name":"Acme","org_type":"partner","status":"active",)"
    R"("asserted_at":"2026-01-02T03:04:05Z","attesting_key_id":"k1","signed_envelope":{"org_id":"o1"},)"
    R"("ed25519_signature_base64":"c2ln"})";

TEST(Organization, WrapperWithoutHashAndOptionalsReadsAndWritesTenMembers) {
  const auto s = json::read_text<SignedOrganization>(R"({"organization":)" + kOrg + "}");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const std::string written = json::write_compact(s->organization);
  EXPECT_EQ(written, kOrg.substr(0, kOrg.size() - 1) + R"(,"persist_row_hash":""})");
  EXPECT_EQ(json::to_value(s->organization).as_object().size(), 10u);
}

const std::vector<testing::OutcomeCase>& organization_reading_table_cases() {
  static const std::string no_env =
      R"({"attestation_id":"a","org_id":"o","name":"n","org_type":"t","status":"s","asserted_at":"2026-01-02T03:04:05Z","attesting_key_id":"k","ed25519_signature_base64":"x"})";
  static const std::string null_env = std::string(kOrg).replace(kOrg.find(R"({"org_id":"o1"})"), 15, "null");
  static const std::vector<testing::OutcomeCase> cases = {
      {"null parent", read_outcome<Organization>,
       kOrg.substr(0, kOrg.size() - 1) + R"(,"parent_org_id":null})",
       "ok " + kOrg.substr(0, kOrg.size() - 1) + R"(,"persist_row_hash":""})"},
      {"null envelope kept", read_outcome<Organization>, null_env,
       "ok " + null_env.substr(0, null_env.size() - 1) + R"(,"persist_row_hash":""})"},
      {"no envelope", read_outcome<Organization>, no_env,
       "missing field `signed_envelope` at line 1 column 165"},
      {"null hash", read_outcome<Organization>,
       kOrg.substr(0, kOrg.size() - 1) + R"(,"persist_row_hash":null})",
       "invalid type: unit value, expected a string at line 1 column 242"},
      {"name and status missing", read_outcome<Organization>,
       R"({"attestation_id":"a","org_id":"o","org_type":"t"})", "missing field `name` at line 1 column 50"},
      {"org_id twice", read_outcome<Organization>, R"({"org_id":"a","org_id":"b"})",
       "duplicate field `org_id` at line 1 column 22"},
      {"array of 11", read_outcome<Organization>,
       R"(["a","o","n","t",null,null,"s","2026-01-02T03:04:05Z",null,"k",{}])",
       "invalid length 11, expected struct Organization with 15 elements at line 1 column 66"},
      {"array of 4", read_outcome<Organization>, R"(["a","o","n","t"])",
       "invalid length 6, expected struct Organization with 15 elements at line 1 column 17"},
      {"array of 8", read_outcome<Organization>, R"(["a","o","n","t",null,null,"s","2026-01-02T03:04:05Z"])",
       "invalid length 9, expected struct Organization with 15 elements at line 1 column 54"},
  };
  return cases;
}

class OrganizationReadingTable : public ::testing::TestWithParam<testing::OutcomeCase> {};

TEST_P(OrganizationReadingTable, ReadingTable) {
  const testing::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrganizationReadingTable,
                         ::testing::ValuesIn(organization_reading_table_cases()),
                         morva::test::row_names(organization_reading_table_cases(),
                                                &testing::OutcomeCase::name));

TEST(Organization, ReadingTable) {
  const auto twelve = json::read_text<Organization>(
      R"(["a","o","n","t",null,null,"s","2026-01-02T03:04:05Z",null,"k",{},"sig"])");
  ASSERT_TRUE(twelve.has_value()) << twelve.error().text();
  EXPECT_EQ(twelve->persist_row_hash, "");
  EXPECT_FALSE(twelve->withdrawn_at.has_value());
}

const std::vector<testing::OutcomeCase>& org_membership_array_lengths_and_wrapper_cases() {
  static const std::vector<testing::OutcomeCase> cases = {
      {"array of 4", read_outcome<OrgMembership>, R"(["a","u","o","r"])",
       "invalid length 4, expected struct OrgMembership with 13 elements at line 1 column 17"},
      {"array of 6", read_outcome<OrgMembership>, R"(["a","u","o","r","s","2026-01-02T03:04:05Z"])",
       "invalid length 7, expected struct OrgMembership with 13 elements at line 1 column 44"},
      {"array of 10", read_outcome<OrgMembership>,
       R"(["a","u","o","org_admin","active","2026-01-02T03:04:05Z",null,"k",{"role":"org_admin"},"sig"])",
       R"(ok {"attestation_id":"a","user_id":"u","org_id":"o","role":"org_admin","status":"active",)"
       R"("asserted_at":"2026-01-02T03:04:05Z","attesting_key_id":"k","signed_envelope":{"role":"org_admin"},)"
       R"("ed25519_signature_base64":"sig","persist_row_hash":""})"},
      {"empty wrapper", read_outcome<SignedOrgMembership>, "{}",
       "missing field `org_membership` at line 1 column 2"},
  };
  return cases;
}

class OrgMembershipArrayLengthsAndWrapper : public ::testing::TestWithParam<testing::OutcomeCase> {};

TEST_P(OrgMembershipArrayLengthsAndWrapper, ArrayLengthsAndWrapper) {
  const testing::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrgMembershipArrayLengthsAndWrapper,
                         ::testing::ValuesIn(org_membership_array_lengths_and_wrapper_cases()),
                         morva::test::row_names(org_membership_array_lengths_and_wrapper_cases(),
                                                &testing::OutcomeCase::name));

TEST(OrgMembership, ArrayLengthsAndWrapper) {
  const auto wrapped = json::read_text<SignedOrgMembership>(
      R"([{"attestation_id":"a","user_id":"u","org_id":"o","role":"viewer","status":"active","asserted_at":"2026-01-02T03:04:05Z","attesting_key_id":"k","signed_envelope":null,"ed25519_signature_base64":"s"}])");
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().text();
  EXPECT_EQ(wrapped->org_membership.role, "viewer");
}

TEST(Organization, FullRecordsRoundTripAndHashIgnoresOwnHash) {
  Organization o = *json::read_text<Organization>(kOrg);
  o.parent_org_id = "root";
  o.partner_id = "p";
  o.valid_until = Timestamp::from_unix_seconds(1'900'000'000);
  o.mldsa65_signature_base64 = "pq";
  o.withdrawn_at = Timestamp::from_unix_nanos(1'800'000'000'000'000'007);
  EXPECT_TRUE(testing::round_trips(o));
  EXPECT_TRUE(testing::round_trips(std::vector<Organization>{o, o}));
  const std::string h = *compute_row_hash(o);
  o.persist_row_hash = "stale";
  EXPECT_EQ(*compute_row_hash(o), h);
  o.withdrawn_at.reset();
  EXPECT_NE(*compute_row_hash(o), h);

  OrgMembership m = *json::read_text<OrgMembership>(
      R"(["a","u","o","org_admin","active","2026-01-02T03:04:05Z",null,"k",{"role":"org_admin"},"sig"])");
  m.valid_until = Timestamp::from_unix_seconds(1);
  m.mldsa65_signature_base64 = "pq";
  m.withdrawn_at = Timestamp::from_unix_seconds(2);
  m.persist_row_hash = "h";
  EXPECT_TRUE(testing::round_trips(m));
  EXPECT_TRUE(testing::round_trips(std::vector<OrgMembership>{m}));
}

}  // namespace
}  // namespace morva::persist::records
