// Rosters on both backends: community roster growth and its lost-update guard, the default
// roster reads end to end, and add_member / swap_member as one transaction each (a failed step
// leaves none of the change).
#include "base/encoding.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/schema/migration_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_rosters_cases {

using records::CohortKind;
using records::Community;
using records::CommunityMember;
using records::Family;
using records::FamilyMember;
using records::RosterMember;
using testing::DualBackends;

// Has a fraction of a second (250 ms past second 1700000000), so comparing stored members with
// freshly built ones also checks a time that is not a whole second.
const Timestamp T0 = Timestamp::from_unix_millis(1'700'000'000'250);
// 100,000,000 seconds before T0, so a removal effective at this time is already in force when the
// active reads run. The add tests also use it as a join time that differs from T0.
const Timestamp LONG_AGO = Timestamp::from_unix_seconds(1'600'000'000);

// "caller-hash" is deliberately no computed hash: where a test compares persist_row_hash with
// compute_row_hash of the row read back, this text left in the row would fail the comparison.
Community community(std::string key, std::vector<CommunityMember> members) {
  return Community{std::move(key), "guild", std::move(members), T0, "majority", std::nullopt, "caller-hash"};
}

// Members join at T0, so two calls with the same key and role build equal members, and a whole
// roster can be compared in one check.
CommunityMember cmember(std::string key, std::optional<std::string> role = std::nullopt) {
  return CommunityMember{std::move(key), T0, std::move(role)};
}

FamilyMember fmember(std::string key) { return FamilyMember{std::move(key), T0, std::nullopt}; }

// The identity is fixed to "ident", so calls with different `occ` values give several occurrences
// of one identity. Both "ident" and the occurrence ids used in the tests are among the keys
// on_both registers.
records::IdentityOccurrence occurrence(std::string occ, std::string device_class) {
  records::IdentityOccurrence o;
  o.identity_key_id = "ident";
  o.occurrence_key_id = std::move(occ);
  o.device_class = std::move(device_class);
  o.hardware_attestation = "aGFyZHdhcmU=";
  o.asserted_at = T0;
  // Filler keys of 32 and 1184 bytes; no check in these tests reads them back.
  o.encryption_pubkeys =
      records::EncryptionPubkeys{base64_encode(Bytes(32, 1)), base64_encode(Bytes(1184, 2))};
  return o;
}

// Works for any member type with a key_id and keeps the roster's order, so comparing the result
// with a literal list checks order as well as content.
template <class Member>
std::vector<std::string> keys_of(const std::vector<Member>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.key_id);
  return out;
}

// Folds the three outcomes of an add or swap into one string: the error's message, "true" for a
// change made, "false" for nothing added. One EXPECT_EQ then covers them all, and an unexpected
// error prints its message.
std::string text_of(const federation::Result<bool>& r) {
  if (!r) return r.error().message();
  return *r ? "true" : "false";
}

// One backend under test and its raw statements.
struct Side {
  // Both references point at objects owned by the running test, so a Side is good only during the
  // `body` call that receives it.
  federation::FederationDirectory& dir;
  DualBackends& b;
  // Picks the SQL dialect and, for Postgres, the morvalens schema prefix in raw statements.
  bool pg;
  // Hard-case inserts whose id holds `pattern` (LIKE) fail from now on.
  void fail_hard_cases_like(const std::string& pattern) const {
    // RAISE(ABORT) undoes only the failing insert and leaves an open transaction open, so earlier
    // writes of the same operation vanish only if the store itself rolls back. The pattern is
    // pasted into a quoted SQL literal, so it must hold no single quote. The trigger has a fixed
    // name, so install it once per backend in a test.
    if (!pg) {
      b.sqlite_exec("CREATE TRIGGER refuse_case BEFORE INSERT ON hard_case_events WHEN NEW.event_id LIKE '" +
                    pattern + "' BEGIN SELECT RAISE(ABORT, 'case refused'); END");
      return;
    }
    // A Postgres trigger needs a function, so the pattern test lives in its body. RETURN NEW lets
    // the other inserts through; a BEFORE row trigger that returned NULL would silently skip the
    // row instead.
    b.pg_exec(
        "CREATE FUNCTION morvalens.refuse_case() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
        "NEW.event_id "
        "LIKE '" +
        pattern + "' THEN RAISE EXCEPTION 'case refused'; END IF; RETURN NEW; END $$");
    b.pg_exec(
        "CREATE TRIGGER refuse_case BEFORE INSERT ON morvalens.hard_case_events FOR EACH ROW EXECUTE "
        "FUNCTION "
        "morvalens.refuse_case()");
  }
};

