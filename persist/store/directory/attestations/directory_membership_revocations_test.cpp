// Occurrence and membership revocations on both backends: stored hashes and listing order, the
// hard-case event of a removal, the community key epoch, the future-dated refusal, and that a
// removal's rows commit together or not at all.
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_membership_revocations_cases {

using records::CommunityMembershipRevocation;
using records::FamilyMembershipRevocation;
using records::HardCaseEvent;
using records::IdentityOccurrenceRevocation;
using testing::DualBackends;

// 2023-11-14T22:13:20.250Z. The 250 ms are there so that a store that dropped fractions of a
// second would fail the comparisons.
const Timestamp T0 = Timestamp::from_unix_millis(1'700'000'000'250);

// One backend under test, with the raw reads the assertions need.
struct Side {
  // The calls under test go through this interface, so one test body serves both backends. Both
  // references point into the fixture or its backends, so a Side must not outlive them.
  federation::FederationDirectory& dir;
  DualBackends& b;
  // Selects the SQL spelling and the connection used by the helpers below; it has to agree with
  // the backend dir refers to.
  bool pg;

  // Takes both spellings because the Postgres tables sit in the morvalens schema and the SQLite
  // ones have no prefix. Only one of the two is run.
  void exec(const std::string& sqlite_sql, const std::string& pg_sql) const {
    if (pg)
      b.pg_exec(pg_sql);
    else
      b.sqlite_exec(sqlite_sql);
  }

  // Reads the table directly and sorts by event_id, not by insertion. The tests index into the
  // result, so events[0] is the smallest id and not the oldest event.
  std::vector<HardCaseEvent> events() const {
    std::vector<HardCaseEvent> out;
    if (pg) {
      auto conn = b.postgres()->pool_get();
      EXPECT_TRUE(conn.has_value());
      auto result = (*conn)->execute(
          "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM "
          "morvalens.hard_case_events "
          "ORDER BY event_id");
      EXPECT_TRUE(result.has_value()) << result.error().message;
      for (int r = 0; r < result->rows(); ++r) {
        // PgRow only points at the result, which therefore has to stay alive while its rows are
        // decoded.
        auto event = pg_row_to_hard_case_event(PgRow{&*result, r});
        EXPECT_TRUE(event.has_value()) << event.error().message();
        out.push_back(*event);
      }
      return out;
    }
    // The lock is held until the method returns, so this must not be called by code already
    // holding the SQLite connection.
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare(
        "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM hard_case_events "
        "ORDER BY "
        "event_id");
    EXPECT_TRUE(stmt.has_value());
    while (stmt->step().value_or(false)) {
      auto event = sqlite_row_to_hard_case_event(*stmt);
      EXPECT_TRUE(event.has_value()) << event.error().message;
      out.push_back(*event);
    }
    return out;
  }

  // The first column of the first row as text (JSON columns as their text), or none.
  std::optional<std::string> scalar(const std::string& sqlite_sql, const std::string& pg_sql) const {
    if (pg) {
      auto conn = b.postgres()->pool_get();
      auto result = (*conn)->execute(pg_sql);
      EXPECT_TRUE(result.has_value()) << result.error().message;
      // No row gives nullopt, which lets a test tell "nothing stored" from a stored value.
      if (result->rows() == 0) return std::nullopt;
      return std::string(result->text(0, 0));
    }
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare(sqlite_sql);
    EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
    if (!stmt->step().value_or(false)) return std::nullopt;
    return std::string(stmt->column_text(0));
  }

  // The epoch as text, so the first removal reads as "1". Before any removal the community has no
  // row and the result is nullopt, not "0".
  std::optional<std::string> epoch(const std::string& community) const {
    return scalar(
        "SELECT epoch FROM federation_community_dek_epoch WHERE community_key_id = '" + community + "'",
        "SELECT epoch FROM morvalens.federation_community_dek_epoch WHERE community_key_id = '" + community +
            "'");
  }
};

// Revocations refer to registered keys, and an unknown one is refused. Each test therefore lists
// its ids up front, and "nobody" is left out on purpose to provoke that refusal.
void register_keys(const Side& side, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (side.pg)
      testing::insert_fixture_key(*side.b.postgres(), id);
    else
      testing::insert_fixture_key(side.b.sqlite(), id);
  }
}

