/*
 * Loads the same events into SQLite and Postgres and checks that temporal_drift gives the same
 * figures on both. The fixture rows are turned into trace events, written by a raw INSERT on
 * SQLite and by the store's ingest on Postgres, then read back for two adjoining one-day windows.
 * Expected values are computed separately from the raw scores, with one figure also pinned as a
 * number. A second test covers a score that is not a number, which the two backends handle at
 * different points.
 */
#include "persist/store/analytics/temporal_drift.hpp"

#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/traces/trace_ingest_pg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace morva::persist::store {
namespace {
namespace temporal_drift_cases {

using records::ReasoningEventType;
using testing::DualBackends;

constexpr std::int64_t DAY = 86'400;
const records::TimeWindow BASELINE{Timestamp::from_unix_seconds(1'714'521'600),
                                   Timestamp::from_unix_seconds(1'714'521'600 + DAY)};
// Starts at the instant the baseline ends. Windows include their start and exclude their end, so
// no event falls into both.
const records::TimeWindow COMPARISON{BASELINE.until, Timestamp::from_unix_seconds(1'714'521'600 + 2 * DAY)};

// The default cohort scope is one that a null caller may read; a fixture row overrides it to test
// that a row is hidden.
struct Event {
  ReasoningEventType type;
  std::int64_t at;  // seconds after the baseline's start
  const char* payload;
  const char* cohort_scope = "federation";
};

// Baseline csdma 1, 2, 3 and comparison 2, 4, 6; idma_k_eff 0.5 then 0.8; dsdma in the baseline only;
// one comparison value in a 'self' row that an anonymous caller may not read.
const Event FIXTURE[] = {
    {ReasoningEventType::DMA_RESULTS, 100, R"({"csdma_plausibility_score":1,"dsdma_domain_alignment":0.4})"},
    {ReasoningEventType::DMA_RESULTS, 200, R"({"csdma_plausibility_score":2})"},
    {ReasoningEventType::DMA_RESULTS, 300, R"({"csdma_plausibility_score":3})"},
    {ReasoningEventType::DMA_RESULTS, DAY + 100, R"({"csdma_plausibility_score":2})"},
    {ReasoningEventType::DMA_RESULTS, DAY + 200, R"({"csdma_plausibility_score":4})"},
    {ReasoningEventType::DMA_RESULTS, DAY + 300, R"({"csdma_plausibility_score":6})"},
    {ReasoningEventType::DMA_RESULTS, DAY + 400, R"({"csdma_plausibility_score":100})", "self"},
    {ReasoningEventType::IDMA_RESULT, 400, R"({"idma_k_eff":0.5})"},
    {ReasoningEventType::IDMA_RESULT, DAY + 500, R"({"idma_k_eff":0.8})"},
    {ReasoningEventType::IDMA_RESULT, 2 * DAY + 10, R"({"idma_k_eff":50})"},  // after both windows
};

// The index makes each trace id unique, which keeps the rows apart although thought, agent and
// signature are the same. The payload is dereferenced unchecked, so it must be valid JSON.
records::TraceEventRow row_of(const Event& e, int i) {
  records::TraceEventRow row;
  row.trace_id = "t" + std::to_string(i);
  row.thought_id = "th";
  row.event_type = e.type;
  row.ts = Timestamp::from_unix_seconds(BASELINE.since.unix_seconds() + e.at);
  row.agent_id_hash = "agent";
  row.payload = *json::parse_text(e.payload);
  row.signature = "s";
  row.signing_key_id = "k";
  row.schema_version = "2.7.9";
  row.cohort_scope = e.cohort_scope;
  return row;
}

// The connection lock is held until this returns, before temporal_drift takes its own. A failed
// ASSERT leaves only this helper; the calling test goes on.
void load_sqlite(DualBackends& b, std::span<const records::TraceEventRow> rows) {
  auto conn = b.sqlite().lock();
  for (const auto& row : rows) {
    // A direct INSERT does not pass through the ingest, so it can also store a payload whose score
    // is a string.
    auto stmt = conn->prepare(
        "INSERT INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, "
        "trace_level, "
        "payload, signature, signing_key_id, schema_version, cohort_scope) VALUES (?1, ?2, ?3, 0, ?4, ?5, "
        "'generic', "
        "?6, ?7, ?8, ?9, ?10)");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    // The order follows ?1 to ?10; attempt_index and trace_level are literals in the statement and
    // have no entry here. The event type is stored by its JSON name, the text the drift query
    // compares with.
    const SqliteValue v[] = {row.trace_id,
                             row.thought_id,
                             std::string(json::to_value(row.event_type).as_string()),
                             sqlite_time_text(row.ts),
                             row.agent_id_hash,
                             json::write_compact(row.payload),
                             row.signature,
                             row.signing_key_id,
                             row.schema_version,
                             row.cohort_scope};
    ASSERT_TRUE(bind_values(*stmt, v));
    auto done = stmt->step();
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
}

// The expected figures from the raw values, by the textbook formulas.
TemporalDriftRow expected_row(DeviationMetric metric, std::vector<double> b, std::vector<double> c) {
  auto mean = [](const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / v.size();
  };
  auto var = [&](const std::vector<double>& v) {
    // Mirrors the rule that a single value has variance 0, which is what the idma_k_eff row
    // depends on.
    if (v.size() < 2) return 0.0;
    double m = mean(v), s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return s / (v.size() - 1);
  };
  double shift = mean(c) - mean(b);
  double se = std::sqrt(var(b) / b.size() + var(c) / c.size());
  return {metric, BASELINE, COMPARISON, shift, var(b) > 0 ? var(c) / var(b) : 0.0, se > 0 ? shift / se : 0.0};
}

// Two rows are expected out of four metrics: dsdma_domain_alignment has no comparison value and
// idma_correlation_risk has no values at all. If the hidden self row were read, the csdma
// comparison mean would be 28 instead of 4.
void expect_rows(const std::vector<TemporalDriftRow>& got, const char* label) {
  std::vector<TemporalDriftRow> want = {
      expected_row(DeviationMetric::csdma_plausibility, {1, 2, 3}, {2, 4, 6}),
      expected_row(DeviationMetric::idma_k_eff, {0.5}, {0.8}),
  };
  // Has to be an ASSERT, since the loop below indexes got by the expected size.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].deviation_metric, want[i].deviation_metric) << label;
    EXPECT_NEAR(got[i].mean_shift, want[i].mean_shift, 1e-12) << label;
    EXPECT_NEAR(got[i].variance_ratio, want[i].variance_ratio, 1e-12) << label;
    EXPECT_NEAR(got[i].significance, want[i].significance, 1e-12) << label;
    EXPECT_EQ(got[i].baseline_window, BASELINE) << label;
  }
  // A literal check that does not rest on expected_row: 2 / sqrt(1/3 + 4/3) is about 1.549.
  EXPECT_NEAR(got[0].significance, 1.549, 1e-3) << label;
}

TEST(TemporalDrift, SameFiguresOnBothBackends) {
  DualBackends b;
  std::vector<records::TraceEventRow> rows;
  for (std::size_t i = 0; i < std::size(FIXTURE); ++i)
    rows.push_back(row_of(FIXTURE[i], static_cast<int>(i)));
  load_sqlite(b, rows);
  auto sqlite = temporal_drift(b.sqlite(), "agent", BASELINE, COMPARISON, nullptr);
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error().message();
  expect_rows(*sqlite, "sqlite");
  // An agent without events is no error; it gives an empty list.
  EXPECT_TRUE(temporal_drift(b.sqlite(), "nobody", BASELINE, COMPARISON, nullptr)->empty());

  // The SQLite checks stand before this line, so a skip here does not lose them.
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  ASSERT_TRUE(insert_trace_events(*pg, rows).has_value());
  auto postgres = temporal_drift(*pg, "agent", BASELINE, COMPARISON, nullptr);
  ASSERT_TRUE(postgres.has_value()) << postgres.error().message();
  expect_rows(*postgres, "postgres");
}

// The string "high" must neither fail the query nor count as 0: the baseline is then 1 and 3, not
// three values.
TEST(TemporalDrift, AStringScoreLeavesOnlyItsEventOut) {
  DualBackends b;
  const char* scores[] = {R"({"csdma_plausibility_score":"high"})", R"({"csdma_plausibility_score":1})",
                          R"({"csdma_plausibility_score":3})", R"({"csdma_plausibility_score":2})",
                          R"({"csdma_plausibility_score":4})"};
  std::vector<records::TraceEventRow> rows;
  // The first three scores fall into the baseline at seconds 10 to 12, the last two a day later
  // into the comparison.
  for (int i = 0; i < 5; ++i)
    rows.push_back(row_of({ReasoningEventType::DMA_RESULTS, (i < 3 ? 0 : DAY) + 10 + i, scores[i]}, i));
  load_sqlite(b, rows);
  auto sqlite = temporal_drift(b.sqlite(), "agent", BASELINE, COMPARISON, nullptr);
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error().message();
  ASSERT_EQ(sqlite->size(), 1u);
  // Means 2 and 3 with variance 2 in both windows give a shift of 1 and a squared error of 2/2 +
  // 2/2 = 2, so the significance is about 0.707.
  const TemporalDriftRow want = expected_row(DeviationMetric::csdma_plausibility, {1, 3}, {2, 4});
  EXPECT_NEAR(sqlite->front().mean_shift, want.mean_shift, 1e-12);
  EXPECT_NEAR(sqlite->front().significance, want.significance, 1e-12);

  // Postgres refuses such a row at insert (an analytics index casts the score), so no read meets it.
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  EXPECT_FALSE(insert_trace_events(*pg, rows).has_value());
}

}  // namespace temporal_drift_cases
}  // namespace
}  // namespace morva::persist::store
