// The stewardship, moderation and reachability answers on both backends, and the occurrence
// lookup they rest on: a delegation that has expired, or whose delegate's key is revoked, makes
// no moderator and reaches no one; an occurrence bound under two identities answers with the
// smaller identity whatever the order of the writes.
#include "persist/engine/cohort/stewardship.hpp"

#include "base/test_rows.hpp"
#include "persist/engine/cohort/cohort_test_support.hpp"
#include "persist/engine/cohort/occurrences.hpp"
#include "persist/records/keys/identity_occurrence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::engine::cohort {
namespace {

using federation::FederationDirectory;
using testing::at;
using testing::attestation;
using testing::BackendUnderTest;
using testing::community;
using testing::error_text;
using testing::key;
using testing::key_revocation;
using testing::kind_of;

const std::string D1 = "00000000-0000-4000-8000-0000000000d1";
const std::string D2 = "00000000-0000-4000-8000-0000000000d2";
const std::string D3 = "00000000-0000-4000-8000-0000000000d3";
const std::string SCOPED = R"({"scope":"moderate","sub_delegation":false})";

// Root r of community c delegates "moderate" to m1 (live), m2 (expired) and m3 (key revoked).
void seed_delegations(const BackendUnderTest& t) {
  for (const char* id : {"r", "m1", "m2", "m3"}) key(t, id);
  ASSERT_EQ(error_text(t.dir().put_community(community("c", {"r"}, "majority"))), "ok");
  attestation(t, D1, "r", "m1", "delegates_to", SCOPED);
  attestation(t, D2, "r", "m2", "delegates_to", SCOPED, "2019-06-01T00:00:00+00:00",
              "2020-01-01T00:00:00+00:00");
  attestation(t, D3, "r", "m3", "delegates_to", SCOPED);
  key_revocation(t, "00000000-0000-4000-8000-000000000001", "m3");
}

using StewardshipTest = store::testing::PeerGroupTest;

struct DelegateCase {
  const char* target;
  const char* moderator;  // is_named_moderator_json
  bool reachable;
  const char* verdict;
};

const std::vector<DelegateCase>& delegate_cases() {
  static const std::vector<DelegateCase> cases = {
      {"m1", "true", true, "reachable"},
      {"m2", "false", false, "signer_unreached"},
      {"m3", "false", false, "signer_unreached"},
  };
  return cases;
}

// One set of backends for the table, the delegations written once on each (the rows only read).
class StewardshipDelegates : public store::testing::PeerGroupRows<DelegateCase> {};

TEST_P(StewardshipDelegates, ScopedWalksFollowOnlyLiveDelegationsOfKeysInForce) {
  const DelegateCase& c = GetParam();
  on_both([&](const BackendUnderTest& t) {
    if (first_use(&t.dir())) seed_delegations(t);
    FederationDirectory& dir = t.dir();
    EXPECT_EQ(*is_named_moderator_json(dir, c.target, "c", "moderate"), c.moderator);
    // Qualified: the directory argument also finds federation's walks of these names.
    EXPECT_EQ(*cohort::reachable_under_scope(dir, "r", c.target, "moderate", 5), c.reachable);
    EXPECT_EQ(cohort::reachable_under_scope_with_reasons(dir, "r", c.target, "moderate", 5), c.verdict);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, StewardshipDelegates, ::testing::ValuesIn(delegate_cases()),
                         morva::test::row_names(delegate_cases(), &DelegateCase::target));

TEST_F(StewardshipTest, ScopedWalksAndListingsOverTheDelegations) {
  on_both([&](const BackendUnderTest& t) {
    seed_delegations(t);
    FederationDirectory& dir = t.dir();
    EXPECT_EQ(*is_named_moderator_json(dir, "m1", "c", "takedown"), "false");
    EXPECT_EQ(*cohort::reachable_under_scope(dir, "r", "m1", "moderate", 0), false);
    EXPECT_EQ(*moderators_of_json(dir, "c", "moderate"), R"(["m1","r"])");
    EXPECT_EQ(*duty_holders_for_community_json(dir, "c", "takedown"), R"(["r"])");
    EXPECT_EQ(*duty_holders_for_community_json(dir, "", "takedown"), "[]");
    EXPECT_EQ(*is_steward_bound_json(dir, "r"), "true");
    EXPECT_EQ(*age_band_json(dir, "r"), R"("unknown")");
    EXPECT_EQ(*steward_binding_chain_json(dir, "r"), R"(["r"])");
    // The delegation listing reports every row, expired and revoked ones included, newest first.
    auto listed = delegations_to_json(dir, "m2");
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(listed->find("\"attestation_id\":\"" + D2 + "\""), std::string::npos);
    auto graph = delegates_to_graph(dir, "r", 3);
    ASSERT_TRUE(graph.has_value()) << graph.error().message();
    EXPECT_NE(graph->find(R"("to_key":"m1")"), std::string::npos);
    EXPECT_EQ(kind_of(delegates_to_graph(dir, "", 3)), "federation_invalid_argument");
  });
}

TEST_F(StewardshipTest, AnOccurrenceUnderTwoIdentitiesLooksUpAsTheSmallerOne) {
  on_both([&](const BackendUnderTest& t) {
    for (const char* id : {"id-b", "id-a", "occ"}) key(t, id);
    FederationDirectory& dir = t.dir();
    for (const char* identity : {"id-b", "id-a"}) {
      records::IdentityOccurrence o{identity,          "occ",        "agent",      std::nullopt,
                                    at(1'700'000'000), std::nullopt, std::nullopt, ""};
      ASSERT_EQ(error_text(put_identity_occurrence(dir, o)), "ok");
    }
    for (int i = 0; i < 3; ++i) {
      auto found = lookup_identity_for_occurrence_json(dir, "occ");
      ASSERT_TRUE(found.has_value() && found->has_value());
      EXPECT_TRUE((*found)->starts_with(R"({"identity_key_id":"id-a","occurrence_key_id":"occ")")) << **found;
    }
    EXPECT_EQ(*lookup_identity_for_occurrence_json(dir, "id-a"), std::nullopt);
    EXPECT_EQ(*list_identity_occurrences_for_json(dir, "nobody"), "[]");
  });
}

}  // namespace
}  // namespace morva::persist::engine::cohort
