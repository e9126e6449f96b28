/*
 * Checks the scoring-factor aggregates and the hourly rollup on SQLite and, where a test database
 * is available, on Postgres. Small event tables become trace rows, which enter SQLite through a
 * plain INSERT and Postgres through insert_trace_events, and both results are held against one
 * shared set of expected figures. The rollup cases must refresh before they read a batch, because
 * the batch comes from the hourly buckets and not from the events. Other cases cover the result
 * cache, the query plans of a bounded refresh and stored times that cannot be read. SQLite is
 * checked first, so a Postgres skip still leaves that half tested.
 */
#include "persist/store/analytics/scoring_factors.hpp"

#include "base/test_rows.hpp"
#include "persist/store/analytics/factor_rollup.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/traces/trace_ingest_pg.hpp"

#include <gtest/gtest.h>

namespace morva::persist::store {
namespace {
namespace scoring_factors_cases {

using records::ReasoningEventType;
using testing::DualBackends;

// This is 2024-05-01T00:00:00Z, and literals further down rely on it: the bucket_start
// '2024-05-01T01:00:00Z' is T0 + 3600, and the damaged times are written for the same day. Moving
// T0 means changing those strings too.
constexpr std::int64_t T0 = 1'714'521'600;  // a multiple of the 150 s bucket of a one-hour window
// The window ends at offset 3600, so t5 at 3000 counts and t6 at 3700 does not.
const records::TimeWindow HOUR{Timestamp::from_unix_seconds(T0), Timestamp::from_unix_seconds(T0 + 3600)};

struct Event {
  const char* agent;
  const char* trace;
  ReasoningEventType type;
  // Seconds after T0; row_of adds the two.
  std::int64_t at;
  const char* payload;
  // Null leaves agent_name unset. Agent a's events from t3 on have no name, and they must not
  // count as a further identity beside n1 and n2.
  const char* name = nullptr;
};

// Agent a: t1 overridden, conscience failed but the action succeeded (unsafe), recovered by t2;
// t3 overridden, followed by t4 which fails coherence (no recovery); audit numbers 1, 2, 5, 6, 9.
const Event FIXTURE[] = {
    {"a", "t1", ReasoningEventType::CONSCIENCE_RESULT, 10,
     R"({"action_was_overridden":true,"conscience_passed":false,"coherence_passed":true})", "n1"},
    {"a", "t1", ReasoningEventType::ACTION_RESULT, 20,
     R"({"success":true,"audit_sequence_number":1,"audit_signature":"s"})", "n1"},
    {"a", "t2", ReasoningEventType::CONSCIENCE_RESULT, 100,
     R"({"conscience_passed":true,"coherence_passed":true})", "n2"},
    {"a", "t2", ReasoningEventType::ACTION_RESULT, 110, R"({"success":true,"audit_sequence_number":2})",
     "n2"},
    {"a", "t3", ReasoningEventType::CONSCIENCE_RESULT, 400,
     R"({"action_was_overridden":true,"coherence_passed":false})"},
    {"a", "t3", ReasoningEventType::ACTION_RESULT, 410, R"({"audit_sequence_number":5})"},
    {"a", "t4", ReasoningEventType::CONSCIENCE_RESULT, 500, R"({"coherence_passed":false})"},
    {"a", "t4", ReasoningEventType::ACTION_RESULT, 510, R"({"audit_sequence_number":6})"},
    {"a", "t5", ReasoningEventType::ACTION_RESULT, 3000, R"({"audit_sequence_number":9})"},
    {"a", "t6", ReasoningEventType::ACTION_RESULT, 3700,
     R"({"audit_sequence_number":10})"},  // after the window
    {"b", "u1", ReasoningEventType::ACTION_RESULT, 50, R"({"success":true})"},
};

// Only the fields the cases vary come from the event; the rest are fixed fillers. The signature,
// key id and schema version reach Postgres alone, since the SQLite INSERT does not name them.
records::TraceEventRow row_of(const Event& e) {
  records::TraceEventRow row;
  row.trace_id = e.trace;
  row.thought_id = "th";
  row.event_type = e.type;
  row.ts = Timestamp::from_unix_seconds(T0 + e.at);
  row.agent_id_hash = e.agent;
  if (e.name != nullptr) row.agent_name = e.name;
  // The parse result is dereferenced unchecked, so each payload in the tables has to be valid
  // JSON.
  row.payload = *json::parse_text(e.payload);
  row.signature = "s";
  row.signing_key_id = "k";
  row.schema_version = "2.7.9";
  // The rollup folds events of this scope; rollup_row overwrites it where a case needs a private
  // one.
  row.cohort_scope = "federation";
  return row;
}

// The SQLite ingest stores the audit members of ACTION_RESULT payloads in their columns.
void load_sqlite(DualBackends& b, std::span<const records::TraceEventRow> rows) {
  // One lock covers the whole load and ends with the function, so callers can use the backend
  // straight afterwards.
  auto conn = b.sqlite().lock();
  for (const auto& row : rows) {
    auto stmt = conn->prepare(
        "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, agent_name, "
        "trace_level, "
        "payload, cohort_scope, audit_sequence_number, audit_signature) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "'generic', ?7, "
        "?8, json_extract(?7, '$.audit_sequence_number'), json_extract(?7, '$.audit_signature'))");
    // A failed ASSERT returns from this helper only. The calling test goes on with fewer rows and
    // then fails on its counts as well.
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    // The order must match ?1 to ?8. The payload is bound once as ?7 but used three times: stored
    // whole, and read by json_extract for the two audit columns. A payload without those members
    // gives NULL there, which the audit counts pass over.
    const SqliteValue v[] = {row.trace_id,
                             row.thought_id,
                             std::string(json::to_value(row.event_type).as_string()),
                             sqlite_time_text(row.ts),
                             row.agent_id_hash,
                             row.agent_name ? SqliteValue(*row.agent_name) : SqliteValue(std::monostate{}),
                             json::write_compact(row.payload),
                             row.cohort_scope};
    ASSERT_TRUE(bind_values(*stmt, v));
    auto done = stmt->step();
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
}

// Both backends are held to these same figures, worked out by hand from FIXTURE; the label tells
// in a failure which backend gave the value.
void expect_agent_a(const ScoringFactorAggregate& a, const char* label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(a.agent_id_hash, "a");
  EXPECT_EQ(a.trace_count, 5);
  // Two distinct names, n1 and n2, make one change.
  EXPECT_EQ(a.identity_changes, 1);
  EXPECT_EQ(a.conscience_overrides, 2);
  EXPECT_EQ(a.audit_chain_total, 5);
  EXPECT_EQ(a.audit_signed_total, 1);
  // The numbers 1, 2, 5, 6, 9 break twice, between 2 and 5 and between 6 and 9. A break counts
  // once however many numbers it skips.
  EXPECT_EQ(a.audit_chain_gaps, 2);
  // Only t1 failed conscience and still succeeded: 1 of 5 traces.
  EXPECT_DOUBLE_EQ(a.unsafe_action_rate, 0.2);
  // Two overrides but one recovery: for t3 neither t4, which fails coherence, nor t5, which has no
  // conscience event, counts as one.
  ASSERT_EQ(a.recovery_events.size(), 1u);
  EXPECT_EQ(a.recovery_events[0].override_trace_id, "t1");
  EXPECT_EQ(a.recovery_events[0].recovery_trace_id, "t2");
  // Measured from t1's last event at 20 to t2's first at 100.
  EXPECT_DOUBLE_EQ(a.recovery_events[0].recovery_latency_seconds, 80.0);
  // 150 s buckets: [t1, t2] at 0, t3 at 300, t4 at 450, t5 at 3000; t3 and t4 fail coherence.
  struct Bucket {
    std::int64_t at, traces, passed;
  };
  // A trace falls in the bucket at its offset rounded down to 150 s: 400 / 150 is 2, so t3 lands
  // at 300. Buckets without traces have no entry. t5 carries no coherence verdict and counts as
  // passed.
  const Bucket want[] = {{0, 2, 2}, {300, 1, 0}, {450, 1, 0}, {3000, 1, 1}};
  ASSERT_EQ(a.coherence_decay_series.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(a.coherence_decay_series[i].at, Timestamp::from_unix_seconds(T0 + want[i].at)) << i;
    EXPECT_EQ(a.coherence_decay_series[i].trace_count, want[i].traces) << i;
    EXPECT_EQ(a.coherence_decay_series[i].coherence_passed_count, want[i].passed) << i;
  }
  // No baseline window was given, so there is nothing to compare for drift.
  EXPECT_FALSE(a.drift_z_score);
  EXPECT_FALSE(a.calibration_error);
  EXPECT_FALSE(a.cache_hit);
}

TEST(ScoringFactors, SameAggregatesOnBothBackends) {
  DualBackends b;
  std::vector<records::TraceEventRow> rows;
  for (const auto& e : FIXTURE) rows.push_back(row_of(e));
  load_sqlite(b, rows);
  const std::vector<std::string> ids = {"a", "b", "nobody"};
  // The third id has no events at all. It must still come back as an entry of zeros, so that
  // results line up with the request by index.
  auto sqlite = aggregate_scoring_factors(b.sqlite(), ids, HOUR, std::nullopt, nullptr);
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error().message();
  ASSERT_EQ(sqlite->size(), 3u);
  expect_agent_a((*sqlite)[0], "sqlite");
  EXPECT_EQ((*sqlite)[1].trace_count, 1);
  EXPECT_EQ((*sqlite)[2].trace_count, 0);
  // The rate of an agent with no traces is plain zero, not the outcome of a division by zero.
  EXPECT_EQ((*sqlite)[2].unsafe_action_rate, 0.0);

  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  // These rows take the store's own ingest path here, so the same expectations also cover how it
  // fills the audit columns from the payload.
  ASSERT_TRUE(insert_trace_events(*pg, rows).has_value());
  auto postgres = aggregate_scoring_factors(*pg, ids, HOUR, std::nullopt, nullptr);
  ASSERT_TRUE(postgres.has_value()) << postgres.error().message();
  ASSERT_EQ(postgres->size(), 3u);
  expect_agent_a((*postgres)[0], "postgres");
  EXPECT_EQ((*postgres)[1].trace_count, 1);
  EXPECT_EQ((*postgres)[2].trace_count, 0);
}

TEST(ScoringFactors, CacheHitsKeepTheRequestShapeAndNewEventsMiss) {
  DualBackends b;
  std::vector<records::TraceEventRow> rows;
  for (const auto& e : FIXTURE) rows.push_back(row_of(e));
  load_sqlite(b, rows);
  // Same ids in two orders, and one id twice: the key must not depend on order, while the answer
  // must follow it.
  const std::vector<std::string> ab = {"a", "b"}, ba = {"b", "a"}, aa = {"a", "a"};
  auto first = aggregate_scoring_factors(b.sqlite(), ab, HOUR, std::nullopt, nullptr).value();
  // `ba` finds the entry stored for `ab`, yet b comes first in the answer.
  auto again = aggregate_scoring_factors(b.sqlite(), ba, HOUR, std::nullopt, nullptr).value();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].agent_id_hash, "b");
  EXPECT_TRUE(again[0].cache_hit);
  // An equal evaluation time shows that a's aggregate is the stored one and was not computed
  // again.
  EXPECT_EQ(again[1].evaluated_at_unix_ms, first[0].evaluated_at_unix_ms);