// Each test gives its key ids and one body, which is run per backend. GoogleTest builds a new
// fixture for each test, and the expected event counts and epochs rely on starting with none.
class RevocationsTest : public ::testing::Test {
 protected:
  // Runs `body` on SQLite, then on Postgres when a test cluster is configured.
  void on_both(const std::vector<std::string>& keys, const std::function<void(const Side&)>& body) {
    {
      // Adds the backend's name to failure messages, since the same assertion lines run for both.
      SCOPED_TRACE("sqlite");
      const Side side{b_.sqlite(), b_, false};
      register_keys(side, keys);
      body(side);
    }
    // Placed after the SQLite block, so that a machine without a Postgres cluster still runs that
    // half before the test is skipped. It also supplies pg, used below.
    MORVA_PG_BACKEND_OR_SKIP(b_, pg);
    SCOPED_TRACE("postgres");
    const Side side{*pg, b_, true};
    register_keys(side, keys);
    // A failed ASSERT inside the body returns from the body alone. One on SQLite therefore does
    // not stop the Postgres run.
    body(side);
  }
  // Owns both backends for the length of one test; each Side borrows from it.
  DualBackends b_;
};

// "caller-hash" is no real hash, so a stored row that still carried it would show that the
// recomputation was skipped. Reason and witnesses are left empty to cover the optional columns.
FamilyMembershipRevocation family_removal(std::string member, Timestamp effective_at = T0) {
  return FamilyMembershipRevocation{"fam", std::move(member), T0, effective_at, std::nullopt,
                                    {},    "caller-hash"};
}

// The default effective_at is five seconds ago, clear of the future-date limit. Unlike the family
// helper it fills in a reason and a witness, so the tests can read both back.
CommunityMembershipRevocation community_removal(std::string member,
                                                Timestamp effective_at = testing::seconds_from_now(-5)) {
  return CommunityMembershipRevocation{"com",  std::move(member), T0, effective_at, "left",
                                       {"w1"}, "caller-hash"};
}

