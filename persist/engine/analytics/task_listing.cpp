// The page statements of both backends, and the task-class CASE expression both the label and the
// filter use, so the two cannot drift apart.
#include "persist/engine/analytics/task_listing.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/analytics/analytics_rows.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_trace_rows.hpp"
#include "persist/store/traces/trace_summaries_pg.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <utility>
#include <vector>

namespace morva::persist::engine::analytics {
namespace {

using store::PgParam;
using store::PostgresBackend;
using store::SqliteBackend;
using store::TaskPageRow;

// Labels the reports of skipped page rows; skipped trace rows are reported as "list_tasks traces"
// instead.
constexpr std::string_view READ = "list_tasks";

// The page statement's conditions, the filter's values appended to `values` as they are numbered.
template <class Values, class Text, class Time>
std::string task_where(const records::TaskFilter& filter, Values& values, bool postgres, Text text,
                       Time time) {
  // This first clause keeps events without a task from forming a NULL group, and it means the
  // joined text is not empty, so callers can append " AND ..." to it.
  std::vector<std::string> clauses{"task_id IS NOT NULL"};
  const char mark = postgres ? '$' : '?';
  // The value is pushed before the clause is formatted, so values.size() is already its 1-based
  // placeholder number. On Postgres a time window plus an agent name gives "ts >= $1", "ts < $2"
  // and "agent_name = $3".
  auto add = [&](std::string_view condition, auto value) {
    values.push_back(std::move(value));
    clauses.push_back(fmt::format("{} {}{}", condition, mark, values.size()));
  };
  // The window is half-open: an event exactly at `until` is left out. These conditions pick events
  // before grouping, so a task's earliest and latest times are those of its matching events, not
  // of its whole life.
  if (filter.time_window) {
    add("ts >=", time(filter.time_window->since));
    add("ts <", time(filter.time_window->until));
  }
  if (filter.agent_id_hash) add("agent_id_hash =", text(*filter.agent_id_hash));
  if (filter.agent_name) add("agent_name =", text(*filter.agent_name));
  if (filter.deployment_domain) add("deployment_domain =", text(*filter.deployment_domain));
  // The class is computed from task_id inside the statement and compared with the bound label
  // text, so no stored class column is needed.
  if (filter.task_class)
    add(fmt::format("{} =", task_class_expression("task_id", postgres)),
        text(task_class_text(*filter.task_class)));
  return fmt::format("{}", fmt::join(clauses, " AND "));
}

// Page rows decoded; a row that does not decode is reported and left out, the cursor moving past
// it when its key reads.
struct TaskRows {
  std::vector<TaskPageRow> rows;
  // Key of the last row whose task id and time could be read, whether or not the row itself
  // decoded; it becomes the next cursor.
  std::optional<records::TaskCursor> last_key;
  // Rows the statement returned, skipped ones included. Comparing this with the limit, rather than
  // rows.size(), keeps a skipped row from making a full page look like the last one.
  std::size_t fetched = 0;

