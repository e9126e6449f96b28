/*
 * Checks the pure attestation and membership rules against fixed values, without a store or a
 * clock. JSON bodies are compared as compact text, which pins member names and order as well as
 * content. The axis and protocol grammars run through tables whose failing input is printed, and
 * the event id rows run as separate parameterized tests drawn from one shared table. Envelope
 * validation is tried with a good schema and with one that does not compile.
 */
#include "persist/records/attestations/attestation_body.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::records {
namespace {

TEST(AttestationBodies, Texts) {
  EXPECT_EQ(json::write_compact(build_withdraws_body("", "vouches")),
            R"({"kind":"withdraws","references_attestation_id":"","references_attestation_type":"vouches"})");
  // The scopes stand out of alphabetical order, so a builder that sorted them would fail the
  // comparison.
  const std::vector<std::string> scopes = {"infra:b", "infra:a"};
  EXPECT_EQ(
      json::write_compact(build_delegates_to_body("k2", scopes, true)),
      R"({"delegate_key_id":"k2","dimension":"self:delegates_to:v1","kind":"delegates_to","scope":["infra:b","infra:a"],"sub_delegation":true})");
  // No scopes still writes an empty array; the member is not left out.
  EXPECT_EQ(
      json::write_compact(build_delegates_to_body("k2", {}, false)),
      R"({"delegate_key_id":"k2","dimension":"self:delegates_to:v1","kind":"delegates_to","scope":[],"sub_delegation":false})");
}

TEST(AttestationSchemaKey, Table) {
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"self:delegates_to:v1", "delegates_to"},
      {"  self:delegates_to:v1\t\xE2\x80\x83", "delegates_to"},  // U+2003 is white space too
      {"withdraws", "withdraws"},
      {"a:v1:v2", "a"},
      {"v1", std::nullopt},
      {":::", std::nullopt},
      {"x:v", "v"},
      {"consent:deletion_sla:30", "30"},
      {"   ", std::nullopt},
  };
  // The returned key is a view into `in`, which stays alive through the comparison because it
  // refers to an element of the table.
  for (const auto& [in, expected] : cases) EXPECT_EQ(attestation_schema_key(in), expected) << in;
}

TEST(TagRules, AgeBandRolesAndDeletionSla) {
  EXPECT_EQ(age_band_flags("age_self_declared:adult"), AgeBand::adult);
  EXPECT_EQ(age_band_flags("age_assurance:minor"), AgeBand::minor);
  // Both bands present is as undecided as neither.
  EXPECT_EQ(age_band_flags("adult:minor"), std::nullopt);
  EXPECT_EQ(age_band_flags("Adult"), std::nullopt);

  EXPECT_TRUE(roles_grant_steward_or_accord_holder("member,steward"));
  EXPECT_TRUE(roles_grant_steward_or_accord_holder("accord_holder"));
  EXPECT_FALSE(roles_grant_steward_or_accord_holder("stewards"));
  // The second segment is " steward" with its leading space, which is not an exact match.
  EXPECT_FALSE(roles_grant_steward_or_accord_holder("member, steward"));

  EXPECT_EQ(consent_deletion_sla_parse("consent:deletion_sla:30"), 30u);
  // The segment "days" does not read as a number and is passed over, so 30 is the first that does.
  EXPECT_EQ(consent_deletion_sla_parse("consent:deletion_sla:days:30"), 30u);
  EXPECT_EQ(consent_deletion_sla_parse("consent:deletion_sla:+7"), 7u);
  EXPECT_EQ(consent_deletion_sla_parse("consent:deletion_sla:"), std::nullopt);
  EXPECT_EQ(consent_deletion_sla_parse("consent:deletion_sla:x"), std::nullopt);
  // This is one above the largest unsigned 32-bit value.
  EXPECT_EQ(consent_deletion_sla_parse("consent:deletion_sla:4294967296"), std::nullopt);
  EXPECT_EQ(consent_deletion_sla_parse("consent:other:30"), std::nullopt);
}

TEST(ConsensusProtocol, Grammar) {
  // The row 4294967296/1 guards against wrapping: cut to 32 bits, M would be 0, and 0/1 is
  // accepted. The rows 0/1 and 1/0 mark the two zero cases, and the capital and leading-space rows
  // show that nothing is folded or trimmed.
  const std::pair<const char*, bool> cases[] = {
      {"founder_only", true}, {"unanimous", true},     {"majority", true},     {"Majority", false},
      {"quorum:2/3", true},   {"quorum:3/2", false},   {"quorum:0/1", true},   {"quorum:1/0", false},
      {"quorum:+2/+3", true}, {"quorum:2/3/4", false}, {"quorum:-1/3", false}, {"quorum:4294967296/1", false},
      {"quorum:2", false},    {"quorum:/3", false},    {"weighted:", false},   {"weighted:x", true},
      {"custom:a", true},     {"custom:", false},      {" majority", false},   {"", false},
  };
  for (const auto& [p, expected] : cases) EXPECT_EQ(consensus_protocol_is_canonical(p), expected) << p;
}

