// The grouped per-trace statement in both dialects, each aggregate taking a payload member only
// when its JSON type is the expected one, and the cache lookup before it: a hit is the stored
// record, marked as a hit. A record's weight in the cache's byte budget is estimated from its size.
#include "persist/engine/analytics/repository_statistics.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/engine/analytics/task_listing.hpp"
#include "persist/store/analytics/analytics_records.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/query_result_cache.hpp"
#include "persist/store/analytics/repository_statistics.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/pg_trace_rows.hpp"
#include "persist/store/sqlite/sqlite_trace_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace morva::persist::engine::analytics {

namespace {

// One aggregate per dialect; the member takes part only when its JSON type is the expected one.
enum class Member { number, boolean, text };

// Builds one SELECT that folds the events of each trace into a single row, runs it on the backend
// in use and turns the rows into a JSON record. The select lists are built once as constants,
// while the WHERE and HAVING parts are put together for each call, with filter values always
// passed as bound parameters. A request resolves the caller's scope first, then looks in the cache
// under a key that includes this scope, and queries the database only on a miss. In both row
// readers the placeholder numbers come from the current length of the value list, so each value
// must be appended before its placeholder is written.
std::string aggregate(bool postgres, std::string_view fn, Member kind, std::string_view member,
                      std::string_view event, std::string_view alias) {
  if (postgres) {
    const std::string_view type = kind == Member::number    ? "'number'"
                                  : kind == Member::boolean ? "'boolean'"
                                                            : "'string'";
    const std::string_view cast = kind == Member::number    ? "::float8"
                                  : kind == Member::boolean ? "::bool"
                                                            : "";
    // The type test sits in a CASE around the cast because a cast such as 'abc'::float8 would fail
    // the whole statement. A value of another type gives NULL, which the aggregate ignores, and
    // FILTER keeps out events of other types. A trace with no usable value gets NULL, not zero or
    // false.
    return fmt::format(
        "{0}(CASE WHEN jsonb_typeof(payload->'{1}') = {2} THEN (payload->>'{1}'){3} END) FILTER (WHERE "
        "event_type = "
        "'{4}') AS {5}",
        fn, member, type, cast, event, alias);
  }
  const std::string_view types = kind == Member::number    ? "('integer','real')"
                                 : kind == Member::boolean ? "('true','false')"
                                                           : "('text')";
  // The event test is part of the CASE here, so one expression yields NULL both for another event
  // type and for a wrong JSON type. json_type names booleans 'true' and 'false' and splits numbers
  // into 'integer' and 'real', hence the pairs in the type lists.
  return fmt::format(
      "{0}(CASE WHEN event_type = '{3}' AND json_type(payload, '$.{1}') IN {2} THEN json_extract(payload, "
      "'$.{1}') "
      "END) AS {4}",
      fn, member, types, event, alias);
}

// SQLite extracts JSON booleans as 1 and 0, so MIN acts as "all true" and MAX as "at least one
// true", matching BOOL_AND and BOOL_OR. For the values 1, 0, 1 MIN gives 0, so a check that failed
// once counts as failed for the trace, while MAX gives 1, so one override marks the whole trace.
// The aliases are the same in both dialects.
std::string projection(bool postgres) {
  const std::string_view min = postgres ? "BOOL_AND" : "MIN";
  const std::string_view max = postgres ? "BOOL_OR" : "MAX";
  return fmt::format(
      "MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, {}, {}, {}, {}, {}, "
      "{}, {}, "
      "{}, {}, {}, {}, {}",
      aggregate(postgres, "AVG", Member::number, "csdma_plausibility_score", "DMA_RESULTS", "plausibility"),
      aggregate(postgres, "AVG", Member::number, "dsdma_domain_alignment", "DMA_RESULTS", "alignment"),
      aggregate(postgres, min, Member::boolean, "conscience_passed", "CONSCIENCE_RESULT",
                "conscience_passed"),
      aggregate(postgres, max, Member::boolean, "action_was_overridden", "CONSCIENCE_RESULT",
                "action_was_overridden"),
      aggregate(postgres, min, Member::boolean, "entropy_passed", "CONSCIENCE_RESULT", "entropy_passed"),
      aggregate(postgres, min, Member::boolean, "coherence_passed", "CONSCIENCE_RESULT", "coherence_passed"),
      aggregate(postgres, min, Member::boolean, "optimization_veto_passed", "CONSCIENCE_RESULT",
                "optimization_veto_passed"),
      aggregate(postgres, min, Member::boolean, "epistemic_humility_passed", "CONSCIENCE_RESULT",
                "epistemic_humility_passed"),
      aggregate(postgres, "MAX", Member::text, "action_executed", "ACTION_RESULT", "selected_action"),
      aggregate(postgres, min, Member::boolean, "success", "ACTION_RESULT", "action_success"),
      aggregate(postgres, max, Member::boolean, "idma_fragility_flag", "IDMA_RESULT", "fragility_flag"),
      aggregate(postgres, "MAX", Member::text, "idma_phase", "IDMA_RESULT", "fragility_phase"));
}

const std::string PG_PROJECTION = projection(true);
const std::string SQLITE_PROJECTION = projection(false);

// Weight of a record in the cache's byte budget.
std::uint64_t record_weight(const store::RepositoryStatistics& s) {
  // A fixed part plus an allowance for each entry; only domain names add their real length. With
  // the domains "general" and "legal", 3 checks, 4 actions and 2 phases: 304 + (64 + 7) + (64 + 5)
  // + 192 + 288 = 924.
  std::uint64_t bytes = 304;
  for (const auto& row : s.by_domain) bytes += 64 + row.domain.size();
  bytes += 64 * s.conscience.by_check.size();
  bytes += 48 * (s.actions.distribution.size() + s.fragility.phase_distribution.size());
  return bytes;
}

std::int64_t now_unix_ms() { return Timestamp::now().unix_millis(); }

// Reads one row per trace from SQLite. The WHERE conditions apply to events before grouping, so a
// trace that crosses the edge of the window is summed up only from its events inside it, and only
// from those the scope admits.
std::expected<std::vector<store::RepositoryTraceRow>, QueryError> rows_sqlite(
    const store::SqliteBackend& backend, const records::RepositoryFilter& filter, const CallerScope& scope) {
  std::vector<SqliteValue> values;
  std::vector<std::string> clauses;
  values.emplace_back(store::sqlite_time_text(filter.window.since));
  // The window is half-open: an event exactly at `until` belongs to the next window, so adjoining
  // windows do not count it twice.
  clauses.push_back("ts >= ?1");
  values.emplace_back(store::sqlite_time_text(filter.window.until));
  clauses.push_back("ts < ?2");
  // An empty list adds no condition and so means "no restriction", not "match nothing". Otherwise
  // each value gets its own placeholder: two agent hashes after the two times give "agent_id_hash
  // IN (?3,?4)".
  auto in_list = [&](std::string_view column, const std::vector<std::string>& list) {
    if (list.empty()) return;
    std::vector<std::string> marks;
    for (const auto& v : list) {
      values.emplace_back(v);
      marks.push_back(fmt::format("?{}", values.size()));
    }
    clauses.push_back(fmt::format("{} IN ({})", column, fmt::join(marks, ",")));
  };
  in_list("agent_id_hash", filter.agent_id_hashes);
  in_list("deployment_domain", filter.deployment_domains);
  in_list("cohort_scope", filter.cohort_scope_in);
  // The clause is told how many values are already bound so that its own placeholders can follow
  // them; its values must therefore be appended right after, before another value is added.
  auto clause = store::scope_bind::scope_clause_sqlite(scope.memberships(), "cohort_scope",
                                                       "cohort_target_id", values.size());
  append_texts(values, clause.values);
  clauses.push_back(clause.fragment);
  std::vector<std::string> having;
  // The class is worked out from MAX(task_id), which exists only once the events are grouped, so
  // this test has to stand in HAVING.
  if (!filter.task_classes.empty()) {
    std::vector<std::string> marks;
    for (auto c : filter.task_classes) {
      values.emplace_back(task_class_text(c));
      marks.push_back(fmt::format("?{}", values.size()));
    }
    having.push_back(
        fmt::format("{} IN ({})", task_class_expression("MAX(task_id)", false), fmt::join(marks, ",")));
  }
  if (filter.fragility_only)
    having.emplace_back(
        "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) = "
        "1");
  const std::string sql =
      fmt::format("SELECT {} FROM trace_events_visible WHERE {} GROUP BY trace_id {}", SQLITE_PROJECTION,
                  fmt::join(clauses, " AND "),
                  having.empty() ? std::string() : fmt::format("HAVING {}", fmt::join(having, " AND ")));
  // The lock is held until the function returns, because the rows are stepped from a statement on
  // this connection. It is declared before the statement, so the statement is destroyed first.
  auto conn = backend.lock();
  auto stmt = sqlite_bound(*conn, sql, values, "get_repository_statistics prepare",
                           "get_repository_statistics query");
  MORVA_TRY(stmt);
  std::vector<store::RepositoryTraceRow> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step)
      return std::unexpected(query_backend_failure("get_repository_statistics row", step.error().message));
    if (!*step) return rows;
    auto row = store::sqlite_row_to_repository_trace_row(*stmt);
    // A row that does not decode is logged and left out, while a failed step ends the read with an
    // error. The row key is logged as empty because the projection does not select trace_id.
    if (!row) {
      report_skipped_row("get_repository_statistics", "", row.error().message);
      continue;
    }
    rows.push_back(std::move(*row));
  }
}