// Runs one test body against both backends through the same FederationDirectory interface. A test
// that needs another key in a foreign key column must add it to the list in on_both. GoogleTest
// builds a new fixture for each test, so `b_` is not shared between them.
class RostersTest : public ::testing::Test {
 protected:
  // Registers the keys the fixtures' foreign keys need, then runs `body` on SQLite and Postgres.
  void on_both(const std::function<void(const Side&)>& body) {
    // Not every roster member is here: "z" and "d" are added to communities in the tests below
    // without a registered key, and those adds are expected to succeed.
    const std::vector<std::string> keys = {"fam",   "com",   "ident", "a",   "b", "c",
                                           "occ-1", "occ-2", "g",     "g:x", "m", "x:m"};
    for (const auto& k : keys) testing::insert_fixture_key(b_.sqlite(), k);
    {
      // The trace lasts until this block closes, so failures in the Postgres run are not labelled
      // sqlite as well.
      SCOPED_TRACE("sqlite");
      // A failed ASSERT inside `body` returns from the lambda only, so the Postgres run still
      // takes place after a SQLite failure.
      body(Side{b_.sqlite(), b_, false});
    }
    // Comes after the SQLite run, so a skip here leaves the SQLite checks already made.
    MORVA_PG_BACKEND_OR_SKIP(b_, pg);
    for (const auto& k : keys) testing::insert_fixture_key(*pg, k);
    SCOPED_TRACE("postgres");
    body(Side{*pg, b_, true});
  }
  DualBackends b_;
};

TEST_F(RostersTest, AddCommunityMemberAppendsOnceAndRehashes) {
  on_both([](const Side& s) {
    auto unknown = s.dir.add_community_member("nocom", cmember("x"));
    // An unknown community is an error, not "false": "false" is kept for a key that is already on
    // the roster.
    EXPECT_EQ(text_of(unknown),
              "invalid argument: add_community_member names unknown community_key_id nocom");

    ASSERT_TRUE(s.dir.put_community(community("com", {cmember("a", "member")})).has_value());
    EXPECT_EQ(text_of(s.dir.add_community_member("com", cmember("z", "steward"))), "true");
    auto grown = s.dir.lookup_community("com");
    ASSERT_TRUE(grown.has_value() && grown->has_value());
    EXPECT_EQ((*grown)->members,
              (std::vector<CommunityMember>{cmember("a", "member"), cmember("z", "steward")}));
    // The expected hash is computed from the row as read back, grown roster included, so a hash
    // left over from before the append would not match.
    EXPECT_EQ((*grown)->persist_row_hash, *records::compute_row_hash(**grown));

    // Only key_id decides: another role or join time writes nothing, hash included.
    EXPECT_EQ(text_of(s.dir.add_community_member("com", CommunityMember{"a", LONG_AGO, "steward"})), "false");
    auto unchanged = s.dir.lookup_community("com");
    ASSERT_TRUE(unchanged.has_value() && unchanged->has_value());
    // Compares whole rows: "a" must still have role "member" and join time T0, although the call
    // offered "steward" and LONG_AGO.
    EXPECT_EQ(**unchanged, **grown);
  });
}

// A SQLite backend whose next community read is followed, before the write, by another writer's
// addition: the race the hash guard must catch.
class RacingSqlite : public SqliteBackend {
 public:
  using SqliteBackend::SqliteBackend;
  // One-shot hook, empty by default. It is mutable because lookup_community is const and has to
  // clear it.
  mutable std::function<void()> after_next_read;
  // The row is read before the hook runs, so the caller receives the roster as it was before the
  // other writer's change. The race happens only because add_community_member reads through this
  // virtual call.
  Result<std::optional<Community>> lookup_community(std::string_view key) const override {
    auto read = SqliteBackend::lookup_community(key);
    // The hook is emptied before it is called. It adds a member itself, which reads through this
    // same override, so a hook still set would call itself without end.
    if (auto race = std::exchange(after_next_read, nullptr)) race();
    return read;
  }
};

