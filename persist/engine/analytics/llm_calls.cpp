// The call page and the cost roll-up in both dialects, each joined to its parent event so that the
// event's scope decides what the caller sees. A cursor that carries no call id pages on the first
// three key columns alone.
#include "persist/engine/analytics/llm_calls.hpp"

#include "base/json/json.hpp"
#include "base/json/record.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/traces/trace_filters.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/pg_analytics_filters.hpp"
#include "persist/store/analytics/sqlite_analytics_filters.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/pg_trace_rows.hpp"
#include "persist/store/sqlite/sqlite_trace_rows.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace morva::persist::engine::analytics {

// One page of the LLM-call listing.
struct LlmCallListPage {
  std::vector<records::LlmCallRow> items;
  // Set when the page came back full, which means more rows may follow. It stays empty on a short
  // page.
  std::optional<records::LlmCallCursor> next_cursor;
};

}  // namespace morva::persist::engine::analytics

// An explicit specialization has to be declared before the first use that would instantiate it, so
// it stands between the struct and the functions that write a page as JSON. That is why the
// analytics namespace is closed and opened again around it.
template <>
struct morva::json::Record<morva::persist::engine::analytics::LlmCallListPage> {
  using T = morva::persist::engine::analytics::LlmCallListPage;
  static constexpr std::string_view name = "LlmCallListPage";
  static constexpr auto fields =
      std::tuple{required("items", &T::items), optional("next_cursor", &T::next_cursor, null_when_none)};
};

