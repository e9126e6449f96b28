// Aggregate single-row reads of the SQLite analytics operations.
#include "persist/store/analytics/sqlite_aggregate_reads.hpp"

#include "base/try.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/sqlite/sqlite_trace_rows.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {

// Prepares `sql`, binds `values` (their number checked against the statement's) and steps once.
// None when the statement gave no row.
std::expected<std::optional<SqliteStatement>, QueryError> step_once(SqliteDb& db, std::string_view sql,
                                                                    std::span<const SqliteValue> values,
                                                                    const SqliteReadContext& context) {
  // A statement that does not prepare is reported under context.prepare; each later failure goes
  // under context.run.
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(query_backend_failure(context.prepare, stmt.error().message));
  // SQLite treats an unbound parameter as NULL, and a comparison with NULL matches nothing. With a
  // value too few, a count would quietly come out as 0, so the mismatch is turned into an error. A
  // number used twice, such as ?1, counts as one parameter.
  if (stmt->parameter_count() != static_cast<int>(values.size())) {
    return std::unexpected(query_backend_failure(
        context.run,
        sqlite_parameter_count_error(static_cast<int>(values.size()), stmt->parameter_count()).message));
  }
  if (auto bound = bind_values(*stmt, values); !bound)
    return std::unexpected(query_backend_failure(context.run, bound.error().message));
  auto row = stmt->step();
  if (!row) return std::unexpected(query_backend_failure(context.run, row.error().message));
  // No row is a valid outcome at this level; the caller decides whether it is an error.
  if (!*row) return std::optional<SqliteStatement>();
  // The statement is handed over still standing on its row, so the caller reads the columns from
  // it without another step. It must not outlive the connection it was prepared on.
  return std::optional<SqliteStatement>(std::move(*stmt));
}

// An aggregate without GROUP BY: always one row.
std::expected<SqliteStatement, QueryError> one_row(SqliteDb& db, std::string_view sql,
                                                   std::span<const SqliteValue> values,
                                                   const SqliteReadContext& context) {
  auto row = step_once(db, sql, values, context);
  MORVA_TRY(row);
  // Guards the dereference below. SQL passed here must not group at its outermost level, because
  // no groups would mean no row.
  if (!*row) return std::unexpected(query_backend_failure(context.run, sqlite_no_row_error().message));
  return std::move(**row);
}

// Reads the named INTEGER columns in order; the first failure fails the read.
std::expected<void, QueryError> read_counts(
    const SqliteStatement& row, std::initializer_list<std::pair<std::string_view, std::int64_t*>> columns,
    const SqliteReadContext& context) {
  // Columns are found by name, so each alias in the SQL has to match the name given here. Outputs
  // ahead of a failing column are already written; the callers return the error and drop them.
  for (const auto& [name, out] : columns) {
    auto value = sqlite_read<std::int64_t>(row, name);
    if (!value) return std::unexpected(query_backend_failure(context.run, value.error().message));
    *out = *value;
  }
  return {};
}

// A zero count makes no entry, so a missing key in the result maps means zero. An existing key
// would keep its first value, as emplace does not overwrite.
template <class Key>
void enter_positive(std::map<Key, std::int64_t>& map, Key key, std::int64_t count) {
  if (count > 0) map.emplace(key, count);
}

// The scope's values go behind the leading ones, so they take the next parameter numbers. The last
// argument of scope_clause_sqlite must therefore equal the number of leading values: 2 for the
// scrub totals, 1 for the trace summary. A different number would tie the scope to the wrong
// values.
std::vector<SqliteValue> scope_values(std::vector<SqliteValue> leading,
                                      const scope_bind::SqliteScopeClause& scope) {
  for (const std::string& v : scope.values) leading.emplace_back(v);
  return leading;
}

