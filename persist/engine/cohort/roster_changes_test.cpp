// The cohort verbs on both backends: a change is authorised before the store sees it (a
// quorum-governed group changes its roster only through the quorum, a community newcomer passes
// the community's admission, a revocation names an existing group and a listed member), refused
// changes write nothing, and the group references read back in their JSON forms.
#include "persist/engine/cohort/roster_changes.hpp"

#include "base/try.hpp"
#include "persist/engine/cohort/cohort_test_support.hpp"
#include "persist/engine/cohort/groups.hpp"
#include "persist/records/keys/identity_occurrence.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace morva::persist::engine::cohort {
namespace {

using federation::FederationDirectory;
using records::CohortKind;
using testing::at;
using testing::BackendUnderTest;
using testing::community;
using testing::error_text;
using testing::family;
using testing::key;
using testing::revoke_spec;
using testing::roster_member;

// Both tests call seed inside the on_both body, once per backend, so the literal ids, counts and
// JSON texts below are expected of each backend alike.
class RosterChangesTest : public store::testing::PeerGroupTest {
 protected:
  // Users u1..u5, an unbound agent a1, the group keys, and four groups: an open and a
  // quorum-governed family and community each, every one listing u1 and u2.
  void seed(const BackendUnderTest& t) {
    for (const char* id : {"u1", "u2", "u3", "u4", "u5", "f-open", "f-quorum", "c-open", "c-quorum"})
      key(t, id);
    // Nothing seeded ties a1 to a user, which is what makes the stewardship rule refuse it in the
    // cases below.
    key(t, "a1", "agent");
    FederationDirectory& dir = t.dir();
    // Neither "founder_only" nor "majority" starts with "quorum:", so these two groups count as
    // open. In the two governed groups the number of members matches the N of the protocol: three
    // for 2/3, two for 2/2.
    ASSERT_EQ(error_text(dir.put_family(family("f-open", {"u1", "u2"}, "founder_only"))), "ok");
    ASSERT_EQ(error_text(dir.put_family(family("f-quorum", {"u1", "u2", "u3"}, "quorum:2/3"))), "ok");
    ASSERT_EQ(error_text(dir.put_community(community("c-open", {"u1", "u2"}, "majority"))), "ok");
    ASSERT_EQ(error_text(dir.put_community(community("c-quorum", {"u1", "u2"}, "quorum:2/2"))), "ok");
    // Binds u5 as an occurrence of u1, which gives the `self` group u1 a roster of one. The `self`
    // revocation and the `self` listing both depend on it.
    records::IdentityOccurrence occurrence{
        "u1", "u5", "laptop", std::nullopt, at(1'700'000'000), std::nullopt, std::nullopt, ""};
    ASSERT_EQ(error_text(dir.put_identity_occurrence(occurrence)), "ok");
  }

  // A read without a value becomes "?", which equals no count, so the comparison fails visibly
  // instead of dereferencing an empty optional.
  std::string revocation_count(const BackendUnderTest& t, const std::string& table) const {
    return t.text("SELECT COUNT(*) FROM " + t.table(table)).value_or("?");
  }
};

// The cases run in order against one store and build on each other: u4 joins f-open and is then a
// repeat, and the final swap needs u1 still in c-open after two refused swaps. Moving or inserting
// a case can change later outcomes and the totals at the end.
TEST_F(RosterChangesTest, ChangesAreAuthorisedBeforeTheStoreWritesThem) {
  on_both([&](const BackendUnderTest& t) {
    seed(t);
    FederationDirectory& dir = t.dir();
    struct Case {
      const char* name;
      // Deferred, so that building the table changes nothing; each change runs when the loop calls
      // it.
      std::function<federation::Result<bool>()> change;
      std::string outcome;    // "true", "false" or the error kind
      std::string text = {};  // a part of the error's text
    };
    // The closures outlive the helper call that makes them, so the cohort and the ids are captured
    // by value. Only the directory, which lasts for the whole body, is held by reference.
    const auto add = [&](CohortKind c, std::string group, std::string member) {
      return [&dir, c, group, member] { return cohort_add_member(dir, c, group, roster_member(member)); };
    };
    const auto revoke = [&](CohortKind c, std::string group, std::string removed) {
      // The return type is spelled out because the error path and the plain true have different
      // types. A revocation answers no bool, so success is reported as true to fit the same table
      // as the adds and swaps.
      return [&dir, c, group, removed]() -> federation::Result<bool> {
        auto r = cohort_revoke_member(dir, c, group, removed, revoke_spec());
        MORVA_TRY(r);
        return true;
      };
    };
    const auto swap = [&](CohortKind c, std::string group, std::string out, std::string in) {
      return [&dir, c, group, out, in] {
        return cohort_swap_member(dir, c, group, out, roster_member(in), revoke_spec());
      };
    };
    // Refusals come from two places. Adding to `self` and adding to the unknown f-none pass the
    // engine's check and carry the directory's own texts; the other refusals come from the checks,
    // before any write. Compare f-none: the add says "unknown family_key_id", the revocation
    // "unknown family group "f-none"".
    const Case cases[] = {
        {"a newcomer joins an open family", add(CohortKind::family, "f-open", "u4"), "true"},
        {"the same key again", add(CohortKind::family, "f-open", "u4"), "false"},
        {"a quorum family does not grow outside its quorum", add(CohortKind::family, "f-quorum", "u4"),
         "federation_invalid_argument", "governed by \"quorum:2/3\""},
        {"a key already on a quorum family's roster is no change", add(CohortKind::family, "f-quorum", "u1"),
         "false"},
        {"an agent no user stewards may not join a community", add(CohortKind::community, "c-open", "a1"),
         "federation_unstewarded_community_member"},
        {"the same rule for an affiliations group", add(CohortKind::affiliations, "c-open", "a1"),
         "federation_unstewarded_community_member"},
        {"a user joins an open community", add(CohortKind::community, "c-open", "u4"), "true"},
        {"a quorum community does not grow outside its quorum", add(CohortKind::community, "c-quorum", "u4"),
         "federation_invalid_argument", "cohort_supersede_group_with_quorum"},
        {"self admits occurrences only through put_identity_occurrence", add(CohortKind::self, "u1", "u3"),
         "federation_invalid_argument", "the `self` cohort admits members"},
        {"an unknown family is refused by the add itself", add(CohortKind::family, "f-none", "u4"),
         "federation_invalid_argument", "unknown family_key_id"},
        {"a revocation names an existing group", revoke(CohortKind::family, "f-none", "u1"),
         "federation_invalid_argument", "unknown family group \"f-none\""},
        {"a revocation names a listed member", revoke(CohortKind::family, "f-open", "u3"),
         "federation_invalid_argument", "\"u3\" is not on the roster of family group \"f-open\""},
        {"a listed member of an open family is revoked", revoke(CohortKind::family, "f-open", "u2"), "true"},
        {"a quorum family loses no member outside its quorum", revoke(CohortKind::family, "f-quorum", "u1"),
         "federation_invalid_argument", "governed by"},
        {"self: a key that is not an occurrence of the identity", revoke(CohortKind::self, "u1", "u2"),
         "federation_invalid_argument", "not on the roster of self group \"u1\""},
        {"self: the identity's occurrence", revoke(CohortKind::self, "u1", "u5"), "true"},
        {"a swap whose outgoing key is not listed", swap(CohortKind::community, "c-open", "u3", "u5"),
         "federation_invalid_argument", "\"u3\" is not on the roster"},
        {"a swap whose newcomer fails the admission", swap(CohortKind::community, "c-open", "u1", "a1"),
         "federation_unstewarded_community_member"},
        {"a swap in a quorum community", swap(CohortKind::community, "c-quorum", "u1", "u5"),
         "federation_invalid_argument", "governed by"},
        {"a swap in an open community", swap(CohortKind::community, "c-open", "u1", "u5"), "true"},
    };
    for (const Case& c : cases) {
      // Adds the case's name to a failure message, since all cases share the same expectations.
      SCOPED_TRACE(c.name);
      auto result = c.change();
      if (result) {
        EXPECT_EQ(*result ? "true" : "false", c.outcome);
      } else {
        EXPECT_EQ(result.error().kind_token(), c.outcome) << result.error().message();
        // A case that gives no text is judged by its error kind alone, because searching for an
        // empty string succeeds at position 0.
        EXPECT_NE(result.error().message().find(c.text), std::string::npos) << result.error().message();
      }
    }
    // Only the granted changes left rows: two adds and the swap's add, the family revocation,
    // the occurrence revocation and the swap's one removal.
    EXPECT_EQ(revocation_count(t, "federation_family_membership_revocations"), "1");
    // The one row is u1, removed by the last swap. The swap that offered a1 had a valid outgoing
    // key but was refused before the directory call, so it left no second row.
    EXPECT_EQ(revocation_count(t, "federation_community_membership_revocations"), "1");
    EXPECT_EQ(revocation_count(t, "federation_identity_occurrence_revocations"), "1");
    // Traces c-open through the table: it starts with u1 and u2, u4 is added, and the swap takes
    // u1 out and brings u5 in. The full text also pins the order and the join times, and shows
    // that a1 never got in.
    EXPECT_EQ(*active_community_members_json(dir, "c-open"),
              R"([{"key_id":"u2","joined_at":"2023-11-14T22:13:20Z","role":"member"},)"
              R"({"key_id":"u4","joined_at":"2023-11-14T22:15:00Z","role":"member"},)"
              R"({"key_id":"u5","joined_at":"2023-11-14T22:15:00Z","role":"member"}])");
    // One event for each granted change: two adds, two revocations, and the swap, which counts
    // once although it both removes and adds. The adds that answered false and the refused changes
    // leave none.
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("hard_case_events")), "5");
  });
}

TEST_F(RosterChangesTest, GroupReferencesReadBackInTheirJsonForms) {
  on_both([&](const BackendUnderTest& t) {
    seed(t);
    FederationDirectory& dir = t.dir();
    struct Case {
      CohortKind cohort;
      const char* key;
      // No value here means the lookup must succeed and find nothing, which is distinct from a
      // failed read.
      std::optional<std::string> json;
    };
    // Asking for c-open as an affiliations group answers with cohort "community", so the reference
    // does not echo the requested kind. The last case shows that a family lookup does not find a
    // community's key.
    const Case lookups[] = {
        {CohortKind::self, "u1", R"({"cohort":"self","group_key_id":"u1"})"},
        {CohortKind::self, "nobody", std::nullopt},
        {CohortKind::family, "f-open",
         R"({"cohort":"family","group_key_id":"f-open","name":"family f-open","consensus_protocol":"founder_only",)"
         R"("founded_at":"2023-11-14T22:13:20Z"})"},
        {CohortKind::affiliations, "c-open",
         R"({"cohort":"community","group_key_id":"c-open","name":"community c-open","consensus_protocol":"majority",)"
         R"("founded_at":"2023-11-14T22:13:20Z"})"},
        {CohortKind::family, "c-open", std::nullopt},
    };
    for (const Case& c : lookups) {
      auto found = cohort_lookup_group_json(dir, c.cohort, c.key);
      // Must stop the body on a failed read, because the next line dereferences the result.
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, c.json) << c.key;
    }
    // The listing runs from occurrence to identity: u5 is bound to u1 and so belongs to its group,
    // while u1 is not a member of its own.
    EXPECT_EQ(*cohort_groups_of_json(dir, CohortKind::self, "u5"),
              R"([{"cohort":"self","group_key_id":"u1"}])");
    EXPECT_EQ(*cohort_groups_of_json(dir, CohortKind::self, "u1"), "[]");
    auto families = cohort_groups_of_json(dir, CohortKind::family, "u1");
    ASSERT_TRUE(families.has_value());
    // Looks for each key separately, so this part of the test does not depend on the order of the
    // two families.
    EXPECT_NE(families->find(R"("group_key_id":"f-open")"), std::string::npos);
    EXPECT_NE(families->find(R"("group_key_id":"f-quorum")"), std::string::npos);
  });
}

}  // namespace
}  // namespace morva::persist::engine::cohort