namespace morva::persist::engine::analytics {
namespace {

using records::LlmCallCursor;
using store::PgParam;
using store::PostgresBackend;
using store::SqliteBackend;

// An inner join: a call whose parent event is not found drops out of the listing and of the costs,
// since there is no event to test the scope against. The aliases lc and e are used by the column
// list, the scope clause and the roll-ups, so they must not change alone.
constexpr std::string_view SQLITE_JOIN =
    "JOIN trace_events_visible e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
constexpr std::string_view PG_JOIN =
    "JOIN morvalens.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";

// call_id is not read as part of the call record; the loops fetch it separately under the alias
// _call_id, for the cursor and as the last tie-breaker of the order.
constexpr std::string_view LIST_COLUMNS =
    "lc.trace_id, lc.thought_id, lc.task_id, lc.parent_event_id, lc.parent_event_type, "
    "lc.parent_attempt_index, "
    "lc.attempt_index, lc.ts, lc.duration_ms, lc.handler_name, lc.service_name, lc.model, lc.base_url, "
    "lc.response_model, lc.prompt_tokens, lc.completion_tokens, lc.prompt_bytes, lc.completion_bytes, "
    "lc.cost_usd, "
    "lc.status, lc.error_class, lc.attempt_count, lc.retry_count, lc.prompt_hash, lc.prompt, "
    "lc.response_text, "
    "lc.call_id AS _call_id";

// The filter's join and WHERE text narrowed to the caller's scope over the parent event `e`.
struct ScopedCalls {
  // Once built by scoped, where is not empty and begins with WHERE, so later text such as the
  // cursor's condition can simply go on with AND.
  std::string join;
  std::string where;
};

ScopedCalls scoped(std::string join, std::string where, std::string_view scope_fragment,
                   std::string_view fallback) {
  // A join supplied by the filter replaces the fallback, so it must itself bring in the parent
  // event as e, which the scope fragment names. The fragment is then added to the filter: an empty
  // where becomes "WHERE scope", while "WHERE a" becomes "WHERE a AND scope". No parentheses are
  // added around either part.
  if (join.empty()) join = fallback;
  where = where.empty() ? fmt::format("WHERE {}", scope_fragment)
                        : fmt::format("{} AND {}", where, scope_fragment);
  return {std::move(join), std::move(where)};
}

// Compares whole rows, left to right: trace_id matters only when ts is equal, and so on. As the
// listing sorts the same columns descending, strictly less means after the cursor's row. With
// first = 5 and mark '?' the placeholders are ?5 to ?8, so the caller must bind ts, trace_id,
// attempt_index and call_id in that order from position 5.
std::string cursor_condition(const LlmCallCursor& cursor, std::size_t first, char mark) {
  if (cursor.last_call_id) {
    return fmt::format(
        "AND (lc.ts, lc.trace_id, lc.attempt_index, lc.call_id) < ({0}{1}, {0}{2}, {0}{3}, {0}{4})", mark,
        first, first + 1, first + 2, first + 3);
  }
  return fmt::format("AND (lc.ts, lc.trace_id, lc.attempt_index) < ({0}{1}, {0}{2}, {0}{3})", mark, first,
                     first + 1, first + 2);
}

std::string llm_call_page_text(LlmCallListPage& page, std::optional<std::int64_t> last_call_id,
                               std::size_t fetched, std::int64_t limit) {
  // fetched counts the rows the database returned, including those skipped as unreadable. With a
  // limit of 100 and one bad row the page holds 99 items yet still gets a cursor; a test on the
  // item count would end the paging early. If the total is an exact multiple of the limit, the
  // last cursor leads to an empty page, which carries none.
  if (fetched == static_cast<std::size_t>(limit) && !page.items.empty()) {
    // The last readable item and last_call_id come from the same row, because the loops set both
    // together. If the row after it was skipped, the next page starts at that row again.
    const auto& last = page.items.back();
    page.next_cursor = LlmCallCursor::new_v1(last.ts, last.trace_id, last.attempt_index, last_call_id);
  }
  return json::write_compact(page);
}

std::expected<std::string, QueryError> list_llm_calls_sqlite(const SqliteBackend& backend,
                                                             const records::LlmCallFilter& filter,
                                                             const std::optional<LlmCallCursor>& cursor,
                                                             std::int64_t limit, const CallerScope& scope) {
  auto filtered = store::sqlite_llm_call_filter_sql(filter);
  std::vector<SqliteValue> values = std::move(filtered.values);
  // Numbered placeholders tie the text to the order of values: filter, scope, cursor, limit. With
  // two filter values, one scope value and a full cursor, these are ?1 to ?2, ?3, ?4 to ?7 and ?8.
  // Passing the current size makes the clause number its own from the next free place.
  auto clause = store::scope_bind::scope_clause_sqlite(scope.memberships(), "e.cohort_scope",
                                                       "e.cohort_target_id", values.size());
  append_texts(values, clause.values);
  auto sql = scoped(std::move(filtered.join), std::move(filtered.where), clause.fragment, SQLITE_JOIN);
  std::string condition;
  if (cursor) {
    // The condition is built before its values are appended, while size() + 1 is still the first
    // free number.
    condition = cursor_condition(*cursor, values.size() + 1, '?');
    values.emplace_back(store::sqlite_time_text(cursor->last_ts));
    values.emplace_back(cursor->last_trace_id);
    values.emplace_back(static_cast<std::int64_t>(cursor->last_attempt_index));
    if (cursor->last_call_id) values.emplace_back(*cursor->last_call_id);
  }
  // The limit goes in last, so that values.size() in the format call below is its own placeholder
  // number.
  values.emplace_back(limit);
  // The four sort columns and their direction must match cursor_condition. If one changed without
  // the other, pages would repeat or miss rows. call_id settles the order of rows that agree in
  // the first three columns.
  const std::string text = fmt::format(
      "SELECT {} FROM trace_llm_calls_visible lc {} {} {} ORDER BY lc.ts DESC, lc.trace_id DESC, "
      "lc.attempt_index "
      "DESC, "
      "lc.call_id DESC LIMIT ?{}",
      LIST_COLUMNS, sql.join, sql.where, condition, values.size());

  LlmCallListPage page;
  std::optional<std::int64_t> last_call_id;
  std::size_t fetched = 0;
  {
    // The inner block ends the statement and then the lock before the page is written as JSON, so
    // that work does not hold the connection.
    auto conn = backend.lock();
    auto stmt = sqlite_bound(*conn, text, values, "list_llm_calls prepare", "list_llm_calls query");
    MORVA_TRY(stmt);
    for (;;) {
      auto step = stmt->step();
      // A failed step ends the whole listing, as there is no telling which rows would have
      // followed. A row that arrives but cannot be decoded is handled more mildly below.
      if (!step) return std::unexpected(query_backend_failure("list_llm_calls row", step.error().message));
      if (!*step) break;
      // Counted before decoding, so that a skipped row still counts towards a full page.
      ++fetched;
      auto call = store::sqlite_row_to_llm_call_summary(*stmt);
      auto id = store::sqlite_read<std::int64_t>(*stmt, "_call_id");
      // One undecodable row is reported and left out, so it cannot block the rest of the page. The
      // trace id is read separately for the report and becomes empty text if that read fails too.
      if (!call || !id) {
        auto trace = store::sqlite_read<std::string>(*stmt, "trace_id");
        report_skipped_row("list_llm_calls", trace ? *trace : std::string(),
                           !call ? call.error().message : id.error().message);
        continue;
      }
      last_call_id = *id;
      page.items.push_back(std::move(*call));
    }
  }
  return llm_call_page_text(page, last_call_id, fetched, limit);
}

std::expected<std::string, QueryError> list_llm_calls_pg(const PostgresBackend& backend,
                                                         const records::LlmCallFilter& filter,
                                                         const std::optional<LlmCallCursor>& cursor,
                                                         std::int64_t limit, const CallerScope& scope) {
  auto filtered = store::pg_llm_call_filter_sql(filter);
  std::vector<PgParam> params = store::pg_params(filtered.values);
  auto clause = store::scope_bind::scope_clause_pg(scope.memberships(), "e.cohort_scope",
                                                   "e.cohort_target_id", params.size());
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  auto sql = scoped(std::move(filtered.join), std::move(filtered.where), clause.fragment, PG_JOIN);
  std::string condition;
  if (cursor) {
    // The index is cast to a 32-bit ::int in the statement, where a larger number would make the
    // query fail on the server. The check turns this into an InvalidCursor error before any query
    // runs: 2147483647 passes, 2147483648 is refused.
    if (cursor->last_attempt_index > 2147483647u) {
      return std::unexpected(QueryError(QueryError::InvalidCursor{
          fmt::format("last_attempt_index {} out of i32 range", cursor->last_attempt_index)}));
    }
    // Taken before the pushes below, which would otherwise move the number on. The pushes must
    // keep the order ts, trace_id, attempt_index, call_id.
    const std::size_t first = params.size() + 1;
    params.push_back(PgParam::text(store::pg_timestamp_text(cursor->last_ts)));
    params.push_back(PgParam::text(cursor->last_trace_id));
    params.push_back(PgParam::text(std::to_string(cursor->last_attempt_index)));
    if (cursor->last_call_id) params.push_back(PgParam::text(std::to_string(*cursor->last_call_id)));
    // Written out here instead of through cursor_condition because the values travel as text: the
    // timestamp and the two numbers need casts so that they compare by value, while the trace id
    // is text already.
    condition =
        cursor->last_call_id
            ? fmt::format(
                  "AND (lc.ts, lc.trace_id, lc.attempt_index, lc.call_id) < (${}::timestamptz, ${}, "
                  "${}::int, ${}::bigint)",
                  first, first + 1, first + 2, first + 3)
            : fmt::format("AND (lc.ts, lc.trace_id, lc.attempt_index) < (${}::timestamptz, ${}, ${}::int)",
                          first, first + 1, first + 2);
  }
  params.push_back(PgParam::text(std::to_string(limit)));
  const std::string text = fmt::format(
      "SELECT {} FROM morvalens.trace_llm_calls lc {} {} {} ORDER BY lc.ts DESC, lc.trace_id DESC, "
      "lc.attempt_index "
      "DESC, lc.call_id DESC LIMIT ${}",
      LIST_COLUMNS, sql.join, sql.where, condition, params.size());
  auto result = pg_run(backend, text, params, "list_llm_calls");
  MORVA_TRY(result);
  LlmCallListPage page;
  std::optional<std::int64_t> last_call_id;
  for (int r = 0; r < result->rows(); ++r) {
    const store::PgRow row{&*result, r};
    auto call = store::pg_row_to_llm_call_summary(row);
    auto id = store::pg_read<std::int64_t>(row, "_call_id");
    // The same skipping rule as in the SQLite loop. Skipped rows remain in result->rows(), which
    // is passed on as the fetched count.
    if (!call || !id) {
      auto trace = store::pg_read<std::string>(row, "trace_id");
      report_skipped_row("list_llm_calls", trace ? *trace : std::string(),
                         !call ? call.error().message() : id.error().message);
      continue;
    }
    last_call_id = *id;
    page.items.push_back(std::move(*call));
  }
  return llm_call_page_text(page, last_call_id, static_cast<std::size_t>(result->rows()), limit);
}

// ---- cost roll-up ----

struct CostStatements {
  std::string by_model, by_agent, by_domain, totals;
};

CostStatements cost_statements(bool postgres, std::string_view join, std::string_view where) {
  const std::string_view table = postgres ? "morvalens.trace_llm_calls" : "trace_llm_calls_visible";
  // On Postgres a SUM over bigint is numeric, so the casts bring the results to the types that
  // read_costs asks for. The SQLite text needs no cast and gets an empty string in its place.
  const std::string_view big = postgres ? "::bigint" : "";
  const std::string_view real = postgres ? "::float8" : "";
  // SUM over no rows, or over NULLs alone, is NULL; the COALESCE turns that into zero. Calls with
  // costs 0.5, NULL and 0.25 give call_count 3 and cost_usd 0.75.
  const std::string sums = fmt::format(
      "COUNT(*){0} AS call_count, COALESCE(SUM(lc.prompt_tokens), 0){0} AS prompt_tokens, "
      "COALESCE(SUM(lc.completion_tokens), 0){0} AS completion_tokens, COALESCE(SUM(lc.cost_usd), 0.0){1} AS "
      "cost_usd",
      big, real);
  // IS DISTINCT FROM treats NULL as an ordinary value, so a call without a status counts as an
  // error. With <> the comparison would be NULL and the FILTER would leave the call out.
  const std::string errors =
      fmt::format("COUNT(*) FILTER (WHERE lc.status IS DISTINCT FROM 'ok'){} AS error_count", big);
  // The four texts share one join and WHERE, so a single list of bound values serves them all.
  // They need not add up alike: by_agent leaves out calls whose event has no agent hash and keeps
  // just the costliest MAX_AGENT_GROUPS agents, while totals covers each call that passes the
  // filter and scope. Calls without a model or domain are gathered under '<unknown>'.
  return {
      fmt::format(
          "SELECT COALESCE(lc.model, '<unknown>') AS k, {}, {} FROM {} lc {} {} GROUP BY k ORDER BY k", sums,
          errors, table, join, where),
      fmt::format("SELECT e.agent_id_hash AS k, MAX(e.agent_name) AS agent_name, {} FROM {} lc {} {} AND "
                  "e.agent_id_hash IS NOT NULL GROUP BY k ORDER BY cost_usd DESC, k ASC LIMIT {}",
                  sums, table, join, where, MAX_AGENT_GROUPS),
      fmt::format("SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, COUNT(*){} AS call_count, "
                  "COALESCE(SUM(lc.cost_usd), 0.0){} AS cost_usd FROM {} lc {} {} GROUP BY k ORDER BY k",
                  big, real, table, join, where),
      fmt::format("SELECT {}, {} FROM {} lc {} {}", sums, errors, table, join, where),
  };
}

// Reads of one roll-up row; `Read` is the backend's typed column read (expected<T, text>).
template <class Read>
std::expected<void, std::string> read_costs(Read& read, std::int64_t& calls, std::int64_t* prompt,
                                            std::int64_t* completion, double& cost) {
  // The word template is required because Read is a template parameter; without it the compiler
  // would take the < for a comparison. MORVA_TRY leaves on the first failed column, so the outputs
  // may be partly filled when an error is returned.
  auto c = read.template operator()<std::int64_t>("call_count");
  MORVA_TRY(c);
  calls = *c;
  // A null prompt means that the statement has no token columns, as in by_domain, and neither is
  // read. Whoever passes prompt must pass completion too, since it is written without a check of
  // its own.
  if (prompt) {
    auto p = read.template operator()<std::int64_t>("prompt_tokens");
    MORVA_TRY(p);
    *prompt = *p;
    auto q = read.template operator()<std::int64_t>("completion_tokens");
    MORVA_TRY(q);
    *completion = *q;
  }
  auto d = read.template operator()<double>("cost_usd");
  MORVA_TRY(d);
  cost = *d;
  return {};
}

template <class Read>
std::expected<void, std::string> read_model(Read& read, records::LlmCostAggregate& out) {
  records::LlmCostByModel m;
  auto k = read.template operator()<std::string>("k");
  MORVA_TRY(k);
  m.model = std::move(*k);
  if (auto ok = read_costs(read, m.call_count, &m.prompt_tokens, &m.completion_tokens, m.cost_usd); !ok)
    return ok;
  auto e = read.template operator()<std::int64_t>("error_count");
  MORVA_TRY(e);
  m.error_count = *e;
  // The key is a copy, so the record still carries its own model name after it is moved into the
  // map. The statement groups by k, so each key arrives once and the assignment replaces nothing.
  auto key = m.model;
  out.by_model.insert_or_assign(std::move(key), std::move(m));
  return {};
}

template <class Read>
std::expected<void, std::string> read_agent(Read& read, records::LlmCostAggregate& out) {
  records::LlmCostByAgent a;
  // Read as a plain string, not an optional: the by_agent statement filters out NULL hashes. The
  // name below may be NULL, when none of the agent's events carries one, and so is read as an
  // optional.
  auto k = read.template operator()<std::string>("k");
  MORVA_TRY(k);
  a.agent_id_hash = std::move(*k);
  auto name = read.template operator()<std::optional<std::string>>("agent_name");
  MORVA_TRY(name);
  a.agent_name = std::move(*name);
  if (auto ok = read_costs(read, a.call_count, &a.prompt_tokens, &a.completion_tokens, a.cost_usd); !ok)
    return ok;
  auto key = a.agent_id_hash;
  out.by_agent.insert_or_assign(std::move(key), std::move(a));
  return {};
}

template <class Read>
std::expected<void, std::string> read_domain(Read& read, records::LlmCostAggregate& out) {
  records::LlmCostByDomain d;
  auto k = read.template operator()<std::string>("k");
  MORVA_TRY(k);
  d.deployment_domain = std::move(*k);
  // The null pointers match the by_domain statement, which selects only the call count and the
  // cost.
  if (auto ok = read_costs(read, d.call_count, nullptr, nullptr, d.cost_usd); !ok) return ok;
  auto key = d.deployment_domain;
  out.by_domain.insert_or_assign(std::move(key), std::move(d));
  return {};
}

template <class Read>
std::expected<void, std::string> read_totals(Read& read, records::LlmCostAggregate& out) {
  // Filled in place, unlike the keyed records, since there is a single totals row. A failed read
  // can leave it half written, but the roll-up then returns the error and drops the aggregate.
  auto& t = out.totals;
  if (auto ok = read_costs(read, t.call_count, &t.prompt_tokens, &t.completion_tokens, t.cost_usd); !ok)
    return ok;
  auto e = read.template operator()<std::int64_t>("error_count");
  MORVA_TRY(e);
  t.error_count = *e;
  return {};
}

// Holds a reference to the running statement and reads whichever row it stands on, so it is of use
// only until the next step. Like PgCells it reduces a read error to its text, which lets the read_
// templates serve both backends.
struct SqliteCells {
  const store::SqliteStatement& stmt;
  template <class T>
  std::expected<T, std::string> operator()(std::string_view column) {
    auto v = store::sqlite_read<T>(stmt, column);
    if (!v) return std::unexpected(v.error().message);
    return std::move(*v);
  }
};

// The PgRow inside refers to the query result, so that result must outlive the cells.
struct PgCells {
  store::PgRow row;
  template <class T>
  std::expected<T, std::string> operator()(std::string_view column) {
    auto v = store::pg_read<T>(row, column);
    if (!v) return std::unexpected(std::move(v.error().message));
    return std::move(*v);
  }
};

std::expected<std::string, QueryError> costs_sqlite(const SqliteBackend& backend,
                                                    const records::LlmCallFilter& filter,
                                                    const CallerScope& scope) {
  auto filtered = store::sqlite_llm_call_filter_sql(filter);
  std::vector<SqliteValue> values = std::move(filtered.values);
  auto clause = store::scope_bind::scope_clause_sqlite(scope.memberships(), "e.cohort_scope",
                                                       "e.cohort_target_id", values.size());
  append_texts(values, clause.values);
  auto sql = scoped(std::move(filtered.join), std::move(filtered.where), clause.fragment, SQLITE_JOIN);
  const auto st = cost_statements(false, sql.join, sql.where);
  records::LlmCostAggregate out;
  out.time_window = filter.time_window;
  // One hold of the lock covers all four statements, so no other holder comes between the
  // breakdowns and the totals.
  auto conn = backend.lock();
  // Prepares one statement, binds the shared values and hands each row to reader, which writes
  // into out. In contrast to the listing, an unreadable row fails the whole roll-up, because a sum
  // with a silent gap would look complete.
  auto run = [&](const std::string& text, std::string_view name,
                 auto reader) -> std::expected<void, QueryError> {
    auto stmt = sqlite_bound(*conn, text, values, fmt::format("agg_llm_costs {} prepare", name),
                             fmt::format("agg_llm_costs {} query", name));
    MORVA_TRY(stmt);
    for (;;) {
      auto step = stmt->step();
      if (!step)
        return std::unexpected(
            query_backend_failure(fmt::format("agg_llm_costs {} row", name), step.error().message));
      if (!*step) return {};
      SqliteCells cells{*stmt};
      if (auto ok = reader(cells, out); !ok) return std::unexpected(query_backend_failure(name, ok.error()));
    }
  };
  // The read_ functions are templates and cannot be passed as they are to an auto parameter; each
  // lambda fixes the cell type and gives run something to call.
  auto model = [](SqliteCells& c, records::LlmCostAggregate& o) { return read_model(c, o); };
  auto agent = [](SqliteCells& c, records::LlmCostAggregate& o) { return read_agent(c, o); };
  auto domain = [](SqliteCells& c, records::LlmCostAggregate& o) { return read_domain(c, o); };
  auto totals = [](SqliteCells& c, records::LlmCostAggregate& o) { return read_totals(c, o); };
  MORVA_TRY(run(st.by_model, "by_model", model));
  MORVA_TRY(run(st.by_agent, "by_agent", agent));
  MORVA_TRY(run(st.by_domain, "by_domain", domain));
  MORVA_TRY(run(st.totals, "totals", totals));
  return json::write_compact(out);
}

std::expected<std::string, QueryError> costs_pg(const PostgresBackend& backend,
                                                const records::LlmCallFilter& filter,
                                                const CallerScope& scope) {
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message));
  auto filtered = store::pg_llm_call_filter_sql(filter);
  std::vector<PgParam> params = store::pg_params(filtered.values);
  auto clause = store::scope_bind::scope_clause_pg(scope.memberships(), "e.cohort_scope",
                                                   "e.cohort_target_id", params.size());
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  auto sql = scoped(std::move(filtered.join), std::move(filtered.where), clause.fragment, PG_JOIN);
  const auto st = cost_statements(true, sql.join, sql.where);
  records::LlmCostAggregate out;
  out.time_window = filter.time_window;
  auto run = [&](const std::string& text, std::string_view name, auto reader,
                 bool one_row) -> std::expected<void, QueryError> {
    auto result = (*conn)->execute(text, params);
    if (!result)
      return std::unexpected(
          query_backend_failure(fmt::format("agg_llm_costs {}", name), result.error().message));
    // The totals statement has no GROUP BY and so returns one row even when no call matches. Any
    // other count is treated as an error, where otherwise the totals would silently keep their
    // initial values.
    if (one_row && result->rows() != 1)
      return std::unexpected(
          QueryError::backend(fmt::format("agg_llm_costs {}: {} rows", name, result->rows())));
    for (int r = 0; r < result->rows(); ++r) {
      PgCells cells{store::PgRow{&*result, r}};
      if (auto ok = reader(cells, out); !ok) return std::unexpected(QueryError::backend(ok.error()));
    }
    return {};
  };
  auto model = [](PgCells& c, records::LlmCostAggregate& o) { return read_model(c, o); };
  auto agent = [](PgCells& c, records::LlmCostAggregate& o) { return read_agent(c, o); };
  auto domain = [](PgCells& c, records::LlmCostAggregate& o) { return read_domain(c, o); };
  auto totals = [](PgCells& c, records::LlmCostAggregate& o) { return read_totals(c, o); };
  // Only totals demands exactly one row; the grouped statements may return none, which leaves
  // their maps empty. The first failure ends the roll-up, so no partial aggregate is written.
  MORVA_TRY(run(st.by_model, "by_model", model, false));
  MORVA_TRY(run(st.by_agent, "by_agent", agent, false));
  MORVA_TRY(run(st.by_domain, "by_domain", domain, false));
  MORVA_TRY(run(st.totals, "totals", totals, true));
  return json::write_compact(out);
}

}  // namespace