  void keep(TaskPageRow row) {
    // The key has to be taken before the row is moved into the list.
    last_key = records::cursor_v1_from_last_row(row.earliest_at, row.task_id);
    rows.push_back(std::move(row));
  }
};

// Joins the tasks with their traces and decides whether another page may follow. With limit 50, 50
// rows fetched and 2 skipped, the page has 48 decoded tasks and still carries a cursor; with 49
// fetched it carries none. A last page of exactly 50 also gets a cursor, which then leads to an
// empty page.
std::expected<std::string, QueryError> assemble(TaskRows page, store::TaskTraces traces, std::int64_t limit) {
  records::TaskListPage out;
  const bool full = page.fetched == static_cast<std::size_t>(limit);
  auto last_key = std::move(page.last_key);
  out.items = store::collect_task_rows(std::move(page.rows), traces);
  if (full) {
    // Without a readable key there is nothing to continue from, and a page without a cursor would
    // read as the end of the listing, so the call fails instead.
    if (!last_key) return std::unexpected(QueryError::backend("list_tasks row: no row of the page reads"));
    out.next_cursor = std::move(last_key);
  }
  return json::write_compact(out);
}

// Slots: conditions, optional HAVING, number of the limit placeholder. The CASE is NULL for events
// other than THOUGHT_START and MAX ignores NULL, so a task without such an event gets a NULL
// observation, and one with several gets the greatest text. The sort order must stay the same as
// the pair compared in HAVING, or paging would skip or repeat tasks.
constexpr std::string_view SQLITE_PAGE =
    "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(CASE WHEN event_type = "
    "'THOUGHT_START' THEN "
    "json_extract(payload, '$.task_description') END) AS initial_observation FROM trace_events_visible WHERE "
    "{} "
    "GROUP BY "
    "task_id {} ORDER BY earliest_at DESC, task_id DESC LIMIT ?{}";
// Grouping is by trace, so MAX(task_id) gives each trace a single task to be filed under. SQLite
// sorts NULL first in ascending order; the leading `_tg_depth IS NULL` term is 0 for traces with a
// depth and 1 for the rest, which puts those without one last.
constexpr std::string_view SQLITE_TRACES =
    "SELECT MAX(task_id) AS _tg_task_id, {}, MAX(CASE WHEN event_type = 'THOUGHT_START' THEN "
    "json_extract(payload, "
    "'$.thought_depth') END) AS _tg_depth FROM trace_events_visible WHERE task_id IN ({}) AND {} GROUP BY "
    "trace_id "
    "ORDER BY "
    "_tg_task_id ASC, _tg_depth IS NULL, _tg_depth ASC, started_at ASC";

// Runs two statements: one for the page of tasks, one for the traces of the tasks that decoded.
// The time window and other filter conditions are not applied to the second, so a trace summary
// can cover events that the page statement left out.
std::expected<std::string, QueryError> list_tasks_sqlite(const SqliteBackend& backend,
                                                         const records::TaskFilter& filter,
                                                         const std::optional<records::TaskCursor>& cursor,
                                                         std::int64_t limit, const CallerScope& scope) {
  // Values are appended in the order filter, scope, cursor, limit, and each number is taken from
  // the vector's size at that point. If the filter binds 1 value and the scope 2, the cursor gets
  // ?4 and ?5 and the limit ?6.
  std::vector<SqliteValue> values;
  std::string where = task_where(
      filter, values, false, [](const std::string& t) { return SqliteValue(t); },
      [](Timestamp t) { return SqliteValue(store::sqlite_time_text(t)); });
  auto clause = store::scope_bind::scope_clause_sqlite(scope.memberships(), "cohort_scope",
                                                       "cohort_target_id", values.size());
  append_texts(values, clause.values);
  where = fmt::format("{} AND {}", where, clause.fragment);
  std::string having;
  // The cursor goes into HAVING because it is compared with the aggregate MIN(ts). The comparison
  // is strict and pairwise: after (10:00, "b") come (10:00, "a") and (09:59, "z"), but not "b"
  // again.
  if (cursor) {
    values.emplace_back(store::sqlite_time_text(cursor->last_earliest_at));
    values.emplace_back(cursor->last_task_id);
    having = fmt::format("HAVING (MIN(ts), task_id) < (?{}, ?{})", values.size() - 1, values.size());
  }
  values.emplace_back(limit);
  const std::string page_sql = fmt::format(fmt::runtime(SQLITE_PAGE), where, having, values.size());

  // Held until the function returns, so the page and its traces are read under the same lock.
  auto conn = backend.lock();
  TaskRows page;
  {
    auto stmt = sqlite_bound(*conn, page_sql, values, "list_tasks prepare", "list_tasks query");
    MORVA_TRY(stmt);
    for (;;) {
      auto step = stmt->step();
      // A failing step ends the whole call; only a row that was fetched but does not decode is
      // skipped.
      if (!step) return std::unexpected(query_backend_failure("list_tasks row", step.error().message));
      if (!*step) break;
      ++page.fetched;
      auto row = store::sqlite_task_page_row(*stmt);
      if (row) {
        page.keep(std::move(*row));
        continue;
      }
      // The key columns are read again one by one, since the row may have failed on another
      // column. If the id or time is unreadable too, last_key stays on the earlier row, and a next
      // page starting there can meet this row again.
      auto id = store::sqlite_read<std::string>(*stmt, "task_id");
      auto earliest = store::sqlite_read<std::string>(*stmt, "earliest_at");
      report_skipped_row(READ, id ? *id : std::string(), row.error().message);
      if (id && earliest) {
        if (auto at = parse_rfc3339(*earliest)) page.last_key = records::cursor_v1_from_last_row(*at, *id);
      }
    }
  }
  store::TaskTraces traces;
  if (!page.rows.empty()) {
    // The ids are copied because assemble still needs the rows afterwards.
    const auto ids = store::clone_leading_strings(page.rows);
    // The ids take the first placeholders and the scope's values follow: with 3 ids the scope
    // starts at ?4.
    std::vector<SqliteValue> trace_values = store::strings_to_sql_text(ids);
    auto trace_scope = store::scope_bind::scope_clause_sqlite(scope.memberships(), "cohort_scope",
                                                              "cohort_target_id", trace_values.size());
    append_texts(trace_values, trace_scope.values);
    const std::string sql = fmt::format(
        fmt::runtime(SQLITE_TRACES), store::SQLITE_TRACE_SUMMARY_PROJECTION,
        fmt::join(store::sqlite_placeholders(1, static_cast<int>(ids.size())), ","), trace_scope.fragment);
    auto stmt =
        sqlite_bound(*conn, sql, trace_values, "list_tasks traces prepare", "list_tasks traces query");
    MORVA_TRY(stmt);
    for (;;) {
      auto step = stmt->step();
      if (!step) return std::unexpected(query_backend_failure("list_tasks traces row", step.error().message));
      if (!*step) break;
      auto task = store::sqlite_read<std::string>(*stmt, "_tg_task_id");
      auto summary = store::sqlite_row_to_trace_summary(*stmt);
      // A trace that cannot be read is dropped from its task; the task itself stays in the
      // listing.
      if (!task || !summary) {
        auto id = store::sqlite_read<std::string>(*stmt, "trace_id");
        report_skipped_row("list_tasks traces", id ? *id : std::string(),
                           !task ? task.error().message : summary.error().message);
        continue;
      }
      // Appending keeps the statement's order within each task: lowest depth first, then earliest
      // start.
      traces[*task].push_back(std::move(*summary));
    }
  }
  return assemble(std::move(page), std::move(traces), limit);
}

constexpr std::string_view PG_PAGE =
    "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(payload->>'task_description') FILTER "
    "(WHERE "
    "event_type = 'THOUGHT_START') AS initial_observation FROM morvalens.trace_events WHERE {} GROUP BY "
    "task_id {} "
    "ORDER BY earliest_at DESC, task_id DESC LIMIT ${}";
// The doubled braces are fmt's escape for the regex bound {1,9}. Nine digits at most keep the
// value within int range (999999999 is below 2147483647), and any other text becomes NULL, so one
// odd payload cannot make the cast fail the whole statement.
constexpr std::string_view PG_TRACES =
    "SELECT MAX(task_id) AS _tg_task_id, {}, MAX(CASE WHEN payload->>'thought_depth' ~ '^-?[0-9]{{1,9}}$' "
    "THEN "
    "(payload->>'thought_depth')::int END) FILTER (WHERE event_type = 'THOUGHT_START') AS _tg_depth FROM "
    "morvalens.trace_events WHERE task_id = ANY($1::text[]) AND {} GROUP BY trace_id ORDER BY _tg_task_id "
    "ASC, "
    "_tg_depth ASC NULLS LAST, started_at ASC";

// Stops at the first column that does not read. A NULL initial_observation is a valid value, not a
// failure, because it is read as an optional.
std::expected<TaskPageRow, store::PgError> pg_task_page_row(store::PgRow row) {
  auto task_id = store::pg_read<std::string>(row, "task_id");
  MORVA_TRY(task_id);
  auto earliest = store::pg_read<Timestamp>(row, "earliest_at");
  MORVA_TRY(earliest);
  auto latest = store::pg_read<Timestamp>(row, "latest_at");
  MORVA_TRY(latest);
  auto observation = store::pg_read<std::optional<std::string>>(row, "initial_observation");
  MORVA_TRY(observation);
  // Initialised by position: the observation comes second, and the two timestamps would compile
  // just as well if swapped.
  return TaskPageRow{std::move(*task_id), std::move(*observation), *earliest, *latest};
}

// Follows the same two steps as the SQLite listing, with both statements on one pooled connection.
std::expected<std::string, QueryError> list_tasks_pg(const PostgresBackend& backend,
                                                     const records::TaskFilter& filter,
                                                     const std::optional<records::TaskCursor>& cursor,
                                                     std::int64_t limit, const CallerScope& scope) {
  std::vector<PgParam> params;
  std::string where = task_where(
      filter, params, true, [](const std::string& t) { return PgParam::text(t); },
      [](Timestamp t) { return PgParam::text(store::pg_timestamp_text(t)); });
  auto clause = store::scope_bind::scope_clause_pg(scope.memberships(), "cohort_scope", "cohort_target_id",
                                                   params.size());
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  where = fmt::format("{} AND {}", where, clause.fragment);
  std::string having;
  // The time is bound as text, and the cast makes the comparison one between timestamps.
  if (cursor) {
    params.push_back(PgParam::text(store::pg_timestamp_text(cursor->last_earliest_at)));
    params.push_back(PgParam::text(cursor->last_task_id));
    having =
        fmt::format("HAVING (MIN(ts), task_id) < (${}::timestamptz, ${})", params.size() - 1, params.size());
  }
  params.push_back(PgParam::text(std::to_string(limit)));
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message));
  auto result = (*conn)->execute(fmt::format(fmt::runtime(PG_PAGE), where, having, params.size()), params);
  if (!result) return std::unexpected(query_backend_failure("list_tasks", result.error().message));
  TaskRows page;
  for (int r = 0; r < result->rows(); ++r) {
    ++page.fetched;
    const store::PgRow row{&*result, r};
    auto decoded = pg_task_page_row(row);
    if (decoded) {
      page.keep(std::move(*decoded));
      continue;
    }
    auto id = store::pg_read<std::string>(row, "task_id");
    auto earliest = store::pg_read<Timestamp>(row, "earliest_at");
    report_skipped_row(READ, id ? *id : std::string(), decoded.error().message);
    if (id && earliest) page.last_key = records::cursor_v1_from_last_row(*earliest, *id);
  }
  store::TaskTraces traces;
  // The ids travel as one array parameter, so 200 ids still occupy only $1 and the scope is
  // numbered from $2.
  if (!page.rows.empty()) {
    const auto ids = store::clone_leading_strings(page.rows);
    std::vector<PgParam> trace_params{store::pg_text_array_param(ids)};
    auto trace_scope =
        store::scope_bind::scope_clause_pg(scope.memberships(), "cohort_scope", "cohort_target_id", 1);
    trace_params.insert(trace_params.end(), trace_scope.params.begin(), trace_scope.params.end());
    auto rows = (*conn)->execute(
        fmt::format(fmt::runtime(PG_TRACES), store::TRACE_SUMMARY_SELECT_LIST, trace_scope.fragment),
        trace_params);
    if (!rows) return std::unexpected(query_backend_failure("list_tasks traces", rows.error().message));
    for (int r = 0; r < rows->rows(); ++r) {
      const store::PgRow row{&*rows, r};
      auto task = store::pg_read<std::string>(row, "_tg_task_id");
      auto summary = store::pg_row_to_trace_summary(row);
      if (!task || !summary) {
        auto id = store::pg_read<std::string>(row, "trace_id");
        report_skipped_row("list_tasks traces", id ? *id : std::string(),
                           !task ? task.error().message : summary.error().message());
        continue;
      }
      traces[*task].push_back(std::move(*summary));
    }
  }
  return assemble(std::move(page), std::move(traces), limit);
}

}  // namespace