// First reduces each trace to one task id, where MAX passes over events that have none, then
// counts traces by the form of that id. The underscores are escaped because a bare one in LIKE
// matches any character. Patterns are anchored at the start, so 'real_user_discord_5' is counted
// under c_rud and not under c_discord. A trace with no task id at all counts in total_traces but
// in no class.
constexpr std::string_view CORPUS_CATEGORY_SQL =
    R"(WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM trace_events_visible {} GROUP BY trace_id ) )"
    R"(SELECT COUNT(*) AS total_traces, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%') AS c_qa, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_discord\_%' ESCAPE '\') AS c_rud, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_cli\_%' ESCAPE '\') AS c_ruc, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_api\_%' ESCAPE '\') AS c_rua, )"
    R"(COUNT(*) FILTER ( WHERE instr(task_id, 'wakeup') > 0 AND task_id NOT LIKE 'real\_user\_%' ESCAPE '\') )"
    R"(AS c_wakeup, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'discord\_%' ESCAPE '\') AS c_discord, )"
    R"(COUNT(*) FILTER ( WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE )"
    R"('qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' )"
    R"(ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE )"
    R"('real\_user\_api\_%' ESCAPE '\' AND instr(task_id, 'wakeup') = 0) AS c_other FROM traces)";

}  // namespace

// Events of one trace count once. `where` is either empty or a whole clause with its WHERE
// keyword, since it is placed right after the view's name.
std::string sqlite_count_traces_sql(std::string_view where) {
  return fmt::format("SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events_visible {}", where);
}

// The inner MAX is 1 when at least one conscience event of the trace was overridden, so a trace
// with three such events adds one to the count. json_extract gives 1 for a JSON true; a missing
// member gives NULL and falls to the ELSE branch.
std::string sqlite_count_overrides_sql(std::string_view where) {
  return fmt::format(
      "SELECT COUNT(*) AS n FROM ( SELECT trace_id FROM trace_events_visible {} GROUP BY trace_id HAVING "
      "MAX(CASE "
      "WHEN "
      "event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 ELSE "
      "0 END) "
      "= 1 ) sub",
      where);
}

// MAX with two arguments is SQLite's scalar form and works as a floor here. Names n1, n2 and NULL
// give 2 - 1 = 1, as COUNT(DISTINCT) ignores NULL. With no rows or no names, 0 - 1 is raised to 0.
std::string sqlite_count_identity_changes_sql(std::string_view where) {
  return fmt::format("SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events_visible {}",
                     where);
}

// Runs the statements of the three builders above, which all name their result n. Other SQL passed
// in has to use that name too.
std::expected<std::int64_t, QueryError> sqlite_query_count_n(SqliteDb& db, std::string_view sql,
                                                             std::span<const SqliteValue> values,
                                                             const SqliteReadContext& context) {
  auto row = one_row(db, sql, values, context);
  MORVA_TRY(row);
  std::int64_t n = 0;
  if (auto read = read_counts(*row, {{"n", &n}}, context); !read)
    return std::unexpected(std::move(read.error()));
  return n;
}

// Counts events, not traces. Each of the three figures tests its own column, so an event with a
// number but no signature adds to audit_total alone.
std::expected<AuditTotals, QueryError> sqlite_query_audit_totals(SqliteDb& db, std::string_view where,
                                                                 std::span<const SqliteValue> values,
                                                                 const SqliteReadContext& context) {
  auto row = one_row(
      db,
      fmt::format("SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL) AS audit_total, "
                  "COUNT(*) FILTER (WHERE audit_signature IS NOT NULL) AS audit_signed, COUNT(*) FILTER "
                  "(WHERE audit_entry_hash IS NOT NULL) AS audit_hashed FROM trace_events_visible {}",
                  where),
      values, context);
  MORVA_TRY(row);
  AuditTotals t;
  auto read = read_counts(
      *row,
      {{"audit_total", &t.audit_total}, {"audit_signed", &t.audit_signed}, {"audit_hashed", &t.audit_hashed}},
      context);
  MORVA_TRY(read);
  return t;
}

