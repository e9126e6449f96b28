/*
 * Exercises the steward-binding queries and the scoped delegation walk against an in-memory fake
 * directory. A test builds its rows in order, since later rows count as newer, and then asks the
 * queries at the fixed instant TEST_NOW. Small helpers unwrap results, so that a failed read shows
 * up as a mismatch. The fake can also be told to fail a named operation and logs its reads, which
 * lets the tests check error passing, early stops and read counts. Tables of cases drive the
 * attenuation, key revocation and verdict tests.
 */
#include "persist/federation/admission/admission_checks.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::federation {
namespace {
namespace admission_checks_cases {

using records::ReachabilityVerdict;
using testing::FakeDirectory;
using testing::TEST_NOW;

// Instants on either side of TEST_NOW. With TEST_NOW itself they probe the boundary: expiry and
// key revocation both take effect at the exact instant, not just after it.
const Timestamp EARLIER = Timestamp::from_unix_seconds(TEST_NOW.unix_seconds() - 60);
const Timestamp LATER = Timestamp::from_unix_seconds(TEST_NOW.unix_seconds() + 60);
const Timestamp A_SECOND_LATER = Timestamp::from_unix_seconds(TEST_NOW.unix_seconds() + 1);

using Keys = std::vector<std::string>;

// A registered age assurer, so that its assurances about keys count.
void add_assurer(FakeDirectory& dir) { dir.add_key("assurer", "witness"); }

// On a failed read the helper records a test failure and returns a marker list, so the caller's
// comparison fails too and nothing dereferences an error.
Keys bindings(const FakeDirectory& dir, std::string_view key) {
  auto r = steward_bindings_of(dir, key, TEST_NOW);
  EXPECT_TRUE(r.has_value()) << key;
  return r.value_or(Keys{"<error>"});
}

Keys chain_of(const FakeDirectory& dir, std::string_view key) {
  auto r = steward_binding_chain(dir, key, TEST_NOW);
  EXPECT_TRUE(r.has_value()) << key;
  return r.value_or(Keys{"<error>"});
}

Keys stewarded_by(const FakeDirectory& dir, std::string_view key) {
  auto r = nodes_stewarded_by(dir, key, TEST_NOW);
  EXPECT_TRUE(r.has_value()) << key;
  return r.value_or(Keys{"<error>"});
}

// ---- steward bindings ---------------------------------------------------------------------------

TEST(StewardBinding, UserRoleIsATrimmedCommaSegment) {
  // Matching is by whole segment, with case kept and white space trimmed. Empty segments, as in "
  // user ," or ",,", neither match nor spoil a match beside them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"user", true},   {"node,user", true}, {"agent, user", true}, {" user ,", true}, {"user ", true},
      {"users", false}, {"User", false},     {"user-agent", false}, {",,", false},     {"", false}};
  for (const auto& [identity_type, expected] : cases) {
    FakeDirectory dir;
    dir.add_key("k", identity_type);
    // A Result equals a plain bool only when it holds a value, so a failed read would fail this
    // check for either expected answer.
    EXPECT_EQ(is_steward_bound(dir, "k", TEST_NOW), expected) << identity_type;
    EXPECT_EQ(bindings(dir, "k"), expected ? Keys{"k"} : Keys{}) << identity_type;
    EXPECT_EQ(chain_of(dir, "k"), expected ? Keys{"k"} : Keys{}) << identity_type;
    // With no grants or occurrences the sole candidate is "k" itself, so the inverse query agrees
    // with the direct one.
    EXPECT_EQ(stewarded_by(dir, "k"), expected ? Keys{"k"} : Keys{}) << identity_type;
  }
}

TEST(StewardBinding, UnknownKeyHasNoBinding) {
  FakeDirectory dir;
  // A key without a record is simply unbound: each of the four queries answers false or empty, not
  // an error.
  EXPECT_EQ(is_steward_bound(dir, "nobody", TEST_NOW), false);
  EXPECT_EQ(bindings(dir, "nobody"), Keys{});
  EXPECT_EQ(chain_of(dir, "nobody"), Keys{});
  EXPECT_EQ(stewarded_by(dir, "nobody"), Keys{});
}

TEST(StewardBinding, MinorIsBoundOnlyThroughLiveDelegation) {
  for (const char* minor_row : {"age_assurance:minor", "age_self_declared:minor"}) {
    FakeDirectory dir;
    add_assurer(dir);
    dir.add_key("kid", "user");
    dir.add_key("kid-identity", "user");
    // The key has the user role and an occurrence of a user identity. Either would bind an adult
    // key, so the "false" below comes from the minor band alone.
    dir.add_occurrence("kid", "kid-identity");
    dir.attest("assurer", "kid", minor_row);
    EXPECT_EQ(is_steward_bound(dir, "kid", TEST_NOW), false) << minor_row;
    EXPECT_EQ(chain_of(dir, "kid"), Keys{}) << minor_row;

    dir.add_key("parent", "user");
    // The scope is arbitrary because a steward binding does not look at the scopes of the grant.
    dir.delegate("parent", "kid", {"anything"});
    EXPECT_EQ(is_steward_bound(dir, "kid", TEST_NOW), true) << minor_row;
    EXPECT_EQ(bindings(dir, "kid"), Keys{"parent"}) << minor_row;
    EXPECT_EQ(chain_of(dir, "kid"), (Keys{"parent", "kid"})) << minor_row;
    // The parent is listed as its own direct anchor, and "kid" sorts before "parent".
    EXPECT_EQ(stewarded_by(dir, "parent"), (Keys{"kid", "parent"})) << minor_row;
  }
}

TEST(StewardBinding, OccurrenceOfUserIdentity) {
  FakeDirectory dir;
  dir.add_key("phone", "agent");
  dir.add_occurrence("phone", "person");
  // The occurrence row alone proves nothing: the identity key must be registered with the user
  // role, and the lookup of a missing key gives "no" rather than an error.
  EXPECT_EQ(is_steward_bound(dir, "phone", TEST_NOW), false) << "identity key not registered";
  dir.add_key("person", "user");
  EXPECT_EQ(is_steward_bound(dir, "phone", TEST_NOW), true);
  EXPECT_EQ(bindings(dir, "phone"), Keys{"person"});
  // The identity comes first and the asked key last, while the bindings list above holds the
  // identity alone.
  EXPECT_EQ(chain_of(dir, "phone"), (Keys{"person", "phone"}));
  EXPECT_EQ(stewarded_by(dir, "person"), (Keys{"person", "phone"}));
}

TEST(StewardBinding, DelegationMustBeLiveFromRegisteredUserGranter) {
  FakeDirectory dir;
  dir.add_key("bot", "agent");
  for (const char* user : {"alice", "carol", "erin", "frank"}) dir.add_key(user, "user");
  dir.add_key("nodey", "node");
  // delegate returns a reference to the stored row, so the expiry is set after the row was added.
  dir.delegate("alice", "bot", {"s"}).expires_at = TEST_NOW;  // expired exactly now
  dir.delegate("carol", "bot", {"s"});
  dir.attest("carol", "bot", "withdraws");  // names no grant: every earlier grant to the key ends
  // Each of these granters fails for a different reason, and "bot" is no user itself, so one check
  // below covers them all: a single slip would turn the answer to true.
  dir.delegate("stranger", "bot", {"s"});   // unregistered granter
  dir.delegate("nodey", "bot", {"s"});      // granter without the user role
  dir.delegate("erin", "bot", {"s"});
  dir.attest("erin", "bot", "recants");
  dir.delegate("frank", "bot", {"s"});
  dir.revoke_key("frank", EARLIER);  // a revoked granter binds nothing
  EXPECT_EQ(is_steward_bound(dir, "bot", TEST_NOW), false);
  // "bot" is still a candidate because alice once delegated to it, but its anchors do not include
  // alice. Her own key remains.
  EXPECT_EQ(stewarded_by(dir, "alice"), Keys{"alice"}) << "the expired delegate is not listed";

  dir.add_key("dave", "node,user");
  // One second past TEST_NOW is enough for the grant to be live, the counterpart of alice's grant
  // that ends exactly now.
  dir.delegate("dave", "bot", {"s"}).expires_at = A_SECOND_LATER;
  dir.attest("mallory", "bot", "withdraws");  // a third key's retraction changes nothing
  dir.add_key("kb", "user");
  dir.delegate("kb", "bot", {"s"});
  EXPECT_EQ(is_steward_bound(dir, "bot", TEST_NOW), true);
  EXPECT_EQ(bindings(dir, "bot"), (Keys{"dave", "kb"}));
  // kb's grant is the newer one and is met first, so this shows the chain choosing by key order
  // and not by listing order.
  EXPECT_EQ(chain_of(dir, "bot"), (Keys{"dave", "bot"})) << "the smallest granter";
  EXPECT_EQ(stewarded_by(dir, "dave"), (Keys{"bot", "dave"}));
}

TEST(StewardBinding, RevocationInEffectOnlyFromItsInstant) {
  FakeDirectory dir;
  dir.add_key("bot", "agent");
  dir.add_key("alice", "user");
  dir.delegate("alice", "bot", {"s"});
  dir.revoke_key("alice", LATER);
  EXPECT_EQ(is_steward_bound(dir, "bot", TEST_NOW), true) << "a future revocation is not in effect yet";
  // A revocation effective at TEST_NOW itself already counts. It hits the delegate end of the
  // edge, while alice's own revocation is still to come.
  dir.revoke_key("bot", TEST_NOW);
  EXPECT_EQ(is_steward_bound(dir, "bot", TEST_NOW), false) << "the revoked delegate is bound by no grant";
}

TEST(StewardBinding, AllAnchorsGathered) {
  FakeDirectory dir;
  dir.add_key("k", "user");
  dir.add_key("person", "user");
  dir.add_key("granter", "user");
  dir.add_occurrence("k", "person");
  dir.delegate("granter", "k", {"s"});
  // The three anchors are found in the order k, person, granter, but the result is sorted by
  // bytes.
  EXPECT_EQ(bindings(dir, "k"), (Keys{"granter", "k", "person"}));
  EXPECT_EQ(chain_of(dir, "k"), Keys{"k"}) << "a direct anchor ends the chain";
}

TEST(StewardBinding, EveryFailedReadIsReturned) {
  for (const char* operation :
       {"list_attestations_for", "lookup_public_key", "lookup_identity_for_occurrence",
        "list_attestations_by", "revocations_for"}) {
    FakeDirectory dir;
    dir.add_key("bot", "agent");
    dir.add_key("alice", "user");
    // The identity "nobody" is unregistered, so the occurrence lookup is made but yields no
    // anchor. The search then goes on to the delegation reads, which lets each listed operation be
    // the one that fails.
    dir.add_occurrence("bot", "nobody");
    dir.delegate("alice", "bot", {"s"});
    dir.failing.insert(operation);
    const std::string expected = "backend: " + std::string(operation) + " failed";
    // "bot" lacks the user role, so even the query that stops at its first anchor has to make
    // every kind of read named above.
    const auto bound = is_steward_bound(dir, "bot", TEST_NOW);
    ASSERT_FALSE(bound.has_value()) << operation;
    EXPECT_EQ(bound.error().message(), expected);
    const auto all = steward_bindings_of(dir, "bot", TEST_NOW);
    ASSERT_FALSE(all.has_value()) << operation;
    EXPECT_EQ(all.error().message(), expected);
    const auto path = steward_binding_chain(dir, "bot", TEST_NOW);
    ASSERT_FALSE(path.has_value()) << operation;
    EXPECT_EQ(path.error().message(), expected);
  }
}

TEST(StewardBinding, FirstAnchorStopsOnlyTheYesNoQuery) {
  FakeDirectory dir;
  dir.add_key("k", "user");
  dir.add_key("alice", "user");
  dir.delegate("alice", "k", {"s"});
  // The failure sits behind the direct anchor: the queries that stop at "k" do not get there,
  // while collecting every anchor has to read alice's listing.
  dir.failing.insert("list_attestations_by");
  EXPECT_EQ(is_steward_bound(dir, "k", TEST_NOW), true) << "never reaches the granter's listing";
  EXPECT_EQ(chain_of(dir, "k"), Keys{"k"});
  const auto all = steward_bindings_of(dir, "k", TEST_NOW);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "backend: list_attestations_by failed");
  // The inverse query lists the steward's own grants first, so it fails before it has any
  // candidate to check.
  const auto inverse = nodes_stewarded_by(dir, "alice", TEST_NOW);
  ASSERT_FALSE(inverse.has_value());
  EXPECT_EQ(inverse.error().message(), "backend: list_attestations_by failed");
}

