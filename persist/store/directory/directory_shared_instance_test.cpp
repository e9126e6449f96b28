// Shared-instance leases on both backends: the election table (first acquisition, fresh and
// stale heartbeats, the exact cutoff, the stale interval rules, a refused pid), the holder's
// heartbeat and release after a takeover, damaged SQLite rows, and callers racing for one lease
// from separate connections.
#include "persist/store/directory/directory_shared_instance.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/shared_instance.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::records {
// googletest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// SharedInstanceLease itself. With it a failed comparison shows both leases field by field, times
// included, where a type without a printer is shown as raw bytes.
void PrintTo(const SharedInstanceLease& l, std::ostream* os) {
  *os << "{" << l.instance_name << ", pid " << l.owner_pid << ", " << l.owner_hostname << ", "
      << to_rfc3339(l.acquired_at) << ", " << to_rfc3339(l.last_heartbeat_at) << ", v" << l.lease_version
      << "}";
}
}  // namespace morva::persist::records

namespace morva::persist::store {
namespace {
namespace directory_shared_instance_cases {

using records::SharedInstanceLease;
using testing::DualBackends;
using LeaseResult = federation::Result<std::optional<SharedInstanceLease>>;

// The fraction is deliberately not zero, so the comparisons at the cutoff depend on the
// microsecond digits and not just on whole seconds.
const Timestamp T0 = Timestamp::from_unix_micros(1'767'225'600'123'456);  // 2026-01-01T00:00:00.123456Z

// Shifts by microseconds; a negative shift goes back in time, which the race uses to plant a lease
// from an hour ago.
Timestamp at(Timestamp t, std::int64_t micros) {
  return Timestamp::from_unix_micros(t.unix_micros() + micros);
}
constexpr std::int64_t SECOND = 1'000'000;

// Picks the backend's own step function by the dynamic type of `dir`, because the directory
// interface takes its time from the system clock and the table needs fixed instants.
LeaseResult acquire_at(federation::FederationDirectory& dir, std::string_view name, std::uint32_t pid,
                       std::string_view host, std::optional<Duration> stale_after, Timestamp now) {
  // The pointer form of the cast gives null for another type, which leads on to the Postgres
  // branch.
  if (auto* sqlite = dynamic_cast<SqliteBackend*>(&dir))
    return sqlite_try_acquire_shared_instance_at(*sqlite, name, pid, host, stale_after, now);
  // The reference form throws std::bad_cast, so a directory that is neither backend stops the test
  // instead of being skipped in silence.
  return pg_try_acquire_shared_instance_at(dynamic_cast<PostgresBackend&>(dir), name, pid, host, stale_after,
                                           now);
}

// The heartbeat twin of acquire_at: same choice of backend, same reason for passing the instant
// in.
LeaseResult heartbeat_at(federation::FederationDirectory& dir, const SharedInstanceLease& lease,
                         Timestamp now) {
  if (auto* sqlite = dynamic_cast<SqliteBackend*>(&dir))
    return sqlite_heartbeat_shared_instance_at(*sqlite, lease, now);
  return pg_heartbeat_shared_instance_at(dynamic_cast<PostgresBackend&>(dir), lease, now);
}

// The result's lease, or none; an error fails the test.
std::optional<SharedInstanceLease> ok(const LeaseResult& result) {
  if (!result) {
    // The failure is recorded without leaving the caller. The empty result that follows may happen
    // to equal an expected "none", but the test has failed by then.
    ADD_FAILURE() << result.error().message();
    return std::nullopt;
  }
  return *result;
}

// Builds an expected lease by position, so the argument order must follow the field order of
// SharedInstanceLease. The pid is signed here, as it is stored, while the acquire functions take
// it unsigned.
SharedInstanceLease lease(std::string name, std::int32_t pid, std::string host, Timestamp acquired,
                          Timestamp heartbeat, std::int64_t version) {
  return {std::move(name), pid, std::move(host), acquired, heartbeat, version};
}

// One election attempt by host "b" and the outcome it should have. An empty `error` means the call
// must succeed, with `wins` telling a lease from none; a row with an `error` must leave `wins`
// false, because the check of the stored row reads it too.
struct ElectionCase {
  std::string_view name;  // also the lease's name, one per row
  bool seeded;            // a lease held by pid 10 on "a", acquired at T0
  std::uint32_t pid;
  std::optional<Duration> stale_after;
  Timestamp now;
  bool wins;
  std::string error;  // a refusal's message; the row stays as it was
};

// Returns a reference to one static vector, so the parameter values and the row names come from
// the same cases in the same order.
const std::vector<ElectionCase>& election_cases() {
  static const std::vector<ElectionCase> cases = [] {
    // One nanosecond over the longest accepted interval. The cases at 29 s and 31 s bracket the 30
    // s default, showing that such a value falls back to it instead of reaching far into the past.
    const Duration too_long = *Duration::from_parts(federation::LEASE_LONGEST_STALE_AFTER.secs,
                                                    federation::LEASE_LONGEST_STALE_AFTER.nanos + 1);
    // The cutoff is `now` minus the interval, and only a heartbeat strictly before it is stale. At
    // T0 + 30 s the cutoff is T0 itself, so the seeded heartbeat still counts as fresh; one
    // microsecond later it is stale. With the caller's 5 s at T0 + 6 s the cutoff is T0 + 1 s, so
    // the lease is taken over. The holder gets no special treatment: pid 10 asking again within
    // the interval gets none.
    return std::vector<ElectionCase>{
        {"empty table: inserted at version 1", false, 20, std::nullopt, T0, true, ""},
        {"fresh heartbeat, another process", true, 20, std::nullopt, at(T0, 10 * SECOND), false, ""},
        {"fresh heartbeat, the holder itself", true, 10, std::nullopt, at(T0, 10 * SECOND), false, ""},
        {"heartbeat exactly at the cutoff is fresh", true, 20, std::nullopt, at(T0, 30 * SECOND), false, ""},
        {"one microsecond past the cutoff is stale", true, 20, std::nullopt, at(T0, 30 * SECOND + 1), true,
         ""},
        {"a shorter interval of the caller", true, 20, Duration::from_secs(5), at(T0, 6 * SECOND), true, ""},
        {"an interval past 2^63-1 ms is 30 s: fresh", true, 20, too_long, at(T0, 29 * SECOND), false, ""},
        {"an interval past 2^63-1 ms is 30 s: stale", true, 20, too_long, at(T0, 31 * SECOND), true, ""},
        {"2^63-1 ms itself reaches before year 1: nothing is stale", true, 20,
         federation::LEASE_LONGEST_STALE_AFTER, at(T0, 31 * SECOND), false, ""},
        {"a pid the signed column cannot hold", true, 2'147'483'648u, std::nullopt, at(T0, 31 * SECOND),
         false,
         "invalid argument: owner_pid 2147483648 is larger than the largest process id the lease stores "
         "(2147483647)."},
    };
  }();
  return cases;
}

// One set of backends for the table; each row elects under a lease name of its own.
class SharedInstanceElection : public testing::DualBackendRows<ElectionCase> {};

// Checks both the answer of the attempt and the row left behind, since a loser or a refused caller
// must not have changed the holder's lease.
TEST_P(SharedInstanceElection, ElectionTable) {
  const ElectionCase& c = GetParam();
  // A fatal assertion inside this lambda returns from the lambda only, not from the test body.
  backends().on_both([&](federation::FederationDirectory& dir) {
    const std::string name(c.name);
    const SharedInstanceLease seed = lease(name, 10, "a", T0, T0, 1);
    // Seeding goes through the same acquisition step at T0, so it also proves that a first
    // acquisition returns version 1 with both times equal.
    if (c.seeded) {
      ASSERT_EQ(ok(acquire_at(dir, name, 10, "a", std::nullopt, T0)), std::optional(seed));
    }
    // A takeover raises the seeded version 1 to 2 and restarts both times at `now`; a fresh insert
    // is version 1. For the refused pid the cast does not keep the value, but that row neither
    // wins nor compares against this lease.
    const auto won = lease(name, static_cast<std::int32_t>(c.pid), "b", c.now, c.now, c.seeded ? 2 : 1);
    auto got = acquire_at(dir, name, c.pid, "b", c.stale_after, c.now);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().kind_token(), "federation_invalid_argument");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Losing is a successful result that holds no lease, so it is compared with none and not
      // treated as an error.
      EXPECT_EQ(*got, c.wins ? std::optional(won) : std::nullopt);
    }
    if (c.seeded || c.wins) {
      EXPECT_EQ(ok(dir.lookup_shared_instance_lease(name)), std::optional(c.wins ? won : seed));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedInstanceElection, ::testing::ValuesIn(election_cases()),
                         morva::test::row_names(election_cases(), &ElectionCase::name));

TEST(SharedInstanceLeases, ALeaseNeverAcquiredIsAbsent) {
  DualBackends b;
  b.on_both([](federation::FederationDirectory& dir) {
    EXPECT_EQ(ok(dir.lookup_shared_instance_lease("never acquired")),
              std::optional<SharedInstanceLease>(std::nullopt));
  });
}

TEST(SharedInstanceLeases, HeartbeatAndReleaseBelongToTheCurrentVersion) {
  DualBackends b;
  b.on_both([](federation::FederationDirectory& dir) {
    // Goes through the public operation and hence the system clock. The later instants are
    // computed from the heartbeat it returned, so the test never has to wait for a lease to age.
    auto first = dir.try_acquire_shared_instance("mesh", 10, "host-a", std::nullopt);
    ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "absent" : first.error().message());
    const SharedInstanceLease old = **first;
    EXPECT_EQ(old.lease_version, 1);
    EXPECT_EQ(old.acquired_at, old.last_heartbeat_at);

    // A heartbeat moves only last_heartbeat_at.
    const Timestamp later = at(old.last_heartbeat_at, 2 * SECOND);
    // Comparing the whole lease, not just the heartbeat, proves that acquired_at, the owner and
    // the version stay put.
    SharedInstanceLease beaten = old;
    beaten.last_heartbeat_at = later;
    // `old` goes on identifying the lease after this heartbeat, because the match uses name,
    // version and pid and not the times.
    EXPECT_EQ(ok(heartbeat_at(dir, old, later)), std::optional<SharedInstanceLease>(beaten));

    // Right name and version, another process: no match.
    SharedInstanceLease stranger = old;
    // Only the pid differs, so this isolates the pid part of the match.
    stranger.owner_pid = 11;
    EXPECT_EQ(ok(heartbeat_at(dir, stranger, later)), std::optional<SharedInstanceLease>(std::nullopt));

    // Another process takes the lease over once the heartbeat is stale.
    const Timestamp takeover = at(later, 31 * SECOND);
    // The takeover comes 31 s after the last heartbeat, which puts the cutoff 1 s past it. The
    // version goes from 1 to 2, and that is what shuts out the old holder below.
    const SharedInstanceLease current = lease("mesh", 20, "host-b", takeover, takeover, 2);
    EXPECT_EQ(ok(acquire_at(dir, "mesh", 20, "host-b", std::nullopt, takeover)),
              std::optional<SharedInstanceLease>(current));

    // The old holder learns it lost the lease: its heartbeat matches nothing, its release
    // deletes nothing and still succeeds.
    EXPECT_EQ(ok(dir.heartbeat_shared_instance(old)), std::optional<SharedInstanceLease>(std::nullopt));
    EXPECT_TRUE(dir.release_shared_instance_lease(old).has_value());
    // The release above reported success either way, so only this lookup shows that the new
    // holder's row survived it.
    EXPECT_EQ(ok(dir.lookup_shared_instance_lease("mesh")), std::optional<SharedInstanceLease>(current));

    EXPECT_TRUE(dir.release_shared_instance_lease(current).has_value());
    EXPECT_EQ(ok(dir.lookup_shared_instance_lease("mesh")), std::optional<SharedInstanceLease>(std::nullopt));
    // A heartbeat updates a matching row and never brings a released lease back.
    EXPECT_EQ(ok(dir.heartbeat_shared_instance(current)), std::optional<SharedInstanceLease>(std::nullopt));
  });
}

// Two leases, "whole" at a whole second and "nanos" with nanoseconds.
void acquire_fixture(DualBackends& b) {
  // These assertions leave only this helper when they fail; the calling test goes on.
  ASSERT_TRUE(sqlite_try_acquire_shared_instance_at(b.sqlite(), "whole", 1, "h", std::nullopt,
                                                    Timestamp::from_unix_seconds(1'767'225'600))
                  .has_value());
  // The stored text must cut 123456789 ns to .123456; rounding would give .123457.
  ASSERT_TRUE(sqlite_try_acquire_shared_instance_at(b.sqlite(), "nanos", 1, "h", std::nullopt,
                                                    *Timestamp::from_unix(1'767'225'600, 123'456'789))
                  .has_value());
}

TEST(SharedInstanceLeases, SqliteTimeTextAndDamagedRows) {
  DualBackends b;
  acquire_fixture(b);
  {
    auto conn = b.sqlite().lock();
    // Sorting by name puts "nanos" before "whole", which fixes the order of the expected texts.
    auto stmt = conn->prepare(
        "SELECT acquired_at || ' ' || last_heartbeat_at FROM shared_instance_leases ORDER BY instance_name");
    ASSERT_TRUE(stmt.has_value());
    std::vector<std::string> texts;
    while (stmt->step().value_or(false)) texts.emplace_back(stmt->column_text(0));
    // The whole second keeps its six zeros. Fixed width is what lets text order equal time order:
    // '.' sorts before 'Z', so a bare "00:00:00Z" would sort after "00:00:00.5Z". A failing step
    // ends the loop like the last row does and shows up here as missing texts.
    EXPECT_EQ(texts, (std::vector<std::string>{"2026-01-01T00:00:00.123456Z 2026-01-01T00:00:00.123456Z",
                                               "2026-01-01T00:00:00.000000Z 2026-01-01T00:00:00.000000Z"}));
  }
}

// `sql` damages the lease "whole", and `message` is only the start of the expected error, so it
// can stop before the parser's own wording.
struct DamagedLeaseCase {
  const char* name;
  std::string sql;
  std::string message;
};

// Where one value is under test, a case may also set other columns to readable values, so that the
// intended error is the one reported. The keyword case instead damages owner_pid and acquired_at
// together and expects the error of acquired_at, which pins down which is reported first. The pid
// 4294967295 is 2^32 - 1, too large for a signed 32-bit field.
const std::vector<DamagedLeaseCase>& damaged_lease_cases() {
  static const std::vector<DamagedLeaseCase> cases = {
      {"acquired_at not a time",
       "UPDATE shared_instance_leases SET acquired_at = 'soon' WHERE instance_name = 'whole'",
       "backend: lookup_shared_instance_lease: Conversion error from type Text at index: 3, "
       "shared_instance_leases.acquired_at \"soon\" does not read as RFC 3339: "},
      {"last_heartbeat_at without the T",
       "UPDATE shared_instance_leases SET acquired_at = '2026-01-01T00:00:00.000000Z', last_heartbeat_at = "
       "'2026-01-01 00:00:00' WHERE instance_name = 'whole'",
       "backend: lookup_shared_instance_lease: Conversion error from type Text at index: 4, "
       "shared_instance_leases.last_heartbeat_at \"2026-01-01 00:00:00\" does not read as RFC 3339: "},
      {"acquired_at a SQL keyword",
       "UPDATE shared_instance_leases SET owner_pid = 4294967295, acquired_at = 'CURRENT_TIMESTAMP' "
       "WHERE instance_name = 'whole'",
       "backend: lookup_shared_instance_lease: Conversion error from type Text at index: 3, "
       "shared_instance_leases.acquired_at \"CURRENT_TIMESTAMP\""},
      {"owner_pid past 32 bits",
       "UPDATE shared_instance_leases SET owner_pid = 4294967295, acquired_at = "
       "'2026-01-01T00:00:00.000000Z', "
       "last_heartbeat_at = '2026-01-01T00:00:00.000000Z' WHERE instance_name = 'whole'",
       "backend: lookup_shared_instance_lease: Integer 4294967295 out of range at index"},
      {"owner_hostname a blob",
       "UPDATE shared_instance_leases SET owner_pid = 7, owner_hostname = x'00' WHERE instance_name = "
       "'whole'",
       "backend: lookup_shared_instance_lease: Invalid column type Blob at index: 2, name: owner_hostname"},
  };
  return cases;
}

// A damaged value is the operation's error naming its table and column, never the current time;
// each row on a fresh SQLite store.
class SharedInstanceLeasesDamaged : public ::testing::TestWithParam<DamagedLeaseCase> {};

TEST_P(SharedInstanceLeasesDamaged, DamagedRowsNameTheirColumn) {
  const DamagedLeaseCase& c = GetParam();
  DualBackends b;
  acquire_fixture(b);
  // The damage is written by plain SQL, past the lease operations, which would not store such
  // values.
  b.sqlite_exec(c.sql);
  auto got = b.sqlite().lookup_shared_instance_lease("whole");
  ASSERT_FALSE(got.has_value()) << c.sql;
  EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedInstanceLeasesDamaged, ::testing::ValuesIn(damaged_lease_cases()),
                         morva::test::row_names(damaged_lease_cases(), &DamagedLeaseCase::name));

// Every caller races every other for each name, on separate connections: exactly one wins a
// name, whether the name is new or its lease has gone stale.
void race(std::vector<federation::FederationDirectory*> callers, federation::FederationDirectory& seeder) {
  // Names alternate between the two ways to win: even ones start without a row, odd ones with a
  // stale one.
  constexpr int NAMES = 24;
  auto name_of = [](int i) { return "race-" + std::to_string(i); };
  // Odd names hold a stale lease of pid 1 before the race.
  for (int i = 1; i < NAMES; i += 2) {
    // An hour is far beyond the 30 s default, and it is counted back from the real clock because
    // the racers use that clock.
    auto seeded =
        acquire_at(seeder, name_of(i), 1, "old", std::nullopt, at(Timestamp::now(), -3600 * SECOND));
    ASSERT_TRUE(seeded.has_value() && seeded->has_value());
  }
  // Sized once at the start, since atomics cannot be moved into a growing vector; each counter
  // starts at zero.
  std::vector<std::atomic<int>> wins(NAMES);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < callers.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it. All else is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < NAMES; ++i) {
        // Each thread has its own pid, 100 + t, even where two threads share a backend. All walk
        // the names in the same order, which keeps them competing for the same ones. Whoever comes
        // after the winner finds a heartbeat only moments old and gets none.
        auto got = callers[t]->try_acquire_shared_instance(name_of(i), static_cast<std::uint32_t>(100 + t),
                                                           "racer", std::nullopt);
        if (!got)
          ++failures;
        else if (*got)
          ++wins[i];
      }
    });
  }
  // The joins come before the counters are read and before the objects the threads refer to are
  // destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < NAMES; ++i) {
    SCOPED_TRACE(name_of(i));
    EXPECT_EQ(wins[i].load(), 1);
    auto stored = seeder.lookup_shared_instance_lease(name_of(i));
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    // A takeover makes version 2 from the seeded 1, an insert makes version 1. A higher number
    // would mean a second acquisition got through.
    EXPECT_EQ((*stored)->lease_version, i % 2 == 1 ? 2 : 1);
    // Racers have pids from 100 up, so this rules out the seeder's pid 1 as the holder.
    EXPECT_GE((*stored)->owner_pid, 100);
  }
}

TEST(SharedInstanceLeases, RacingCallersNeverBothWin) {
  DualBackends b;
  {
    SCOPED_TRACE("sqlite: two connections to one file");
    auto second = b.another_sqlite();
    ASSERT_NE(second, nullptr);
    // Four threads over two connections: some share a backend object and its lock, others meet
    // only in the database file.
    race({&b.sqlite(), second.get(), &b.sqlite(), second.get()}, b.sqlite());
  }
  // Placed after the SQLite race, so that one has already run if Postgres is not available.
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres: four pooled connections");
  // One backend passed four times is enough here, because its calls draw connections from a pool.
  race({pg, pg, pg, pg}, *pg);
}

}  // namespace directory_shared_instance_cases
}  // namespace
}  // namespace morva::persist::store
