// The default roster operations against the in-memory directory: revocations folded against one
// clock reading, cohort dispatch, the quorum key list that refuses to shrink, the roster changes'
// writes and hard cases, and inbound delegations.
#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/keys/revocation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {
namespace cohort_roster_defaults_cases {

using records::CohortKind;
using records::GroupRef;
using records::RosterMember;
using testing::FakeDirectory;

// These fall in the years 2001 and 2096, so the real clock lies between them and no fake clock is
// needed to tell an effective revocation from a pending one.
const Timestamp PAST = Timestamp::from_unix_seconds(1'000'000'000);
const Timestamp FAR_FUTURE = Timestamp::from_unix_seconds(4'000'000'000);

// Order and duplicates are kept, so comparing the result checks both. It works for any row type
// with a key_id, including key records.
template <class Member>
std::vector<std::string> keys_of(const std::vector<Member>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.key_id);
  return out;
}

// A family, a community and an identity, each with one past and one future revocation, one
// revocation of a key that is not on the roster, and a duplicated roster entry.
void populate(FakeDirectory& dir) {
  // The key a is listed twice so that its revocation has to remove both entries, not just the
  // first.
  dir.add_family("fam", {"a", "b", "a", "c"});
  dir.revoke_in_family("fam", "a", PAST);
  dir.revoke_in_family("fam", "c", FAR_FUTURE);
  // A revocation that matches nobody on the roster must change nothing.
  dir.revoke_in_family("fam", "stranger", PAST);
  // Here x is the duplicate but is not revoked, so both of its entries have to survive with their
  // different roles, and y covers a member without a role.
  dir.add_community("com", "majority",
                    {{"x", "member"}, {"y", std::nullopt}, {"x", "steward"}, {"z", "member"}});
  dir.revoke_in_community("com", "z", PAST);
  // The occurrences are added out of key order, so an expected result in ascending order cannot
  // come from insertion order.
  dir.add_occurrence("occ-2", "ident", "laptop", Timestamp::from_unix_seconds(20));
  dir.add_occurrence("occ-1", "ident", "phone", Timestamp::from_unix_seconds(10));
  dir.add_occurrence("occ-3", "ident", "tablet", Timestamp::from_unix_seconds(30));
  dir.revoke_occurrence("ident", "occ-2", PAST);
  dir.revoke_occurrence("ident", "occ-3", FAR_FUTURE);
}

struct ActiveRosterCase {
  CohortKind cohort;
  std::string group;
  std::vector<std::string> keys;
};

// Built once and returned by reference, so the parameter values and the test names are drawn from
// the same rows.
const std::vector<ActiveRosterCase>& active_rosters_per_cohort_cases() {
  static const std::vector<ActiveRosterCase> cases = {
      {CohortKind::family, "fam", {"b", "c"}},          // both "a" entries go; "c" is revoked only later
      {CohortKind::community, "com", {"x", "y", "x"}},  // duplicates stay when not revoked
      {CohortKind::affiliations, "com", {"x", "y", "x"}},
      {CohortKind::self, "ident", {"occ-1", "occ-3"}},  // ascending occurrence key
      {CohortKind::self, "nobody", {}},                 // no occurrences, no refusal
  };
  return cases;
}

class ActiveRostersPerCohort : public ::testing::TestWithParam<ActiveRosterCase> {};

TEST_P(ActiveRostersPerCohort, FoldEffectiveRevocationsPerCohort) {
  const ActiveRosterCase& c = GetParam();
  FakeDirectory dir;
  populate(dir);
  auto members = dir.active_members(c.cohort, c.group);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(members.has_value()) << c.group << ": " << members.error().message();
  // The whole list is compared, so a wrong order or a lost duplicate fails as well as a wrong key.
  EXPECT_EQ(keys_of(*members), c.keys) << records::cohort_kind_text(c.cohort) << " " << c.group;
}

INSTANTIATE_TEST_SUITE_P(Rows, ActiveRostersPerCohort, ::testing::ValuesIn(active_rosters_per_cohort_cases()),
                         morva::test::row_names(active_rosters_per_cohort_cases(),
                                                [](const ActiveRosterCase& c) {
                                                  // The group alone would not be a unique name, since
                                                  // com appears under both community and affiliations.
                                                  return std::string(records::cohort_kind_text(c.cohort)) +
                                                         " " + c.group;
                                                }));

// The table above compares keys only, so this test checks the other fields. For an occurrence, the
// asserted time and the device class must arrive as joined_at and role.
TEST(ActiveRosters, FoldEffectiveRevocationsPerCohort) {
  FakeDirectory dir;
  populate(dir);
  auto self = dir.active_members(CohortKind::self, "ident");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->front(), (RosterMember{"occ-1", Timestamp::from_unix_seconds(10), "phone"}));
  auto community = dir.active_community_members("com");
  ASSERT_TRUE(community.has_value());
  // The first of the two x entries is the member one, so this also shows that the entries were
  // neither merged nor reordered.
  EXPECT_EQ(community->front().role, "member");
}

TEST(ActiveRosters, UnknownGroupsAndFailedReads) {
  FakeDirectory dir;
  populate(dir);
  auto family = dir.active_members(CohortKind::family, "nofam");
  ASSERT_FALSE(family.has_value());
  EXPECT_EQ(family.error().message(),
            "invalid argument: active_family_members names unknown family_key_id nofam");
  // Asking for affiliations gives the community wording, because that cohort goes through the
  // community roster.
  auto community = dir.active_members(CohortKind::affiliations, "nocom");
  ASSERT_FALSE(community.has_value());
  EXPECT_EQ(community.error().message(),
            "invalid argument: active_community_members names unknown community_key_id nocom");

  // Operations named in this set fail. Breaking the revocation listing must fail both the roster
  // of a family and the families of a member, with the error text unchanged, rather than return
  // members whose revocations are unknown.
  dir.failing.insert("list_family_membership_revocations_for");
  auto failed = dir.active_family_members("fam");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "backend: list_family_membership_revocations_for failed");
  auto groups = dir.list_families_for_member_active("b");
  ASSERT_FALSE(groups.has_value());
  EXPECT_EQ(groups.error().message(), "backend: list_family_membership_revocations_for failed");
}