// ---- reaches_any_under_scope and delegates_under_scope -----------------------------------------

// k0 -> k1 -> ... -> k{hops}, every row carrying `scope`.
void chain(FakeDirectory& dir, int hops, const std::string& scope = "s") {
  // The rows leave the sub-delegation flag out, so a walk along this chain gets past k1 only with
  // attenuation off.
  for (int i = 0; i < hops; ++i) dir.delegate("k" + std::to_string(i), "k" + std::to_string(i + 1), {scope});
}

// Attenuation is off by default here and on by default in reached_from, so a test that depends on
// the switch should pass it explicitly.
bool reaches(const FakeDirectory& dir, std::string_view issuer, const KeyIdSet& targets,
             std::size_t max_depth, bool attenuate = false, std::string_view scope = "s",
             bool withdraws_aware = true) {
  const auto r =
      reaches_any_under_scope(dir, issuer, scope, max_depth, targets, attenuate, withdraws_aware, TEST_NOW);
  EXPECT_TRUE(r.has_value());
  return r.value_or(false);
}

KeyIdSet reached_from(const FakeDirectory& dir, std::string_view issuer, std::size_t max_depth,
                      bool attenuate = true) {
  const auto r = delegates_under_scope(dir, issuer, "s", max_depth, attenuate, true, TEST_NOW);
  EXPECT_TRUE(r.has_value());
  return r.value_or(KeyIdSet{"<error>"});
}