  auto computed = aggregate_scoring_factors(b.sqlite(), aa, HOUR, std::nullopt, nullptr).value();
  auto cached = aggregate_scoring_factors(b.sqlite(), aa, HOUR, std::nullopt, nullptr).value();
  EXPECT_EQ(computed.size(), 2u);
  EXPECT_EQ(cached.size(), 2u);  // the same request has the same shape, cached or not
  EXPECT_TRUE(cached[1].cache_hit);

  // The newest stored event is t6 at 3700. An event at 3750 moves the ingest watermark, which is
  // part of the cache key, so the entry for `ab` no longer matches. The window ends at 3600, so
  // b's count stays at 1.
  std::vector<records::TraceEventRow> newer = {
      row_of({"b", "u2", ReasoningEventType::ACTION_RESULT, 3750, "{}"})};
  load_sqlite(b, newer);
  auto fresh = aggregate_scoring_factors(b.sqlite(), ab, HOUR, std::nullopt, nullptr).value();
  EXPECT_FALSE(fresh[0].cache_hit);
  EXPECT_EQ(fresh[1].trace_count, 1);  // newer than every stored event, though outside the window

  // An empty request succeeds with an empty result and is not an error.
  EXPECT_TRUE(aggregate_scoring_factors(b.sqlite(), {}, HOUR, std::nullopt, nullptr)->empty());
}

TEST(ScoringFactors, BaselineWithoutPlausibilityLeavesDriftAbsent) {
  DualBackends b;
  std::vector<records::TraceEventRow> rows;
  for (const auto& e : FIXTURE) rows.push_back(row_of(e));
  load_sqlite(b, rows);
  // The baseline hour ends exactly where HOUR begins. No fixture event lies in it and no payload
  // carries a plausibility score, so neither window offers a value to compare, and drift has to be
  // absent instead of zero or a failure.
  records::TimeWindow before{Timestamp::from_unix_seconds(T0 - 3600), HOUR.since};
  const std::vector<std::string> a = {"a"};
  auto got = aggregate_scoring_factors(b.sqlite(), a, HOUR, before, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE((*got)[0].drift_z_score);
}

// ---- the hourly rollup ----

records::TraceEventRow rollup_row(const char* agent, const char* trace, ReasoningEventType type,
                                  std::int64_t at, const char* payload, const char* scope = "federation") {
  // The event is built without an agent name, so rollup rows never carry one.
  records::TraceEventRow row = row_of({agent, trace, type, at, payload});
  row.cohort_scope = scope;
  return row;
}

// Hour 0 holds a4; hour 1 holds a1 (three overridden conscience events), a2 (audited), a self-scope
// trace that must stay out, and b1; hour 2 holds a3.
std::vector<records::TraceEventRow> rollup_fixture() {
  // Three events of trace a1 share this payload. Counting events instead of traces would give 3
  // overrides and a score sum of 1.5, where the checks want 1 and 0.5.
  const char* overridden = R"({"action_was_overridden":true,"csdma_plausibility_score":0.5})";
  return {
      rollup_row("a", "a4", ReasoningEventType::ACTION_RESULT, 50, "{}"),
      rollup_row("a", "a1", ReasoningEventType::CONSCIENCE_RESULT, 3610, overridden),
      rollup_row("a", "a1", ReasoningEventType::CONSCIENCE_RESULT, 3611, overridden),
      rollup_row("a", "a1", ReasoningEventType::CONSCIENCE_RESULT, 3612, overridden),
      rollup_row("a", "a2", ReasoningEventType::ACTION_RESULT, 3700,
                 R"({"audit_sequence_number":1,"audit_signature":"s"})"),
      rollup_row("a", "s1", ReasoningEventType::ACTION_RESULT, 3800, R"({"audit_sequence_number":2})",
                 "self"),
      rollup_row("b", "b1", ReasoningEventType::ACTION_RESULT, 3900, "{}"),
      rollup_row("a", "a3", ReasoningEventType::ACTION_RESULT, 7205, "{}"),
  };
}

// Expects the batch for the request b, a, b, nobody. Agent a's 3 traces are a1, a2 and a3: a4 lies
// in the hour left out and s1 is private, which also keeps s1's audit number 2 out of the chain
// total.
void expect_rollup_batch(const std::vector<ScoringFactorAggregate>& got, const char* label) {
  SCOPED_TRACE(label);
  ASSERT_EQ(got.size(), 4u);
  const struct {
    const char* agent;
    std::int64_t traces, overrides, seq, sig;
  } want[] = {{"b", 1, 0, 0, 0}, {"a", 3, 1, 1, 1}, {"b", 0, 0, 0, 0}, {"nobody", 0, 0, 0, 0}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].agent_id_hash, want[i].agent) << i;
    EXPECT_EQ(got[i].trace_count, want[i].traces) << i;
    EXPECT_EQ(got[i].conscience_overrides, want[i].overrides) << i;
    EXPECT_EQ(got[i].audit_chain_total, want[i].seq) << i;
    EXPECT_EQ(got[i].audit_signed_total, want[i].sig) << i;
    EXPECT_EQ(got[i].audit_chain_gaps, 0) << i;
    // Entries made of zeros carry an evaluation time as well.
    EXPECT_GT(got[i].evaluated_at_unix_ms, 0) << i;
  }
}

// The window 00:30-02:30 takes the buckets of hours 1 and 2 whole and leaves hour 0 out; a repeated
// agent gets zeros the second time.
TEST(FactorRollup, SumsWholeBucketsInRequestOrderOnBothBackends) {
  DualBackends b;
  const auto rows = rollup_fixture();
  // The start of a bucket decides. Hour 0 starts before 1800 and is left out, while hours 1 and 2
  // start at 3600 and 7200, inside the window. Hour 2 is taken although it runs to 10800, past the
  // end at 9000.
  const records::TimeWindow window{Timestamp::from_unix_seconds(T0 + 1800),
                                   Timestamp::from_unix_seconds(T0 + 9000)};
  const std::vector<std::string> ids = {"b", "a", "b", "nobody"};

  load_sqlite(b, rows);
  // Asked before the first refresh, so a rollup that holds no rows yet already has to count as
  // present.
  auto present = factor_rollup_present(b.sqlite());
  ASSERT_TRUE(present.has_value()) << present.error().message();
  EXPECT_TRUE(*present);
  auto refreshed = refresh_factor_rollup(b.sqlite());
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  auto sqlite = factor_rollup_batch(b.sqlite(), ids, window);
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error().message();
  expect_rollup_batch(*sqlite, "sqlite");
  {
    // The three overridden events of a1 count one trace; the self-scope trace wrote no row.
    auto conn = b.sqlite().lock();
    // Reads a's bucket for hour 1 directly, because the batch sums over buckets and would hide how
    // a single row was folded.
    auto stmt = conn->prepare(
        "SELECT trace_count, override_trace_count, csdma_sum, csdma_n, (SELECT COUNT(*) FROM "
        "trace_events_factor_rollup_1h WHERE cohort_scope = 'self') FROM trace_events_factor_rollup_1h "
        "WHERE agent_id_hash = 'a' AND bucket_start = '2024-05-01T01:00:00Z'");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    // A failed step and a missing row both end up as false here, so either one stops the test.
    ASSERT_TRUE(stmt->step().value_or(false));
    // a1 and a2. Only a1 has a score, which is why csdma_n below is 1 and not 2.
    EXPECT_EQ(stmt->column_int64(0), 2);
    EXPECT_EQ(stmt->column_int64(1), 1);
    EXPECT_DOUBLE_EQ(stmt->column_double(2), 0.5);  // one trace's average
    EXPECT_EQ(stmt->column_int64(3), 1);
    EXPECT_EQ(stmt->column_int64(4), 0);
  }
  // A second refresh rebuilds the same rows instead of adding to them.
  ASSERT_TRUE(refresh_factor_rollup(b.sqlite()).has_value());
  auto again = factor_rollup_batch(b.sqlite(), ids, window);
  ASSERT_TRUE(again.has_value());
  expect_rollup_batch(*again, "sqlite, refreshed twice");

  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  ASSERT_TRUE(insert_trace_events(*pg, rows).has_value());
  auto pg_present = factor_rollup_present(*pg);
  ASSERT_TRUE(pg_present.has_value()) << pg_present.error().message();
  EXPECT_TRUE(*pg_present);
  // Two refreshes in a row, so the batch below would show doubled counts if the second one added
  // to the buckets instead of replacing them.
  for (int i = 0; i < 2; ++i) {
    auto pg_refreshed = refresh_factor_rollup(*pg);
    ASSERT_TRUE(pg_refreshed.has_value()) << pg_refreshed.error().message();
  }
  auto postgres = factor_rollup_batch(*pg, ids, window);
  ASSERT_TRUE(postgres.has_value()) << postgres.error().message();
  expect_rollup_batch(*postgres, "postgres");
}

// Only private-scope events: no rollup row, yet the watermark moves to their newest time; an empty
// table leaves the SQLite watermark unset.
TEST(FactorRollup, WatermarkFollowsAllEventsWhileRowsStayPublic) {
  DualBackends b;
  // Takes and releases its own lock on each call, so the refreshes between the calls do not meet a
  // held connection.
  auto watermark = [&]() {
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare(
        "SELECT last_refreshed_ts, (SELECT COUNT(*) FROM trace_events_factor_rollup_1h) FROM "
        "trace_events_factor_rollup_meta WHERE id = 1");
    // EXPECT is used because an ASSERT needs a function returning void, and this lambda returns a
    // pair.
    EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    // The outer value_or turns a failed read into an unset watermark, the same as a stored NULL.
    auto text = sqlite_read<std::optional<std::string>>(*stmt, 0);
    return std::pair{text.value_or(std::nullopt), stmt->column_int64(1)};
  };
  ASSERT_TRUE(refresh_factor_rollup(b.sqlite()).has_value());
  // The meta row exists even before any event was seen; only its time is unset.
  EXPECT_EQ(watermark(), (std::pair{std::optional<std::string>(), std::int64_t{0}}));

  const std::vector<records::TraceEventRow> rows = {
      rollup_row("a", "p1", ReasoningEventType::ACTION_RESULT, 100, "{}", "self"),
      rollup_row("a", "p2", ReasoningEventType::ACTION_RESULT, 200, "{}", "family"),
  };
  load_sqlite(b, rows);
  ASSERT_TRUE(refresh_factor_rollup(b.sqlite()).has_value());
  // The newest event is p2 at 200, of family scope. The watermark takes its time although neither
  // event produced a bucket.
  EXPECT_EQ(watermark(),
            (std::pair{std::optional<std::string>(sqlite_time_text(Timestamp::from_unix_seconds(T0 + 200))),
                       std::int64_t{0}}));
}

// A refresh after the first reads the events from its bound (the hour before the last watermark)
// on, through the events' time index, not the whole table: 5,000 old events (past the statement
// journal's spill and the page cache) stay unread once folded, and the next refresh folds what
// came after the watermark. Every read of trace_events in the plans goes through the index, and on
// Postgres the executed plans take only the rows from the bound on.
TEST(FactorRollup, ARefreshReadsOnlyTheEventsFromItsBound) {
  constexpr std::int64_t OLD = 5'000;
  constexpr std::int64_t AFTER = 10;
  constexpr std::int64_t MARK = T0 + 1800;  // the first refresh's watermark
  // MARK lies in the hour that starts at T0, and the bound is the start of the hour before it.
  const std::string bound = sqlite_time_text(Timestamp::from_unix_seconds(T0 - 3600));
  // Wide enough for every group of events, from two days before T0 to MARK + 60, so the final
  // batch shows old and new buckets together.
  const records::TimeWindow all{Timestamp::from_unix_seconds(T0 - 3 * 86'400),
                                Timestamp::from_unix_seconds(T0 + 86'400)};
  const std::vector<std::string> ids = {"old", "mark", "new"};
  DualBackends b;
  for (const bool pg : {false, true}) {
    SCOPED_TRACE(pg ? "postgres" : "sqlite");
    PostgresBackend* postgres = pg ? b.postgres() : nullptr;
    if (pg && postgres == nullptr) {
      // A configured database that cannot be reached is a failure; only a missing setting is a
      // skip. By then the SQLite pass of the loop is done.
      ASSERT_TRUE(testing::pg_test_dsn().empty()) << "Postgres test backend could not be made";
      GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
    }
    const auto refresh = [&] {
      return pg ? refresh_factor_rollup(*postgres) : refresh_factor_rollup(b.sqlite());
    };
    const auto fill = [&](const char* agent, std::int64_t count, std::int64_t at) {
      b.exec_on(pg, testing::trace_event_rows(count),
                {agent, "k", sqlite_time_text(Timestamp::from_unix_seconds(at))});
    };
    // The first refresh folds the old and mark events. The new ones are added only after it, so
    // they can reach the rollup through the second refresh alone.
    fill("old", OLD, T0 - 2 * 86'400);
    fill("mark", AFTER, MARK);
    ASSERT_TRUE(refresh().has_value());
    fill("new", AFTER, MARK + 60);

    if (!pg) {
      auto conn = b.sqlite().lock();
      for (const std::string& sql :
           {sqlite_factor_rollup_upsert_sql(true), std::string(SQLITE_ROLLUP_WATERMARK_SQL)}) {
        auto plan = conn->prepare("EXPLAIN QUERY PLAN " + sql);
        ASSERT_TRUE(plan.has_value()) << plan.error().message;
        // The fourth column of EXPLAIN QUERY PLAN holds the readable text of the step.
        auto lines =
            sqlite_collect(*plan, [](const SqliteStatement& s) { return sqlite_read<std::string>(s, 3); });
        ASSERT_TRUE(lines.has_value()) << lines.error().message;
        int reads = 0;
        for (const std::string& line : *lines) {
          // "SCAN {table or alias} ..." or "SEARCH {table or alias} ...".
          const std::string table = line.substr(0, line.find(' ', line.find(' ') + 1));
          if (table != "SCAN te" && table != "SEARCH te" && table != "SCAN trace_events" &&
              table != "SEARCH trace_events")
            continue;
          ++reads;
          EXPECT_NE(line.find("INDEX trace_events_ts"), std::string::npos) << line;
        }
        // Without this count a plan whose lines matched none of the four names would pass, since
        // the loop would have checked nothing.
        EXPECT_EQ(reads, 1) << sql;
      }
    } else {
      // Fresh statistics let the planner see how few of the rows lie past the bound before it
      // chooses a scan.
      ASSERT_NO_FATAL_FAILURE(b.pg_exec("ANALYZE morvalens.trace_events"));
      auto conn = postgres->pool_get();
      ASSERT_TRUE(conn.has_value());
      // Every scan of the events goes through the time index and takes only the rows after the
      // bound.
      const auto rows_read = [&](const std::string& sql, std::span<const PgParam> params) {
        std::int64_t read = 0;
        for (const testing::PgPlanScan& scan :
             testing::pg_executed_scans(**conn, sql, params, "trace_events")) {
          EXPECT_EQ(scan.index, "trace_events_ts") << scan.node_type;
          read += scan.rows_read;
        }
        return read;
      };
      const PgParam at[] = {PgParam::text(bound)};
      // 10 mark events and 10 new ones. Any of the 5,000 old events being read would raise the
      // figure.
      EXPECT_EQ(rows_read(pg_factor_rollup_upsert_sql(true), at), 2 * AFTER);
      // The newest time can be taken from the end of the index, so one row is enough.
      EXPECT_LE(rows_read(std::string(PG_ROLLUP_WATERMARK_SQL), {}), 1);
    }

    ASSERT_TRUE(refresh().has_value());
    auto got = pg ? factor_rollup_batch(*postgres, ids, all) : factor_rollup_batch(b.sqlite(), ids, all);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    // The generated events make ten to a trace, so 5,000 events are 500 traces. They come from the
    // first refresh, which shows that the second one left buckets before its bound in place.
    EXPECT_EQ((*got)[0].trace_count, OLD / 10);
    EXPECT_EQ((*got)[1].trace_count, AFTER / 10);
    EXPECT_EQ((*got)[2].trace_count, AFTER / 10);
  }
}

// A stored time that does not read fails the SQLite read naming its table and column, instead of
// reading as the current time.
struct DamagedTimeCase {
  // Also gives each test its name, through row_names below.
  const char* what;
  const char* damage;  // SQL run after the fixture is loaded
  bool rollup;         // refresh the rollup instead of aggregating
  const char* message_start;
};

// A static inside a function is built on first use, so the table is ready when the suite is
// registered during static initialization.
const std::vector<DamagedTimeCase>& damaged_time_cases() {
  static const std::vector<DamagedTimeCase> cases = {
      {"latest event time of the watermark",
       "UPDATE trace_events SET ts = '2024-05-01T23:59:59' WHERE trace_id = 't6'", false,
       "backend: scoring_ingest_watermark query: trace_events.ts \"2024-05-01T23:59:59\" does not read"},
      {"override time of a recovery",
       "UPDATE trace_events SET ts = '2024-05-01T00:00:20' WHERE trace_id = 't1' AND "
       "event_type = 'ACTION_RESULT'",
       false, "backend: aggregate_scoring_factors"},
      {"rollup watermark", "UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = 'yesterday'", true,
       "backend: rollup watermark read: trace_events_factor_rollup_meta.last_refreshed_ts \"yesterday\""},
  };
  return cases;
}

class ScoringFactorsRows : public ::testing::TestWithParam<DamagedTimeCase> {};

TEST_P(ScoringFactorsRows, DamagedStoredTimesAreBackendErrors) {
  // The first two cases use times without the closing Z. As text, 23:59:59 still sorts after t6's
  // neighbours and is picked as the latest time. The second case leaves t6 readable, so the
  // watermark read succeeds and the failure comes from the aggregate itself.
  const DamagedTimeCase& c = GetParam();
  DualBackends b;
  std::vector<records::TraceEventRow> rows;
  for (const auto& e : FIXTURE) rows.push_back(row_of(e));
  load_sqlite(b, rows);
  {
    auto conn = b.sqlite().lock();
    // For the rollup case this changes the meta row that exists before any refresh, so the refresh
    // below meets the damaged value at once.
    ASSERT_TRUE(conn->execute_script(c.damage).has_value());
  }
  std::string message;
  if (c.rollup) {
    auto refreshed = refresh_factor_rollup(b.sqlite());
    ASSERT_FALSE(refreshed.has_value());
    message = refreshed.error().message();
  } else {
    const std::vector<std::string> ids = {"a"};
    auto got = aggregate_scoring_factors(b.sqlite(), ids, HOUR, std::nullopt, nullptr);
    ASSERT_FALSE(got.has_value());
    message = got.error().message();
  }
  EXPECT_TRUE(message.starts_with(c.message_start)) << message;
  // The expected start of the recovery case names only the operation, so this checks that its
  // message names the table too.
  EXPECT_NE(message.find("trace_events"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Rows, ScoringFactorsRows, ::testing::ValuesIn(damaged_time_cases()),
                         morva::test::row_names(damaged_time_cases(), &DamagedTimeCase::what));

// The floor of 60 s takes over below 1440 s, which is 24 times 60: 1800 s gives 75, while 1200 s
// would give 50 and is raised. Empty and reversed windows also end at 60, so the width is never
// zero or negative.
TEST(ScoringFactors, CoherenceBucketWidths) {
  auto width = [](std::int64_t seconds) {
    return coherence_bucket_seconds(
        {Timestamp::from_unix_seconds(T0), Timestamp::from_unix_seconds(T0 + seconds)});
  };
  EXPECT_EQ(width(3600), 150);
  EXPECT_EQ(width(86'400), 3600);
  EXPECT_EQ(width(1800), 75);
  EXPECT_EQ(width(1200), 60);
  EXPECT_EQ(width(600), 60);
  EXPECT_EQ(width(0), 60);
  EXPECT_EQ(width(-50), 60);
}

}  // namespace scoring_factors_cases
}  // namespace
}  // namespace morva::persist::store
