// Analytics row mappers, rate and z-score rules, bind lists and task-list assembly.
//
// Invariants: no output element is dropped or reordered; a time text that does not read fails
// its row, naming trace_events.ts (every mapped time is an aggregate of it).
// Not here: statements, cohort-scope fragments (cohort_scope.hpp).
#include "persist/store/analytics/analytics_rows.hpp"

#include "base/try.hpp"
#include "persist/records/traces/trace_filters.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <cmath>

namespace morva::persist::store {
namespace {

// Keeps a bad divisor from putting infinity or NaN into a rate: 0.3 over 0.2 gives 1.5, 0.3 over
// 0.0 gives 0.0. A NaN numerator over a positive divisor still comes through as NaN.
double ratio_or_zero(double numerator, double denominator) {
  if (!(denominator > 0.0)) return 0.0;  // also NaN
  return numerator / denominator;
}

// The Mean type decides what a NULL mean does: read as double it is a column error, read as
// optional<double> it becomes 0.0. The other columns are treated alike in both forms.
template <class Mean>
std::expected<AgentMeanRow, SqliteError> mean_row(const SqliteStatement& stmt) {
  AgentMeanRow row;
  // Columns are read in this fixed order and the first failure returns, so a row with several bad
  // columns reports the earliest one read here.
  auto id = sqlite_read<std::string>(stmt, "agent_id_hash");
  MORVA_TRY(id);
  auto name = sqlite_read<std::optional<std::string>>(stmt, "agent_name");
  MORVA_TRY(name);
  auto mean = sqlite_read<Mean>(stmt, "mean");
  MORVA_TRY(mean);
  auto count = sqlite_read<std::int64_t>(stmt, "sample_count");
  MORVA_TRY(count);
  row.agent_id_hash = std::move(*id);
  row.agent_name = std::move(*name);
  // Has to be a compile-time choice, since each branch fits only one of the two Mean types and
  // would not compile for the other.
  if constexpr (std::is_same_v<Mean, double>)
    row.mean = *mean;
  else
    row.mean = mean->value_or(0.0);
  row.sample_count = *count;
  return row;
}

// A column holding MIN/MAX/LAG of trace_events.ts: a text that does not read is the conversion
// failure at the column's place, naming the stored column.
std::expected<Timestamp, SqliteError> event_time(const SqliteStatement& stmt, std::string_view alias) {
  auto text = sqlite_read<std::string_view>(stmt, alias);
  MORVA_TRY(text);
  // The zero-based place of the alias is needed only for the error text. The read above has
  // already found the column; the count check bounds the search all the same.
  int position = 0;
  while (position < stmt.column_count() && stmt.column_name(position) != alias) ++position;
  return sqlite_stored_time(*text, {"trace_events", "ts", position});
}

}  // namespace

// Strict form: a row whose mean is NULL fails instead of passing as zero.
std::expected<AgentMeanRow, SqliteError> sqlite_divergence_override_row(const SqliteStatement& stmt) {
  return mean_row<double>(stmt);
}

// Lenient form: a NULL mean counts as 0.0 and so still takes part in the later mean and spread.
std::expected<AgentMeanRow, SqliteError> sqlite_divergence_metric_row(const SqliteStatement& stmt) {
  return mean_row<std::optional<double>>(stmt);
}

// The agent is not a column of the row; the caller supplies it and it is copied into the result.
// Times are read first, so a damaged time is reported ahead of a bad sequence number.
std::expected<HashChainGap, SqliteError> sqlite_hash_chain_gap_row(const SqliteStatement& stmt,
                                                                   std::string_view agent_id_hash) {
  auto prev_ts = event_time(stmt, "prev_ts");
  MORVA_TRY(prev_ts);
  auto ts = event_time(stmt, "ts");
  MORVA_TRY(ts);
  auto prev_seq = sqlite_read<std::int64_t>(stmt, "prev_seq");
  MORVA_TRY(prev_seq);
  auto seq = sqlite_read<std::int64_t>(stmt, "seq");
  MORVA_TRY(seq);
  // The record wants both sequence numbers before both times, the reverse of the reading order
  // above.
  return HashChainGap{std::string(agent_id_hash), *prev_seq, *seq, *prev_ts, *ts};
}

std::expected<AgentOverrideCountRow, SqliteError> sqlite_override_count_row(const SqliteStatement& stmt) {
  auto id = sqlite_read<std::string>(stmt, "agent_id_hash");
  MORVA_TRY(id);
  auto name = sqlite_read<std::optional<std::string>>(stmt, "agent_name");
  MORVA_TRY(name);
  auto domain = sqlite_read<std::optional<std::string>>(stmt, "deployment_domain");
  MORVA_TRY(domain);
  auto overrides = sqlite_read<std::int64_t>(stmt, "override_count");
  MORVA_TRY(overrides);
  auto traces = sqlite_read<std::int64_t>(stmt, "trace_count");
  MORVA_TRY(traces);
  // Filled by position: the two counts share a type, so swapping them would compile and invert the
  // rate.
  return AgentOverrideCountRow{std::move(*id), std::move(*name), std::move(*domain), *overrides, *traces};
}

std::expected<TaskPageRow, SqliteError> sqlite_task_page_row(const SqliteStatement& stmt) {
  // With the times read first, a row that has both a damaged time and a NULL task_id reports the
  // time.
  auto earliest = event_time(stmt, "earliest_at");
  MORVA_TRY(earliest);
  auto latest = event_time(stmt, "latest_at");
  MORVA_TRY(latest);
  auto task_id = sqlite_read<std::string>(stmt, "task_id");
  MORVA_TRY(task_id);
  auto observation = sqlite_read<std::optional<std::string>>(stmt, "initial_observation");
  MORVA_TRY(observation);
  return TaskPageRow{std::move(*task_id), std::move(*observation), *earliest, *latest};
}

// Takes the deviation before the mean, while MeanAndDeviation holds the mean first; both are
// doubles, so a mix-up compiles. With s = 1 and m = 2, means of 1, 2 and 3 score -1, 0 and 1.
std::vector<DivergenceRow> compute_z_scores(std::vector<AgentMeanRow> rows, double s, double m,
                                            DeviationMetric metric) {
  std::vector<DivergenceRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // A NaN deviation fails this comparison too and ends in 0.0.
    double z = s > 0.0 ? (row.mean - m) / s : 0.0;
    out.push_back({std::move(row.agent_id_hash), std::move(row.agent_name), z, metric, row.sample_count});
  }
  return out;
}

