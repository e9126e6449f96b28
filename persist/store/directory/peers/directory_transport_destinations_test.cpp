// Transport destinations on both backends: upsert on the triple (timestamps replaced, a missing
// last_seen_at clears the stored one), listing order, removal answers, the foreign key to
// federation_keys, the SQLite time text, damaged stored times, and the interface's default removal.
#include "base/test_rows.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_transport_destinations_cases {

using records::TransportDestination;
using testing::DualBackends;

// Three instants of rising precision: T1 is 2026-01-01T00:00:00Z, T2 lies 1.25 s after it and T3
// 2.000001 s after it. The time-text test below depends on the fractions of T2 and T3.
const Timestamp T1 = Timestamp::from_unix_seconds(1'767'225'600);
const Timestamp T2 = Timestamp::from_unix_millis(1'767'225'601'250);
const Timestamp T3 = Timestamp::from_unix_micros(1'767'225'602'000'001);

// The braces fill the record by position, and the first three fields are all strings, so a swapped
// pair would still compile.
TransportDestination dest(std::string occurrence, std::string kind, std::string address, Timestamp asserted,
                          std::optional<Timestamp> seen) {
  return {std::move(occurrence), std::move(kind), std::move(address), asserted, seen};
}

// The pointer cast gives null for a backend that is not SQLite, which leads on to Postgres. The
// reference cast there throws std::bad_cast if the directory is neither of the two.
void add_key(federation::FederationDirectory& dir, const std::string& key_id) {
  if (auto* sqlite = dynamic_cast<SqliteBackend*>(&dir)) return testing::insert_fixture_key(*sqlite, key_id);
  testing::insert_fixture_key(dynamic_cast<PostgresBackend&>(dir), key_id);
}

// A failed listing is recorded as a test failure before the empty vector is returned, so a check
// that expects no rows cannot pass because of an error.
std::vector<TransportDestination> listed(federation::FederationDirectory& dir, std::string_view occurrence) {
  auto rows = dir.list_transport_destinations_for(occurrence);
  if (!rows) {
    ADD_FAILURE() << rows.error().message();
    return {};
  }
  return *rows;
}

TEST(TransportDestinations, PutListRemove) {
  DualBackends b;
  // An ASSERT inside this lambda leaves the lambda, not the test body.
  b.on_both([](federation::FederationDirectory& dir) {
    // Both keys must exist before any put because of the foreign key. occ-2 never gets a
    // destination, so it serves as the known key with an empty list.
    add_key(dir, "occ-1");
    add_key(dir, "occ-2");
    const std::vector<TransportDestination> puts = {
        dest("occ-1", "mesh", "aa11", T1, T2),
        dest("occ-1", "websocket", "wss://relay.example/ws", T2, std::nullopt),
        dest("occ-1", "mesh", "00ff", T3, T1),
        // Same triple again: both times replaced, the missing last_seen_at clears the stored one.
        dest("occ-1", "mesh", "aa11", T3, std::nullopt),
    };
    for (const auto& put : puts) ASSERT_TRUE(dir.put_transport_destination(put).has_value());
    // Four puts leave three rows, ordered by kind and then address rather than by insertion:
    // "00ff" went in third and comes out first.
    EXPECT_EQ(listed(dir, "occ-1"),
              (std::vector<TransportDestination>{
                  dest("occ-1", "mesh", "00ff", T3, T1),
                  dest("occ-1", "mesh", "aa11", T3, std::nullopt),
                  dest("occ-1", "websocket", "wss://relay.example/ws", T2, std::nullopt),
              }));
    // A key without destinations and a key that does not exist both list as empty, not as an
    // error.
    EXPECT_TRUE(listed(dir, "occ-2").empty());
    EXPECT_TRUE(listed(dir, "no such key").empty());

    struct Removal {
      std::string_view occurrence, kind, address;
      bool removed;
    };
    // The order of the cases matters: the second repeats the first and finds nothing because the
    // first has removed the row.
    const std::vector<Removal> removals = {
        {"occ-1", "mesh", "aa11", true},
        {"occ-1", "mesh", "aa11", false},   // already gone
        {"occ-1", "https", "00ff", false},  // kind differs
        {"occ-2", "mesh", "00ff", false},   // occurrence differs
    };
    for (const auto& r : removals) {
      // Removing an absent triple succeeds with the value false; an error is kept for a call that
      // could not be carried out.
      auto got = dir.remove_transport_destination(r.occurrence, r.kind, r.address);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, r.removed) << r.occurrence << " " << r.kind << " " << r.address;
    }
    // Three rows less the one removed: the two near misses on "00ff" took nothing away.
    EXPECT_EQ(listed(dir, "occ-1").size(), 2u);

    // An occurrence that federation_keys does not hold: the foreign key refuses, nothing stored.
    auto orphan = dir.put_transport_destination(dest("unknown", "mesh", "aa", T1, std::nullopt));
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().kind_token(), "federation_backend");
    // Just the prefix is compared, so the text after it may differ between the two backends.
    EXPECT_TRUE(orphan.error().message().starts_with("backend: put_transport_destination: "))
        << orphan.error().message();
    EXPECT_TRUE(listed(dir, "unknown").empty());
  });
}

