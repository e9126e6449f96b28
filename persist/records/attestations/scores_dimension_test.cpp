// Scores-dimension, consent-record and local-tier rules: (input -> exact refusal) tables.
#include "persist/records/attestations/scores_dimension.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::records {
namespace {
namespace scores_dimension_cases {

// Turns a result into one string, so that a table row can check both which rule refused and its
// full wording. A change to an error's text therefore has to be made in these tables as well.
std::string outcome(const std::expected<void, federation::Error>& r) {
  return r ? "ok" : r.error().diagnostic();
}

// One call of validate_scores_dimension and its outcome. The dimension is optional so that a row
// can tell an absent one from an empty one; identity is the identity type of the writer.
struct RulesInOrderCase {
  const char* type;
  std::optional<std::string> dimension;
  const char* identity;
  std::string expected;
};

const std::vector<RulesInOrderCase>& rules_in_order_cases() {
  // Built on the first call and then shared. The suite registration below reads the table during
  // static initialisation, and a function-local static is sure to be constructed by then.
  static const std::vector<RulesInOrderCase> cases = [] {
    return std::vector<RulesInOrderCase>{
        {"Scores", std::nullopt, "agent", "ok"},
        {"scores ", "", "agent", "ok"},
        {"scores", std::nullopt, "agent",
         R"x(DimensionRejected { dimension: "", reason: "empty_or_missing_dimension" })x"},
        {"scores", " \t\u3000", "agent",
         R"x(DimensionRejected { dimension: "", reason: "empty_or_missing_dimension" })x"},
        {"scores", " system:load:v1 ", "substrate_persist", "ok"},
        {"scores", " system:load:v1 ", "witness",
         R"x(ReservedPrefixEmitterMismatch { dimension: "system:load:v1", prefix: "system:", required: ["substrate_persist"], got_identity_type: "witness" })x"},
        {"scores", "System:load:v1", "agent", "ok"},
        {"scores", "accord:charter:v1", "accord_holder", "ok"},
        {"scores", "accord:charter:v1", "agent",
         R"x(AccordDimensionRequiresAccordHolder { dimension: "accord:charter:v1", identity_type: "agent" })x"},
        {"scores", "age_self_declared:level", "substrate_persist",
         R"x(DimensionRejected { dimension: "age_self_declared:level", reason: "self_declared_level_reserved" })x"},
        {"scores", "age_self_declared:level:v1", "substrate_persist",
         R"x(DimensionRejected { dimension: "age_self_declared:level:v1", reason: "self_declared_level_reserved" })x"},
        {"scores", "age_self_declared:band:v1", "agent", "ok"},
        {"scores", "Harm_rate:v1", "agent",
         R"x(DimensionRejected { dimension: "Harm_rate:v1", reason: "morally_charged_stem" })x"},
        {"scores", "devil:v1", "agent",
         R"x(DimensionRejected { dimension: "devil:v1", reason: "morally_charged_stem" })x"},
        {"scores", "supplies:v1", "agent",
         R"x(DimensionRejected { dimension: "supplies:v1", reason: "morally_charged_stem" })x"},
        {"scores", "system:harm:v1", "substrate_persist",
         R"x(DimensionRejected { dimension: "system:harm:v1", reason: "morally_charged_stem" })x"},
        {"scores", "quality", "agent",
         R"x(DimensionRejected { dimension: "quality", reason: "missing_version_segment" })x"},
        {"scores", "quality:V2", "agent",
         R"x(DimensionRejected { dimension: "quality:V2", reason: "missing_version_segment" })x"},
        {"scores", "quality:v2beta", "agent",
         R"x(DimensionRejected { dimension: "quality:v2beta", reason: "missing_version_segment" })x"},
        {"scores", "quality:v2", "agent", "ok"},
        {"scores", "quality:v2:beta", "agent", "ok"},
        {"scores", "attestation:self_verify", "agent", "ok"},
        {"scores", "attestation:l3:tpm", "agent", "ok"},
        {"scores", "attestation:l:tpm", "agent",
         R"x(DimensionRejected { dimension: "attestation:l:tpm", reason: "missing_version_segment" })x"},
        {"scores", "attestation:lx:tpm", "agent",
         R"x(DimensionRejected { dimension: "attestation:lx:tpm", reason: "missing_version_segment" })x"},
        {"scores", "identity:canonical_binding:", "agent",
         R"x(DimensionRejected { dimension: "identity:canonical_binding:", reason: "missing_version_segment" })x"},
        {"scores", "identity:canonical_binding:agent-abc", "agent", "ok"},
        {"scores", "transparency_log:cosigned:x:v1", "substrate_persist",
         R"x(ReservedPrefixEmitterMismatch { dimension: "transparency_log:cosigned:x:v1", prefix: "transparency_log:cosigned:", required: ["witness"], got_identity_type: "substrate_persist" })x"},
    };
  }();
  return cases;
}

class ScoresDimensionRows : public ::testing::TestWithParam<RulesInOrderCase> {};

TEST_P(ScoresDimensionRows, RulesInOrder) {
  const auto policy = DimensionAdmissionPolicy::standard();
  const RulesInOrderCase& c = GetParam();
  // The whole diagnostic is compared, so a row also fails if the right dimension is refused by the
  // wrong rule.
  EXPECT_EQ(outcome(validate_scores_dimension(policy, c.type, c.dimension, c.identity)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScoresDimensionRows, ::testing::ValuesIn(rules_in_order_cases()),
                         morva::test::row_names(rules_in_order_cases(), [](const RulesInOrderCase& c) {
                           return std::string(c.type) + " / " + c.dimension.value_or("<none>") + " / " +
                                  c.identity;
                         }));

TEST(ScoresDimension, VersionSegmentScan) {
  // "a:vx:v3" and "a:v2b:v1" pass only if the scan goes on after a failed segment, and "a:v10:b"
  // needs both several digits and a version that is not at the end.
  for (const char* yes : {"relevance:v2", "a:v10:b", "a:vx:v3", "a:v2b:v1"})
    EXPECT_TRUE(has_version_segment(yes)) << yes;
  // Each text is a near miss: a letter after the digits, no digits, a capital V, no colon in
  // front, an end right after the 'v', and empty text.
  for (const char* no : {"a:v2b", "a:v:b", "a:V2", "v2", "a:v", ""})
    EXPECT_FALSE(has_version_segment(no)) << no;
  // The same text is refused and then accepted as the flag changes, which shows that the numbered
  // form depends on it. The third call ends at the colon, with nothing after the level.
  EXPECT_FALSE(is_verify_attestation_dimension(true, "attestation:l2:hardware"));
  EXPECT_TRUE(is_verify_attestation_dimension(false, "attestation:l2:hardware"));
  EXPECT_FALSE(is_verify_attestation_dimension(false, "attestation:l2:"));
  EXPECT_EQ(strip_canonical_binding_prefix("identity:canonical_binding:agent-abc"), "agent-abc");
  EXPECT_EQ(strip_canonical_binding_prefix("identity:canonical_binding:"), std::nullopt);
  // The size together with the last prefix catches an entry that is added, removed or moved to the
  // end.
  EXPECT_EQ(reserved_dimension_namespaces().size(), 10U);
  EXPECT_EQ(reserved_dimension_namespaces()[9].prefix, "age_assurance:");
}

// The stance is pasted in as raw JSON, so the caller supplies the quotes: consent("1") gives a
// number, not a string. Text in extra goes in just before the closing brace and has to start with
// a comma to keep the JSON valid. The result is dereferenced unchecked, so the pieces must parse.
json::Value consent(std::string_view stance, std::string_view extra = "") {
  return *json::parse_text(
      R"x({"subject_kind":"consent_record","subject_key_id":"s","asserted_at":"t","stance":)x" +
      std::string(stance) + std::string(extra) + "}");
}

// One call of validate_consent_record and its outcome. The name serves only as the row's label;
// the envelope is held already parsed.
struct RefusalsCase {
  const char* name;
  const char* type;
  json::Value envelope;
  const char* tier;
  std::string expected;
};

const std::vector<RefusalsCase>& refusals_cases() {
  static const std::vector<RefusalsCase> cases = [] {
    // The shared start of the rule 1 refusal stops just before the member name, and each row adds
    // the name and the rest. This keeps the rows apart by the member they expect to be reported.
    const std::string rule1 = R"x(InvalidArgument("consent_record requires a non-empty string )x";
    // The two "revoked" rows differ only in their tier, so they isolate the local-tier rule. The
    // wrong-carrier row has no other members at all, yet expects the carrier refusal, which fixes
    // that check ahead of the member checks. The blank subject row also lacks asserted_at, but the
    // subject is reported because it is read first.
    return std::vector<RefusalsCase>{
        {"not a consent record", "vouches_for", *json::parse_text(R"x({"subject_kind":"other"})x"), "local",
         "ok"},
        {"granted", "scores", consent(R"x("granted")x"), "local", "ok"},
        {"revoked at federation tier", "scores", consent(R"x("revoked")x"), "federation", "ok"},
        {"wrong carrier, members unread", "vouches_for",
         *json::parse_text(R"x({"subject_kind":"consent_record"})x"), "federation",
         R"x(InvalidArgument("consent_record subject_kind must ride attestation_type='scores' (VUQ §5.6.8.7), got 'vouches_for'"))x"},
        {"blank subject", "scores",
         *json::parse_text(R"x({"subject_kind":"consent_record","subject_key_id":" ","stance":"granted"})x"),
         "federation", rule1 + R"x('subject_key_id' (VUQ §5.6.8.7 admission rule 1)"))x"},
        {"stance not a string", "scores", consent("1"), "federation",
         rule1 + R"x('stance' (VUQ §5.6.8.7 admission rule 1)"))x"},
        {"asserted_at missing", "scores",
         *json::parse_text(R"x({"subject_kind":"consent_record","subject_key_id":"s","stance":"granted"})x"),
         "federation", rule1 + R"x('asserted_at' (VUQ §5.6.8.7 admission rule 1)"))x"},
        {"stance with a space", "scores", consent(R"x(" granted")x"), "federation",
         R"x(InvalidArgument("consent_record stance ' granted' is not in the closed set {granted, revoked, expired} (VUQ §5.6.8.7 admission rule 2)"))x"},
        {"expired", "scores", consent(R"x("expired")x"), "federation",
         R"x(InvalidArgument("consent_record stance 'expired' is substrate-emitted only — a producer/subject MUST NOT assert it (VUQ §5.6.8.7 admission rule 2)"))x"},
        {"revoked at local tier", "scores", consent(R"x("revoked")x"), "local",
         R"x(InvalidArgument("a consent_record with stance 'revoked' is NOT local-tier-eligible (VUQ §10.1.3 / §5.6.8.7 admission rule 3): it carries subject revocation authority — it must be federation-tier (hybrid-signed) or promoted within the §10.1.3 bounded window"))x"},
    };
  }();
  return cases;
}