// The outer add reads [a]; the hook then stores [a, other] with a new hash; the outer write, still
// guarded by the hash of [a], must be refused.
TEST(RostersSqliteRace, AConcurrentCommunityAdditionIsReportedNotLost) {
  testing::TempDir dir;
  SqliteDb db = testing::open_sqlite(dir.file("race.db"));
  // This backend is built by hand, not by DualBackends, so its schema must be created here before
  // the first write.
  ASSERT_TRUE(sqlite_migrations_runner().run(db).has_value());
  RacingSqlite backend(std::move(db));
  testing::insert_fixture_key(backend, "com");
  ASSERT_TRUE(backend.put_community(community("com", {cmember("a")})).has_value());
  // Set only after put_community, so that no setup step can use it up. The next community read is
  // then the one made by the outer add below.
  backend.after_next_read = [&backend] {
    ASSERT_EQ(backend.add_community_member("com", cmember("other")), true);
  };

  auto mine = backend.add_community_member("com", cmember("mine"));
  EXPECT_EQ(
      text_of(mine),
      "backend: add_community_member on com lost a concurrent update (roster changed under the read); retry");
  auto stored = backend.lookup_community("com");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // Had the stale roster been written without the guard, the result would be [a, mine] and "other"
  // would be lost.
  EXPECT_EQ(keys_of((*stored)->members), (std::vector<std::string>{"a", "other"}));
  EXPECT_EQ(backend.add_community_member("com", cmember("mine")), true);  // a retry succeeds
}

// Every roster operation of this group on both backends, against one fixture: a family [a, b]
// with b removed long ago, a community [a, c], an identity with two occurrences, one revoked.
TEST_F(RostersTest, EveryRosterOperationOnBothBackends) {
  on_both([](const Side& s) {
    ASSERT_TRUE(
        s.dir
            .put_family(Family{"fam", "household", {fmember("a"), fmember("b")}, T0, "quorum:2/2", false, ""})
            .has_value());
    ASSERT_TRUE(s.dir.put_community(community("com", {cmember("a"), cmember("c")})).has_value());
    ASSERT_TRUE(s.dir.put_identity_occurrence(occurrence("occ-1", "phone")).has_value());
    ASSERT_TRUE(s.dir.put_identity_occurrence(occurrence("occ-2", "laptop")).has_value());
    // Removal records a revocation and leaves the stored roster alone: b drops out of the active
    // reads but still counts as present when it is added again (case 10).
    ASSERT_TRUE(s.dir.revoke_member(CohortKind::family, "fam", "b", {LONG_AGO, "left", {}}).has_value());
    ASSERT_TRUE(
        s.dir.revoke_member(CohortKind::self, "ident", "occ-2", {LONG_AGO, std::nullopt, {}}).has_value());

    // The cases share one store and run in order, so their positions matter. Case 9 adds b to the
    // community, case 11 swaps c for d, and cases 12 and 13 read what those two left. Cases 0 to 8
    // only read. A new writing case placed earlier would change the later answers.
    const std::function<std::string()> cases[] = {
        [&] { return s.dir.list_identity_occurrences_for_active("ident")->at(0).occurrence_key_id; },
        [&] { return std::to_string(s.dir.list_families_for_member_active("b")->size()); },
        [&] { return s.dir.list_communities_for_member_active("c")->at(0).community_key_id; },
        [&] { return keys_of(*s.dir.active_family_members("fam")).at(0); },
        [&] { return std::to_string(s.dir.active_community_members("com")->size()); },
        [&] { return s.dir.active_members(CohortKind::self, "ident")->at(0).role.value_or("-"); },
        [&] { return std::to_string(s.dir.active_member_keys(CohortKind::affiliations, "com")->size()); },
        [&] { return *s.dir.lookup_group(CohortKind::family, "fam")->value().name; },
        [&] {
          return std::string(
              records::cohort_kind_text(s.dir.groups_of(CohortKind::self, "occ-2")->at(0).cohort));
        },
        [&] {
          return text_of(s.dir.add_member(CohortKind::community, "com", RosterMember{"b", T0, "member"}));
        },
        [&] {
          return text_of(s.dir.add_member(CohortKind::family, "fam", RosterMember{"b", T0, std::nullopt}));
        },
        [&] {
          // The removal takes effect now, not at T0, and the active read in the next case runs
          // after it.
          return text_of(s.dir.swap_member(CohortKind::community, "com", "c",
                                           RosterMember{"d", T0, std::nullopt},
                                           {Timestamp::now(), std::nullopt, {}}));
        },
        [&] { return keys_of(*s.dir.active_community_members("com")).back(); },
        [&] {
          return std::to_string(
              s.dir.list_hard_case_events("community_membership_change", std::nullopt)->size());
        },
    };
    // Paired with `cases` by index. Case 5 expects "phone" because an occurrence's device_class is
    // given as its role. Case 6 expects 2 because the affiliations cohort reads the same community
    // roster. Case 8 finds the self group even through occ-2, the revoked occurrence.
    const std::vector<std::string> expected = {
        "occ-1", "0", "com", "a", "2", "phone", "2", "household", "self",
        "true",        // b joins the community
        "false",       // b is still on the stored family roster
        "true",        // c out, d in
        "d",     "3",  // b's add, c's removal, d's add
    };
    // Must be fatal: the loop indexes `cases` by the size of `expected`, so a longer list would
    // read past the array.
    ASSERT_EQ(std::size(cases), expected.size());
    // Each case is called here, not when the table is built, so its writes happen in table order.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(cases[i](), expected[i]) << "case " << i;
  });
}

