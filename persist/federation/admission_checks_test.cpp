/*
 * Runs the admission checks against a fake directory that the tests fill with keys, occurrences
 * and attestation rows, and asks each question at a fixed instant. Rows added later count as
 * newer, so the order of the set-up calls is part of the age tests. The fake also records its
 * reads and can be told to fail a named operation, so a plain false can be told apart from a
 * backend error. Most walk tests go through the helper reaches, which flags a failed read before
 * it returns a bool.
 */
#include "persist/federation/admission_checks.hpp"

#include <gtest/gtest.h>

#include "persist/federation/fake_directory_test_support.hpp"

namespace morva::persist::federation {
namespace {

using testing::FakeDirectory;
using testing::TEST_NOW;

// A row that expires at TEST_NOW has already expired, while one that expires here, 60 seconds on,
// is still live. Together they pin the boundary: an expiry must lie strictly after now to count.
const Timestamp LATER = Timestamp::from_unix_seconds(TEST_NOW.unix_seconds() + 60);

// ---- age_band -----------------------------------------------------------------------------------

struct AgeRow {
  std::string type;
  std::optional<Timestamp> expires_at = std::nullopt;
  std::string tier = "federation";
};

struct AgeCase {
  const char* name;
  // Rows are added in this order, so the last one is the newest: {minor, adult} must give adult.
  std::vector<AgeRow> oldest_first;
  AgeBand expected;
};

TEST(AdmissionAgeBand, NewestUsableWitnessDecidesAndSelfDeclarationOnlyLowers) {
  // In the bandless case the three newer rows name two bands, a wrongly cased band and no band.
  // None of them decides, so the scan goes on to the oldest row and answers minor; giving up at
  // the newest row would answer unknown.
  const std::vector<AgeCase> cases = {
      {"no rows", {}, AgeBand::unknown},
      {"newer adult witness wins", {{"age_assurance:minor"}, {"age_assurance:adult"}}, AgeBand::adult},
      {"newer minor witness wins", {{"age_assurance:adult"}, {"age_assurance:minor"}}, AgeBand::minor},
      {"witness outranks newer self-declared minor", {{"age_assurance:adult"}, {"age_self_declared:minor"}},
       AgeBand::adult},
      {"self-declared adult proves nothing", {{"age_self_declared:adult"}}, AgeBand::unknown},
      {"self-declared minor lowers", {{"age_self_declared:minor"}}, AgeBand::minor},
      {"witness expiring now is ignored", {{"age_assurance:adult", TEST_NOW}}, AgeBand::unknown},
      {"witness expiring later counts", {{"age_assurance:adult", LATER}}, AgeBand::adult},
      {"bandless witnesses are passed over",
       {{"age_assurance:minor"}, {"age_assurance:adult:minor"}, {"age_assurance:Adult"}, {"age_assurance:"}},
       AgeBand::minor},
      {"local-tier witness is not seen", {{"age_assurance:adult", std::nullopt, "local"}}, AgeBand::unknown},
      {"other types ignored", {{"age_assurance_minor"}, {"scores"}}, AgeBand::unknown},
  };
  for (const auto& c : cases) {
    FakeDirectory dir;
    for (const auto& row : c.oldest_first) {
      // attest hands back the stored row, so its expiry and tier are set in place, before age_band
      // reads the directory.
      auto& a = dir.attest("witness", "k", row.type);
      a.expires_at = row.expires_at;
      a.tier = row.tier;
    }
    // The instant is passed explicitly because the default is the wall clock, which would move the
    // expiry cases.
    const auto band = age_band(dir, "k", TEST_NOW);
    ASSERT_TRUE(band.has_value()) << c.name;
    EXPECT_EQ(*band, c.expected) << c.name;
  }
}

TEST(AdmissionAgeBand, TextFormsAndBackendError) {
  EXPECT_EQ(age_band_text(AgeBand::minor), "minor");
  EXPECT_EQ(age_band_text(AgeBand::adult), "adult");
  EXPECT_EQ(age_band_text(AgeBand::unknown), "unknown");

  FakeDirectory dir;
  // Names the operation that is to fail; the error must come back with its text unchanged.
  dir.failing.insert("list_attestations_for");
  const auto band = age_band(dir, "k", TEST_NOW);
  ASSERT_FALSE(band.has_value());
  EXPECT_EQ(band.error().message(), "backend: list_attestations_for failed");
}

// ---- is_steward_bound ---------------------------------------------------------------------------

TEST(AdmissionStewardBound, UserRoleIsAnExactCommaSegment) {
  // The role list is split at commas and each segment compared whole, with no trimming and no case
  // folding: "node,user" holds the role, "user " does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"user", true}, {"node,user", true}, {"users", false}, {"User", false}, {"user ", false}, {"", false}};
  for (const auto& [identity_type, expected] : cases) {
    FakeDirectory dir;
    dir.add_key("k", identity_type);
    const auto bound = is_steward_bound(dir, "k", TEST_NOW);
    ASSERT_TRUE(bound.has_value()) << identity_type;
    EXPECT_EQ(*bound, expected) << identity_type;
  }
}

// The key has the role itself and through its identity, so either path would bind an adult. A
// minor band from a witness or from self-declaration must shut both, leaving delegation as the
// only way.
TEST(AdmissionStewardBound, MinorIsBoundOnlyThroughLiveDelegation) {
  for (const char* minor_row : {"age_assurance:minor", "age_self_declared:minor"}) {
    FakeDirectory dir;
    dir.add_key("kid", "user");
    dir.add_key("kid-identity", "user");
    dir.add_occurrence("kid", "kid-identity");
    dir.attest("witness", "kid", minor_row);
    EXPECT_EQ(is_steward_bound(dir, "kid", TEST_NOW), false) << minor_row;

    dir.add_key("parent", "user");
    // The scope is arbitrary on purpose: a binding delegation needs no particular scope.
    dir.delegate("parent", "kid", {"anything"});
    EXPECT_EQ(is_steward_bound(dir, "kid", TEST_NOW), true) << minor_row;
  }
}

TEST(AdmissionStewardBound, OccurrenceOfUserIdentity) {
  FakeDirectory dir;
  dir.add_key("phone", "agent");
  dir.add_occurrence("phone", "person");
  // An occurrence alone proves nothing; the identity behind it must be a registered key with the
  // role.
  EXPECT_EQ(is_steward_bound(dir, "phone", TEST_NOW), false) << "identity key not registered";
  dir.add_key("person", "user");
  EXPECT_EQ(is_steward_bound(dir, "phone", TEST_NOW), true);
}

// Each of the first four delegations lacks exactly one condition, so a true answer before dave is
// added would show which rule was dropped.
TEST(AdmissionStewardBound, DelegationMustBeLiveFromRegisteredUserGranter) {
  FakeDirectory dir;
  dir.add_key("bot", "agent");
  dir.add_key("alice", "user");
  dir.add_key("carol", "user");
  dir.add_key("nodey", "node");
  dir.delegate("alice", "bot", {"s"}).expires_at = TEST_NOW;  // expired exactly now
  dir.delegate("carol", "bot", {"s"});
  // The row names no delegation, yet it cancels carol's, since withdrawal is matched on granter
  // and subject.
  dir.attest("carol", "bot", "recants");  // about the key, whichever row it names
  dir.delegate("stranger", "bot", {"s"});  // unregistered granter
  dir.delegate("nodey", "bot", {"s"});     // granter without the user role
  EXPECT_EQ(is_steward_bound(dir, "bot", TEST_NOW), false);

  dir.add_key("dave", "node,user");
  dir.delegate("dave", "bot", {"s"}).expires_at = LATER;
  EXPECT_EQ(is_steward_bound(dir, "bot", TEST_NOW), true);
}

// The fixture keeps the check from settling early, so all four operations are reached: bot lacks
// the role, its identity is not registered, and alice's delegation must still be looked up for
// withdrawals. Giving bot the role would leave later failures untested.
TEST(AdmissionStewardBound, EveryFailedReadIsReturned) {
  for (const char* operation :
       {"list_attestations_for", "lookup_public_key", "lookup_identity_for_occurrence", "list_attestations_by"}) {
    FakeDirectory dir;
    dir.add_key("bot", "agent");
    dir.add_key("alice", "user");
    dir.add_occurrence("bot", "nobody");
    dir.delegate("alice", "bot", {"s"});
    dir.failing.insert(operation);
    const auto bound = is_steward_bound(dir, "bot", TEST_NOW);
    ASSERT_FALSE(bound.has_value()) << operation;
    EXPECT_EQ(bound.error().message(), "backend: " + std::string(operation) + " failed");
  }
}

// ---- reaches_any_under_scope --------------------------------------------------------------------

// k0 -> k1 -> ... -> k{hops}, every row carrying `scope`.
void chain(FakeDirectory& dir, int hops, const std::string& scope = "s") {
  for (int i = 0; i < hops; ++i)
    dir.delegate("k" + std::to_string(i), "k" + std::to_string(i + 1), {scope});
}

// Without the has_value expectation, a failed read would turn into false here and satisfy the
// tests that expect false.
bool reaches(const FakeDirectory& dir, std::string_view issuer, const KeyIdSet& targets, std::size_t max_depth,
             bool attenuation = false, std::string_view scope = "s") {
  const auto r = reaches_any_under_scope(dir, issuer, scope, max_depth, targets, attenuation, TEST_NOW);
  EXPECT_TRUE(r.has_value());
  return r.value_or(false);
}

TEST(AdmissionScopeWalk, DepthCap) {
  FakeDirectory dir;
  // One hop more than the cap of 16, so k16 is the last key in reach and k17 is just beyond it,
  // even when the caller asks for 100 hops.
  chain(dir, 17);
  EXPECT_FALSE(reaches(dir, "k0", {"k1"}, 0));
  // Must stay ahead of the other walks on this directory, because their reads would fill the
  // record.
  EXPECT_TRUE(dir.reads.empty()) << "max_depth 0 reads nothing";
  EXPECT_TRUE(reaches(dir, "k0", {"k1"}, 1));
  EXPECT_FALSE(reaches(dir, "k0", {"k2"}, 1));
  EXPECT_TRUE(reaches(dir, "k0", {"k5"}, 5));
  EXPECT_FALSE(reaches(dir, "k0", {"k6"}, 5));
  EXPECT_TRUE(reaches(dir, "k0", {"k16"}, 100));
  EXPECT_FALSE(reaches(dir, "k0", {"k17"}, 100));
}

TEST(AdmissionScopeWalk, RowMustCarryTheScope) {
  // The scope may be an array member or a lone string, but it must match in full and sit under
  // "scope" in an object.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"scope":["x","consent_revocation","y"]})", true},
      {R"({"scope":"consent_revocation"})", true},
      {R"({"scope":7})", false},
      {R"({})", false},
      {R"({"scope":["x","consent_revocation_extra"]})", false},
      {R"("consent_revocation")", false},
  };
  for (const auto& [envelope, expected] : cases) {
    FakeDirectory dir;
    dir.attest("a", "b", "delegates_to", json::parse_text(envelope).value());
    EXPECT_EQ(reaches(dir, "a", {"b"}, 5, false, "consent_revocation"), expected) << envelope;
  }
}

// With attenuation, b is reached only if the edge to a allows sub-delegation and the second scopes
// fit within the first. {"s"} fits in {"s", "t"}, but {"s", "u"} does not, even though it carries
// the walked scope "s". An absent flag counts as a refusal.
TEST(AdmissionScopeWalk, AttenuationAndSubDelegation) {
  struct Case {
    const char* name;
    std::vector<std::string> first_scopes;
    std::optional<bool> first_sub_delegation;
    std::vector<std::string> second_scopes;
    bool reaches_b_with_attenuation;
  };
  const std::vector<Case> cases = {
      {"narrowing hop", {"s", "t"}, true, {"s"}, true},
      {"widening hop", {"s", "t"}, true, {"s", "u"}, false},
      {"no sub-delegation", {"s", "t"}, false, {"s"}, false},
      {"sub-delegation absent", {"s", "t"}, std::nullopt, {"s"}, false},
  };
  for (const auto& c : cases) {
    FakeDirectory dir;
    dir.delegate("issuer", "a", c.first_scopes, c.first_sub_delegation);
    dir.delegate("a", "b", c.second_scopes);
    EXPECT_EQ(reaches(dir, "issuer", {"b"}, 5, true), c.reaches_b_with_attenuation) << c.name;
    // The issuer needs nobody's permission for the first hop, so a is reached in every case.
    EXPECT_TRUE(reaches(dir, "issuer", {"a"}, 5, true)) << c.name;
    EXPECT_TRUE(reaches(dir, "issuer", {"b"}, 5, false)) << c.name << " (attenuation off)";
  }
}

TEST(AdmissionScopeWalk, WithdrawnAndExpiredEdgesAreNotFollowed) {
  for (const char* withdrawal : {"withdraws", "recants"}) {
    FakeDirectory dir;
    dir.delegate("i", "a", {"s"});
    dir.delegate("a", "b", {"s"});
    // The reference points at an unrelated row, yet the edge a->b still falls: what counts is who
    // withdrew and about whom.
    dir.attest("a", "b", withdrawal, json::Value(json::Object{{"references_attestation_id", "unrelated"}}));
    EXPECT_FALSE(reaches(dir, "i", {"b"}, 5, false)) << withdrawal;
    EXPECT_FALSE(reaches(dir, "i", {"b"}, 5, true)) << withdrawal;
    EXPECT_TRUE(reaches(dir, "i", {"a"}, 5)) << "another granter's withdrawal leaves i->a standing";
  }
  FakeDirectory dir;
  dir.delegate("i", "a", {"s"}).expires_at = TEST_NOW;
  dir.delegate("i", "b", {"s"}).expires_at = LATER;
  EXPECT_FALSE(reaches(dir, "i", {"a"}, 5));
  EXPECT_TRUE(reaches(dir, "i", {"b"}, 5));
}

// The issuer is where the walk starts, not something it has reached. With only i->a the answer is
// false; adding a->i makes it a real arrival.
TEST(AdmissionScopeWalk, IssuerCountsOnlyWhenAnEdgeLeadsBack) {
  FakeDirectory dir;
  dir.delegate("i", "a", {"s"});
  EXPECT_FALSE(reaches(dir, "i", {"i"}, 5));
  dir.delegate("a", "i", {"s"});
  EXPECT_TRUE(reaches(dir, "i", {"i"}, 5));
}

TEST(AdmissionScopeWalk, ConsentRevocationWalk) {
  FakeDirectory dir;
  chain(dir, 17, "consent_revocation");
  dir.delegate("k0", "side", {"s"});
  // Attenuation is off: the first hop allows no sub-delegation, yet the chain goes on.
  EXPECT_EQ(reaches_any_under_consent_revocation(dir, "k0", {"k16"}, 16, TEST_NOW), true);
  EXPECT_EQ(reaches_any_under_consent_revocation(dir, "k0", {"k17"}, 16, TEST_NOW), false);
  EXPECT_EQ(reaches_any_under_consent_revocation(dir, "k0", {"side"}, 16, TEST_NOW), false);
  // Withdrawn delegations are pruned here too.
  dir.attest("k3", "k4", "withdraws");
  // The chain is the only path to k16, so cutting k3->k4 loses every key after k3.
  EXPECT_EQ(reaches_any_under_consent_revocation(dir, "k0", {"k16"}, 16, TEST_NOW), false);
}

TEST(AdmissionScopeWalk, FailedListingIsReturned) {
  FakeDirectory dir;
  chain(dir, 2);
  // The walk needs this listing for its first hop, so the error must surface rather than read as
  // "not reached".
  dir.failing.insert("list_attestations_by");
  const auto r = reaches_any_under_scope(dir, "k0", "s", 5, {"k2"}, false, TEST_NOW);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "backend: list_attestations_by failed");
}

}  // namespace
}  // namespace morva::persist::federation
