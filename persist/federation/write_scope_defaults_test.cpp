/*
 * Checks which cohort scopes check_write_scope accepts for a writer key, what it answers on
 * refusal, and which directory reads it makes on the way. The tests run against a fake directory
 * that lists its reads in order and can be told to fail a named one. Public scopes and unknown
 * labels are settled without a read, while family and community first resolve the key to an
 * identity and then look up that identity's memberships. Tests that need memberships fill a fresh
 * directory through one shared helper, so recorded reads never carry over between cases.
 */
#include <gtest/gtest.h>

#include "persist/federation/fake_directory_test_support.hpp"

namespace morva::persist::federation {
namespace {

using testing::FakeDirectory;

// The order counts, since the vectors are compared element by element: the key "phone" must be
// resolved first, because both list reads take the identity "person" that it yields.
const std::vector<std::string> MEMBERSHIP_READS = {"lookup_identity_for_occurrence(phone)",
                                                   "list_families_for_member(person)",
                                                   "list_communities_for_member(person)"};

// A writer key "phone" that is an occurrence of the identity "person", member of one family and
// one community.
void add_writer(FakeDirectory& dir) {
  dir.add_occurrence("phone", "person");
  dir.add_family("fam", {"someone", "person"});
  dir.add_community("club", "majority", {{"person", "member"}});
  dir.add_community("other-club", "majority", {{"phone", "member"}});  // names the key, not the identity
}

// Reduces a result to "ok" or its error message, so success and refusal fit one comparison.
std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(r.error().message()); }

TEST(WriteScopeCheck, PublicScopesAndUnknownTextsNeedNoRead) {
  FakeDirectory dir;
  for (const char* scope : {"self", "species", "biosphere", "federation", "affiliations"})
    EXPECT_EQ(outcome(dir.check_write_scope("unregistered", "put_attestation", scope, std::nullopt)), "ok") << scope;
  // A target given with a public scope does not lead to a refusal.
  EXPECT_EQ(outcome(dir.check_write_scope("k", "put_attestation", "federation", "anything")), "ok");

  const std::string refused = "write-path cohort_scope refused: cohort_scope label is not in the closed VUQ vocabulary: ";
  // Labels match by exact case: "Family" is refused although "family" is a known scope.
  for (const char* scope : {"Family", "FEDERATION", ""}) {
    const auto r = dir.check_write_scope("k", "put_attestation", scope, std::nullopt);
    // Fatal, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << scope;
    EXPECT_EQ(r.error().message(), refused + scope);
    EXPECT_EQ(r.error().kind_token(), "federation_write_scope_refused");
  }
  // Covers the accepted and the refused calls above together, as they share one directory.
  EXPECT_TRUE(dir.reads.empty());
}

TEST(WriteScopeCheck, FamilyAndCommunityNeedTheIdentitysMembership) {
  struct Case {
    const char* scope;
    std::optional<std::string_view> target;
    std::string expected;
  };
  const std::string no_family =
      "write-path cohort_scope refused: caller's identity is not a member of any family containing the emitter's identity";
  const std::string no_community =
      "write-path cohort_scope refused: caller's identity is not a member of any community containing the emitter's "
      "identity";
  // The target has to be a group of the scope's own kind that holds the identity. "fam" passes as
  // a family but not as a community, and "other-club" fails because it lists "phone" and not
  // "person". A missing target is refused with the same text as a wrong one.
  const std::vector<Case> cases = {
      {"family", "fam", "ok"},
      {"family", std::nullopt, no_family},
      {"family", "club", no_family},
      {"community", "club", "ok"},
      {"community", std::nullopt, no_community},
      {"community", "other-club", no_community},
      {"community", "fam", no_community},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the list of reads empty at the start, which the exact
    // comparison below needs.
    FakeDirectory dir;
    add_writer(dir);
    EXPECT_EQ(outcome(dir.check_write_scope("phone", "put_attestation", c.scope, c.target)), c.expected)
        << c.scope << " " << c.target.value_or("(none)");
    EXPECT_EQ(dir.reads, MEMBERSHIP_READS) << "both lists are read for either scope";
  }
}

TEST(WriteScopeCheck, SelfRowMayNameTheWritersIdentity) {
  FakeDirectory dir;
  add_writer(dir);
  EXPECT_EQ(outcome(dir.check_write_scope("phone", "put_attestation", "self", "person")), "ok");
  EXPECT_EQ(outcome(dir.check_write_scope("phone", "put_attestation", "self", "phone")), "ok");
  // Only the refusal is asserted here, not its wording.
  EXPECT_NE(outcome(dir.check_write_scope("phone", "put_attestation", "self", "stranger")), "ok");
}

// Each of the three reads fails in turn under the family scope. Even the community list, which
// does not decide that scope, fails the call, because both lists are read. The error keeps its
// "backend: " text and gains no "write-path cohort_scope refused" prefix.
TEST(WriteScopeCheck, FailedMembershipReadIsReturnedUnchanged) {
  for (const char* operation :
       {"lookup_identity_for_occurrence", "list_families_for_member", "list_communities_for_member"}) {
    FakeDirectory dir;
    add_writer(dir);
    dir.failing.insert(operation);
    EXPECT_EQ(outcome(dir.check_write_scope("phone", "put_attestation", "family", "fam")),
              "backend: " + std::string(operation) + " failed");
  }
}

}  // namespace
}  // namespace morva::persist::federation