TEST_F(RostersTest, AddMemberIsOneChangeWithItsHardCase) {
  on_both([](const Side& s) {
    ASSERT_TRUE(s.dir.put_community(community("com", {cmember("a")})).has_value());
    EXPECT_EQ(
        text_of(s.dir.add_member(CohortKind::self, "ident", RosterMember{"x", T0, std::nullopt})),
        "invalid argument: add_member: the `self` cohort admits members via put_identity_occurrence (an "
        "occurrence carries device_class / hardware_attestation / encryption_pubkeys a RosterMember cannot)");

    // Taken before the add, so the event's time cannot be earlier. The comparison below is in
    // whole seconds, the precision the event id carries.
    const Timestamp before = Timestamp::now();
    EXPECT_EQ(text_of(s.dir.add_member(CohortKind::affiliations, "com", RosterMember{"b", T0, "member"})),
              "true");
    auto events = s.dir.list_hard_case_events(std::nullopt, std::nullopt);
    ASSERT_TRUE(events.has_value()) << events.error().message();
    // Exactly one: neither creating the community nor the refused `self` add above left an event.
    ASSERT_EQ(events->size(), 1u);
    const auto& event = events->front();
    // The added id is led by the event's own kind, so no family add can take it.
    EXPECT_EQ(event.event_id,
              "community_membership_change:com:b:" + std::to_string(event.emitted_at.unix_seconds()));
    EXPECT_EQ(event.kind, "community_membership_change");
    EXPECT_GE(event.emitted_at.unix_seconds(), before.unix_seconds());
    // Compares the exact text, so an extra field or another field order fails too.
    EXPECT_EQ(json::write_compact(event.detail),
              R"({"change_kind":"added","cohort_key_id":"com","subject_key_id":"b"})");

    // The hard case fails: the append is rolled back with it.
    s.fail_hard_cases_like("%:c:%");
    // The new event's id would be community_membership_change:com:c: and the seconds, which the
    // pattern matches. The event for b is already stored, and the trigger acts only on inserts.
    auto refused = s.dir.add_member(CohortKind::community, "com", RosterMember{"c", T0, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("backend: record_hard_case: "))
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("case refused"), std::string::npos);
    auto roster = s.dir.lookup_community("com");
    ASSERT_TRUE(roster.has_value() && roster->has_value());
    EXPECT_EQ(keys_of((*roster)->members), (std::vector<std::string>{"a", "b"}));
    // The hash must match the two-member roster again; a roster rolled back without its hash, or
    // the reverse, would fail here.
    EXPECT_EQ((*roster)->persist_row_hash, *records::compute_row_hash(**roster));
  });
}

