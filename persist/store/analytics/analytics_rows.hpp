// The steps analytics reads apply between database rows and their result records: the SQLite row
// mappers of the divergence, gap, override and task statements, the z-score and override-rate
// rules, the bind lists of windowed SQLite statements and task pages, and the task-list assembly.
//
// Invariants: every division by a zero, negative or NaN divisor gives 0.0; outputs keep input
// order; a mapper yields the library's first column error and never skips a row.
// Not here: the statements and what the operations do with the lists.
#pragma once

#include "base/time.hpp"
#include "base/try.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/analytics/analytics_records.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace morva::persist::store {

struct AgentMeanRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double mean = 0.0;
  std::int64_t sample_count = 0;
};

struct AgentOverrideCountRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
};

struct TaskPageRow {
  std::string task_id;
  std::optional<std::string> initial_observation;
  Timestamp earliest_at;
  Timestamp latest_at;
};

// ---- SQLite row mappers (one row of the current step of `stmt`) -----------------------------------

// By name: agent_id_hash, agent_name (optional), mean (float), sample_count.
[[nodiscard]] std::expected<AgentMeanRow, SqliteError> sqlite_divergence_override_row(
    const SqliteStatement& stmt);
// As above, with a NULL mean read as 0.0.
[[nodiscard]] std::expected<AgentMeanRow, SqliteError> sqlite_divergence_metric_row(
    const SqliteStatement& stmt);
// By name: prev_ts, ts (texts; one that does not read fails the row), prev_seq, seq.
[[nodiscard]] std::expected<HashChainGap, SqliteError> sqlite_hash_chain_gap_row(
    const SqliteStatement& stmt, std::string_view agent_id_hash);
[[nodiscard]] std::expected<AgentOverrideCountRow, SqliteError> sqlite_override_count_row(
    const SqliteStatement& stmt);
[[nodiscard]] std::expected<TaskPageRow, SqliteError> sqlite_task_page_row(const SqliteStatement& stmt);

// Steps `stmt` to its end, mapping each row; the first failure discards what was built.
template <class Mapper>
[[nodiscard]] auto sqlite_collect(SqliteStatement& stmt, Mapper&& map)
    -> std::expected<std::vector<typename std::invoke_result_t<Mapper&, const SqliteStatement&>::value_type>,
                     SqliteError> {
  std::vector<typename std::invoke_result_t<Mapper&, const SqliteStatement&>::value_type> out;
  for (;;) {
    auto row = stmt.step();
    MORVA_TRY(row);
    if (!*row) return out;
    auto value = map(static_cast<const SqliteStatement&>(stmt));
    MORVA_TRY(value);
    out.push_back(std::move(*value));
  }
}

// ---- rules --------------------------------------------------------------------------------------

// z = (mean - m) / s when s > 0, else 0.0.
[[nodiscard]] std::vector<DivergenceRow> compute_z_scores(std::vector<AgentMeanRow> rows, double s, double m,
                                                          DeviationMetric metric);
// The mean of the rows' means and their sample standard deviation (n - 1); s = 0 below two rows.
struct MeanAndDeviation {
  double mean = 0.0;
  double deviation = 0.0;
};
[[nodiscard]] MeanAndDeviation sample_mean_and_deviation(std::span<const AgentMeanRow> rows);

[[nodiscard]] std::vector<OverrideRateRow> build_override_rate_rows(std::vector<AgentOverrideCountRow> rows,
                                                                    double domain_avg_rate);
// Sum of overrides over sum of traces; 0.0 with no row or a trace sum below 1.
[[nodiscard]] double domain_average_override_rate(std::span<const AgentOverrideCountRow> rows);

// ---- bind lists ---------------------------------------------------------------------------------

// ?1..?3 the texts, then the scope values (from ?4, as the scope clause was numbered).
[[nodiscard]] std::vector<SqliteValue> window_scope_params(const std::string& first,
                                                           const std::string& second,
                                                           const std::string& third,
                                                           std::span<const std::string> scope_values);
[[nodiscard]] std::vector<std::string> clone_leading_strings(std::span<const TaskPageRow> rows);
[[nodiscard]] std::vector<SqliteValue> strings_to_sql_text(std::span<const std::string> texts);
// "?a", ..., "?b" for the inclusive range; empty when a > b.
[[nodiscard]] std::vector<std::string> sqlite_placeholders(int first, int last);

// ---- task lists ---------------------------------------------------------------------------------

using TaskTraces = std::unordered_map<std::string, std::vector<records::TraceSummary>>;

// Takes the row's traces out of `traces` (none: an empty list) and classes its task id.
[[nodiscard]] records::TaskSummary task_list_item_from_row(TaskPageRow row, TaskTraces& traces);
[[nodiscard]] std::vector<records::TaskSummary> collect_task_rows(std::vector<TaskPageRow> rows,
                                                                  TaskTraces& traces);

}  // namespace morva::persist::store