TEST(ScopeWalk, DepthCap) {
  FakeDirectory dir;
  // Seventeen edges, one more than the cap of 16, so that k17 lies just out of reach however deep
  // the request.
  chain(dir, 17);
  EXPECT_FALSE(reaches(dir, "k0", {"k1"}, 0));
  EXPECT_TRUE(dir.reads.empty()) << "max_depth 0 reads nothing";
  EXPECT_TRUE(reaches(dir, "k0", {"k1"}, 1));
  EXPECT_FALSE(reaches(dir, "k0", {"k2"}, 1));
  EXPECT_TRUE(reaches(dir, "k0", {"k5"}, 5));
  EXPECT_FALSE(reaches(dir, "k0", {"k6"}, 5));
  // The request for 100 is lowered to 16: k16 is the end of the sixteenth edge and counts, while
  // k17 would need a seventeenth.
  EXPECT_TRUE(reaches(dir, "k0", {"k16"}, 100));
  EXPECT_FALSE(reaches(dir, "k0", {"k17"}, 100));
  EXPECT_EQ(reached_from(dir, "k0", 3, false), (KeyIdSet{"k1", "k2", "k3"}));
  EXPECT_EQ(reached_from(dir, "k0", 0, false), KeyIdSet{});
  // One new key per edge, so the number of keys collected equals the number of edges walked.
  EXPECT_EQ(reached_from(dir, "k0", 100, false).size(), MAX_DELEGATION_DEPTH);
}