// The two events differ only in kind: family_membership_change:fam:c: and
// community_membership_change:fam:c:, each followed by the seconds. Without the kind in front,
// adds within one second would have the same id, and one event could be taken for a repeat of the
// other.
TEST_F(RostersTest, FamilyAndCommunityAddsUnderOneKeyEachKeepTheirEvent) {
  on_both([](const Side& s) {
    auto family = s.dir.put_family(
        Family{"fam", "household", {fmember("a"), fmember("b")}, T0, "quorum:2/2", false, ""});
    ASSERT_TRUE(family.has_value()) << family.error().message();
    auto com = s.dir.put_community(community("fam", {cmember("a")}));
    ASSERT_TRUE(com.has_value()) << com.error().message();
    // Within one second, as a host that mirrors a household into its community does.
    EXPECT_EQ(text_of(s.dir.add_member(CohortKind::family, "fam", RosterMember{"c", T0, std::nullopt})),
              "true");
    EXPECT_EQ(text_of(s.dir.add_member(CohortKind::community, "fam", RosterMember{"c", T0, std::nullopt})),
              "true");
    auto events = s.dir.list_hard_case_events(std::nullopt, std::nullopt);
    ASSERT_TRUE(events.has_value()) << events.error().message();
    std::vector<std::string> kinds;
    for (const auto& event : *events) {
      kinds.push_back(event.kind);
      EXPECT_TRUE(event.event_id.starts_with(event.kind + ":fam:c:")) << event.event_id;
    }
    // Both events can carry the same second, so the check does not rely on the order in which they
    // are listed.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"community_membership_change", "family_membership_change"}));
  });
}

// Key ids may hold ':': family "g:x" adding "m" and family "g" adding "x:m" in one second are two
// events, neither dropped as a repeat of the other; their removals likewise.
TEST_F(RostersTest, KeyIdsWithColonsKeepEveryEvent) {
  on_both([](const Side& s) {
    // Joined plainly with ':', both pairs give the same text: "g:x" with "m" and "g" with "x:m"
    // each read g:x:m.
    for (const char* id : {"g:x", "g"}) {
      auto put = s.dir.put_family(
          Family{id, "household", {fmember("a"), fmember("b")}, T0, "quorum:2/2", false, ""});
      ASSERT_TRUE(put.has_value()) << put.error().message();
    }
    EXPECT_EQ(text_of(s.dir.add_member(CohortKind::family, "g:x", RosterMember{"m", T0, std::nullopt})),
              "true");
    EXPECT_EQ(text_of(s.dir.add_member(CohortKind::family, "g", RosterMember{"x:m", T0, std::nullopt})),
              "true");
    // One spec serves both removals, so their effective seconds are equal and only the keys can
    // tell the two events apart. Five seconds back puts the removal in force already.
    const records::RevokeSpec spec{
        Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 5), "rotated", {"w"}};
    ASSERT_TRUE(s.dir.revoke_member(CohortKind::family, "g:x", "m", spec).has_value());
    ASSERT_TRUE(s.dir.revoke_member(CohortKind::family, "g", "x:m", spec).has_value());
    auto events = s.dir.list_hard_case_events(std::nullopt, std::nullopt);
    ASSERT_TRUE(events.has_value()) << events.error().message();
    std::vector<std::string> seen;
    // Describes each event by its separate target and subject fields, not by its id, so the check
    // does not depend on how colons are written inside an id.
    for (const auto& event : *events)
      seen.push_back(event.target_key_id.value_or("") + " " + event.subject_key_id.value_or("") + " " +
                     std::string(event.detail.find("change_kind")->as_string()));
    // Sorting makes the check independent of list order. A space sorts before ':', so the "g x:m"
    // entries come ahead of the "g:x m" ones.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"g x:m added", "g x:m removed", "g:x m added", "g:x m removed"}));
  });
}