// The id is computed while the table is being built, so the test body only compares two strings.
struct MembershipChangeEventIdsAreOneToOneCase {
  const char* name;
  std::string id;
  std::string expected;
};

// The table is a function-local static, built on first use and returned by reference, so the
// values and the row names below come from the same rows in the same order.
const std::vector<MembershipChangeEventIdsAreOneToOneCase>&
membership_change_event_ids_are_one_to_one_cases() {
  static const std::vector<MembershipChangeEventIdsAreOneToOneCase> cases = {
      {"plain parts read as joined", membership_event_id({"k", "g", "m", "7"}), "k:g:m:7"},
      {"a colon in the group", membership_event_id({"k", "g:x", "m", "7"}), "k:g%3Ax:m:7"},
      {"a colon in the member", membership_event_id({"k", "g", "x:m", "7"}), "k:g:x%3Am:7"},
      {"a percent sign", membership_event_id({"k", "g%3Ax", "m", "7"}), "k:g%253Ax:m:7"},
      {"empty parts", membership_event_id({"k", "", "", "7"}), "k:::7"},
  };
  return cases;
}

class MembershipChangeEventIdsAreOneToOne
    : public ::testing::TestWithParam<MembershipChangeEventIdsAreOneToOneCase> {};

TEST_P(MembershipChangeEventIdsAreOneToOne, EventIdsAreOneToOne) {
  const MembershipChangeEventIdsAreOneToOneCase& c = GetParam();
  EXPECT_EQ(c.id, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, MembershipChangeEventIdsAreOneToOne,
                         ::testing::ValuesIn(membership_change_event_ids_are_one_to_one_cases()),
                         morva::test::row_names(membership_change_event_ids_are_one_to_one_cases(),
                                                &MembershipChangeEventIdsAreOneToOneCase::name));

// Joined without escaping, both pairs would read g:x:m and the ids would collide. Escaped, they
// are g%3Ax:m and g:x%3Am; the default time is the same on both sides and cannot tell them apart.
TEST(MembershipChange, EventIdsAreOneToOne) {
  EXPECT_NE(membership_change_body(FAMILY_MEMBERSHIP_CHANGE, "g:x", "m", {}).event_id,
            membership_change_body(FAMILY_MEMBERSHIP_CHANGE, "g", "x:m", {}).event_id);
}

TEST(MembershipChange, HardCaseRecord) {
  // The half second shows where the fraction survives: the id drops it, while emitted_at and
  // effective_at keep it.
  const Timestamp t = *Timestamp::from_unix(1'767'323'045, 500'000'000);  // 2026-01-02T03:04:05.5Z
  const HardCaseEvent e = membership_change_body(COMMUNITY_MEMBERSHIP_CHANGE, "c1", "m1", t);
  EXPECT_EQ(e.event_id, "community_membership_change:removed:c1:m1:1767323045");
  EXPECT_EQ(e.kind, "community_membership_change");
  EXPECT_EQ(e.target_key_id, "c1");
  EXPECT_EQ(e.subject_key_id, "m1");
  EXPECT_EQ(e.emitted_at, t);
  // The time is written with three fraction digits and an offset of +00:00 rather than "Z".
  EXPECT_EQ(
      json::write_compact(e.detail),
      R"({"change_kind":"removed","cohort_key_id":"c1","effective_at":"2026-01-02T03:04:05.500+00:00","subject_key_id":"m1"})");
}

}  // namespace
}  // namespace morva::persist::records

namespace morva::persist::records {
namespace {

TEST(AttestationSchema, EnvelopeValidation) {
  const auto schema = json::parse_text(
      R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","required":["score"],
          "properties":{"score":{"type":"number","minimum":0,"maximum":1}}})");
  ASSERT_TRUE(schema);
  EXPECT_EQ(compile_attestation_schema(*schema, *json::parse_text(R"({"score":0.5})")), std::nullopt);
  // A score of 2 breaks only the maximum; its type and presence hold, hence exactly one violation.
  const auto violations = compile_attestation_schema(*schema, *json::parse_text(R"({"score":2})"));
  ASSERT_TRUE(violations);
  EXPECT_EQ(violations->size(), 1u);
  // With score absent only the required rule fails, since the rules under properties apply to
  // members that are there.
  EXPECT_EQ(compile_attestation_schema(*schema, *json::parse_text("{}"))->size(), 1u);

  // A schema type must be a name or a list of names, so 7 fails at compilation and the null
  // instance is never validated. The size is asserted before front() is read, which an empty list
  // would make undefined.
  const auto broken = compile_attestation_schema(*json::parse_text(R"({"type":7})"), json::Value());
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->size(), 1u);
  EXPECT_TRUE(broken->front().starts_with("schema compile error: ")) << broken->front();
}

}  // namespace
}  // namespace morva::persist::records