// The stored hash covers the record's JSON form: an absent reason and an empty witness list are
// left out, so a caller cannot make two hashes for one removal by spelling them differently.
TEST(RevocationRecordForm, OmitsAbsentReasonAndEmptyWitnesses) {
  // The expected text has neither "reason" nor "witness_set", although the record has both fields.
  // Writing them as null and [] would change the text and so the hash.
  FamilyMembershipRevocation bare{"fam", "m", T0, T0, std::nullopt, {}, "h"};
  EXPECT_EQ(json::write_compact(bare),
            R"({"family_key_id":"fam","removed_identity_key_id":"m","removed_at":"2023-11-14T22:13:20.250Z",)"
            R"("effective_at":"2023-11-14T22:13:20.250Z","persist_row_hash":"h"})");
  // The reverse direction: keys missing from the text must read as an absent reason and an empty
  // list, or the record would not compare equal after a round trip.
  auto read = json::read_text<FamilyMembershipRevocation>(
      R"({"family_key_id":"fam","removed_identity_key_id":"m","removed_at":"2023-11-14T22:13:20.250Z",)"
      R"("effective_at":"2023-11-14T22:13:20.250Z","persist_row_hash":"h"})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, bare);
}

TEST_F(RevocationsTest, OccurrenceRevocationsStoreTheComputedHashAndListByOccurrence) {
  on_both({"id", "o1", "o2", "o3"}, [](const Side& s) {
    // A year ahead is accepted for an occurrence, because the 60-second limit applies to community
    // removals. Its presence in the listing also shows that effective_at is not used as a filter.
    const Timestamp next_year = testing::seconds_from_now(365 * 86400);
    // Inserted as o3, o1, o2 so that the sorted listing differs from insertion order. The rows
    // also cover an unsorted witness list, an absent reason beside an empty one, and three
    // different caller hashes, each to be replaced.
    const std::vector<IdentityOccurrenceRevocation> given = {
        {"id", "o3", T0, next_year, "lost phone", {"w2", "w1"}, "caller-hash"},
        {"id", "o1", T0, T0, std::nullopt, {}, ""},
        {"id", "o2", T0, T0, "", {"w"}, "x"},
    };
    for (const auto& r : given) ASSERT_TRUE(s.dir.put_identity_occurrence_revocation(r).has_value());

    auto listed = s.dir.list_identity_occurrence_revocations_for("id");
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // Maps sorted positions back to the insertion order: i = 0 gives given[1] (o1), 1 gives
      // given[2] (o2) and 2 gives given[0] (o3).
      IdentityOccurrenceRevocation expected = given[(i + 1) % 3];
      // The other fields must come back exactly as given; the hash alone is expected to change, to
      // the computed one.
      expected.persist_row_hash = *records::compute_row_hash(expected);
      EXPECT_EQ((*listed)[i], expected);
    }
    // Read as raw text because the decoded record would show an empty list whatever the column's
    // spelling. No witnesses must be stored as an empty array.
    EXPECT_EQ(s.scalar("SELECT witness_set FROM federation_identity_occurrence_revocations WHERE "
                       "occurrence_key_id = 'o1'",
                       "SELECT witness_set FROM morvalens.federation_identity_occurrence_revocations WHERE "
                       "occurrence_key_id = 'o1'"),
              "[]");

    // Identical to a stored row in all its fields and still refused: a repeat is not treated as an
    // already completed success.
    auto repeat = s.dir.put_identity_occurrence_revocation(given[1]);
    ASSERT_FALSE(repeat.has_value());
    EXPECT_TRUE(repeat.error().message().starts_with("backend: insert identity_occurrence_revocation: "))
        << repeat.error().message();
    // "nobody" was not registered. An unknown key must read as an invalid argument, unlike the
    // backend error of a repeat.
    auto stranger = s.dir.put_identity_occurrence_revocation({"id", "nobody", T0, T0, std::nullopt, {}, ""});
    ASSERT_FALSE(stranger.has_value());
    EXPECT_TRUE(stranger.error().message().starts_with(
        "invalid argument: FK constraint violated on identity_occurrence_revocation insert: "))
        << stranger.error().message();

    // "o1" has a revocation, but as the occurrence and not as the identity, so a listing that
    // filtered on the wrong column would return a row here.
    auto none = s.dir.list_identity_occurrence_revocations_for("o1");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // Occurrence revocations leave no hard-case event, unlike the two kinds of removal.
    EXPECT_TRUE(s.events().empty());
  });
}

