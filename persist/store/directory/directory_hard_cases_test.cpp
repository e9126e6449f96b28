// Hard cases on both backends: one row per id whatever is recorded again, newest-first listings
// with their filters, absent keys, the SQLite time text, and damaged stored rows.
#include "base/test_rows.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_hard_cases_cases {

using records::HardCaseEvent;
using testing::DualBackends;

// T2 lies half a second after T1 and T3 a hundred seconds after it, so T1 < T2 < T3, and T2 is the
// one time here with a fraction of a second.
const Timestamp T1 = Timestamp::from_unix_seconds(1'700'000'000);
const Timestamp T2 = Timestamp::from_unix_millis(1'700'000'000'500);
const Timestamp T3 = Timestamp::from_unix_seconds(1'700'000'100);

// Target and subject are filled in unless a caller passes std::nullopt, which records the key as
// absent. The detail is always {"n": 1}, so a test can rebuild a stored event with the same
// arguments and compare it whole.
HardCaseEvent event(std::string id, std::string kind, Timestamp at, std::optional<std::string> target = "grp",
                    std::optional<std::string> subject = "mem") {
  return {std::move(id),
          std::move(kind),
          std::move(target),
          std::move(subject),
          json::Value(json::Object{{"n", json::Value(1)}}),
          at};
}

// A failed listing becomes a one-element list holding its error message, so the caller's
// comparison fails with the reason printed rather than reading a result that has no value.
std::vector<std::string> ids_of(const federation::Result<std::vector<HardCaseEvent>>& listed) {
  std::vector<std::string> out;
  if (!listed) return {listed.error().message()};
  for (const auto& e : *listed) out.push_back(e.event_id);
  return out;
}

// The ASSERT and SKIP macros return from this function only, not from the test that called it. The
// SQLite half has already run by the time a skip is raised.
void on_both(DualBackends& b, const std::function<void(federation::FederationDirectory&)>& body) {
  {
    SCOPED_TRACE("sqlite");
    body(b.sqlite());
  }
  PostgresBackend* pg = b.postgres();
  // A missing backend is a skip only when no DSN is configured; with a DSN set it is a failure, so
  // a broken Postgres setup cannot pass as a skipped one.
  if (pg == nullptr) {
    ASSERT_TRUE(testing::pg_test_dsn().empty()) << "Postgres test backend could not be made";
    GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
  }
  SCOPED_TRACE("postgres");
  body(*pg);
}

// Four events, "b" written twice (the first record of an id fixes its row).
void record_fixture(federation::FederationDirectory& dir) {
  // The events are written as b, a, c, d but list as d, b, a, c, so insertion order cannot pass
  // for the sorted order.
  ASSERT_TRUE(dir.record_hard_case(event("b", "witness_equivocation", T2)).has_value());
  ASSERT_TRUE(dir.record_hard_case(event("a", "consent_sla_breach", T2)).has_value());
  ASSERT_TRUE(
      dir.record_hard_case(event("c", "consent_sla_breach", T1, std::nullopt, std::nullopt)).has_value());
  ASSERT_TRUE(dir.record_hard_case(event("d", "consent_sla_breach", T3)).has_value());
  // The first record of an id fixes its row.
  HardCaseEvent other = event("b", "consent_sla_breach", T3, "x", "y");
  // The second "b" differs in every column but its id. Had it replaced the row, the unfiltered ids
  // would still read d, b, a, c, since b at T3 ties with d and sorts after it; the whole-row
  // comparison and the kind and since filters are what reveal an overwrite.
  other.detail = json::Value(json::Object{});
  ASSERT_TRUE(dir.record_hard_case(other).has_value());
}

TEST(HardCases, RecordOnceListNewestFirstWithFilters) {
  DualBackends b;
  on_both(b, [](federation::FederationDirectory& dir) {
    record_fixture(dir);
    auto all = dir.list_hard_case_events(std::nullopt, std::nullopt);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 4u);
    // Index 1 is "b" with its first kind, time, keys and detail; index 3 is "c", whose two absent
    // keys must come back absent, not as empty strings.
    EXPECT_EQ((*all)[1], event("b", "witness_equivocation", T2));
    EXPECT_EQ((*all)[3], event("c", "consent_sla_breach", T1, std::nullopt, std::nullopt));
  });
}

struct FilterCase {
  const char* name;
  std::optional<std::string_view> kind;
  std::optional<Timestamp> since;
  // Expected ids in listing order, not as a set.
  std::vector<std::string> ids;
};

// The since rows use T2, the time shared by "a" and "b": both stay because the bound is >=, while
// "c" at T1 drops out. Kind and since together bind as parameters 1 and 2, whereas since alone
// takes number 1.
const std::vector<FilterCase>& filter_cases() {
  static const std::vector<FilterCase> cases = {
      {"all: equal times by descending id", std::nullopt, std::nullopt, {"d", "b", "a", "c"}},
      {"one kind", "consent_sla_breach", std::nullopt, {"d", "a", "c"}},
      {"since is inclusive", std::nullopt, T2, {"d", "b", "a"}},
      {"kind and since", "consent_sla_breach", T2, {"d", "a"}},
      {"a kind with no events", "nothing", std::nullopt, {}},
  };
  return cases;
}

// One set of backends for the table, the events recorded once on each (the rows only read).
class HardCaseFilters : public testing::DualBackendRows<FilterCase> {};

TEST_P(HardCaseFilters, ListNewestFirst) {
  const FilterCase& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& dir) {
    // Whichever row runs first on a directory records the fixture, so a single row can also be run
    // alone.
    if (first_use(&dir)) record_fixture(dir);
    EXPECT_EQ(ids_of(dir.list_hard_case_events(c.kind, c.since)), c.ids);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, HardCaseFilters, ::testing::ValuesIn(filter_cases()),
                         morva::test::row_names(filter_cases(), &FilterCase::name));

TEST(HardCases, SqliteTimeTextAndDamagedRows) {
  DualBackends b;
  ASSERT_TRUE(b.sqlite().record_hard_case(event("whole", "k", T1)).has_value());
  ASSERT_TRUE(b.sqlite().record_hard_case(event("half", "k", T2)).has_value());
  {
    // The inner block limits how long the connection is held.
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare("SELECT emitted_at FROM hard_case_events ORDER BY event_id");
    ASSERT_TRUE(stmt.has_value());
    // A failing step ends the loop just as the last row does; the comparison below then fails on
    // the missing texts.
    std::vector<std::string> texts;
    while (stmt->step().value_or(false)) texts.emplace_back(stmt->column_text(0));
    // "half" sorts before "whole" by id, so the fractional time comes first. Within one second '+'
    // sorts before '.', so the whole second precedes the half second as text, just as it does in
    // time.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"2023-11-14T22:13:20.500+00:00", "2023-11-14T22:13:20+00:00"}));
  }
}

struct DamagedCase {
  const char* column;
  std::string sql;
  std::string message;
};

// The indexes count the selected columns from zero: detail is 4 and emitted_at is 5. The second
// row also writes a readable detail, leaving the time as the only damaged value.
const std::vector<DamagedCase>& damaged_cases() {
  static const std::vector<DamagedCase> cases = {
      {"detail", "UPDATE hard_case_events SET detail = 'not json' WHERE event_id = 'half'",
       "backend: list_hard_case_events: Conversion error from type Text at index: 4, hard_case_events.detail "
       "\"not json\" does not read: "},
      {"emitted_at",
       "UPDATE hard_case_events SET detail = '{}', emitted_at = 'yesterday' WHERE event_id = 'half'",
       "backend: list_hard_case_events: Conversion error from type Text at index: 5, "
       "hard_case_events.emitted_at "
       "\"yesterday\" does not read"},
  };
  return cases;
}

// A damaged value is reported with its table and column, never read as {} or as now; each row
// on a fresh SQLite store.
class HardCasesSqliteDamaged : public ::testing::TestWithParam<DamagedCase> {};

// One unreadable row fails the whole listing; the intact "whole" event is not returned as a
// partial result.
TEST_P(HardCasesSqliteDamaged, DamagedRowsNameTheirColumn) {
  const DamagedCase& c = GetParam();
  DualBackends b;
  ASSERT_TRUE(b.sqlite().record_hard_case(event("whole", "k", T1)).has_value());
  ASSERT_TRUE(b.sqlite().record_hard_case(event("half", "k", T2)).has_value());
  b.sqlite_exec(c.sql);
  auto listed = b.sqlite().list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_FALSE(listed.has_value()) << c.sql;
  // Only the start is compared, since the detail message goes on after its final colon.
  EXPECT_TRUE(listed.error().message().starts_with(c.message)) << listed.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, HardCasesSqliteDamaged, ::testing::ValuesIn(damaged_cases()),
                         morva::test::row_names(damaged_cases(), &DamagedCase::column));

}  // namespace directory_hard_cases_cases
}  // namespace
}  // namespace morva::persist::store