// The Postgres counterpart of rows_sqlite, with the same order of conditions, but with the whole
// result fetched before the first row is decoded.
std::expected<std::vector<store::RepositoryTraceRow>, QueryError> rows_pg(
    const store::PostgresBackend& backend, const records::RepositoryFilter& filter,
    const CallerScope& scope) {
  std::vector<store::PgParam> params;
  std::vector<std::string> clauses;
  params.push_back(store::PgParam::text(store::pg_timestamp_text(filter.window.since)));
  clauses.push_back("ts >= $1::timestamptz");
  params.push_back(store::PgParam::text(store::pg_timestamp_text(filter.window.until)));
  clauses.push_back("ts < $2::timestamptz");
  // A whole list travels as one array parameter, so the statement text does not grow with its
  // length: two hashes or two hundred both give "agent_id_hash = ANY($3::text[])" when this is the
  // first list used.
  auto in_list = [&](std::string_view column, const std::vector<std::string>& list) {
    if (list.empty()) return;
    params.push_back(store::pg_text_array_param(list));
    clauses.push_back(fmt::format("{} = ANY(${}::text[])", column, params.size()));
  };
  in_list("agent_id_hash", filter.agent_id_hashes);
  in_list("deployment_domain", filter.deployment_domains);
  in_list("cohort_scope", filter.cohort_scope_in);
  auto clause = store::scope_bind::scope_clause_pg(scope.memberships(), "cohort_scope", "cohort_target_id",
                                                   params.size());
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  clauses.push_back(clause.fragment);
  std::vector<std::string> having;
  if (!filter.task_classes.empty()) {
    std::vector<std::string> classes;
    for (auto c : filter.task_classes) classes.push_back(task_class_text(c));
    params.push_back(store::pg_text_array_param(classes));
    having.push_back(
        fmt::format("{} = ANY(${}::text[])", task_class_expression("MAX(task_id)", true), params.size()));
  }
  // The comparison with true also drops traces without a usable flag: their aggregate is NULL, and
  // HAVING keeps a group only when its condition is true.
  if (filter.fragility_only)
    having.emplace_back(
        "BOOL_OR(CASE WHEN jsonb_typeof(payload->'idma_fragility_flag') = 'boolean' THEN "
        "(payload->>'idma_fragility_flag')::bool END) FILTER (WHERE event_type = 'IDMA_RESULT') = true");
  const std::string sql =
      fmt::format("SELECT {} FROM morvalens.trace_events WHERE {} GROUP BY trace_id {}", PG_PROJECTION,
                  fmt::join(clauses, " AND "),
                  having.empty() ? std::string() : fmt::format("HAVING {}", fmt::join(having, " AND ")));
  auto result = pg_run(backend, sql, params, "get_repository_statistics");
  MORVA_TRY(result);
  std::vector<store::RepositoryTraceRow> rows;
  rows.reserve(static_cast<std::size_t>(result->rows()));
  for (int r = 0; r < result->rows(); ++r) {
    auto row = store::pg_row_to_repository_trace_row(store::PgRow{&*result, r});
    if (!row) {
      report_skipped_row("get_repository_statistics", "", row.error().message());
      continue;
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

// These views point into the two strings above and do not own the text. Within this file the
// strings are initialised first because they are defined first; moving the views above them would
// make them view strings not yet built.
const std::string_view PG_REPOSITORY_PROJECTION = PG_PROJECTION;
const std::string_view SQLITE_REPOSITORY_PROJECTION = SQLITE_PROJECTION;

ReadResult<std::string> get_repository_statistics(const EngineHandles& handles,
                                                  const records::RepositoryFilter& filter,
                                                  const std::optional<std::string>& caller) {
  // Admission comes before the cache lookup because the admitted memberships are part of the key;
  // a result computed for one scope must not be served to a caller with another.
  auto scope = resolve_caller_admission(handles, caller);
  MORVA_TRY(scope);
  auto result =
      visit_backend(handles.backend, [&](const auto& backend) -> std::expected<std::string, QueryError> {
        store::QueryResultCache& cache = backend.repository_statistics_cache();
        // Read before the query so that the insert below hands the cache the generation from
        // before the rows were read, not one that may have moved on while the query ran.
        const std::uint64_t generation = cache.generation();
        const auto bucket = Duration::from_secs(static_cast<std::uint64_t>(cache.key_bucket().count()));
        const auto key = store::repository_statistics_cache_key(filter, scope->memberships(), bucket).digest;
        if (auto hit = cache.template get<store::RepositoryStatistics>(key)) {
          // The hit flag is set on a copy, so the stored record stays as it was inserted.
          store::RepositoryStatistics copy = *hit;
          copy.cache_hit = true;
          return json::write_compact(copy);
        }
        std::expected<std::vector<store::RepositoryTraceRow>, QueryError> rows;
        // Each reader accepts just its own backend type, so the choice is made at compile time;
        // with a plain `if`, both calls would have to compile for both backends.
        if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, store::SqliteBackend>)
          rows = rows_sqlite(backend, filter, *scope);
        else
          rows = rows_pg(backend, filter, *scope);
        MORVA_TRY(rows);
        auto stats = store::compute_repository_statistics(filter.window, *rows, now_unix_ms(), false);
        const auto weight = record_weight(stats);
        // Reached only after the rows were read successfully, so a failed query leaves no entry
        // behind. An empty row list is not a failure and its statistics are stored too.
        cache.insert(key, stats, weight, generation);
        return json::write_compact(stats);
      });
  if (!result) return std::unexpected(query_failure(std::move(result.error())));
  return std::move(*result);
}

}  // namespace morva::persist::engine::analytics