TEST(ScopeWalk, RowMustCarryTheScope) {
  // The scope must be the whole text or a text element of the array. Numbers, longer names with
  // the same start, a missing field and an envelope that is no object all fail to carry it,
  // without an error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"scope":["x","consent_revocation","y"]})", true},
      {R"({"scope":"consent_revocation"})", true},
      {R"({"scope":7})", false},
      {R"({"scope":[7,"y"]})", false},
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

// Two edges, issuer to a and a to b. The last field says whether b is reached with attenuation on;
// nullopt for the flag leaves it out of the envelope.
struct AttenuationCase {
  const char* name;
  std::vector<std::string> first_scopes;
  std::optional<bool> first_sub_delegation;
  std::vector<std::string> second_scopes;
  bool reaches_b_with_attenuation;
};

const std::vector<AttenuationCase>& attenuation_cases() {
  // A function-local static is built at the first call, so the table is ready when the suite is
  // registered, and the values and their names come from the same list.
  static const std::vector<AttenuationCase> cases = {
      {"narrowing hop", {"s", "t"}, true, {"s"}, true},
      {"keeping hop", {"s"}, true, {"s"}, true},
      {"widening hop", {"s", "t"}, true, {"s", "u"}, false},
      {"no sub-delegation", {"s", "t"}, false, {"s"}, false},
      {"sub-delegation absent", {"s", "t"}, std::nullopt, {"s"}, false},
  };
  return cases;
}

class ScopeWalkAttenuation : public ::testing::TestWithParam<AttenuationCase> {};

TEST_P(ScopeWalkAttenuation, AttenuationAndSubDelegation) {
  const AttenuationCase& c = GetParam();
  FakeDirectory dir;
  dir.delegate("issuer", "a", c.first_scopes, c.first_sub_delegation);
  dir.delegate("a", "b", c.second_scopes);
  EXPECT_EQ(reaches(dir, "issuer", {"b"}, 5, true), c.reaches_b_with_attenuation) << c.name;
  // The first hop is reached in each row of the table: the flag and scopes of an edge limit what
  // its delegate may pass on, not whether the delegate itself is reached.
  EXPECT_TRUE(reaches(dir, "issuer", {"a"}, 5, true)) << c.name;
  // With the switch off, the same rows reach b even where the second edge widens the scopes or the
  // first forbids passing on.
  EXPECT_TRUE(reaches(dir, "issuer", {"b"}, 5, false)) << c.name << " (attenuation off)";
}

INSTANTIATE_TEST_SUITE_P(Rows, ScopeWalkAttenuation, ::testing::ValuesIn(attenuation_cases()),
                         morva::test::row_names(attenuation_cases(), &AttenuationCase::name));

TEST(ScopeWalk, ATextSubDelegationFlagIsNotTrue) {
  FakeDirectory text_flag;
  text_flag.attest("issuer", "a", "delegates_to",
                   json::parse_text(R"({"scope":["s"],"sub_delegation":"true"})").value());
  text_flag.delegate("a", "b", {"s"});
  EXPECT_FALSE(reaches(text_flag, "issuer", {"b"}, 5, true)) << "a text flag is not true";
}

TEST(ScopeWalk, FirstEdgeToAKeyFixesItsEntry) {
  FakeDirectory dir;
  dir.delegate("i", "a", {"s"}, true);  // older, would allow passing on
  dir.delegate("i", "a", {"s"});        // newer, listed first
  dir.delegate("a", "t", {"s"});
  // The newer edge puts "a" in the queue without sub-delegation, so "a" is not expanded. The older
  // edge would allow it, but "a" is visited by then and the edge is skipped.
  EXPECT_FALSE(reaches(dir, "i", {"t"}, 5, true));
  EXPECT_EQ(reached_from(dir, "i", 5), KeyIdSet{"a"});
}

TEST(ScopeWalk, RetractionsAndExpiry) {
  for (const char* retraction : {"withdraws", "recants"}) {
    FakeDirectory dir;
    dir.delegate("i", "a", {"s"});
    dir.delegate("a", "b", {"s"});
    // The id named here belongs to none of a's grants, so the retraction falls back to ending the
    // grants to b made before it.
    dir.attest("a", "b", retraction, json::Value(json::Object{{"references_attestation_id", "unrelated"}}));
    EXPECT_FALSE(reaches(dir, "i", {"b"}, 5, false)) << retraction;
    EXPECT_FALSE(reaches(dir, "i", {"b"}, 5, true)) << retraction;
    // Switching retractions off brings the edge back, which shows that nothing else was blocking
    // it.
    EXPECT_TRUE(reaches(dir, "i", {"b"}, 5, false, "s", /*withdraws_aware=*/false))
        << retraction << " ignored";
    EXPECT_TRUE(reaches(dir, "i", {"a"}, 5)) << "another granter's retraction leaves i->a standing";
  }
  // An expired grant carries nothing, whichever switches are set.
  FakeDirectory dir;
  dir.delegate("i", "a", {"s"}).expires_at = TEST_NOW;
  dir.delegate("i", "b", {"s"}).expires_at = LATER;
  dir.delegate("a", "c", {"s"});
  EXPECT_FALSE(reaches(dir, "i", {"a"}, 5));
  // Expiry does not depend on the retraction switch: with retractions ignored, the expired edge
  // still carries nothing.
  EXPECT_FALSE(reaches(dir, "i", {"a"}, 5, false, "s", false));
  // "a" is not reached, so it is not queued, and its live grant to "c" is not even read.
  EXPECT_FALSE(reaches(dir, "i", {"c"}, 5)) << "nor does anything beyond it";
  EXPECT_TRUE(reaches(dir, "i", {"b"}, 5));
}

// A retraction naming one of the granter's grants ends that grant alone; one naming none ends the
// grants made at or before it, so a grant made after it (a renewal) stands.
TEST(ScopeWalk, RetractionsEndTheGrantTheyNameOrEarlierOnes) {
  {
    // Both grants predate the retraction, so if it ended everything before it, "takedown" would
    // fall as well. Naming the first grant limits it to that one.
    FakeDirectory dir;
    const std::string first = dir.delegate("i", "m", {"moderate"}).attestation_id;
    dir.delegate("i", "m", {"takedown"});
    dir.attest("i", "m", "withdraws", json::Value(json::Object{{"references_attestation_id", first}}));
    EXPECT_FALSE(reaches(dir, "i", {"m"}, 5, true, "moderate")) << "the named grant ends";
    EXPECT_TRUE(reaches(dir, "i", {"m"}, 5, true, "takedown")) << "the other grant stands";
  }
  {
    // The retraction names the first grant, so the second, added after it with the same scope, is
    // untouched.
    FakeDirectory dir;
    const std::string first = dir.delegate("i", "m", {"moderate"}).attestation_id;
    dir.attest("i", "m", "withdraws", json::Value(json::Object{{"references_attestation_id", first}}));
    dir.delegate("i", "m", {"moderate"});
    EXPECT_TRUE(reaches(dir, "i", {"m"}, 5, true, "moderate")) << "re-appointed after the removal";
  }
  {
    FakeDirectory dir;
    dir.delegate("i", "m", {"moderate"});
    // "gone" matches no grant, so this acts as a retraction without a name: it ends what came
    // before and leaves later grants alone.
    dir.attest("i", "m", "withdraws", json::Value(json::Object{{"references_attestation_id", "gone"}}));
    EXPECT_FALSE(reaches(dir, "i", {"m"}, 5, true, "moderate")) << "an earlier grant ends";
    dir.delegate("i", "m", {"moderate"});
    EXPECT_TRUE(reaches(dir, "i", {"m"}, 5, true, "moderate")) << "a later grant renews";
  }
}

TEST(ScopeWalk, AGrantForAnotherCommunityCarriesNothingThere) {
  FakeDirectory dir;
  // The community is written into the stored envelope afterwards, through the reference that
  // delegate returns.
  dir.delegate("i", "m", {"moderate"})
      .attestation_envelope.as_object()
      .insert_or_assign("community_id", json::Value("club-a"));
  dir.delegate("i", "n", {"moderate"});  // names no community: counts in every one
  const KeyIdSet m{"m"};
  const KeyIdSet n{"n"};
  EXPECT_EQ(reaches_any_under_scope(dir, "i", "moderate", 5, m, true, true, TEST_NOW, "club-a"), true);
  EXPECT_EQ(reaches_any_under_scope(dir, "i", "moderate", 5, m, true, true, TEST_NOW, "club-b"), false);
  // Without a community in the question, the limit inside a grant is not looked at, so the club-a
  // grant counts.
  EXPECT_EQ(reaches_any_under_scope(dir, "i", "moderate", 5, m, true, true, TEST_NOW), true)
      << "no community asked";
  EXPECT_EQ(reaches_any_under_scope(dir, "i", "moderate", 5, n, true, true, TEST_NOW, "club-b"), true);
}

// One revoked key over the path i to a to b. `effective_at` is set against TEST_NOW, and the two
// flags say which of the keys a walk still reaches.
struct RevokedKeyCase {
  const char* name;
  std::string revoked;
  Timestamp effective_at;
  bool reaches_a, reaches_b;
};

const std::vector<RevokedKeyCase>& revoked_key_cases() {
  // A revoked key blocks edges at both of its ends: revoking "a" cuts i to a and so b as well,
  // while revoking "b" leaves "a" reachable. A date still to come or an unrelated key changes
  // nothing.
  static const std::vector<RevokedKeyCase> cases = {
      {"revoked issuer", "i", EARLIER, false, false},
      {"revoked intermediate: neither reached nor expanded", "a", TEST_NOW, false, false},
      {"revoked target", "b", EARLIER, true, false},
      {"revocation not yet in effect", "a", LATER, true, true},
      {"another key revoked", "x", EARLIER, true, true},
  };
  return cases;
}

class ScopeWalkRevokedKeys : public ::testing::TestWithParam<RevokedKeyCase> {};

TEST_P(ScopeWalkRevokedKeys, RevokedKeysCarryNothing) {
  const RevokedKeyCase& c = GetParam();
  FakeDirectory dir;
  dir.delegate("i", "a", {"s"});
  dir.delegate("a", "b", {"s"});
  dir.revoke_key(c.revoked, c.effective_at);
  EXPECT_EQ(reaches(dir, "i", {"a"}, 5), c.reaches_a) << c.name;
  EXPECT_EQ(reaches(dir, "i", {"b"}, 5), c.reaches_b) << c.name;
  // The answer is the same with retractions ignored, since key revocation is checked apart from
  // that switch.
  EXPECT_EQ(reaches(dir, "i", {"b"}, 5, false, "s", false), c.reaches_b) << c.name << " (retractions off)";
}

INSTANTIATE_TEST_SUITE_P(Rows, ScopeWalkRevokedKeys, ::testing::ValuesIn(revoked_key_cases()),
                         morva::test::row_names(revoked_key_cases(), &RevokedKeyCase::name));

TEST(ScopeWalk, RevocationsReadOncePerKey) {
  FakeDirectory dir;
  dir.delegate("i", "a", {"s"});
  dir.delegate("i", "b", {"s"});
  dir.delegate("a", "b", {"s"});
  // "z" does not exist, so the walk visits everything. "b" is the delegate of two edges, i to b
  // and a to b, and would be asked for twice without the memo.
  EXPECT_FALSE(reaches(dir, "i", {"z"}, 5));
  const auto count = std::count(dir.reads.begin(), dir.reads.end(), "revocations_for(b)");
  EXPECT_EQ(count, 1);
}

TEST(ScopeWalk, CyclesEndAndTheIssuerCountsOnlyWhenAnEdgeLeadsBack) {
  FakeDirectory dir;
  dir.delegate("i", "a", {"s"}, true);
  // Starting at a key does not count as reaching it, even when it is among the targets.
  EXPECT_FALSE(reaches(dir, "i", {"i"}, 5));
  EXPECT_EQ(reached_from(dir, "i", 5), KeyIdSet{"a"});
  dir.delegate("a", "i", {"s"}, true);
  EXPECT_TRUE(reaches(dir, "i", {"i"}, 5, true));
  // With the cycle i to a to i, a missing target forces the walk to run out of edges. It ends
  // because "i" was marked visited at the start and is not queued again.
  EXPECT_FALSE(reaches(dir, "i", {"z"}, 16, true));
  EXPECT_EQ(reached_from(dir, "i", 16), (KeyIdSet{"a", "i"}));
}

TEST(ScopeWalk, ConsentRevocationWalk) {
  FakeDirectory dir;
  chain(dir, 17, "consent_revocation");
  // This edge carries a different scope, so the consent walk must leave "side" unreached although
  // it is one hop away.
  dir.delegate("k0", "side", {"s"});
  // Attenuation is off: the first hop allows no sub-delegation, yet the chain goes on.
  EXPECT_EQ(reaches_any_under_consent_revocation(dir, "k0", {"k16"}, 16, TEST_NOW), true);
  EXPECT_EQ(reaches_any_under_consent_revocation(dir, "k0", {"k17"}, 16, TEST_NOW), false);
  EXPECT_EQ(reaches_any_under_consent_revocation(dir, "k0", {"side"}, 16, TEST_NOW), false);
  // Withdrawn delegations are pruned here too.
  dir.attest("k3", "k4", "withdraws");
  // Cutting the fourth edge of a plain chain leaves no other way to k16, which the same call
  // reached above.
  EXPECT_EQ(reaches_any_under_consent_revocation(dir, "k0", {"k16"}, 16, TEST_NOW), false);
}

TEST(ScopeWalk, FailedReadIsReturned) {
  for (const char* operation : {"list_attestations_by", "revocations_for"}) {
    FakeDirectory dir;
    chain(dir, 2);
    dir.failing.insert(operation);
    const std::string expected = "backend: " + std::string(operation) + " failed";
    // Both entry points share one walk, so the yes/no form and the collecting form must hand back
    // the same error, unchanged and without a partial answer.
    const auto r = reaches_any_under_scope(dir, "k0", "s", 5, {"k2"}, false, true, TEST_NOW);
    ASSERT_FALSE(r.has_value()) << operation;
    EXPECT_EQ(r.error().message(), expected);
    const auto all = delegates_under_scope(dir, "k0", "s", 5, false, true, TEST_NOW);
    ASSERT_FALSE(all.has_value()) << operation;
    EXPECT_EQ(all.error().message(), expected);
  }
}

// ---- reachable_under_scope and its reasons -------------------------------------------------------

struct VerdictCase {
  const char* name;
  std::function<void(FakeDirectory&)> rows;
  std::size_t max_depth;
  ReachabilityVerdict verdict;
};

const std::vector<VerdictCase>& verdict_cases() {
  static const std::vector<VerdictCase> cases = {
      {"direct edge, text scope",
       [](FakeDirectory& d) {
         d.attest("I", "T", "delegates_to", json::parse_text(R"({"scope":"x"})").value());
       },
       1, ReachabilityVerdict::Reachable},
      {"direct edge, array scope", [](FakeDirectory& d) { d.delegate("I", "T", {"x", "y"}); }, 3,
       ReachabilityVerdict::Reachable},
      {"two edges with sub-delegation",
       [](FakeDirectory& d) {
         d.delegate("I", "A", {"x"}, true);
         d.delegate("A", "T", {"x"});
       },
       2, ReachabilityVerdict::Reachable},
      {"two edges, depth 1",
       [](FakeDirectory& d) {
         // With depth 1 the walk reaches A but does not expand it, so the edge from A to T is not
         // seen and leaves no reason behind.
         d.delegate("I", "A", {"x"}, true);
         d.delegate("A", "T", {"x"});
       },
       1, ReachabilityVerdict::SignerUnreached},
      {"two edges without sub-delegation",
       [](FakeDirectory& d) {
         // The same two edges at depth 2 fail for another cause: the first does not allow
         // sub-delegation, so A is not expanded.
         d.delegate("I", "A", {"x"});
         d.delegate("A", "T", {"x"});
       },
       2, ReachabilityVerdict::SignerUnreached},
      {"retracted by the issuer",
       [](FakeDirectory& d) {
         d.delegate("I", "T", {"x"});
         d.attest("I", "T", "withdraws");
       },
       5, ReachabilityVerdict::RetractedAtRoot},
      {"edge to the target lacks the scope", [](FakeDirectory& d) { d.delegate("I", "T", {"y"}); }, 5,
       ReachabilityVerdict::MissingScope},
      {"retraction outranks a missing scope",
       [](FakeDirectory& d) {
         d.delegate("I", "A", {"x"}, true);
         d.delegate("I", "T", {"y"});
         d.delegate("A", "T", {"x"});
         d.attest("A", "T", "recants");
       },
       5, ReachabilityVerdict::RetractedAtRoot},
      {"issuer delegated nothing", [](FakeDirectory& d) { d.attest("I", "T", "scores"); }, 5,
       ReachabilityVerdict::NoTrustRoots},
      {"issuer delegated elsewhere", [](FakeDirectory& d) { d.delegate("I", "A", {"x"}); }, 5,
       ReachabilityVerdict::SignerUnreached},
      {"expired edge to the target",
       [](FakeDirectory& d) { d.delegate("I", "T", {"x"}).expires_at = EARLIER; }, 5,
       ReachabilityVerdict::SignerUnreached},
      {"revoked issuer",
       [](FakeDirectory& d) {
         // A revoked key is no retraction, and the edge did carry the scope, so neither flag about
         // the target is set. The issuer did delegate, which rules out NoTrustRoots.
         d.delegate("I", "T", {"x"});
         d.revoke_key("I", EARLIER);
       },
       5, ReachabilityVerdict::SignerUnreached},
      {"depth 0", [](FakeDirectory& d) { d.delegate("I", "T", {"x"}); }, 0,
       ReachabilityVerdict::SignerUnreached},
  };
  return cases;
}

class ScopeReachVerdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ScopeReachVerdicts, VerdictsAndTheirTokens) {
  const VerdictCase& c = GetParam();
  FakeDirectory dir;
  c.rows(dir);
  EXPECT_EQ(reachable_under_scope_with_reasons(dir, "I", "T", "x", c.max_depth, TEST_NOW), c.verdict)
      << c.name;
  // The plain query must say yes exactly where the verdict is Reachable, so the two forms cannot
  // drift apart on any case in the table.
  EXPECT_EQ(reachable_under_scope(dir, "I", "T", "x", c.max_depth, TEST_NOW),
            c.verdict == ReachabilityVerdict::Reachable)
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ScopeReachVerdicts, ::testing::ValuesIn(verdict_cases()),
                         morva::test::row_names(verdict_cases(), &VerdictCase::name));

