/*
 * Feeds a table of hand-built grants to validate_trust_grant and checks that each one either
 * passes or is refused with an exact text. A row carries its name, the grant and the expected
 * refusal, and the parameterized suite turns it into a test of its own. Rows that break more than
 * one rule pin the order in which the rules run.
 */
#include "persist/federation/trust_grant_rules.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/trust_grant.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {

using records::TrustGrant;
using records::TrustRelationship;
using Domains = std::optional<std::vector<std::string>>;

// Domains stays optional so that a row can tell no list (nullopt) from an empty one: a direct
// grant passes with the first and fails with the second.
TrustGrant grant(std::string key, std::string by, TrustRelationship rel, Domains domains) {
  TrustGrant g;
  g.key = std::move(key);
  g.trusted_by = std::move(by);
  g.trust_relationship = rel;
  g.trust_domains = std::move(domains);
  return g;
}

struct TrustGrantRuleCase {
  const char* name;
  TrustGrant grant;
  std::string refusal;  // empty: passes
};

const std::vector<TrustGrantRuleCase>& trust_grant_rule_cases() {
  constexpr auto D = TrustRelationship::direct;
  constexpr auto R = TrustRelationship::registry;
  // Static because the function hands out a reference, and the instantiation below calls it twice,
  // once for the rows and once for their names.
  static const std::vector<TrustGrantRuleCase> cases = {
      {"both keys empty fail on key", grant("", "", D, std::nullopt), "grant.key must be non-empty"},
      {"grantor empty", grant("k1", "", D, std::nullopt), "grant.trusted_by must be non-empty"},
      {"self grant before domain rule", grant("k1", "k1", R, std::nullopt),
       "grant.trusted_by must differ from grant.key (no self-trust); got k1"},
      {"registry without domains", grant("k1", "k2", R, std::nullopt),
       "Registry-relationship grants require a non-empty trust_domains list"},
      {"registry with empty domains", grant("k1", "k2", R, std::vector<std::string>{}),
       "Registry-relationship grants require a non-empty trust_domains list"},
      {"direct with empty domains", grant("k1", "k2", D, std::vector<std::string>{}),
       "Direct-relationship grants must have trust_domains=None"},
      {"direct without domains", grant("k1", "k2", D, std::nullopt), ""},
      {"registry with one domain", grant("k1", "k2", R, std::vector<std::string>{"health"}), ""},
      {"keys differing in case are distinct", grant("Key", "key", D, std::nullopt), ""},
  };
  return cases;
}

class ValidateTrustGrantRules : public ::testing::TestWithParam<TrustGrantRuleCase> {};

TEST_P(ValidateTrustGrantRules, FirstBrokenRuleDecides) {
  const TrustGrantRuleCase& c = GetParam();
  auto result = validate_trust_grant(c.grant);
  if (c.refusal.empty()) {
    EXPECT_TRUE(result.has_value()) << c.name;
    return;
  }
  // Must stop the test here: reading error() from a result that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(result.has_value()) << c.name;
  ASSERT_TRUE(result.error().is<records::federation::InvalidArgument>()) << c.name;
  EXPECT_EQ(std::get<records::federation::InvalidArgument>(result.error().payload()).text, c.refusal)
      << c.name;
  // The token is the same for every broken rule; only the text tells them apart.
  EXPECT_EQ(result.error().kind_token(), "federation_invalid_argument") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ValidateTrustGrantRules, ::testing::ValuesIn(trust_grant_rule_cases()),
                         morva::test::row_names(trust_grant_rule_cases(), &TrustGrantRuleCase::name));

}  // namespace
}  // namespace morva::persist::federation