TEST(ActiveRosters, GroupsOfAMemberLeaveOutOnlyTheRevokedMember) {
  FakeDirectory dir;
  populate(dir);
  // The key a is now in two families, revoked in the past in one and in the far future in the
  // other, so only the second may remain.
  dir.add_family("fam2", {"a"});
  dir.revoke_in_family("fam2", "a", FAR_FUTURE);
  auto of_a = dir.list_families_for_member_active("a");
  ASSERT_TRUE(of_a.has_value());
  ASSERT_EQ(of_a->size(), 1u);  // revoked in "fam" now, in "fam2" only later
  EXPECT_EQ(of_a->front().family_key_id, "fam2");
  auto of_b = dir.list_families_for_member_active("b");
  ASSERT_TRUE(of_b.has_value());
  ASSERT_EQ(of_b->size(), 1u);  // a's revocation does not hide "fam" from b
  auto of_z = dir.list_communities_for_member_active("z");
  ASSERT_TRUE(of_z.has_value());
  EXPECT_TRUE(of_z->empty());

  // The log is cleared so that it holds the reads of the next call alone. A member without
  // families must cost one read and no revocation listing.
  dir.reads.clear();
  auto none = dir.list_families_for_member_active("nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"list_families_for_member(nobody)"}));
}

// Every revocation listed by this directory takes effect at the instant it is listed, so a call
// that read its clock before the listing still sees the member and one that read it after does not.
class RevokedAtListing : public FakeDirectory {
 public:
  // The answer names m for whichever family is asked about, with one clock reading as both the
  // removal time and the effective time.
  Result<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id) const override {
    const Timestamp now = Timestamp::now();
    return std::vector<FamilyMembershipRevocation>{{std::string(family_key_id), "m", now, now, {}, {}, {}}};
  }
};

TEST(ActiveRosters, OneClockReadingPerCall) {
  RevokedAtListing dir;
  dir.add_family("f1", {"m", "n"});
  dir.add_family("f2", {"m"});
  // The groups of a member are judged at the instant before the first read: both still hold "m".
  auto groups = dir.list_families_for_member_active("m");
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(groups->size(), 2u);
  // The roster is judged after its revocations are read: a revocation effective at that instant counts.
  auto roster = dir.active_family_members("f1");
  ASSERT_TRUE(roster.has_value());
  EXPECT_EQ(keys_of(*roster), (std::vector<std::string>{"n"}));
}

