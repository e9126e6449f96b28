// Families on both backends: the stored hash, the refusals of put_family, roster growth and its
// lost-update guard, the member listing, and the decoders' refusals of corrupt rows.
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/schema/migration_lists.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_families_cases {

using records::Family;
using records::FamilyMember;
using records::federation::Error;
using testing::DualBackends;

// Ends in 250 milliseconds on purpose of the round trip: a backend that cut founded_at or
// joined_at to whole seconds would fail the equality checks.
const Timestamp T0 = Timestamp::from_unix_millis(1'700'000'000'250);

// put_family needs the family's own key registered; member keys may stay unregistered.
void register_sqlite(DualBackends& b, const std::vector<std::string>& ids) {
  for (const auto& id : ids) testing::insert_fixture_key(b.sqlite(), id);
}

// Dereferences postgres() without a check, so call it after MORVA_PG_BACKEND_OR_SKIP has found a
// backend.
void register_pg(DualBackends& b, const std::vector<std::string>& ids) {
  for (const auto& id : ids) testing::insert_fixture_key(*b.postgres(), id);
}

// The hash is a wrong one, so a test can see that put_family replaces it, and the entrenched flag
// is true, so a dropped flag would show.
Family family(std::string key, std::vector<FamilyMember> members, std::string protocol = "quorum:2/3") {
  return Family{std::move(key),      "household", std::move(members), T0,
                std::move(protocol), true,        "caller-hash"};
}

FamilyMember member(std::string key, std::optional<std::string> role = std::nullopt) {
  return FamilyMember{std::move(key), T0, std::move(role)};
}

// Dereferences the result unchecked, so it suits families whose hash is known to compute.
std::string hash_of(const Family& f) { return *records::compute_row_hash(f); }

// Runs `body` on SQLite, then on Postgres when a test cluster is configured.
class FamiliesTest : public ::testing::Test {
 protected:
  // The body sees just the FederationDirectory interface, so both backends face the same
  // assertions. A failed ASSERT inside it leaves the body and not this function, so the Postgres
  // half still runs after a SQLite failure.
  void on_both(const std::vector<std::string>& keys,
               const std::function<void(federation::FederationDirectory&)>& body) {
    register_sqlite(b_, keys);
    {
      SCOPED_TRACE("sqlite");
      body(b_.sqlite());
    }
    MORVA_PG_BACKEND_OR_SKIP(b_, pg);
    register_pg(b_, keys);
    SCOPED_TRACE("postgres");
    body(*pg);
  }
  // gtest builds a new fixture object for each test, so each one gets its own DualBackends.
  DualBackends b_;
};

TEST_F(FamiliesTest, PutStoresTheComputedHashAndRefusesARepeat) {
  on_both({"fam", "a", "b"}, [](federation::FederationDirectory& dir) {
    const Family given = family("fam", {member("a", "founder"), member("b")});
    ASSERT_TRUE(dir.put_family(given).has_value());
    auto read = dir.lookup_family("fam");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_TRUE(read->has_value());
    // Everything except the hash must come back as given, roster order and roles included.
    Family expected = given;
    expected.persist_row_hash = hash_of(given);
    EXPECT_EQ(**read, expected);
    // Hashing the decoded row again gives the stored hash, so no hashed field was altered on the
    // way through the table.
    EXPECT_EQ((*read)->persist_row_hash, hash_of(**read));

    // Even an identical family is refused, and as a backend error: a primary key conflict is not
    // the foreign key case that becomes InvalidArgument.
    auto again = dir.put_family(given);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().message().starts_with("backend: insert family: ")) << again.error().message();

    auto unknown = dir.lookup_family("nobody");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(unknown->has_value());
  });
}

TEST_F(FamiliesTest, PutRefusesUnknownKeysAndMalformedProtocols) {
  on_both({"fam"}, [](federation::FederationDirectory& dir) {
    // The roster is empty and the protocol valid, which leaves the unregistered family key as the
    // one reason to refuse.
    auto unregistered = dir.put_family(family("stranger", {}));
    ASSERT_FALSE(unregistered.has_value());
    EXPECT_TRUE(unregistered.error().is<records::federation::InvalidArgument>());
    EXPECT_TRUE(unregistered.error().message().starts_with(
        "invalid argument: FK constraint violated on family insert: "))
        << unregistered.error().message();

    // The protocol is checked before the key: a bad protocol on an unregistered key says so.
    auto malformed = dir.put_family(family("stranger", {}, "quorum"));
    ASSERT_FALSE(malformed.has_value());
    EXPECT_TRUE(malformed.error().is<records::federation::ConsensusProtocolMalformed>())
        << malformed.error().message();

    // An empty roster is no error and reads back as an empty list.
    EXPECT_TRUE(dir.put_family(family("fam", {}, "quorum:2/3")).has_value());
    auto stored = dir.lookup_family("fam");
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_TRUE((*stored)->members.empty());
  });
}

