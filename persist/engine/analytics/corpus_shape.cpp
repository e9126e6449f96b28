// The shape's statements in both dialects. SQLite counts the task classes and parses the QA task
// ids in C++ over the rows; Postgres does both in SQL with the same rules. A trace's primary model
// is the one with the most calls, ties going to the first by name.
#include "persist/engine/analytics/corpus_shape.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/store/analytics/analytics_records.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/sqlite_aggregate_reads.hpp"
#include "persist/store/analytics/sqlite_analytics_filters.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/pg_trace_rows.hpp"
#include "persist/store/sqlite/sqlite_trace_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace morva::persist::engine::analytics {
namespace {

using records::TaskClass;

// "{0}" is the WHERE clause, "{1}" and "{2}" the events' and the LLM calls' tables as the backend reads them.
constexpr std::string_view AGENT_SQL =
    "WITH traces AS ( SELECT trace_id, MAX(agent_name) AS agent_name, MAX(agent_template) AS agent_template, "
    "MAX(deployment_region) AS deployment_region FROM {1} {0} GROUP BY trace_id ) SELECT 'an' AS "
    "k, agent_name AS v, COUNT(*) AS n FROM traces WHERE agent_name IS NOT NULL GROUP BY agent_name UNION "
    "ALL SELECT 'av', agent_template, COUNT(*) FROM traces WHERE agent_template IS NOT NULL GROUP BY "
    "agent_template UNION ALL SELECT 'dr', deployment_region, COUNT(*) FROM traces WHERE deployment_region "
    "IS NOT NULL GROUP BY deployment_region";

// The DISTINCT trace ids matter because the join would otherwise repeat each call once per event
// of its trace and distort n_calls. The filter binds only in the traces part, so the calls are
// limited through the join and not by their own columns. A trace with 2 calls of m-zed and 2 of
// m-big ranks m-big first and adds 1 to it. A trace without a call that names a model gives no
// row, so these counts can add up to less than the total.
constexpr std::string_view MODEL_SQL =
    "WITH traces AS ( SELECT DISTINCT trace_id FROM {1} {0} ), tm AS ( SELECT lc.trace_id, "
    "lc.model, COUNT(*) AS n_calls FROM {2} lc JOIN traces t ON lc.trace_id = t.trace_id "
    "WHERE lc.model IS NOT NULL GROUP BY lc.trace_id, lc.model ), ranked AS ( SELECT trace_id, model, "
    "ROW_NUMBER() OVER ( PARTITION BY trace_id ORDER BY n_calls DESC, model ASC) AS rn FROM tm ) SELECT "
    "model AS k, COUNT(*) AS n FROM ranked WHERE rn = 1 GROUP BY model";

// An unescaped underscore in LIKE matches any one character, hence the escape: 'qa\_%' takes
// qa_en_3 but not qax_en_3. MAX folds a trace's events into one task id and passes over NULLs, so
// each trace gives at most one row. The LIKE tests merely preselect; parse_qa_task_id decides what
// is counted.
constexpr std::string_view SQLITE_QA_SQL =
    R"(WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM trace_events_visible {} GROUP BY trace_id ) )"
    R"(SELECT task_id FROM traces WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%')";

// The classes overlap and need not add up to total_traces. A trace with task id discord_wakeup_1
// counts under both c_wakeup and c_discord, and one whose events all lack a task id counts in
// total_traces alone, as each FILTER yields false or NULL for it. c_other has to exclude each
// pattern counted above it, so a new class needs its own FILTER and a matching exclusion there,
// plus an entry in the column table of shape_pg.
constexpr std::string_view PG_TOTALS_SQL =
    R"(WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM morvalens.trace_events {} )"
    R"(GROUP BY trace_id ) SELECT COUNT(*)::bigint AS total_traces, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' )::bigint AS c_qa, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_discord\_%' ESCAPE '\' )::bigint AS c_rud, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_cli\_%' ESCAPE '\' )::bigint AS c_ruc, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_api\_%' ESCAPE '\' )::bigint AS c_rua, )"
    R"(COUNT(*) FILTER ( WHERE position('wakeup' in task_id) > 0 AND task_id NOT LIKE 'real\_user\_%' )"
    R"(ESCAPE '\' )::bigint AS c_wakeup, )"
    R"(COUNT(*) FILTER ( WHERE task_id LIKE 'discord\_%' ESCAPE '\' )::bigint AS c_discord, )"
    R"(COUNT(*) FILTER ( WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT )"
    R"(LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE )"
    R"('real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id )"
    R"(NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND position('wakeup' in task_id) = 0 )::bigint AS c_other )"
    R"(FROM traces)";

// The digit run is cast only when it fits a signed 32-bit number: a longer run counts as no
// question (as the SQLite parse has it) instead of failing the statement for every caller.
constexpr std::string_view PG_QA_SQL =
    R"(WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM morvalens.trace_events {} )"
    R"(GROUP BY trace_id ), qa AS ( SELECT substring(task_id from '^qa[_-](?:eval[_-])?([a-z]+)[_-]') AS )"
    R"(lang, substring(task_id from '^qa[_-](?:eval[_-])?[a-z]+[_-]([0-9]+)') AS digits FROM traces WHERE )"
    R"(task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' ) SELECT lang, CASE WHEN )"
    R"(digits::numeric <= 2147483647 THEN digits::int END AS qnum, COUNT(*)::bigint AS n FROM qa )"
    R"(GROUP BY 1, 2)";

// The kinds are the tags AGENT_SQL writes into its k column; another kind is ignored. Plain
// assignment is enough because each branch of that statement groups by the value, so a kind and
// value pair arrives once. The av rows carry agent_template and end up in by_agent_version.
void add_agent_count(store::CorpusShape& shape, std::string_view kind, std::string value, std::int64_t n) {
  if (kind == "an")
    shape.by_agent_name[std::move(value)] = n;
  else if (kind == "av")
    shape.by_agent_version[std::move(value)] = n;
  else if (kind == "dr")
    shape.by_deployment_region[std::move(value)] = n;
}

// Language and question are counted independently, so either may be missing. The counts are added
// up because a key can come back several times: SQLite calls this once per trace with n = 1, while
// Postgres groups by the pair, so (en, 3) and (en, no question) both add to en.
void add_qa(store::CorpusShape& shape, const std::optional<std::string>& language,
            std::optional<std::int32_t> question, std::int64_t n) {
  if (language) shape.by_qa_language[*language] += n;
  if (question) shape.by_qa_question_num[*question] += n;
}

// Builds one WHERE clause and one value list, then runs the totals, QA, agent and model statements
// with both unchanged. Shape is filled as the rows arrive, so after an error it holds partial
// counts and the caller must drop it.
std::expected<void, QueryError> shape_sqlite(const store::SqliteBackend& backend,
                                             const records::CorpusShapeFilter& filter,
                                             const CallerScope& scope, store::CorpusShape& shape) {
  std::vector<SqliteValue> values;
  std::vector<std::string> clauses;
  // The value goes in first, so values.size() is already its one-based placeholder number. With
  // the two window bounds bound, a filter on agent_name alone becomes "agent_name = ?3". A clause
  // pushed without its value, or in another order, would shift the numbers of those after it.
  auto add = [&](std::string_view column, std::string value) {
    values.emplace_back(std::move(value));
    clauses.push_back(fmt::format("{} ?{}", column, values.size()));
  };
  // The window is half open: an event at since counts, one at until belongs to the next window.
  // The bounds are bound as text, so they must have the form in which ts is stored, which is what
  // sqlite_time_text gives.
  add("ts >=", store::sqlite_time_text(filter.time_window.since));
  add("ts <", store::sqlite_time_text(filter.time_window.until));
  if (filter.agent_id_hash) add("agent_id_hash =", *filter.agent_id_hash);
  if (filter.agent_name) add("agent_name =", *filter.agent_name);
  if (filter.deployment_domain) add("deployment_domain =", *filter.deployment_domain);
  // The scope builder is told how many values are already bound so that its placeholders can go on
  // from there. Its values must therefore be appended right after, before anything else is bound.
  auto clause = store::scope_bind::scope_clause_sqlite(scope.memberships(), "cohort_scope",
                                                       "cohort_target_id", values.size());
  append_texts(values, clause.values);
  clauses.push_back(clause.fragment);
  const std::string where = fmt::format("WHERE {}", fmt::join(clauses, " AND "));

  // Held until the function returns, so the four statements run under one lock. The caller's
  // admission is finished by now, which matters because its lookups take connections of their own.
  auto conn = backend.lock();
  auto totals = store::sqlite_query_corpus_category_counts(
      *conn, where, values, {"corpus_shape totals prepare", "corpus_shape totals"});
  MORVA_TRY(totals);
  shape.total_traces = totals->total_traces;
  for (const auto& [task_class, n] : totals->by_class) shape.by_task_class.emplace(task_class, n);

  // Each remaining statement: its rows handed to `read`, which may skip a row it cannot decode.
  auto each_row = [&](std::string_view name, const std::string& sql,
                      auto read) -> std::expected<void, QueryError> {
    // Each statement is prepared afresh and bound with the same values, which works because the
    // WHERE text with its numbered placeholders occurs once in each.
    auto stmt = sqlite_bound(*conn, sql, values, fmt::format("corpus_shape {} prepare", name),
                             fmt::format("corpus_shape {} query", name));
    MORVA_TRY(stmt);
    for (;;) {
      // A step has three outcomes: an error ends the read, false means the rows are used up, true
      // means a row is ready.
      auto step = stmt->step();
      if (!step)
        return std::unexpected(
            query_backend_failure(fmt::format("corpus_shape {} row", name), step.error().message));
      if (!*step) return {};
      read(*stmt);
    }
  };
  auto qa =
      each_row("qa", fmt::format(fmt::runtime(SQLITE_QA_SQL), where), [&](const store::SqliteStatement& row) {
        auto task_id = store::sqlite_read<std::string>(row, "task_id");
        // This return leaves the row callback alone, so the loop in each_row goes on with the next
        // row.
        if (!task_id) return report_skipped_row("corpus_shape qa task_id", "", task_id.error().message);
        // A task id that passes LIKE but does not parse adds no language and no question, yet its
        // trace has already been counted in the totals.
        if (auto parsed = store::parse_qa_task_id(*task_id))
          add_qa(shape, parsed->language, parsed->question, 1);
      });
  if (!qa) return qa;
  // AGENT_SQL has no use for the calls' table, so its third argument is empty. The filter sits in
  // the shared traces part, which the three UNION branches read, so agent name, template and
  // region are counted over the same traces.
  auto agents = each_row("agent", fmt::format(fmt::runtime(AGENT_SQL), where, "trace_events_visible", ""),
                         [&](const store::SqliteStatement& row) {
                           auto k = store::sqlite_read<std::string>(row, "k");
                           auto v = store::sqlite_read<std::string>(row, "v");
                           auto n = store::sqlite_read<std::int64_t>(row, "n");
                           // The three columns are checked together before any is used, so a row
                           // is either counted whole or skipped whole. The log line carries the
                           // kind if that much could be read.
                           if (!k || !v || !n)
                             return report_skipped_row("corpus_shape agent", k ? *k : "",
                                                       !k   ? k.error().message
                                                       : !v ? v.error().message
                                                            : n.error().message);
                           add_agent_count(shape, *k, std::move(*v), *n);
                         });
  if (!agents) return agents;
  return each_row(
      "model", fmt::format(fmt::runtime(MODEL_SQL), where, "trace_events_visible", "trace_llm_calls_visible"),
      [&](const store::SqliteStatement& row) {
        auto k = store::sqlite_read<std::string>(row, "k");
        auto n = store::sqlite_read<std::int64_t>(row, "n");
        if (!k || !n)
          return report_skipped_row("corpus_shape model", "", !k ? k.error().message : n.error().message);
        shape.by_primary_model[std::move(*k)] = *n;
      });
}

// The Postgres counterpart of shape_sqlite, filling the same shape. The grouping and the parsing
// of QA task ids happen in SQL, so each result row carries a finished count.
std::expected<void, QueryError> shape_pg(const store::PostgresBackend& backend,
                                         const records::CorpusShapeFilter& filter, const CallerScope& scope,
                                         store::CorpusShape& shape) {
  // The bounds are pushed first, which is why their clauses can name $1 and $2 outright.
  // Parameters travel as text, so the casts make the comparison one of times and not of strings.
  std::vector<store::PgParam> params;
  std::vector<std::string> clauses;
  params.push_back(store::PgParam::text(store::pg_timestamp_text(filter.time_window.since)));
  clauses.push_back("ts >= $1::timestamptz");
  params.push_back(store::PgParam::text(store::pg_timestamp_text(filter.time_window.until)));
  clauses.push_back("ts < $2::timestamptz");
  // A filter member that is not set adds neither parameter nor clause, so the numbering has no
  // gaps: with agent_name alone set, its clause is "agent_name = $3".
  auto add = [&](std::string_view column, const std::optional<std::string>& value) {
    if (!value) return;
    params.push_back(store::PgParam::text(*value));
    clauses.push_back(fmt::format("{} = ${}", column, params.size()));
  };
  add("agent_id_hash", filter.agent_id_hash);
  add("agent_name", filter.agent_name);
  add("deployment_domain", filter.deployment_domain);
  auto clause = store::scope_bind::scope_clause_pg(scope.memberships(), "cohort_scope", "cohort_target_id",
                                                   params.size());
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  clauses.push_back(clause.fragment);
  const std::string where = fmt::format("WHERE {}", fmt::join(clauses, " AND "));

  // One connection for all four statements.
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message));
  // Sends the same parameters with each statement, so a statement run through here must contain
  // the shared WHERE clause.
  auto run = [&](std::string_view name,
                 const std::string& sql) -> std::expected<store::PgResult, QueryError> {
    auto result = (*conn)->execute(sql, params);
    if (!result)
      return std::unexpected(
          query_backend_failure(fmt::format("corpus_shape {}", name), result.error().message));
    return std::move(*result);
  };
  // On this path a column that does not decode ends the whole read with a backend error, where the
  // SQLite callbacks skip the row.
  auto decode_failure = [](std::string error) {
    return std::unexpected(QueryError::backend(std::move(error)));
  };

  auto totals = run("totals", fmt::format(fmt::runtime(PG_TOTALS_SQL), where));
  MORVA_TRY(totals);
  // An aggregate without GROUP BY returns one row even when no trace matches, so an empty window
  // arrives here as a row of zeros and another row count is an error.
  if (totals->rows() != 1)
    return std::unexpected(
        query_backend_failure("corpus_shape totals", fmt::format("{} rows, expected one", totals->rows())));
  // The row refers to the result by pointer, so totals must stay alive and unmoved while its
  // columns are read.
  const store::PgRow row{&*totals, 0};
  auto total = store::pg_read<std::int64_t>(row, "total_traces");
  if (!total) return decode_failure(std::move(total.error().message));
  shape.total_traces = *total;
  // Ties each count column to its class; the names must equal the aliases in PG_TOTALS_SQL.
  const std::pair<std::string_view, TaskClass> classes[] = {
      {"c_qa", TaskClass::qa_eval},           {"c_rud", TaskClass::real_user_discord},
      {"c_ruc", TaskClass::real_user_cli},    {"c_rua", TaskClass::real_user_api},
      {"c_wakeup", TaskClass::wakeup_ritual}, {"c_discord", TaskClass::discord},
      {"c_other", TaskClass::other}};
  for (const auto& [column, task_class] : classes) {
    auto n = store::pg_read<std::int64_t>(row, column);
    if (!n) return decode_failure(std::move(n.error().message));
    // The statement returns all seven columns even when they are zero. Dropping the zeros lists
    // just the classes that occur, so an empty window gives an empty map.
    if (*n > 0) shape.by_task_class.emplace(task_class, *n);
  }

  auto qa = run("qa", fmt::format(fmt::runtime(PG_QA_SQL), where));
  MORVA_TRY(qa);
  // The outer result tells whether the column decoded, the inner optional whether it was NULL. For
  // qa_en_99999999999 the digits exceed 2147483647, the CASE gives NULL, and the row (en, NULL, 1)
  // adds to the language en without touching the questions.
  for (int r = 0; r < qa->rows(); ++r) {
    const store::PgRow qa_row{&*qa, r};
    auto lang = store::pg_read<std::optional<std::string>>(qa_row, "lang");
    if (!lang) return decode_failure(std::move(lang.error().message));
    auto qnum = store::pg_read<std::optional<std::int32_t>>(qa_row, "qnum");
    if (!qnum) return decode_failure(std::move(qnum.error().message));
    auto n = store::pg_read<std::int64_t>(qa_row, "n");
    if (!n) return decode_failure(std::move(n.error().message));
    add_qa(shape, *lang, *qnum, *n);
  }

  auto agents = run("agent", fmt::format(fmt::runtime(AGENT_SQL), where, "morvalens.trace_events", ""));
  MORVA_TRY(agents);
  for (int r = 0; r < agents->rows(); ++r) {
    const store::PgRow agent_row{&*agents, r};
    auto k = store::pg_read<std::string>(agent_row, "k");
    if (!k) return decode_failure(std::move(k.error().message));
    auto v = store::pg_read<std::string>(agent_row, "v");
    if (!v) return decode_failure(std::move(v.error().message));
    auto n = store::pg_read<std::int64_t>(agent_row, "n");
    if (!n) return decode_failure(std::move(n.error().message));
    add_agent_count(shape, *k, std::move(*v), *n);
  }

  auto models = run("model", fmt::format(fmt::runtime(MODEL_SQL), where, "morvalens.trace_events",
                                         "morvalens.trace_llm_calls"));
  MORVA_TRY(models);
  for (int r = 0; r < models->rows(); ++r) {
    const store::PgRow model_row{&*models, r};
    auto k = store::pg_read<std::string>(model_row, "k");
    if (!k) return decode_failure(std::move(k.error().message));
    auto n = store::pg_read<std::int64_t>(model_row, "n");
    if (!n) return decode_failure(std::move(n.error().message));
    shape.by_primary_model[std::move(*k)] = *n;
  }
  return {};
}

}  // namespace

// Admission comes first, so a refused caller causes no corpus read at all. The shape is turned
// into JSON only after all statements have succeeded, so partial counts do not get out.
ReadResult<std::string> corpus_shape(const EngineHandles& handles, const records::CorpusShapeFilter& filter,
                                     const std::optional<std::string>& caller) {
  auto scope = resolve_caller_admission(handles, caller);
  MORVA_TRY(scope);
  store::CorpusShape shape;
  shape.window = filter.time_window;
  // The branches sit behind if constexpr because the visitor is compiled once per backend type,
  // and each reader accepts just its own.
  auto done = visit_backend(handles.backend, [&](const auto& backend) -> std::expected<void, QueryError> {
    if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, store::SqliteBackend>)
      return shape_sqlite(backend, filter, *scope, shape);
    else
      return shape_pg(backend, filter, *scope, shape);
  });
  if (!done) return std::unexpected(query_failure(std::move(done.error())));
  return json::write_compact(shape);
}

}  // namespace morva::persist::engine::analytics
