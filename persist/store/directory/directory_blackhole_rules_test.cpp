// The blackhole rules on both backends: the identity-length refusal, what an upsert keeps and
// replaces, hit counting, the prune boundary, the listing order; damaged stored values on SQLite,
// and concurrent first upserts on Postgres.
#include "base/test_rows.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/store/directory/peers/directory_peers_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_blackhole_rules_cases {

using records::BlackholeRecord;
using records::federation::InvalidArgument;
using testing::BackendUnderTest;

// All 16 bytes are equal, so a test can tell listed rules apart by looking at identity_hash[0].
Bytes identity(std::uint8_t n) { return Bytes(16, n); }

// A fixed whole second. The prune tests pass their times explicitly, so their outcome does not
// depend on the clock of the machine.
const Timestamp T0 = Timestamp::from_unix_seconds(1'900'000'000);

// Recomputes the hash from a row as it was read back. It matches the stored one only if the store
// hashed exactly what it wrote.
std::string hash_of(const BlackholeRecord& r) {
  return records::row_hash_of_value(records::blackhole_hashed_body(r));
}

// On a failed listing this records the failure and returns an empty list, so callers check the
// size with ASSERT before they index into it.
std::vector<BlackholeRecord> listed(const BackendUnderTest& t) {
  auto rules = t.rules().blackhole_list();
  EXPECT_TRUE(rules.has_value()) << rules.error().message();
  return rules.value_or(std::vector<BlackholeRecord>{});
}

class BlackholeRulesTest : public testing::PeerGroupTest {};

TEST_F(BlackholeRulesTest, IdentityHashMustBeSixteenBytes) {
  on_both([](const BackendUnderTest& t) {
    const auto& rules = t.rules();
    // Empty, one byte short and one byte long: the check has to be for equality, not for a minimum
    // or a maximum.
    for (std::size_t length : {0, 15, 17}) {
      const Bytes bad(length, 1);
      const std::string expected =
          "invalid argument: identity_hash must be 16 bytes, got " + std::to_string(length);
      // The initializer list runs all three calls before the first assertion. The empty listing
      // after the loop then shows that no refused upsert left a row.
      for (auto result : {rules.blackhole_upsert(bad, std::nullopt, std::nullopt),
                          rules.blackhole_remove(bad), rules.blackhole_record_hit(bad)}) {
        ASSERT_FALSE(result.has_value()) << length;
        EXPECT_TRUE(result.error().is<InvalidArgument>());
        EXPECT_EQ(result.error().message(), expected);
      }
    }
    EXPECT_TRUE(listed(t).empty());
  });
}

TEST_F(BlackholeRulesTest, UpsertKeepsAddedAtAndHitsAndRehashes) {
  on_both([](const BackendUnderTest& t) {
    const auto& rules = t.rules();
    const Timestamp before = Timestamp::now();
    ASSERT_TRUE(rules.blackhole_upsert(identity(1), T0, "spam").has_value());
    std::vector<BlackholeRecord> now = listed(t);
    ASSERT_EQ(now.size(), 1u);
    const BlackholeRecord first = now[0];
    EXPECT_EQ(first.hits, 0);
    EXPECT_EQ(first.until, T0);
    EXPECT_EQ(first.reason, std::optional<std::string>("spam"));
    // Compared in microseconds because the Postgres backend cuts the finer digits of now. A
    // full-precision comparison could find added_at slightly earlier than before.
    EXPECT_GE(first.added_at.unix_micros(), before.unix_micros());
    EXPECT_EQ(first.persist_row_hash, hash_of(first));

    ASSERT_TRUE(rules.blackhole_record_hit(identity(1)).has_value());
    ASSERT_TRUE(rules.blackhole_record_hit(identity(1)).has_value());
    // identity(9) was never inserted; the size check on the next listing shows that a hit does not
    // create a rule.
    ASSERT_TRUE(rules.blackhole_record_hit(identity(9)).has_value()) << "a hit on no rule changes nothing";
    now = listed(t);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].hits, 2);
    EXPECT_EQ(now[0].persist_row_hash, first.persist_row_hash) << "hits are not hashed";

    // Only until and reason change here, by 60 seconds and one word. The added_at and the two hits
    // must come through, while the hash must change.
    ASSERT_TRUE(rules.blackhole_upsert(identity(1), Timestamp::from_unix_seconds(1'900'000'060), "flood")
                    .has_value());
    const BlackholeRecord second = listed(t).at(0);
    EXPECT_EQ(second.added_at, first.added_at);
    EXPECT_EQ(second.hits, 2);
    EXPECT_EQ(second.reason, std::optional<std::string>("flood"));
    EXPECT_NE(second.persist_row_hash, first.persist_row_hash);
    EXPECT_EQ(second.persist_row_hash, hash_of(second));

    // Empty values replace the stored ones rather than meaning "leave as it is", so this turns a
    // timed rule into one without an end.
    ASSERT_TRUE(rules.blackhole_upsert(identity(1), std::nullopt, std::nullopt).has_value());
    const BlackholeRecord permanent = listed(t).at(0);
    EXPECT_EQ(permanent.until, std::nullopt);
    EXPECT_EQ(permanent.reason, std::nullopt);
    EXPECT_EQ(permanent.persist_row_hash, hash_of(permanent));

    ASSERT_TRUE(rules.blackhole_remove(identity(1)).has_value());
    ASSERT_TRUE(rules.blackhole_remove(identity(1)).has_value()) << "removing no rule succeeds";
    EXPECT_TRUE(listed(t).empty());
  });
}

TEST_F(BlackholeRulesTest, PruneDeletesOnlyRulesEndedBeforeNow) {
  on_both([](const BackendUnderTest& t) {
    const auto& rules = t.rules();
    // T0 plus half a second, which gives one rule a fractional end time beside the whole-second
    // ones.
    const Timestamp half = Timestamp::from_unix_micros(T0.unix_micros() + 500'000);
    ASSERT_TRUE(
        rules.blackhole_upsert(identity(1), T0, std::nullopt).has_value());  // ends exactly now: stays
    ASSERT_TRUE(rules.blackhole_upsert(identity(2), Timestamp::from_unix_seconds(1'899'999'999), std::nullopt)
                    .has_value());
    ASSERT_TRUE(rules.blackhole_upsert(identity(3), std::nullopt, "forever").has_value());
    ASSERT_TRUE(rules.blackhole_upsert(identity(4), half, std::nullopt).has_value());
    EXPECT_EQ(listed(t).size(), 4u) << "expired rules stay listed until a prune";

    // Of the four rules only number 2, ending one second before T0, is strictly earlier. Number 1
    // ends exactly at T0, number 3 has no end and number 4 ends later.
    auto pruned = rules.blackhole_prune_expired(T0);
    ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
    EXPECT_EQ(*pruned, 1u);
    std::vector<BlackholeRecord> left = listed(t);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].identity_hash[0], 1) << "oldest added_at first";
    EXPECT_EQ(left[1].identity_hash[0], 3);
    EXPECT_EQ(left[2].identity_hash[0], 4);

    // The time is T0 + 1.5 s, so rule 1 (T0) and rule 4 (T0 + 0.5 s) both go. On SQLite this
    // compares text with and without a fraction.
    EXPECT_EQ(*rules.blackhole_prune_expired(Timestamp::from_unix_micros(half.unix_micros() + 1'000'000)), 2u)
        << "a fraction sorts in time order";
    // Only the rule without an end is left, and no time however late removes it.
    EXPECT_EQ(*rules.blackhole_prune_expired(Timestamp::from_unix_seconds(4'000'000'000)), 0u);
    ASSERT_EQ(listed(t).size(), 1u);
    EXPECT_EQ(listed(t)[0].reason, std::optional<std::string>("forever"));
  });
}

// damage is SQL without a WHERE clause, which is enough because the store holds a single rule.
// expected is a part of the message, not all of it.
struct DamagedRuleCase {
  const char* name;
  const char* damage;
  const char* expected;
};

// The suite instantiation calls this twice, once for the values and once for the names; the static
// vector gives both the same rows.
const std::vector<DamagedRuleCase>& damaged_rule_cases() {
  static const std::vector<DamagedRuleCase> cases = {
      {"added_at", "UPDATE blackhole_rules SET added_at = 'soon'",
       "blackhole_rules.added_at \"soon\" does not read"},
      {"until", "UPDATE blackhole_rules SET until = '2026-13-01T00:00:00Z'", "blackhole_rules.until"},
      {"identity length", "UPDATE blackhole_rules SET identity_hash = x'0102'",
       "blackhole_rules.identity_hash holds 2 bytes, expected 16"},
  };
  return cases;
}

// Each row damages a fresh SQLite store.
class BlackholeRulesSqliteDamage : public ::testing::TestWithParam<DamagedRuleCase> {};

TEST_P(BlackholeRulesSqliteDamage, SqliteDamagedRowsFailTheListing) {
  const DamagedRuleCase& c = GetParam();
  testing::DualBackends b;
  // A healthy rule is written first, so the failure of the listing can only come from the damage
  // that follows.
  ASSERT_TRUE(b.sqlite().blackhole_upsert(identity(1), T0, std::nullopt).has_value());
  b.sqlite_exec(c.damage);
  auto rules = b.sqlite().blackhole_list();
  ASSERT_FALSE(rules.has_value()) << c.name;
  EXPECT_TRUE(rules.error().message().starts_with("backend: blackhole_list sqlite: "))
      << rules.error().message();
  EXPECT_TRUE(rules.error().message().find(c.expected) != std::string::npos) << rules.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, BlackholeRulesSqliteDamage, ::testing::ValuesIn(damaged_rule_cases()),
                         morva::test::row_names(damaged_rule_cases(), &DamagedRuleCase::name));

TEST_F(BlackholeRulesTest, SqliteDamagedAddedAtIsNotReplacedByNow) {
  testing::DualBackends b;
  ASSERT_TRUE(b.sqlite().blackhole_upsert(identity(1), T0, std::nullopt).has_value());
  b.sqlite_exec("UPDATE blackhole_rules SET added_at = 'soon'");
  // The upsert itself carries no bad value; it fails because it has to read the damaged added_at
  // before it can write.
  auto upsert = b.sqlite().blackhole_upsert(identity(1), std::nullopt, std::nullopt);
  ASSERT_FALSE(upsert.has_value()) << "a damaged added_at is not replaced by now";
  EXPECT_TRUE(
      upsert.error().message().starts_with("backend: blackhole_upsert sqlite: blackhole_rules.added_at"))
      << upsert.error().message();
}

TEST_F(BlackholeRulesTest, PostgresConcurrentFirstUpsertsBothSucceed) {
  testing::DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  constexpr int WRITERS = 4;
  std::vector<std::thread> writers;
  for (int i = 0; i < WRITERS; ++i) {
    // i is captured by value because the loop changes it while the threads run. The distinct
    // reasons make each writer's hash different.
    writers.emplace_back([pg, i] {
      auto done = pg->blackhole_upsert(identity(1), std::nullopt, "writer " + std::to_string(i));
      EXPECT_TRUE(done.has_value()) << done.error().message();
    });
  }
  // All writers must have ended before the listing, and a std::thread that is destroyed while
  // joinable would terminate the program.
  for (auto& w : writers) w.join();
  auto rules = pg->blackhole_list();
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 1u);
  // Which writer came last is open, so the test does not name a reason. It checks that the hash
  // belongs to the values that ended up in the row.
  EXPECT_EQ(rules->at(0).persist_row_hash, hash_of(rules->at(0)));
}

}  // namespace directory_blackhole_rules_cases
}  // namespace
}  // namespace morva::persist::store