TEST_F(FamiliesTest, AddMemberAppendsOnceByKeyId) {
  on_both({"fam", "a"}, [](federation::FederationDirectory& dir) {
    auto unknown = dir.add_family_member("nofam", member("x"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(),
              "invalid argument: add_family_member names unknown family_key_id nofam");

    ASSERT_TRUE(dir.put_family(family("fam", {member("a", "founder")})).has_value());
    auto added = dir.add_family_member("fam", member("z", "child"));  // an unregistered key is allowed
    ASSERT_TRUE(added.has_value()) << added.error().message();
    EXPECT_TRUE(*added);
    auto grown = dir.lookup_family("fam");
    ASSERT_TRUE(grown.has_value() && grown->has_value());
    // The new member stands after the founder: growth appends and does not sort.
    EXPECT_EQ((*grown)->members, (std::vector<FamilyMember>{member("a", "founder"), member("z", "child")}));
    // The hash was renewed along with the roster; a stale one would still match the family before
    // z joined.
    EXPECT_EQ((*grown)->persist_row_hash, hash_of(**grown));
    EXPECT_EQ((*grown)->family_name, "household");
    EXPECT_TRUE((*grown)->consensus_protocol_entrenched);

    // Only key_id decides: another role or join time changes nothing, hash included.
    for (const auto& repeat :
         {member("z", "child"), member("a", "member"), FamilyMember{"z", T0, std::nullopt}}) {
      auto again = dir.add_family_member("fam", repeat);
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(*again);
    }
    // Comparing whole families shows that the three refused repeats wrote nothing, neither roster
    // nor hash.
    auto unchanged = dir.lookup_family("fam");
    ASSERT_TRUE(unchanged.has_value() && unchanged->has_value());
    EXPECT_EQ(**unchanged, **grown);
  });
}

TEST_F(FamiliesTest, ListsEveryFamilyWhoseRosterNamesTheKey) {
  on_both({"f1", "f2", "f3", "f4"}, [](federation::FederationDirectory& dir) {
    // Stored in the order f3, f1, f4, f2, so the sorted answer cannot come from insertion order.
    ASSERT_TRUE(dir.put_family(family("f3", {member("m", "founder")})).has_value());
    ASSERT_TRUE(dir.put_family(family("f1", {member("x"), member("m")})).has_value());
    ASSERT_TRUE(dir.put_family(family("f4", {member("x", "m")})).has_value());  // "m" only as a role
    ASSERT_TRUE(dir.put_family(family("f2", {member("x")})).has_value());
    // f2 gains m by growth, so the listing must see the rewritten roster and not the inserted one.
    ASSERT_TRUE(dir.add_family_member("f2", member("m")).has_value());

    auto listed = dir.list_families_for_member("m");
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    std::vector<std::string> keys;
    for (const auto& f : *listed) keys.push_back(f.family_key_id);
    EXPECT_EQ(keys, (std::vector<std::string>{"f1", "f2", "f3"}));
    // Index 1 is f2, which holds x from the insert and m from the addition. The listing returns
    // whole rosters, not just the matching entry.
    EXPECT_EQ((*listed)[1].members.size(), 2u);

    auto none = dir.list_families_for_member("nobody");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  });
}

TEST_F(FamiliesTest, CorruptRowsFailTheReadWithTheColumnNamed) {
  // The backends are damaged in different ways here, so the two halves are written out and on_both
  // is not used.
  register_sqlite(b_, {"fam"});
  ASSERT_TRUE(b_.sqlite().put_family(family("fam", {member("a")})).has_value());
  // Still valid JSON but without key_id: the lookup reaches the decoder and fails, while the
  // member query finds no match and skips the row.
  b_.sqlite_exec("UPDATE federation_families SET members = '[{\"role\":\"x\"}]'");
  auto sqlite_read = b_.sqlite().lookup_family("fam");
  ASSERT_FALSE(sqlite_read.has_value());
  EXPECT_TRUE(sqlite_read.error().message().starts_with(
      "backend: lookup_family: Conversion error from type Text at index: 2, "))
      << sqlite_read.error().message();
  auto sqlite_listed = b_.sqlite().list_families_for_member("a");
  ASSERT_TRUE(sqlite_listed.has_value());  // the roster no longer names "a"
  EXPECT_TRUE(sqlite_listed->empty());

  MORVA_PG_BACKEND_OR_SKIP(b_, pg);
  register_pg(b_, {"fam"});
  ASSERT_TRUE(pg->put_family(family("fam", {member("a")})).has_value());
  // Here key_id stays and joined_at has the wrong type, so containment still matches. The listing
  // must therefore decode the row and fail, unlike the SQLite half above.
  b_.pg_exec("UPDATE morvalens.federation_families SET members = '[{\"key_id\":\"a\",\"joined_at\":3}]'");
  auto pg_read = pg->lookup_family("fam");
  ASSERT_FALSE(pg_read.has_value());
  EXPECT_TRUE(pg_read.error().message().starts_with("backend: members deserialize: "))
      << pg_read.error().message();
  auto pg_listed = pg->list_families_for_member("a");
  ASSERT_FALSE(pg_listed.has_value());
  EXPECT_TRUE(pg_listed.error().message().starts_with("backend: members deserialize: "));
}

// A SQLite backend whose next family read is followed, before add_family_member writes, by
// another writer's addition: the race the hash guard must catch.
class RacingSqlite : public SqliteBackend {
 public:
  using SqliteBackend::SqliteBackend;
  // Mutable because lookup_family is const and has to clear it. It fires for one read and is then
  // empty.
  mutable std::function<void()> after_next_read;
  Result<std::optional<Family>> lookup_family(std::string_view key) const override {
    auto read = SqliteBackend::lookup_family(key);
    // The hook is emptied before it is called, since it adds a member itself and so comes back
    // through this function. Left in place, it would call itself without end.
    if (auto race = std::exchange(after_next_read, nullptr)) race();
    // Returns the roster as read before the hook ran, which is now out of date.
    return read;
  }
};

TEST(FamiliesSqliteRace, AConcurrentAdditionIsReportedNotLost) {
  // Declared first and so destroyed last: the directory outlives the backend that has a file open
  // in it.
  testing::TempDir dir;
  SqliteDb db = testing::open_sqlite(dir.file("race.db"));
  ASSERT_TRUE(sqlite_migrations_runner().run(db).has_value());
  RacingSqlite backend(std::move(db));
  {
    // The block ends the lock before put_family below asks for it.
    auto conn = backend.lock();
    ASSERT_TRUE(conn->execute_script(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES ('fam', 'pk', 'hybrid', 'user', 'ref', "
        "'2024-01-01T00:00:00+00:00', "
        "'{}', zeroblob(32), 'sig', 'fam', '2024-01-01T00:00:00+00:00', 'h')"));
  }
  ASSERT_TRUE(backend.put_family(family("fam", {member("a")})).has_value());
  // The inner call reads [a] with the hook already cleared and writes [a, other], so it succeeds
  // in the middle of the outer call.
  backend.after_next_read = [&backend] {
    ASSERT_EQ(backend.add_family_member("fam", member("other")), true);
  };

  // This call holds [a] and its old hash, while the row by now carries the hash of [a, other]. Its
  // UPDATE matches no row and the error follows.
  auto mine = backend.add_family_member("fam", member("mine"));
  ASSERT_FALSE(mine.has_value());
  EXPECT_EQ(
      mine.error().message(),
      "backend: add_family_member on fam lost a concurrent update (roster changed under the read); retry");
  // The first writer's member is kept and mine is absent, so the losing call left no trace.
  // Without the guard the roster would read [a, mine].
  auto stored = backend.lookup_family("fam");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->members, (std::vector<FamilyMember>{member("a"), member("other")}));

  EXPECT_EQ(backend.add_family_member("fam", member("mine")), true);  // a retry succeeds
}

}  // namespace directory_families_cases
}  // namespace
}  // namespace morva::persist::store