TEST(CohortDispatch, ActiveMemberKeysRefuseAnUnresolvableMember) {
  FakeDirectory dir;
  // All three are on the roster, but k2 gets no key record below, so the list of keys cannot be
  // completed.
  dir.add_family("fam", {"k1", "k2", "k3"});
  dir.add_key("k1", "user");
  dir.add_key("k3", "user");
  auto keys = dir.active_member_keys(CohortKind::family, "fam");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().message(),
            "invalid argument: active_member_keys: roster member k2 of family fam has no federation_keys row "
            "(broken "
            "roster — refusing to undercount a quorum)");
  // The lookup stops at k2. Reading on to k3 would be wasted, as the call has already failed.
  EXPECT_EQ(std::count(dir.reads.begin(), dir.reads.end(), "lookup_public_key(k3)"), 0);

  // The same call succeeds once the missing record exists. The record of k2 is added last, yet the
  // result reads k1, k2, k3, because it follows the roster.
  dir.add_key("k2", "user");
  auto all = dir.active_member_keys(CohortKind::family, "fam");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(keys_of(*all), (std::vector<std::string>{"k1", "k2", "k3"}));

  // A family that exists but has no members is an empty success, unlike an unknown one, and no key
  // may be looked up for it.
  dir.add_family("empty", {});
  dir.reads.clear();
  auto none = dir.active_member_keys(CohortKind::family, "empty");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (const auto& r : dir.reads) EXPECT_FALSE(r.starts_with("lookup_public_key")) << r;
}

TEST(CohortDispatch, LookupGroupAndGroupsOf) {
  FakeDirectory dir;
  populate(dir);
  // This is fam, the only family added so far. Its name and protocol get distinct values so that a
  // field filled from the wrong source would show.
  dir.families.front().family_name = "household";
  dir.families.front().consensus_protocol = "unanimous";
  dir.families.front().founded_at = PAST;
  // The self lookup goes by the key record, so ident needs one, and occurrences alone would not
  // make it a group.
  dir.add_key("ident", "user");
  const GroupRef family_ref{CohortKind::family, "fam", "household", "unanimous", PAST};
  // The community's name is empty and its founding time a default value, but both are present. In
  // the self reference below, the same fields are absent, and the comparison tells the two apart.
  const GroupRef community_ref{CohortKind::community, "com", "", "majority", Timestamp()};
  const GroupRef self_ref{CohortKind::self, "ident", std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    CohortKind cohort;
    std::string key;
    std::optional<GroupRef> expected;
  };
  // The key com is a community but not a family, so the cohort decides where a key is looked up.
  // Affiliations must give the same reference as community, kind included.
  const std::vector<Case> lookups = {
      {CohortKind::family, "fam", family_ref},       {CohortKind::family, "com", std::nullopt},
      {CohortKind::community, "com", community_ref}, {CohortKind::affiliations, "com", community_ref},
      {CohortKind::self, "ident", self_ref},         {CohortKind::self, "unknown", std::nullopt},
  };
  for (const auto& c : lookups) {
    auto found = dir.lookup_group(c.cohort, c.key);
    ASSERT_TRUE(found.has_value()) << c.key;
    EXPECT_EQ(*found, c.expected) << records::cohort_kind_text(c.cohort) << " " << c.key;
  }

  const std::vector<std::pair<CohortKind, std::string>> members = {
      {CohortKind::family, "b"}, {CohortKind::affiliations, "x"}, {CohortKind::self, "occ-2"}};
  const std::vector<GroupRef> expected = {family_ref, community_ref, self_ref};
  // The member at each index belongs to the expected group at the same index, so the two lists
  // have to change together.
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto groups = dir.groups_of(members[i].first, members[i].second);
    ASSERT_TRUE(groups.has_value());
    // occ-2 is revoked, yet its identity is still its group: this path reads no revocations.
    EXPECT_EQ(*groups, std::vector<GroupRef>{expected[i]}) << members[i].second;
  }
  // Two kinds of empty answer: a and z are on a roster but already revoked, while nobody has no
  // occurrence at all. Neither is an error.
  for (const auto& [cohort, key] : std::vector<std::pair<CohortKind, std::string>>{
           {CohortKind::family, "a"}, {CohortKind::community, "z"}, {CohortKind::self, "nobody"}}) {
    auto groups = dir.groups_of(cohort, key);
    ASSERT_TRUE(groups.has_value());
    EXPECT_TRUE(groups->empty()) << key;
  }
}