TEST(ScopeReach, AnUnlistedScopeAndTheVerdictTokens) {
  FakeDirectory dir;
  dir.delegate("I", "T", {"x"});
  EXPECT_EQ(reachable_under_scope(dir, "I", "T", "z", 5, TEST_NOW), false);

  // Lists each verdict, including NoTrustRoots, whose token comes from the return after the switch
  // and not from a case of its own.
  const std::vector<std::pair<ReachabilityVerdict, std::string_view>> tokens = {
      {ReachabilityVerdict::Reachable, "reachable"},
      {ReachabilityVerdict::RetractedAtRoot, "retracted_at_root"},
      {ReachabilityVerdict::MissingScope, "missing_scope"},
      {ReachabilityVerdict::SignerUnreached, "signer_unreached"},
      {ReachabilityVerdict::SubstrateUnavailable, "substrate_unavailable"},
      {ReachabilityVerdict::NoTrustRoots, "no_trust_roots"},
  };
  for (const auto& [verdict, token] : tokens) EXPECT_EQ(reachability_verdict_token(verdict), token);
}

// A directory whose listing of one key fails.
struct ListingFailsFor final : FakeDirectory {
  // The key whose listing fails. The fake's own `failing` set stops an operation for all keys,
  // which could not place a failure several hops into a walk.
  std::string broken;
  Result<std::vector<Attestation>> list_attestations_by(std::string_view key_id) const override {
    if (key_id == broken) return std::unexpected(records::federation::backend("list_attestations_by: gone"));
    return FakeDirectory::list_attestations_by(key_id);
  }
};