ReadResult<std::string> list_llm_calls(const EngineHandles& handles, const records::LlmCallFilter& filter,
                                       const std::optional<LlmCallCursor>& cursor, std::int64_t limit,
                                       const std::optional<std::string>& caller) {
  std::optional<std::string> cursor_refusal;
  // The refusal is kept, not returned at once, so that admit_page weighs it together with the
  // caller and the limit. error() is taken without a test, which relies on the check refusing each
  // version other than v1.
  if (cursor && cursor->version != "v1") {
    cursor_refusal = records::check_llm_call_cursor(*cursor, store_backend_of(handles)).error().text();
  }
  // Must come before the read: it yields the scope that both listings add to their WHERE, and a
  // failure here ends the call before any statement is built.
  auto scope = admit_page(handles, caller, limit, "limit must be in [1, 10000], got {}", cursor_refusal);
  MORVA_TRY(scope);
  return read_on_backend(
      handles,
      [&](const SqliteBackend& backend) {
        return list_llm_calls_sqlite(backend, filter, cursor, limit, *scope);
      },
      [&](const store::PostgresBackend& backend) {
        return list_llm_calls_pg(backend, filter, cursor, limit, *scope);
      });
}

ReadResult<std::string> aggregate_llm_costs(const EngineHandles& handles,
                                            const records::LlmCallFilter& filter,
                                            const std::optional<std::string>& caller) {
  // No page limit or cursor applies to the roll-up, so the caller's admission is resolved directly
  // instead of through admit_page.
  auto scope = resolve_caller_admission(handles, caller);
  MORVA_TRY(scope);
  auto result = visit_backend(handles.backend, [&](const auto& backend) {
    if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, SqliteBackend>)
      return costs_sqlite(backend, filter, *scope);
    else
      return costs_pg(backend, filter, *scope);
  });
  if (!result) return std::unexpected(query_failure(std::move(result.error())));
  return std::move(*result);
}

}  // namespace morva::persist::engine::analytics