std::expected<std::int64_t, QueryError> sqlite_query_gap_count(SqliteDb& db, std::string_view where,
                                                               std::span<const SqliteValue> values,
                                                               const SqliteReadContext& context) {
  // The extra condition needs a WHERE of its own when the caller gave none. A caller's clause with
  // an OR at its top level must come in parentheses, since AND binds tighter and would join only
  // the last part.
  const std::string clause = where.empty() ? std::string("WHERE audit_sequence_number IS NOT NULL")
                                           : fmt::format("{} AND audit_sequence_number IS NOT NULL", where);
  // Compares each number with the one before it in order. For 1, 2, 5, 6, 9 the pairs 2 to 5 and 6
  // to 9 are gaps, so the result is 2, not the number of missing entries. Duplicates do not exceed
  // the previous number plus one, and the first row has no predecessor, so neither counts. With no
  // numbers the result is 0.
  auto row =
      one_row(db,
              fmt::format("WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) "
                          "OVER w AS prev_seq FROM trace_events_visible {} WINDOW w AS (ORDER BY "
                          "audit_sequence_number) ) SELECT COUNT(*) AS gap_count FROM ordered WHERE prev_seq "
                          "IS NOT NULL AND seq > prev_seq + 1",
                          clause),
              values, context);
  MORVA_TRY(row);
  std::int64_t gaps = 0;
  if (auto read = read_counts(*row, {{"gap_count", &gaps}}, context); !read)
    return std::unexpected(std::move(read.error()));
  return gaps;
}

std::expected<ScrubTotals, QueryError> sqlite_query_scrub_totals(SqliteDb& db,
                                                                 const records::TimeWindow& window,
                                                                 const records::WriterMemberships* caller,
                                                                 const SqliteReadContext& context) {
  auto scope = scope_bind::scope_clause_sqlite(caller, "cohort_scope", "cohort_target_id", 2);
  // These are ?1 and ?2, with the start included and the end excluded, so windows that meet do not
  // share an event. The column is compared with this text form, so stored times must use the same
  // one.
  const auto values = scope_values({sqlite_time_text(window.since), sqlite_time_text(window.until)}, scope);
  // MAX marks a trace as scrubbed when at least one of its events was. The scope fragment stands
  // after an AND, so it has to be a complete condition for a null caller too.
  auto row = one_row(
      db,
      fmt::format(
          "WITH traces AS ( SELECT trace_id, MAX(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level "
          "FROM trace_events_visible WHERE ts >= ?1 AND ts < ?2 AND {} GROUP BY trace_id ) SELECT COUNT(*) "
          "FILTER "
          "(WHERE scrubbed = 1) AS total_scrubbed, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = "
          "'generic') AS c_generic, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = 'detailed') AS "
          "c_detailed, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = 'full_traces') AS c_full FROM "
          "traces",
          scope.fragment),
      values, context);
  MORVA_TRY(row);
  ScrubTotals t;
  // Read into locals first, because a map entry is made only for a level with a positive count. A
  // scrubbed trace whose level is none of these three is in total_scrubbed but not in by_level.
  std::int64_t generic = 0, detailed = 0, full = 0;
  auto read = read_counts(*row,
                          {{"total_scrubbed", &t.total_scrubbed},
                           {"c_generic", &generic},
                           {"c_detailed", &detailed},
                           {"c_full", &full}},
                          context);
  MORVA_TRY(read);
  enter_positive(t.by_level, records::TraceLevel::generic, generic);
  enter_positive(t.by_level, records::TraceLevel::detailed, detailed);
  enter_positive(t.by_level, records::TraceLevel::full_traces, full);
  return t;
}