// Two passes, first the mean and then the squared distances from it. For 1, 2 and 3 the mean is 2,
// the squares add up to 2, and 2 / (3 - 1) gives a deviation of 1. Each row weighs the same
// whatever its sample_count.
MeanAndDeviation sample_mean_and_deviation(std::span<const AgentMeanRow> rows) {
  if (rows.empty()) return {};
  double sum = 0.0;
  for (const auto& r : rows) sum += r.mean;
  double mean = sum / static_cast<double>(rows.size());
  // One row would make the divisor below zero.
  if (rows.size() < 2) return {mean, 0.0};
  double squares = 0.0;
  for (const auto& r : rows) squares += (r.mean - mean) * (r.mean - mean);
  return {mean, std::sqrt(squares / static_cast<double>(rows.size() - 1))};
}

std::vector<OverrideRateRow> build_override_rate_rows(std::vector<AgentOverrideCountRow> rows,
                                                      double domain_avg_rate) {
  std::vector<OverrideRateRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // An agent without traces gets rate 0.0, and its multiple is then 0.0 as well. With 3
    // overrides in 10 traces and an average of 0.2, the row holds 0.3 and 1.5.
    double rate = row.trace_count > 0
                      ? static_cast<double>(row.override_count) / static_cast<double>(row.trace_count)
                      : 0.0;
    out.push_back({std::move(row.agent_id_hash), std::move(row.agent_name), std::move(row.deployment_domain),
                   row.override_count, row.trace_count, rate, domain_avg_rate,
                   ratio_or_zero(rate, domain_avg_rate)});
  }
  return out;
}

// Pools the counts, so busy agents weigh more. 3 of 10, 1 of 10 and 0 of 0 give 4 / 20 = 0.2,
// where averaging the three rates would give about 0.13.
double domain_average_override_rate(std::span<const AgentOverrideCountRow> rows) {
  double overrides = 0.0, traces = 0.0;
  for (const auto& r : rows) {
    overrides += static_cast<double>(r.override_count);
    traces += static_cast<double>(r.trace_count);
  }
  if (traces < 1.0) return 0.0;
  return overrides / traces;
}

std::vector<SqliteValue> window_scope_params(const std::string& first, const std::string& second,
                                             const std::string& third,
                                             std::span<const std::string> scope_values) {
  std::vector<SqliteValue> out;
  out.reserve(3 + scope_values.size());
  out.emplace_back(first);
  out.emplace_back(second);
  out.emplace_back(third);
  // Position in the list is the placeholder number, so the first scope value lands on ?4. The
  // scope clause must therefore have been built with an offset of 3.
  for (const auto& v : scope_values) out.emplace_back(v);
  return out;
}

// Copies the ids and leaves the rows usable, in row order and with duplicates kept.
std::vector<std::string> clone_leading_strings(std::span<const TaskPageRow> rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.task_id);
  return out;
}

std::vector<SqliteValue> strings_to_sql_text(std::span<const std::string> texts) {
  // An iterator is not a SqliteValue, so the braces select the range constructor and each string
  // becomes one text value.
  return {texts.begin(), texts.end()};
}

std::vector<std::string> sqlite_placeholders(int first, int last) {
  std::vector<std::string> out;
  // Without this return a range such as 5 to 3 would cast -2 to a huge size and make reserve
  // throw.
  if (first > last) return out;
  out.reserve(static_cast<std::size_t>(last - first) + 1);
  for (int n = first; n <= last; ++n) out.push_back("?" + std::to_string(n));
  return out;
}

records::TaskSummary task_list_item_from_row(TaskPageRow row, TaskTraces& traces) {
  records::TaskSummary item;
  // Extracting removes the entry, so its traces are moved out rather than copied and can be handed
  // out only once.
  if (auto node = traces.extract(row.task_id)) item.traces = std::move(node.mapped());
  // Must come before the next line, which moves the id away.
  item.task_class = records::task_class_of(row.task_id);
  item.task_id = std::move(row.task_id);
  item.initial_observation = std::move(row.initial_observation);
  item.earliest_at = row.earliest_at;
  item.latest_at = row.latest_at;
  return item;
}

// When two rows share a task id, the first takes the traces and the second gets an empty list.
// Entries whose id matches no row stay in the map.
std::vector<records::TaskSummary> collect_task_rows(std::vector<TaskPageRow> rows, TaskTraces& traces) {
  std::vector<records::TaskSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(task_list_item_from_row(std::move(row), traces));
  return out;
}

}  // namespace morva::persist::store