TEST_F(RostersTest, SwapMemberIsOneChange) {
  on_both([](const Side& s) {
    ASSERT_TRUE(
        s.dir
            .put_family(Family{"fam", "household", {fmember("a"), fmember("b")}, T0, "quorum:2/2", false, ""})
            .has_value());
    // A whole second in the past: the removal counts at once in the active reads, and the seconds
    // in its event id are known exactly.
    const records::RevokeSpec spec{
        Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 5), "rotated", {"w"}};

    // The incoming member's hard case fails: neither the removal of b nor the add of c stays.
    s.fail_hard_cases_like("family_membership_change:fam:c:%");
    // The pattern does not match the removal's event, whose id has "removed:" after the kind. The
    // swap therefore fails at the incoming member's event, and whatever was written for b by then
    // has to be undone.
    auto refused =
        s.dir.swap_member(CohortKind::family, "fam", "b", RosterMember{"c", T0, std::nullopt}, spec);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("backend: record_hard_case: "))
        << refused.error().message();
    auto revocations = s.dir.list_family_membership_revocations_for("fam");
    ASSERT_TRUE(revocations.has_value());
    EXPECT_TRUE(revocations->empty());
    auto events = s.dir.list_hard_case_events(std::nullopt, std::nullopt);
    ASSERT_TRUE(events.has_value());
    // Empty means that the removal's own event, which the trigger would have let through, is gone
    // as well.
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(keys_of(*s.dir.active_family_members("fam")), (std::vector<std::string>{"a", "b"}));

    // Swapping a key for itself keeps the removal and answers false.
    EXPECT_EQ(
        text_of(s.dir.swap_member(CohortKind::family, "fam", "b", RosterMember{"b", T0, std::nullopt}, spec)),
        "false");
    // The add finds b still on the stored roster, so it changes nothing and the answer is false,
    // while the revocation written in the same call stays. The trigger is still installed but
    // matches only c.
    revocations = s.dir.list_family_membership_revocations_for("fam");
    ASSERT_TRUE(revocations.has_value());
    ASSERT_EQ(revocations->size(), 1u);
    EXPECT_EQ(revocations->front().reason, "rotated");
    EXPECT_EQ(keys_of(*s.dir.active_family_members("fam")), (std::vector<std::string>{"a"}));
    events = s.dir.list_hard_case_events(std::nullopt, std::nullopt);
    ASSERT_TRUE(events.has_value());
    // Only the removal left an event; an add that answers false records none.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().event_id,
              "family_membership_change:removed:fam:b:" + std::to_string(spec.effective_at.unix_seconds()));

    EXPECT_EQ(
        text_of(
            s.dir.swap_member(CohortKind::self, "ident", "occ-1", RosterMember{"x", T0, std::nullopt}, spec)),
        "invalid argument: swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
        "put_identity_occurrence_revocation");
  });
}

// A federation-tier row from `by` about `about`, written directly (no signature to check here),
// each its own signed content, whose envelope names its type, subject and time as its owner signs them.
void insert_attestation(const Side& s, const std::string& id, const std::string& by, const std::string& about,
                        const std::string& type, const std::string& asserted_at) {
  const std::string columns =
      "(attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, "
      "attestation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash)";
  // The content hash differs from row to row: md5 of the id on Postgres, 16 random bytes on
  // SQLite. The envelope repeats the same type, subject and time as the columns, so the two cannot
  // disagree. Arguments are pasted in unescaped and must hold no quotes.
  const std::string values = "'" + id + "', '" + by + "', '" + about + "', '" + type + "', '" + asserted_at +
                             "', '{\"asserted_at\":\"" + asserted_at + "\",\"attestation_type\":\"" + type +
                             "\",\"attested_key_id\":\"" + about + "\"}', " +
                             (s.pg ? "decode(md5('" + id + "'), 'hex')" : "randomblob(16)") + ", 'sig', '" +
                             by + "', '" + asserted_at + "', 'h'";
  if (s.pg)
    s.b.pg_exec("INSERT INTO morvalens.federation_attestations " + columns + " VALUES (" + values + ")");
  else
    s.b.sqlite_exec("INSERT INTO federation_attestations " + columns + " VALUES (" + values + ")");
}

// Rows are inserted oldest first, so returning them in insertion order would fail. Rows 3 and 4
// are the newest but must not appear: row 3 is about c with another type, and row 4 is a
// delegation that c itself makes.
TEST_F(RostersTest, DelegationsToListInboundDelegationsNewestFirst) {
  on_both([](const Side& s) {
    insert_attestation(s, "00000000-0000-4000-8000-000000000001", "a", "c", "delegates_to",
                       "2001-01-01T00:00:00+00:00");
    insert_attestation(s, "00000000-0000-4000-8000-000000000002", "b", "c", "delegates_to",
                       "2002-01-01T00:00:00+00:00");
    insert_attestation(s, "00000000-0000-4000-8000-000000000003", "b", "c", "vouches_for",
                       "2003-01-01T00:00:00+00:00");
    insert_attestation(s, "00000000-0000-4000-8000-000000000004", "c", "a", "delegates_to",
                       "2004-01-01T00:00:00+00:00");
    auto delegations = s.dir.delegations_to("c");
    ASSERT_TRUE(delegations.has_value()) << delegations.error().message();
    std::vector<std::string> from;
    for (const auto& d : *delegations) from.push_back(d.attesting_key_id);
    // b's delegation is from 2002 and a's from 2001, hence b first.
    EXPECT_EQ(from, (std::vector<std::string>{"b", "a"}));
    // b only gives a delegation and receives none, which is an empty list, not an error.
    auto none = s.dir.delegations_to("b");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  });
}

}  // namespace directory_rosters_cases
}  // namespace
}  // namespace morva::persist::store