// `join` follows the alias lc, so both it and `where` can refer to the call's columns by that
// name. It should match a call at most once: a call joined to two rows would have its tokens and
// cost added twice.
std::expected<LlmCostTotals, QueryError> sqlite_query_llm_cost_totals(SqliteDb& db, std::string_view join,
                                                                      std::string_view where,
                                                                      std::span<const SqliteValue> values,
                                                                      const SqliteReadContext& context) {
  // SUM over no rows is NULL, which would not read as a number, so COALESCE makes it zero; COUNT
  // is zero by itself. A call whose status is NULL is not an error here, because the comparison
  // with 'ok' is then NULL.
  auto row = one_row(
      db,
      fmt::format("SELECT COUNT(*) AS call_count, COALESCE(SUM(lc.prompt_tokens), 0) AS prompt_tokens, "
                  "COALESCE(SUM(lc.completion_tokens), 0) AS completion_tokens, "
                  "COALESCE(SUM(lc.cost_usd), 0.0) AS cost_usd, COUNT(*) FILTER (WHERE lc.status != "
                  "'ok') AS error_count FROM trace_llm_calls_visible lc {} {}",
                  join, where),
      values, context);
  MORVA_TRY(row);
  LlmCostTotals t;
  auto read = read_counts(*row,
                          {{"call_count", &t.call_count},
                           {"prompt_tokens", &t.prompt_tokens},
                           {"completion_tokens", &t.completion_tokens}},
                          context);
  MORVA_TRY(read);
  // The cost is fractional and cannot go through read_counts, which reads integers only.
  auto cost = sqlite_read<double>(*row, "cost_usd");
  if (!cost) return std::unexpected(query_backend_failure(context.run, cost.error().message));
  t.cost_usd = *cost;
  if (auto errors = read_counts(*row, {{"error_count", &t.error_count}}, context); !errors)
    return std::unexpected(std::move(errors.error()));
  return t;
}

std::expected<CorpusCategoryCounts, QueryError> sqlite_query_corpus_category_counts(
    SqliteDb& db, std::string_view where, std::span<const SqliteValue> values,
    const SqliteReadContext& context) {
  // fmt::runtime moves the check of the format string to run time. The constant has one
  // placeholder, for the WHERE clause; a literal brace added to the SQL would have to be doubled.
  auto row = one_row(db, fmt::format(fmt::runtime(CORPUS_CATEGORY_SQL), where), values, context);
  MORVA_TRY(row);
  using records::TaskClass;
  CorpusCategoryCounts counts;
  std::int64_t qa = 0, rud = 0, ruc = 0, rua = 0, wakeup = 0, discord = 0, other = 0;
  auto read = read_counts(*row,
                          {{"total_traces", &counts.total_traces},
                           {"c_qa", &qa},
                           {"c_rud", &rud},
                           {"c_ruc", &ruc},
                           {"c_rua", &rua},
                           {"c_wakeup", &wakeup},
                           {"c_discord", &discord},
                           {"c_other", &other}},
                          context);
  MORVA_TRY(read);
  enter_positive(counts.by_class, TaskClass::qa_eval, qa);
  enter_positive(counts.by_class, TaskClass::real_user_discord, rud);
  enter_positive(counts.by_class, TaskClass::real_user_cli, ruc);
  enter_positive(counts.by_class, TaskClass::real_user_api, rua);
  enter_positive(counts.by_class, TaskClass::wakeup_ritual, wakeup);
  enter_positive(counts.by_class, TaskClass::discord, discord);
  enter_positive(counts.by_class, TaskClass::other, other);
  return counts;
}

// Returns none both when the trace does not exist and when the caller's scope hides it, so the two
// look the same to the caller. Errors are kept apart from this.
std::expected<std::optional<records::TraceSummary>, QueryError> sqlite_query_trace_summary(
    SqliteDb& db, std::string_view trace_id, const records::WriterMemberships* caller,
    const SqliteReadContext& context) {
  auto scope = scope_bind::scope_clause_sqlite(caller, "cohort_scope", "cohort_target_id", 1);
  const auto values = scope_values({std::string(trace_id)}, scope);
  // With GROUP BY an unknown trace id forms no group and gives no row, where a bare aggregate
  // would give one row of NULLs. That is why this read uses step_once and not one_row. The id is a
  // single value, so there is at most one group.
  auto row = step_once(
      db,
      fmt::format("SELECT {} FROM trace_events_visible WHERE trace_id = ?1 AND {} GROUP BY trace_id",
                  SQLITE_TRACE_SUMMARY_PROJECTION, scope.fragment),
      values, context);
  MORVA_TRY(row);
  if (!*row) return std::optional<records::TraceSummary>();
  // A row that is there but does not convert is a backend error and is not reported as a missing
  // trace.
  auto summary = sqlite_row_to_trace_summary(**row);
  if (!summary) return std::unexpected(query_backend_failure(context.run, summary.error().message));
  return std::optional<records::TraceSummary>(std::move(*summary));
}

}  // namespace morva::persist::store