records::RevokeSpec spec_at(Timestamp effective_at) { return {effective_at, "left", {"w1"}}; }

TEST(RosterChanges, AddRecordsOneHardCaseOfItsCohortsKind) {
  FakeDirectory dir;
  populate(dir);
  const RosterMember newcomer{"new", PAST, "member"};

  auto self = dir.add_member(CohortKind::self, "ident", newcomer);
  ASSERT_FALSE(self.has_value());
  EXPECT_TRUE(self.error().is<records::federation::InvalidArgument>());
  EXPECT_TRUE(
      self.error().message().starts_with("invalid argument: add_member: the `self` cohort admits members"));
  auto swap_self = dir.swap_member(CohortKind::self, "ident", "occ-1", newcomer, spec_at(PAST));
  ASSERT_FALSE(swap_self.has_value());
  EXPECT_EQ(
      swap_self.error().message(),
      "invalid argument: swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
      "put_identity_occurrence_revocation");
  // Checked after both refusals: a swap that refused only at its add step would already have
  // written the revocation of occ-1.
  EXPECT_TRUE(dir.writes.empty());

  const Timestamp before = Timestamp::now();
  for (auto [cohort, group] : std::vector<std::pair<CohortKind, std::string>>{
           {CohortKind::family, "fam"}, {CohortKind::affiliations, "com"}}) {
    auto added = dir.add_member(cohort, group, newcomer);
    ASSERT_TRUE(added.has_value()) << added.error().message();
    EXPECT_TRUE(*added);
    // The key decides whether a member is new: a different joining time and role do not make a
    // second entry, and the stored one is not updated.
    auto again = dir.add_member(cohort, group, RosterMember{"new", FAR_FUTURE, "steward"});
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
  }
  // Four adds were made and two of them changed a roster, so two events exist, in the order of the
  // loop.
  ASSERT_EQ(dir.hard_cases.size(), 2u);
  const auto& family_case = dir.hard_cases[0];
  const auto& community_case = dir.hard_cases[1];
  EXPECT_EQ(family_case.kind, "family_membership_change");
  EXPECT_EQ(community_case.kind, "community_membership_change");
  // Each add's id is led by its own kind: a family add of the same keys cannot take it.
  const auto seconds = std::to_string(community_case.emitted_at.unix_seconds());
  EXPECT_EQ(community_case.event_id, "community_membership_change:com:new:" + seconds);
  EXPECT_TRUE(family_case.event_id.starts_with("family_membership_change:fam:new:"));
  EXPECT_EQ(community_case.target_key_id, "com");
  EXPECT_EQ(community_case.subject_key_id, "new");
  // The newcomer's joined_at lies in 2001, so this would fail if the event were stamped with the
  // joining time instead of the clock.
  EXPECT_GE(community_case.emitted_at, before);
  EXPECT_EQ(json::write_compact(community_case.detail),
            R"({"change_kind":"added","cohort_key_id":"com","subject_key_id":"new"})");
  // The entry still has the values of the first add, which shows that the repeated one with
  // steward and a later time overwrote nothing.
  EXPECT_EQ(dir.families.front().members.back(), (records::FamilyMember{"new", PAST, "member"}));

  // A key revoked earlier is still on the stored roster: no add, no case.
  auto revoked = dir.add_member(CohortKind::family, "fam", RosterMember{"a", PAST, std::nullopt});
  ASSERT_TRUE(revoked.has_value());
  EXPECT_FALSE(*revoked);
  EXPECT_EQ(dir.hard_cases.size(), 2u);
}

