/*
 * Exercises the steps between database rows and analytics records. The arithmetic, bind lists and
 * task assembly run on rows built by hand, while the mappers read from an in-memory SQLite
 * database whose SELECT statements supply literal values, so no tables are needed. Failures are
 * checked by their message text, which names the column and its zero-based index. Some cases step
 * a statement by hand to look at rows beyond a failing one.
 */
#include "persist/store/analytics/analytics_rows.hpp"

#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace morva::persist::store {
namespace {

TEST(AnalyticsRows, ZScoresAndOverrideRates) {
  std::vector<AgentMeanRow> rows = {
      {"a", std::nullopt, 1.0, 1}, {"b", "B", 2.0, 2}, {"c", std::nullopt, 3.0, 3}};
  auto spread = sample_mean_and_deviation(rows);
  EXPECT_DOUBLE_EQ(spread.mean, 2.0);
  EXPECT_DOUBLE_EQ(spread.deviation, 1.0);
  // The function takes its rows by value, so passing the vector here copies it and the same rows
  // serve the checks below.
  auto z = compute_z_scores(rows, spread.deviation, spread.mean, DeviationMetric::idma_k_eff);
  ASSERT_EQ(z.size(), 3u);
  EXPECT_DOUBLE_EQ(z[0].z_score, -1.0);
  EXPECT_DOUBLE_EQ(z[1].z_score, 0.0);
  EXPECT_DOUBLE_EQ(z[2].z_score, 1.0);
  EXPECT_EQ(z[1].agent_name, std::optional<std::string>("B"));
  // Zero, negative and NaN deviations all fail the "above zero" test and must give 0.0, not
  // infinity or NaN.
  for (double s : {0.0, -1.0, std::nan("")})
    for (const auto& row : compute_z_scores(rows, s, 2.0, DeviationMetric::idma_k_eff))
      EXPECT_EQ(row.z_score, 0.0);
  // One row leaves nothing to divide by at n - 1, so the spread is 0.0.
  EXPECT_EQ(sample_mean_and_deviation(std::span(rows).first(1)).deviation, 0.0);

  // Agent c has no traces: it adds nothing to the pooled 4 / 20 = 0.2 and must not cause a
  // division by zero in its own rate.
  std::vector<AgentOverrideCountRow> counts = {
      {"a", {}, {}, 3, 10}, {"b", {}, {}, 1, 10}, {"c", {}, {}, 0, 0}};
  double avg = domain_average_override_rate(counts);
  EXPECT_DOUBLE_EQ(avg, 0.2);
  auto rates = build_override_rate_rows(counts, avg);
  // Compared with a tolerance, because 0.3 and 0.2 have no exact binary form and their quotient
  // may be off in the last digits.
  EXPECT_NEAR(rates[0].override_rate, 0.3, 1e-12);
  EXPECT_NEAR(rates[0].multiple_of_domain_avg, 1.5, 1e-12);
  EXPECT_NEAR(rates[1].multiple_of_domain_avg, 0.5, 1e-12);
  EXPECT_EQ(rates[2].override_rate, 0.0);
  EXPECT_EQ(rates[2].multiple_of_domain_avg, 0.0);
  for (const auto& r : build_override_rate_rows(counts, 0.0)) EXPECT_EQ(r.multiple_of_domain_avg, 0.0);
  EXPECT_EQ(domain_average_override_rate({}), 0.0);
}

TEST(AnalyticsRows, MappersReadByNameAndFailOnTheFirstBadRow) {
  auto db = testing::open_memory_sqlite();
  // The NULL mean in the first row is what separates the two mappers: the metric one reads it as
  // 0.0, the override one rejects it.
  auto stmt = db.prepare(
      "SELECT 'a' AS agent_id_hash, NULL AS agent_name, NULL AS mean, 4 AS sample_count "
      "UNION ALL SELECT 'b', 'B', 2.5, 1");
  ASSERT_TRUE(stmt.has_value());
  auto metric = sqlite_collect(*stmt, sqlite_divergence_metric_row);
  ASSERT_TRUE(metric.has_value()) << metric.error().message;
  ASSERT_EQ(metric->size(), 2u);
  EXPECT_EQ((*metric)[0].mean, 0.0);
  EXPECT_EQ((*metric)[1].mean, 2.5);

  // The first collection stepped the statement to its end, so it must be reset to deliver its rows
  // again.
  stmt->reset();
  auto override_rows = sqlite_collect(*stmt, sqlite_divergence_override_row);
  // The failing first row ends the collection, so the good second row is not returned either.
  ASSERT_FALSE(override_rows.has_value());
  EXPECT_EQ(override_rows.error().message, "Invalid column type Null at index: 2, name: mean");

  // The column order differs from the order in which the mapper reads, so success depends on
  // lookup by name. The rows are one good, one with a NULL id and one with an unreadable time.
  auto tasks = db.prepare(
      "SELECT 't1' AS task_id, '2024-05-01T11:00:00+00:00' AS earliest_at, '2024-05-01T12:00:00+00:00' AS "
      "latest_at, NULL AS initial_observation UNION ALL SELECT NULL, '2024-05-01T11:00:00Z', "
      "'2024-05-01T11:00:00Z', NULL UNION ALL SELECT 't3', 'not a time', '2024-05-01T11:00:00Z', NULL");
  ASSERT_TRUE(tasks.has_value());
  // Stepped by hand because sqlite_collect would stop at the second row and the third would go
  // unseen. A step that fails counts as false and ends the test.
  ASSERT_TRUE(tasks->step().value_or(false));
  auto first = sqlite_task_page_row(*tasks);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->earliest_at, Timestamp::from_unix_seconds(1'714'561'200));
  EXPECT_EQ(first->latest_at, Timestamp::from_unix_seconds(1'714'564'800));
  EXPECT_FALSE(first->initial_observation);
  ASSERT_TRUE(tasks->step().value_or(false));
  EXPECT_FALSE(sqlite_task_page_row(*tasks).has_value());  // NULL task_id
  ASSERT_TRUE(tasks->step().value_or(false));
  auto damaged = sqlite_task_page_row(*tasks);  // a damaged time is the row's error, never "now"
  ASSERT_FALSE(damaged.has_value());
  // Index 1 is the place of earliest_at in the SELECT, while the name given is the stored column
  // it derives from.
  EXPECT_TRUE(damaged.error().message.starts_with(
      "Conversion error from type Text at index: 1, trace_events.ts \"not a time\" does not read"))
      << damaged.error().message;

  // The second row's ts has a blank in place of the T and no offset, which must fail rather than
  // be taken as UTC.
  auto gaps = db.prepare(
      "SELECT '2024-05-01T11:00:00Z' AS prev_ts, '2024-05-01T12:00:00Z' AS ts, 1 AS prev_seq, 4 AS seq "
      "UNION ALL SELECT '2024-05-01T11:00:00Z', '2024-05-01 12:00:00', 4, 9");
  ASSERT_TRUE(gaps.has_value());
  ASSERT_TRUE(gaps->step().value_or(false));
  auto gap = sqlite_hash_chain_gap_row(*gaps, "agent");
  ASSERT_TRUE(gap.has_value()) << gap.error().message;
  EXPECT_EQ(gap->gap_end_ts, Timestamp::from_unix_seconds(1'714'564'800));
  ASSERT_TRUE(gaps->step().value_or(false));
  auto no_offset = sqlite_hash_chain_gap_row(*gaps, "agent");
  ASSERT_FALSE(no_offset.has_value());
  // The earlier time, at index 0, reads well, so the error has to point at index 1.
  EXPECT_TRUE(
      no_offset.error().message.starts_with("Conversion error from type Text at index: 1, trace_events.ts "))
      << no_offset.error().message;
}

TEST(AnalyticsRows, BindListsAndPlaceholders) {
  EXPECT_EQ(sqlite_placeholders(4, 6), (std::vector<std::string>{"?4", "?5", "?6"}));
  EXPECT_EQ(sqlite_placeholders(7, 7), (std::vector<std::string>{"?7"}));
  // A first number above the last means an empty range, not an error.
  EXPECT_TRUE(sqlite_placeholders(5, 4).empty());
  EXPECT_EQ(window_scope_params("d", "s", "u", {}).size(), 3u);
  std::vector<std::string> scope = {"x", "y"};
  auto params = window_scope_params("d", "s", "u", scope);
  ASSERT_EQ(params.size(), 5u);
  // Index 3 is what ?4 binds, the first place after the three fixed texts.
  EXPECT_EQ(std::get<std::string>(params[3]), "x");
}

TEST(AnalyticsRows, TaskRowsTakeTheirTracesOnceAndAreClassed) {
  // One trace list for two rows with the same id: the first row must get it and the second must
  // find nothing.
  TaskTraces traces;
  traces["qa_smoke_1"].push_back(records::TraceSummary{});
  std::vector<TaskPageRow> rows = {{"qa_smoke_1", {}, {}, {}},       {"qa_smoke_1", {}, {}, {}},
                                   {"real_user_cli_42", {}, {}, {}}, {"nightly_wakeup", {}, {}, {}},
                                   {"discord_99", {}, {}, {}},       {"abc", {}, {}, {}}};
  // The rows are copied into the call, so their ids can still be printed in the failure message
  // below.
  auto items = collect_task_rows(rows, traces);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].traces.size(), 1u);
  EXPECT_TRUE(items[1].traces.empty());
  using records::TaskClass;
  // Matched to the rows by index, so a row added above needs its class at the same place here. The
  // id "abc" fits no known class and falls to other.
  const TaskClass expected[] = {TaskClass::qa_eval,       TaskClass::qa_eval, TaskClass::real_user_cli,
                                TaskClass::wakeup_ritual, TaskClass::discord, TaskClass::other};
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(items[i].task_class, expected[i]) << rows[i].task_id;
}

}  // namespace
}  // namespace morva::persist::store