TEST(TransportDestinations, SqliteTimeTextAndDamagedRows) {
  DualBackends b;
  testing::insert_fixture_key(b.sqlite(), "occ");
  ASSERT_TRUE(b.sqlite().put_transport_destination(dest("occ", "mesh", "aa", T2, T3)).has_value());
  {
    // The inner block ends the statement and then the lock before the backends are destroyed.
    auto conn = b.sqlite().lock();
    // Reads the stored text itself, past the listing's parser. In SQL, joining with NULL gives
    // NULL, so both times have to be set in the row put above.
    auto stmt = conn->prepare("SELECT asserted_at || ' ' || last_seen_at FROM transport_destinations");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value_or(false));
    // The milliseconds of T2 are written with three digits and the microseconds of T3 with six,
    // and UTC is written as +00:00, not Z.
    EXPECT_EQ(stmt->column_text(0), "2026-01-01T00:00:01.250+00:00 2026-01-01T00:00:02.000001+00:00");
  }
}

struct DamagedTimeCase {
  const char* column;
  std::string sql;
  std::string message;
};

// The table is built on first call, so the suite registration below does not depend on the order
// in which globals are initialised.
const std::vector<DamagedTimeCase>& damaged_time_cases() {
  // The indexes count from zero, which puts the two times at 3 and 4. Each message stops before
  // the parser's own reason and is compared as a prefix. The second case keeps asserted_at
  // readable so that last_seen_at is the one bad value.
  static const std::vector<DamagedTimeCase> cases = {
      {"asserted_at", "UPDATE transport_destinations SET asserted_at = 'then'",
       "backend: list_transport_destinations_for: Conversion error from type Text at index: 3, "
       "transport_destinations.asserted_at \"then\" does not read as RFC 3339: "},
      {"last_seen_at",
       "UPDATE transport_destinations SET asserted_at = '2026-01-01T00:00:00Z', last_seen_at = 'lately'",
       "backend: list_transport_destinations_for: Conversion error from type Text at index: 4, "
       "transport_destinations.last_seen_at \"lately\" does not read as RFC 3339: "},
  };
  return cases;
}

// A damaged time is the listing's error naming table and column; an optional one does not
// read as absent either. Each row on a fresh SQLite store.
class TransportDestinationsDamaged : public ::testing::TestWithParam<DamagedTimeCase> {};

TEST_P(TransportDestinationsDamaged, DamagedTimesNameTheirColumn) {
  const DamagedTimeCase& c = GetParam();
  DualBackends b;
  testing::insert_fixture_key(b.sqlite(), "occ");
  ASSERT_TRUE(b.sqlite().put_transport_destination(dest("occ", "mesh", "aa", T2, T3)).has_value());
  // The damage goes in as raw SQL because a put takes Timestamp values and could not carry such
  // text.
  b.sqlite_exec(c.sql);
  auto got = b.sqlite().list_transport_destinations_for("occ");
  ASSERT_FALSE(got.has_value()) << c.sql;
  EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, TransportDestinationsDamaged, ::testing::ValuesIn(damaged_time_cases()),
                         morva::test::row_names(damaged_time_cases(), &DamagedTimeCase::column));

// The interface's own answer, which implementors without a removal (the capsule proxy) keep.
TEST(TransportDestinations, InterfaceDefaultRefusesRemoval) {
  // The interface is created directly, without a backend, so the answer below is its own and no
  // database is involved.
  const federation::FederationDirectory bare;
  auto removed = bare.remove_transport_destination("occ", "mesh", "aa");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind_token(), "federation_backend");
  EXPECT_EQ(removed.error().message(),
            "backend: remove_transport_destination not implemented for this backend");
}

}  // namespace directory_transport_destinations_cases
}  // namespace
}  // namespace morva::persist::store