class ConsentRecordRows : public ::testing::TestWithParam<RefusalsCase> {};

TEST_P(ConsentRecordRows, Refusals) {
  const RefusalsCase& c = GetParam();
  EXPECT_EQ(outcome(validate_consent_record(c.type, c.envelope, c.tier)), c.expected);
}

// A pointer to the name member is enough as the label source here, since each row already carries
// its own description.
INSTANTIATE_TEST_SUITE_P(Rows, ConsentRecordRows, ::testing::ValuesIn(refusals_cases()),
                         morva::test::row_names(refusals_cases(), &RefusalsCase::name));

TEST(ConsentRecord, StringMembersAreReadAsGiven) {
  // The spaces must survive: the function trims only to decide whether the member is blank, and
  // validate_consent_record then judges the stored text.
  EXPECT_EQ(*require_consent_string(consent(R"x(" granted ")x"), "stance"), " granted ");
}

// One call of check_local_tier_eligible and its outcome. The subjects pointer does not own its
// list, so the list has to outlive the table.
struct EligibilityCase {
  const char* type;
  std::optional<std::string> dimension;
  const std::vector<std::string>* subjects;
  const char* scope;
  std::string expected;
};

const std::vector<EligibilityCase>& eligibility_cases() {
  static const std::vector<EligibilityCase> cases = [] {
    // These lists must be static, because the rows keep their addresses and plain locals would be
    // gone once the lambda returns. The test writes as "writer", so the first list makes the
    // writer a subject and the second does not.
    static const std::vector<std::string> subjects = {"subject", "writer"};
    static const std::vector<std::string> others = {"subject"};
    const std::string self_msg =
        R"x(InvalidArgument("local-tier attestations must be cohort_scope='self' (private to the producing occurrence until promotion; VUQ §10.1.5 tier read-gate, AV-59) — got 'Self'"))x";
    const std::string capacity_msg =
        R"x(InvalidArgument("capacity:* attestations are ineligible for the local tier (VUQ §7.5 anti-Goodhart, AV-62): capacity is third-party-attested — federation-tier, signed, attesting_key_id != attested_key_id"))x";
    const std::string revoke_msg =
        R"x(InvalidArgument("a subject-side revocation (the writer is a member of subject_key_ids) is NOT local-tier-eligible (VUQ §10.1.3, AV-61): it must be federation-tier signed / promoted within the bounded window"))x";
    // The first two rows differ only in the case of the scope, which must match exactly. The
    // capacity row uses the list without the writer, so its refusal cannot come from the
    // revocation rule. The "withdraws" pair differs only in the list, and
    // "consent:state:revoked:v1" shows that a "scores" row can be a revocation through its
    // dimension alone.
    return std::vector<EligibilityCase>{
        {"scores", "q:v1", &subjects, "self", "ok"},
        {"scores", "q:v1", &subjects, "Self", self_msg},
        {"scores", "capacity:uptime:v1", &others, "self", capacity_msg},
        {"withdraws", "q:v1", &subjects, "self", revoke_msg},
        {"withdraws", "q:v1", &others, "self", "ok"},
        {"scores", "consent:state:revoked:v1", &subjects, "self", revoke_msg},
        {"scores", std::nullopt, &subjects, "self", "ok"},
    };
  }();
  return cases;
}

class LocalTier : public ::testing::TestWithParam<EligibilityCase> {};

TEST_P(LocalTier, Eligibility) {
  const EligibilityCase& c = GetParam();
  // The writer is the same in each row, so whether it counts as a subject depends only on the list
  // the row points to.
  EXPECT_EQ(outcome(check_local_tier_eligible(c.type, c.dimension, "writer", *c.subjects, c.scope)),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalTier, ::testing::ValuesIn(eligibility_cases()),
                         morva::test::row_names(eligibility_cases(), [](const EligibilityCase& c) {
                           return std::string(c.type) + " " + c.dimension.value_or("<none>");
                         }));

}  // namespace scores_dimension_cases
}  // namespace
}  // namespace morva::persist::records