TEST_F(RevocationsTest, FamilyRemovalRecordsItsHardCase) {
  on_both({"fam", "a", "b", "c", "m"}, [](const Side& s) {
    const Timestamp effective = Timestamp::from_unix_millis(100'250);  // 1970-01-01T00:01:40.250Z
    ASSERT_TRUE(s.dir.put_family_membership_revocation(family_removal("m", effective)).has_value());
    auto events = s.events();
    ASSERT_EQ(events.size(), 1u);
    // The id ends in whole seconds: 100,250 ms becomes 100. The emitted_at checked below keeps the
    // milliseconds.
    EXPECT_EQ(events[0].event_id, "family_membership_change:removed:fam:m:100");
    EXPECT_EQ(events[0].kind, "family_membership_change");
    EXPECT_EQ(events[0].target_key_id, "fam");
    EXPECT_EQ(events[0].subject_key_id, "m");
    EXPECT_EQ(events[0].emitted_at, effective);
    // Here effective_at ends in "+00:00", whereas the record's own JSON ends in "Z". Both backends
    // must give the same text.
    EXPECT_EQ(
        json::write_compact(events[0].detail),
        R"({"change_kind":"removed","cohort_key_id":"fam","effective_at":"1970-01-01T00:01:40.250+00:00",)"
        R"("subject_key_id":"m"})");

    // The refused repeat must not add a second event, so the count stays at 1.
    auto repeat = s.dir.put_family_membership_revocation(family_removal("m", effective));
    ASSERT_FALSE(repeat.has_value());
    EXPECT_TRUE(repeat.error().message().starts_with("backend: insert family_membership_revocation: "));
    EXPECT_EQ(s.events().size(), 1u);

    // A removal a year ahead is stored as given; the listing orders by the removed member.
    for (const char* member : {"b", "c", "a"})
      ASSERT_TRUE(s.dir.put_family_membership_revocation(
          family_removal(member, testing::seconds_from_now(365 * 86400))));
    auto listed = s.dir.list_family_membership_revocations_for("fam");
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    std::vector<std::string> members;
    for (const auto& r : *listed) members.push_back(r.removed_identity_key_id);
    EXPECT_EQ(members, (std::vector<std::string>{"a", "b", "c", "m"}));
    // Recomputing over the record as read, with its stored hash in place, gives that same hash.
    // This shows both that the fields survive storage and that the hash does not depend on its own
    // field.
    EXPECT_EQ(listed->back().persist_row_hash, *records::compute_row_hash(listed->back()));
    // "a" was removed as a member but is not a family with removals, so the listing is empty and
    // not an error.
    auto empty = s.dir.list_family_membership_revocations_for("a");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  });
}

TEST_F(RevocationsTest, FamilyRemovalWithoutItsEventLeavesNoRevocation) {
  on_both({"fam", "m"}, [](const Side& s) {
    // With the events table renamed, the revocation insert succeeds and the second statement
    // fails. That is the case where only a rollback can keep the first row out.
    s.exec("ALTER TABLE hard_case_events RENAME TO hard_case_events_away",
           "ALTER TABLE morvalens.hard_case_events RENAME TO hard_case_events_away");
    auto removed = s.dir.put_family_membership_revocation(family_removal("m"));
    ASSERT_FALSE(removed.has_value());
    // The label names the event step, which confirms that the failure came after the revocation
    // insert and not from it.
    EXPECT_TRUE(removed.error().message().starts_with("backend: record_hard_case: "))
        << removed.error().message();
    auto listed = s.dir.list_family_membership_revocations_for("fam");
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    s.exec("ALTER TABLE hard_case_events_away RENAME TO hard_case_events",
           "ALTER TABLE morvalens.hard_case_events_away RENAME TO hard_case_events");
    // The same removal is accepted once the table is back. Had the first attempt left its row,
    // this would be refused as a repeat.
    EXPECT_TRUE(s.dir.put_family_membership_revocation(family_removal("m")).has_value());
  });
}

TEST_F(RevocationsTest, CommunityRemovalRefusesFutureDatesAndAdvancesTheEpoch) {
  on_both({"com", "a", "b", "c", "d"}, [](const Side& s) {
    // A fixed far date makes the whole message predictable, so it can be compared word for word,
    // including the form in which the date is shown.
    auto far = s.dir.put_community_membership_revocation(
        community_removal("a", *parse_rfc3339("2999-01-01T12:00:00Z")));
    ASSERT_FALSE(far.has_value());
    EXPECT_EQ(
        far.error().message(),
        "invalid argument: community membership revocation effective_at 2999-01-01 12:00:00 UTC is "
        "future-dated (> now + 60s); community removal is immediate for forward-secrecy (ZodEduzid F4)");
    // One second past the limit, to check that the bound is near 60 seconds and not merely that
    // distant dates fail.
    auto ahead =
        s.dir.put_community_membership_revocation(community_removal("a", testing::seconds_from_now(61)));
    ASSERT_FALSE(ahead.has_value());
    EXPECT_TRUE(ahead.error().is<records::federation::InvalidArgument>());
    // Neither refusal may leave a trace: no events, and no epoch row for the community.
    EXPECT_TRUE(s.events().empty());
    EXPECT_EQ(s.epoch("com"), std::nullopt);

    // Thirty seconds ahead is within the tolerance. This first accepted removal creates the epoch
    // row at 1.
    ASSERT_TRUE(
        s.dir.put_community_membership_revocation(community_removal("b", testing::seconds_from_now(30))));
    EXPECT_EQ(s.epoch("com"), "1");
    // A removal dated a day back is accepted and still advances the epoch, from 1 to 2: the epoch
    // counts removals as they are stored, whatever their dates.
    ASSERT_TRUE(
        s.dir.put_community_membership_revocation(community_removal("a", testing::seconds_from_now(-86400))));
    EXPECT_EQ(s.epoch("com"), "2");
    if (!s.pg) {
      // Both the first and the repeated rotation write the millisecond Z form, as SQLite time
      // columns hold it, never "YYYY-MM-DD hh:mm:ss".
      const auto at = s.scalar(
          "SELECT rotated_at FROM federation_community_dek_epoch WHERE community_key_id = 'com'", "");
      ASSERT_TRUE(at.has_value());
      EXPECT_TRUE(std::regex_match(*at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << *at;
    }
    auto events = s.events();
    ASSERT_EQ(events.size(), 2u);
    // Member "b" was removed first, but events are sorted by id and "com:a:" comes before
    // "com:b:".
    EXPECT_TRUE(events[0].event_id.starts_with("community_membership_change:removed:com:a:"));
    EXPECT_EQ(events[0].target_key_id, "com");

    // A refused insert moves neither the epoch nor the events.
    auto repeat = s.dir.put_community_membership_revocation(
        community_removal("a", (*s.dir.list_community_membership_revocations_for("com"))[0].effective_at));
    ASSERT_FALSE(repeat.has_value());
    EXPECT_TRUE(repeat.error().message().starts_with("backend: insert community_membership_revocation: "))
        << repeat.error().message();
    // An unknown member is refused at the revocation insert, before the event and epoch steps run,
    // which is why the counts below are unchanged.
    auto stranger = s.dir.put_community_membership_revocation(community_removal("nobody"));
    ASSERT_FALSE(stranger.has_value());
    EXPECT_TRUE(stranger.error().message().starts_with(
        "invalid argument: FK constraint violated on community_membership_revocation insert: "))
        << stranger.error().message();
    EXPECT_EQ(s.epoch("com"), "2");
    EXPECT_EQ(s.events().size(), 2u);

    auto listed = s.dir.list_community_membership_revocations_for("com");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    // Position 0 is member "a", since the listing sorts by removed identity. The helper's witness
    // and reason must come back unaltered.
    EXPECT_EQ((*listed)[0].witness_set, std::vector<std::string>{"w1"});
    EXPECT_EQ((*listed)[0].reason, "left");
  });
}

TEST_F(RevocationsTest, CommunityRemovalCommitsAllThreeRowsOrNone) {
  on_both({"com", "m"}, [](const Side& s) {
    // The epoch update is the last of the three statements, so breaking its table lets the
    // revocation and the event be written first and then have to be undone.
    s.exec("ALTER TABLE federation_community_dek_epoch RENAME TO dek_epoch_away",
           "ALTER TABLE morvalens.federation_community_dek_epoch RENAME TO dek_epoch_away");
    auto removed = s.dir.put_community_membership_revocation(community_removal("m"));
    ASSERT_FALSE(removed.has_value());
    // The same failure is worded per backend: Postgres labels the epoch step separately, while
    // SQLite reports all three steps as the revocation insert.
    EXPECT_TRUE(
        removed.error().message().starts_with(s.pg ? "backend: community DEK rotation-on-removal: "
                                                   : "backend: insert community_membership_revocation: "))
        << removed.error().message();
    auto listed = s.dir.list_community_membership_revocations_for("com");
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    // Both earlier rows must be gone. Checking the events as well as the listing shows that the
    // rollback covers the middle step too.
    EXPECT_TRUE(s.events().empty());
  });
}

TEST_F(RevocationsTest, ACorruptWitnessSetFailsTheListing) {
  on_both({"fam", "m"}, [](const Side& s) {
    ASSERT_TRUE(s.dir.put_family_membership_revocation(family_removal("m")));
    // The new value is well-formed JSON, but 1 is not a string. The column can hold it, so it is
    // the decoding of the row that has to refuse it.
    s.exec("UPDATE federation_family_membership_revocations SET witness_set = '[\"a\", 1]'",
           "UPDATE morvalens.federation_family_membership_revocations SET witness_set = '[\"a\", 1]'");
    auto listed = s.dir.list_family_membership_revocations_for("fam");
    ASSERT_FALSE(listed.has_value());
    // Index 5 is the zero-based place of witness_set in the SELECT list: the two key ids are 0 and
    // 1, the times 2 and 3, and the reason 4. Reordering that list would change this message.
    EXPECT_TRUE(listed.error().message().starts_with(s.pg
                                                         ? "backend: witness_set deserialize: "
                                                         : "backend: list_family_membership_revocations_for: "
                                                           "Conversion error from type Text at index: 5, "))
        << listed.error().message();
  });
}

}  // namespace directory_membership_revocations_cases
}  // namespace
}  // namespace morva::persist::store