TEST(RosterChanges, RevokeWritesTheCohortsRecordAndItsCase) {
  FakeDirectory dir;
  populate(dir);
  // For self the revocation is the only record: the removal is stored, and no hard case may follow
  // it.
  ASSERT_TRUE(dir.revoke_member(CohortKind::self, "ident", "occ-1", spec_at(PAST)).has_value());
  const auto& occurrence = dir.occurrence_revocations.back();
  EXPECT_EQ(occurrence.identity_key_id, "ident");
  EXPECT_EQ(occurrence.occurrence_key_id, "occ-1");
  EXPECT_EQ(occurrence.reason, "left");
  EXPECT_TRUE(dir.hard_cases.empty());

  ASSERT_TRUE(dir.revoke_member(CohortKind::affiliations, "com", "y", spec_at(FAR_FUTURE)).has_value());
  const auto& community = dir.community_revocations.back();
  EXPECT_EQ(community.removed_identity_key_id, "y");
  EXPECT_EQ(community.effective_at, FAR_FUTURE);
  EXPECT_EQ(community.witness_set, std::vector<std::string>{"w1"});
  // The removal time comes from the clock and not from the effective time, which lies in 2096 here
  // and would break this bound.
  EXPECT_LE(community.removed_at, Timestamp::now());
  ASSERT_EQ(dir.hard_cases.size(), 1u);
  // The whole event is compared with one built from the same arguments, including the kind, which
  // is the community one although the call named affiliations.
  EXPECT_EQ(dir.hard_cases[0],
            records::membership_change_body(records::COMMUNITY_MEMBERSHIP_CHANGE, "com", "y", FAR_FUTURE));
  // Still active until its time comes.
  auto active = dir.active_members(CohortKind::community, "com");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(keys_of(*active), (std::vector<std::string>{"x", "y", "x"}));

  // With the write failing, the count must stay at the one case recorded above, since a case
  // without its revocation would report a removal that never happened.
  dir.failing.insert("put_family_membership_revocation");
  auto failed = dir.revoke_member(CohortKind::family, "fam", "b", spec_at(PAST));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(dir.hard_cases.size(), 1u);
}

TEST(RosterChanges, SwapRevokesThenAddsStepByStep) {
  FakeDirectory dir;
  populate(dir);
  // Swapping b for itself writes the revocation first. The add then finds b still on the stored
  // roster and returns false, so the swap succeeds as a call, adds nobody and leaves b revoked.
  auto same =
      dir.swap_member(CohortKind::family, "fam", "b", RosterMember{"b", PAST, std::nullopt}, spec_at(PAST));
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);
  EXPECT_EQ(dir.family_revocations.back().removed_identity_key_id, "b");

  // Without a transaction of its own the default leaves the revocation when the add fails.
  dir.failing.insert("add_community_member");
  auto failed = dir.swap_member(CohortKind::community, "com", "x", RosterMember{"w", PAST, std::nullopt},
                                spec_at(PAST));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "backend: add_community_member failed");
  // The failed call has still stored the revocation of x, so a caller that sees this error must
  // expect the roster to have changed.
  EXPECT_EQ(dir.community_revocations.back().removed_identity_key_id, "x");
}

TEST(Delegations, InboundDelegatesToRowsOnceEachNewestFirst) {
  FakeDirectory dir;
  // Ids follow the order of creation, so p gets att-1 and r gets att-3. Only these two belong in
  // the result: q is of another type, s goes to another key and t is local.
  dir.delegate("p", "me", {"read"});
  dir.attest("q", "me", "vouches_for");
  dir.delegate("r", "me", {"write"}).expires_at = PAST;  // expired rows still count
  dir.delegate("s", "other", {"read"});
  dir.delegate("t", "me", {"read"}).tier = "local";
  dir.attestations.push_back(dir.attestations[0]);  // the same id listed twice
  dir.attestations.back().asserted_at = Timestamp::from_unix_seconds(1'700'000'000);

  auto delegations = dir.delegations_to("me");
  ASSERT_TRUE(delegations.has_value());
  std::vector<std::string> from;
  for (const auto& a : *delegations) from.push_back(a.attesting_key_id + "/" + a.attestation_id);
  // One list checks three things: r comes before the older p, the expired row of r is still there,
  // and att-1 appears once although two rows carry it.
  EXPECT_EQ(from, (std::vector<std::string>{"r/att-3", "p/att-1"}));

  dir.failing.insert("list_attestations_for");
  auto failed = dir.delegations_to("me");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "backend: list_attestations_for failed");
}

}  // namespace cohort_roster_defaults_cases
}  // namespace
}  // namespace morva::persist::federation