// `column` is spliced into the SQL as it stands, so it must be a column name or expression, not a
// value.
std::string task_class_expression(std::string_view column, bool postgres) {
  const std::string_view c = column;
  // The first matching branch wins, so the order is part of the rule: 'qa_wakeup' is qa_eval,
  // 'discord_wakeup_7' is wakeup_ritual and 'discord_42' is discord. Prefixes are compared with
  // substr rather than LIKE, where '_' is a wildcard and SQLite ignores ASCII case; each length
  // must equal that of its literal. strpos and instr return 0 when the text is absent.
  return fmt::format(
      "(CASE WHEN substr({0}, 1, 3) = 'qa_' OR substr({0}, 1, 7) = 'qa-eval' THEN 'qa_eval' "
      "WHEN substr({0}, 1, 18) = 'real_user_discord_' THEN 'real_user_discord' "
      "WHEN substr({0}, 1, 14) = 'real_user_cli_' THEN 'real_user_cli' "
      "WHEN substr({0}, 1, 14) = 'real_user_api_' THEN 'real_user_api' "
      "WHEN {1}({0}, 'wakeup') > 0 THEN 'wakeup_ritual' "
      "WHEN substr({0}, 1, 8) = 'discord_' THEN 'discord' ELSE 'other' END)",
      c, postgres ? "strpos" : "instr");
}

ReadResult<std::string> list_tasks(const EngineHandles& handles, const records::TaskFilter& filter,
                                   const std::optional<records::TaskCursor>& cursor, std::int64_t limit,
                                   const std::optional<std::string>& caller) {
  // admit_page checks the limit before the cursor, with the same text check_task_listing gives.
  auto checked = records::check_task_listing(limit, cursor, store_backend_of(handles));
  // A failed check is handed over as text rather than returned here, so admit_page decides which
  // failure comes first; nullopt means the arguments passed.
  auto scope = admit_page(handles, caller, limit, "limit must be in [1, 10000], got {}",
                          checked ? std::nullopt : std::optional(checked.error().text()));
  MORVA_TRY(scope);
  return read_on_backend(
      handles,
      [&](const SqliteBackend& backend) { return list_tasks_sqlite(backend, filter, cursor, limit, *scope); },
      [&](const store::PostgresBackend& backend) {
        return list_tasks_pg(backend, filter, cursor, limit, *scope);
      });
}

}  // namespace morva::persist::engine::analytics