TEST(ScopeReach, FailureDeepInTheWalk) {
  ListingFailsFor dir;
  // The walk lists I, A and B without trouble and fails at C, three edges deep and within the
  // limit of 5.
  dir.broken = "C";
  dir.delegate("I", "A", {"x"}, true);
  dir.delegate("A", "B", {"x"}, true);
  dir.delegate("B", "C", {"x"}, true);
  // The issuer's rows set missing_scope before the failure, so this checks that a failed read
  // overrides a reason already noted.
  dir.delegate("I", "T", {"y"});  // would give MissingScope
  EXPECT_EQ(reachable_under_scope_with_reasons(dir, "I", "T", "x", 5, TEST_NOW),
            ReachabilityVerdict::SubstrateUnavailable);
  const auto yes = reachable_under_scope(dir, "I", "T", "x", 5, TEST_NOW);
  ASSERT_FALSE(yes.has_value());
  EXPECT_EQ(yes.error().message(), "backend: list_attestations_by: gone");
  // B is found while A's rows are walked, and the walk returns at once, so C's listing is not read
  // and its failure does not show.
  EXPECT_EQ(reachable_under_scope(dir, "I", "B", "x", 5, TEST_NOW), true) << "found before the failing key";
}

TEST(ScopeReach, DepthZeroReadsNothing) {
  FakeDirectory dir;
  // If the walk made this read at depth 0, the first query would answer SubstrateUnavailable and
  // the second would return an error.
  dir.failing.insert("list_attestations_by");
  EXPECT_EQ(reachable_under_scope_with_reasons(dir, "I", "T", "x", 0, TEST_NOW),
            ReachabilityVerdict::SignerUnreached);
  EXPECT_EQ(reachable_under_scope(dir, "I", "T", "x", 0, TEST_NOW), false);
  EXPECT_TRUE(dir.reads.empty());
}

}  // namespace admission_checks_cases
}  // namespace
}  // namespace morva::persist::federation
