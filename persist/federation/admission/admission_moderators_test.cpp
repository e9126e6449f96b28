/*
 * Runs the moderator and duty-holder queries against an in-memory FakeDirectory, with the clock
 * fixed at TEST_NOW. Small helpers unwrap each result and turn a failed read into a test failure,
 * so the cases can compare plain values. Most cases start from one shared community with a
 * steward-bound root and an unbound member, then add delegations or attestations and compare the
 * resulting key sets. The last test makes one directory read fail at a time and checks that the
 * error comes through unchanged.
 */
#include "persist/federation/admission/admission_moderators.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::federation {
namespace {
namespace admission_moderators_cases {

using testing::FakeDirectory;
using testing::TEST_NOW;

using Keys = std::vector<std::string>;

// 64 lower-case hex digits, so it passes the format check and the bindings are really looked up.
const std::string HASH(64, 'a');

bool moderator(const FakeDirectory& dir, std::string_view key, std::string_view community,
               std::string_view duty) {
  const auto r = is_named_moderator(dir, key, community, duty, TEST_NOW);
  EXPECT_TRUE(r.has_value()) << key;
  return r.value_or(false);
}

Keys moderators(const FakeDirectory& dir, std::string_view community, std::string_view duty) {
  const auto r = moderators_of(dir, community, duty, TEST_NOW);
  EXPECT_TRUE(r.has_value()) << community;
  // The "<error>" entry keeps a failed read from passing as an empty list in cases that expect no
  // moderators.
  return r.value_or(Keys{"<error>"});
}

KeyIdSet content_holders(const FakeDirectory& dir, std::string_view hash, std::string_view community,
                         std::string_view duty = "takedown") {
  const auto r = duty_holders_for_content(dir, hash, community, duty, TEST_NOW);
  EXPECT_TRUE(r.has_value()) << hash;
  return r.value_or(KeyIdSet{"<error>"});
}

// Community "c" (protocol "majority") whose root "root" is a user key; "lost" is a member
// without a steward binding.
void add_community_c(FakeDirectory& dir) {
  dir.add_key("root", "user");
  dir.add_key("lost", "agent");
  dir.add_community("c", "majority", {{"root", "founder"}, {"lost", std::nullopt}});
}

TEST(AuthorityRoots, ByConsensusProtocol) {
  FakeDirectory dir;
  // "f" appears twice to show that duplicates collapse into one root, "n" has no role, and
  // "Founder" differs from the founder role by case alone.
  const std::vector<std::pair<std::string, std::optional<std::string>>> members = {
      {"f", "founder"}, {"m", "member"}, {"n", std::nullopt}, {"f", "founder"}, {"g", "Founder"}};
  dir.add_community("founded", "founder_only", members);
  dir.add_community("flat", "majority", members);
  // The trailing space makes this an ordinary protocol, so all four distinct members become roots.
  dir.add_community("loose", "founder_only ", members);
  dir.add_community("no-founder", "founder_only", {{"m", "member"}});
  EXPECT_EQ(community_authority_roots(dir, "founded"), (KeyIdSet{"f"}));
  EXPECT_EQ(community_authority_roots(dir, "flat"), (KeyIdSet{"f", "g", "m", "n"}));
  EXPECT_EQ(community_authority_roots(dir, "loose"), (KeyIdSet{"f", "g", "m", "n"}))
      << "exact protocol bytes";
  EXPECT_EQ(community_authority_roots(dir, "no-founder"), KeyIdSet{});
  EXPECT_EQ(community_authority_roots(dir, "unknown"), KeyIdSet{});
}

TEST(NamedModerators, UnknownCommunityHasNone) {
  FakeDirectory dir;
  dir.add_key("k", "user");
  EXPECT_FALSE(moderator(dir, "k", "nowhere", "moderate"));
  EXPECT_EQ(moderators(dir, "nowhere", "moderate"), Keys{});
  EXPECT_EQ(duty_holders_for_community(dir, "nowhere", "moderate", TEST_NOW), KeyIdSet{});
}

TEST(NamedModerators, OnlyStewardBoundRootsHoldAndAppoint) {
  FakeDirectory dir;
  add_community_c(dir);
  // The appointment is live and allows sub-delegation, so for "moderate" only the missing steward
  // binding of "lost" keeps "lost-pick" out.
  dir.delegate("lost", "lost-pick", {"moderate"}, true);
  for (const char* duty : {"moderate", "takedown", "review"}) {
    EXPECT_TRUE(moderator(dir, "root", "c", duty)) << duty;
    EXPECT_FALSE(moderator(dir, "lost", "c", duty)) << duty;
    EXPECT_FALSE(moderator(dir, "lost-pick", "c", duty)) << "an unbound root appoints nobody";
    EXPECT_EQ(moderators(dir, "c", duty), Keys{"root"}) << duty;
    EXPECT_EQ(duty_holders_for_community(dir, "c", duty, TEST_NOW), KeyIdSet{"root"}) << duty;
  }
  EXPECT_EQ(duty_holders_for_community(dir, "", "moderate", TEST_NOW), KeyIdSet{});
}

// One set of delegation rows added to community "c", with the moderators expected for each of two
// duties. The lists must be in ascending byte order, since they are compared whole with the output
// of moderators_of.
struct ModeratorChainCase {
  const char* name;
  std::function<void(FakeDirectory&)> rows;
  Keys moderate, takedown;
};

const std::vector<ModeratorChainCase>& moderator_chain_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for both uses in the suite instantiation.
  static const std::vector<ModeratorChainCase> cases = {
      {"chain with sub-delegation",
       [](FakeDirectory& d) {
         d.delegate("root", "b", {"moderate"}, true);
         d.delegate("b", "c", {"moderate"});
       },
       {"b", "c", "root"},
       {"root"}},
      {"no sub-delegation on the first edge",
       [](FakeDirectory& d) {
         // Without the final `true`, "b" may moderate but not appoint, so its own row for "c" adds
         // nobody.
         d.delegate("root", "b", {"moderate"});
         d.delegate("b", "c", {"moderate"});
       },
       {"b", "root"},
       {"root"}},
      {"the root withdraws its appointee",
       [](FakeDirectory& d) {
         d.delegate("root", "b", {"moderate"}, true);
         d.delegate("b", "c", {"moderate"});
         // Withdrawing "b" also drops "c", whose only path from the root ran through "b".
         d.attest("root", "b", "withdraws");
       },
       {"root"},
       {"root"}},
      {"an expired appointment",
       [](FakeDirectory& d) { d.delegate("root", "b", {"moderate", "takedown"}).expires_at = TEST_NOW; },
       {"root"},
       {"root"}},
      {"a revoked appointee",
       [](FakeDirectory& d) {
         d.delegate("root", "b", {"moderate", "takedown"});
         // The revocation time equals the query time, so this pins the boundary: a key revoked at
         // TEST_NOW no longer counts at TEST_NOW.
         d.revoke_key("b", TEST_NOW);
       },
       {"root"},
       {"root"}},
      {"one edge for two duties",
       [](FakeDirectory& d) { d.delegate("root", "b", {"moderate", "takedown"}); },
       {"b", "root"},
       {"b", "root"}},
  };
  return cases;
}

class NamedModeratorChains : public ::testing::TestWithParam<ModeratorChainCase> {};

TEST_P(NamedModeratorChains, ChainsScopedToTheDuty) {
  const ModeratorChainCase& c = GetParam();
  FakeDirectory dir;
  add_community_c(dir);
  c.rows(dir);
  EXPECT_EQ(moderators(dir, "c", "moderate"), c.moderate) << c.name;
  EXPECT_EQ(moderators(dir, "c", "takedown"), c.takedown) << c.name;
  // These are key ids; the key "c" only shares its name with the community. The loop checks that
  // the single-key query agrees with the list, as the two use different reach functions.
  for (const char* key : {"b", "c"}) {
    const bool listed = std::find(c.moderate.begin(), c.moderate.end(), key) != c.moderate.end();
    EXPECT_EQ(moderator(dir, key, "c", "moderate"), listed) << c.name << " " << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, NamedModeratorChains, ::testing::ValuesIn(moderator_chain_cases()),
                         morva::test::row_names(moderator_chain_cases(), &ModeratorChainCase::name));

TEST(NamedModerators, AtMostFiveEdgesFromTheRoot) {
  FakeDirectory dir;
  add_community_c(dir);
  std::string from = "root";
  // Each edge allows sub-delegation, so depth is the only limit: "m5" is five edges from the root
  // and "m6" is six.
  for (int i = 1; i <= 6; ++i) {
    const std::string to = "m" + std::to_string(i);
    dir.delegate(from, to, {"moderate"}, true);
    from = to;
  }
  EXPECT_TRUE(moderator(dir, "m5", "c", "moderate"));
  EXPECT_FALSE(moderator(dir, "m6", "c", "moderate"));
  EXPECT_EQ(moderators(dir, "c", "moderate"), (Keys{"m1", "m2", "m3", "m4", "m5", "root"}));
}

TEST(DutyHolders, ContentSubjectsNeedAModeratorBehindTheBinding) {
  FakeDirectory dir;
  add_community_c(dir);
  // "mod" is appointed for "takedown" alone, which is why "z" drops out when the duty is "review"
  // below.
  dir.delegate("root", "mod", {"takedown"});
  const json::Value binds(json::Object{{"evidence_refs", json::Value(json::Array{json::Value(HASH)})}});
  // Replaces the row's subjects with two keys, to show that one binding from a moderator admits
  // all of its subjects.
  dir.attest("root", "x", "scores", binds).subject_key_ids = {"x", "y"};
  dir.attest("mod", "z", "scores", binds).subject_key_ids = {"z"};
  dir.attest("stranger", "stranger", "scores", binds).subject_key_ids = {"stranger"};  // names itself
  dir.attest("lost", "w", "scores", binds).subject_key_ids = {"w"};                    // unbound member

  EXPECT_EQ(content_holders(dir, HASH, "c"), (KeyIdSet{"root", "x", "y", "z"}));
  EXPECT_EQ(content_holders(dir, HASH, "c", "review"), (KeyIdSet{"root", "x", "y"}))
      << "mod holds takedown only";
  std::string upper = HASH;
  // A single upper-case digit makes the hash malformed, so only the root is left; the 63-digit
  // text below behaves the same.
  upper[0] = 'A';
  EXPECT_EQ(content_holders(dir, upper, "c"), KeyIdSet{"root"});
  EXPECT_EQ(content_holders(dir, HASH.substr(1), "c"), KeyIdSet{"root"});
  EXPECT_EQ(content_holders(dir, HASH, ""), KeyIdSet{}) << "no community, no one to vouch for subjects";

  // The earlier queries have filled the read log, so it is cleared before checking that the next
  // one reads nothing.
  dir.reads.clear();
  EXPECT_EQ(content_holders(dir, "not-a-hash", ""), KeyIdSet{});
  EXPECT_TRUE(dir.reads.empty()) << "a malformed hash and no community read nothing";
}

TEST(DutyHolders, FailedReadsEndTheQuery) {
  for (const char* operation : {"lookup_community", "attestations_binding_content", "list_attestations_for",
                                "list_attestations_by"}) {
    FakeDirectory dir;
    add_community_c(dir);
    // A binding must exist for this content, or duty_holders_for_content would return before its
    // chain walk and miss failures there.
    dir.attest("root", "x", "scores",
               json::Value(json::Object{{"evidence_refs", json::Value(json::Array{json::Value(HASH)})}}))
        .subject_key_ids = {"x"};
    dir.failing.insert(operation);
    const std::string expected = "backend: " + std::string(operation) + " failed";
    const auto holders = duty_holders_for_content(dir, HASH, "c", "moderate", TEST_NOW);
    ASSERT_FALSE(holders.has_value()) << operation;
    EXPECT_EQ(holders.error().message(), expected);
    // The two queries below do not look up content bindings, so a failure of that read is expected
    // only from the content query.
    if (std::string_view(operation) == "attestations_binding_content") continue;
    const auto listed = moderators_of(dir, "c", "moderate", TEST_NOW);
    ASSERT_FALSE(listed.has_value()) << operation;
    EXPECT_EQ(listed.error().message(), expected);
    // "someone" is not the root, so the query cannot succeed early on a direct match and has to go
    // on to the chain reads.
    const auto one = is_named_moderator(dir, "someone", "c", "moderate", TEST_NOW);
    ASSERT_FALSE(one.has_value()) << operation;
    EXPECT_EQ(one.error().message(), expected);
  }
}

}  // namespace admission_moderators_cases
}  // namespace
}  // namespace morva::persist::federation
