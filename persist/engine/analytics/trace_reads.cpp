// The summary page and the detail in both dialects. The detail reads summary, events and calls
// under one SQLite lock, so they come from one state of the tables; on Postgres the events and
// calls share one pooled connection.
#include "persist/engine/analytics/trace_reads.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/store/analytics/analytics_rows.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/sqlite_aggregate_reads.hpp"
#include "persist/store/analytics/sqlite_analytics_filters.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/pg_trace_rows.hpp"
#include "persist/store/skipped_rows.hpp"
#include "persist/store/sqlite/sqlite_trace_rows.hpp"
#include "persist/store/traces/trace_summaries_pg.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <vector>

namespace morva::persist::engine::analytics {
namespace {

using records::TraceSummary;
using store::PostgresBackend;
using store::SqliteBackend;

// Names this read both in the reports of skipped rows and in the Postgres statement call.
constexpr std::string_view LIST = "list_trace_summaries";

// The limit is checked first, so a call with a bad limit and a bad cursor reports the limit. No
// cursor means the first page.
std::expected<void, QueryError> check_listing(std::int64_t limit,
                                              const std::optional<records::TraceCursor>& cursor) {
  if (auto ok = check_page_limit(limit, "limit must be in 1..=10000, got {}"); !ok) return ok;
  if (cursor && cursor->version != "v1") {
    return std::unexpected(QueryError(QueryError::InvalidCursor{
        fmt::format("cursor version {} not supported (expected v1)", cursor->version)}));
  }
  return {};
}

// The page of decoded summaries; a row that does not decode is reported and left out, and the
// cursor still moves past it when its own key reads.
struct SummaryPage {
  // Items are added by keep; next_cursor is set only in finish, once the number of fetched rows is
  // known.
  records::TraceListPage page;
  // Key of the last row whose id and start time were readable, including rows left out of the
  // items.
  std::optional<records::TraceCursor> last_key;
  // Counts skipped rows too, since it is compared with the limit to tell a full page from the last
  // one.
  std::size_t fetched = 0;

  void keep(TraceSummary summary) {
    // The key is copied out before the summary is moved away.
    last_key = records::TraceCursor{"v1", summary.started_at, summary.trace_id};
    page.items.push_back(std::move(summary));
  }
  // Call it once, after the last row, as it moves the key out. With limit 100 and 100 rows
  // fetched, a cursor is set even if some rows were skipped; with 99 fetched it is left unset,
  // which marks the end.
  std::expected<std::string, QueryError> finish(std::int64_t limit) {
    if (fetched == static_cast<std::size_t>(limit)) {
      // A full page in which no key could be read has no point to continue from. Returning it
      // without a cursor would hide the remaining traces, so it is an error.
      if (!last_key)
        return std::unexpected(QueryError::backend("list_trace_summaries row: no row of the page reads"));
      page.next_cursor = std::move(last_key);
    }
    return json::write_compact(page);
  }
};

// Builds one grouped statement from filter, scope, cursor and limit, then decodes row by row under
// the lock.
std::expected<std::string, QueryError> list_traces_sqlite(const SqliteBackend& backend,
                                                          const records::TraceFilter& filter,
                                                          const std::optional<records::TraceCursor>& cursor,
                                                          std::int64_t limit, const CallerScope& scope) {
  auto filtered = store::sqlite_trace_filter_sql(filter);
  // The filter's placeholders are numbered from 1, so its values must stay at the front and the
  // others be appended behind them.
  std::vector<SqliteValue> values = std::move(filtered.values);
  auto clause = store::scope_bind::scope_clause_sqlite(scope.memberships(), "cohort_scope",
                                                       "cohort_target_id", values.size());
  append_texts(values, clause.values);
  // A non-empty filter text already begins with the WHERE keyword; an empty one needs it added
  // before the scope condition.
  const std::string where = filtered.where.empty()
                                ? fmt::format("WHERE {}", clause.fragment)
                                : fmt::format("{} AND {}", filtered.where, clause.fragment);
  std::string having;
  // The test sits in HAVING because it compares the group's earliest time. Within a group trace_id
  // has one value, so MIN(trace_id) is that id, and it breaks ties between traces that start at
  // the same time.
  if (cursor) {
    values.emplace_back(store::sqlite_time_text(cursor->last_started_at));
    values.emplace_back(cursor->last_trace_id);
    having = fmt::format("HAVING (MIN(ts), MIN(trace_id)) < (?{}, ?{})", values.size() - 1, values.size());
  }
  values.emplace_back(limit);
  // Paging relies on started_at being the group's MIN(ts): the sort uses the former and the cursor
  // condition the latter, and both must describe the same order.
  const std::string sql = fmt::format(
      "SELECT {} FROM trace_events_visible {} GROUP BY trace_id {} ORDER BY started_at DESC, trace_id DESC "
      "LIMIT ?{}",
      store::SQLITE_TRACE_SUMMARY_PROJECTION, where, having, values.size());

  // Declared outside the block so that the lock is released before finish writes the JSON.
  SummaryPage out;
  {
    // Taken before the statement is prepared, and so released after the statement is destroyed.
    auto conn = backend.lock();
    auto stmt =
        sqlite_bound(*conn, sql, values, "list_trace_summaries prepare", "list_trace_summaries query");
    MORVA_TRY(stmt);
    for (;;) {
      auto row = stmt->step();
      if (!row)
        return std::unexpected(query_backend_failure("list_trace_summaries row", row.error().message));
      if (!*row) break;
      // Counted before decoding, so that a row that fails still counts towards a full page.
      ++out.fetched;
      auto summary = store::sqlite_row_to_trace_summary(*stmt);
      if (summary) {
        out.keep(std::move(*summary));
        continue;
      }
      // The row failed as a whole, but its key may still be readable. The start time is stored as
      // text here and must also parse; otherwise the cursor stays on the previous readable row.
      auto id = store::sqlite_read<std::string>(*stmt, "trace_id");
      auto started = store::sqlite_read<std::string>(*stmt, "started_at");
      report_skipped_row(LIST, id ? *id : std::string(), summary.error().message);
      if (id && started) {
        if (auto at = parse_rfc3339(*started)) out.last_key = records::TraceCursor{"v1", *at, *id};
      }
    }
  }
  return out.finish(limit);
}

// The statement, with its cursor condition and limit, comes ready-made from the store; this
// function only decodes the rows. The cast of the limit cannot wrap, because check_listing has
// already refused values below 1.
std::expected<std::string, QueryError> list_traces_pg(const PostgresBackend& backend,
                                                      const records::TraceFilter& filter,
                                                      const std::optional<records::TraceCursor>& cursor,
                                                      std::int64_t limit, const CallerScope& scope) {
  auto st = store::trace_summaries_statement(filter, cursor, static_cast<std::uint64_t>(limit),
                                             scope.memberships());
  auto result = pg_run(backend, st.sql, st.params, LIST);
  MORVA_TRY(result);
  SummaryPage out;
  for (int r = 0; r < result->rows(); ++r) {
    ++out.fetched;
    const store::PgRow row{&*result, r};
    auto summary = store::pg_row_to_trace_summary(row);
    if (summary) {
      out.keep(std::move(*summary));
      continue;
    }
    auto id = store::pg_read<std::string>(row, "trace_id");
    // Read directly as a timestamp, so unlike on SQLite no separate parse can fail.
    auto started = store::pg_read<Timestamp>(row, "started_at");
    report_skipped_row(LIST, id ? *id : std::string(), summary.error().message());
    if (id && started) out.last_key = records::TraceCursor{"v1", *started, *id};
  }
  return out.finish(limit);
}

// Keeps three outcomes apart: a failed query stays an error, a missing trace becomes an empty
// optional, and a found one becomes JSON text.
std::expected<std::optional<std::string>, QueryError> as_text(
    std::expected<std::optional<TraceSummary>, QueryError> summary) {
  MORVA_TRY(summary);
  if (!*summary) return std::optional<std::string>();
  return std::optional<std::string>(json::write_compact(**summary));
}

// The LLM-call columns under the alias `lc`.
std::string llm_columns_of_lc() {
  // The calls statement joins trace_events, which also has columns such as trace_id and ts, so
  // bare names would be ambiguous. A list "a, b" becomes "lc.a, lc.b".
  std::string out;
  std::string_view rest = store::SQLITE_LLM_CALL_COLUMNS;
  while (!rest.empty()) {
    // Splits on exactly a comma and one space, so the constant must hold plain names separated
    // that way; an expression containing ", " would be cut in two.
    const auto comma = rest.find(", ");
    const std::string_view name = rest.substr(0, comma);
    if (!out.empty()) out += ", ";
    out += "lc.";
    out += name;
    // After the last name there is no comma: substr has already taken the whole rest, and the
    // empty view ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return out;
}

// Copies the signing and scrubbing fields from the trace's first event to stand for the whole
// detail. It must run before component_of takes the same row apart.
records::TraceEnvelopeInfo envelope_of(const records::TraceEventRow& first) {
  // Filled by position, so the order here must follow the field order of TraceEnvelopeInfo.
  return {first.signature,    first.signing_key_id,  first.original_content_hash, first.scrub_signature,
          first.scrub_key_id, first.scrub_timestamp, first.pii_scrubbed};
}

// Moves the step point and payload out of the row, which should not be read afterwards.
records::TraceDetailComponent component_of(records::TraceEventRow&& row) {
  return {std::move(row.step_point), row.event_type, row.attempt_index, row.ts, std::move(row.payload)};
}

// The event_id of a trace_events row, for the failure that names it.
std::string event_id_of(const store::SqliteStatement& row) {
  auto id = store::sqlite_read<std::int64_t>(row, "event_id");
  // The row has already failed to decode, so its id may be unreadable as well; the placeholder
  // text keeps the failure message complete.
  return id ? std::to_string(*id) : std::string("(event_id unreadable)");
}
std::string event_id_of(store::PgRow row) {
  auto id = store::pg_read<std::int64_t>(row, "event_id");
  return id ? std::to_string(*id) : std::string("(event_id unreadable)");
}
std::string undecodable_event(std::string_view event_id, std::string_view why) {
  return store::undecodable_row("trace_events", event_id, why);
}

// Reads summary, events and calls in turn and returns an empty optional if the summary or the
// events are missing. Unlike the listing, it does not skip a bad row: one event or call that fails
// to decode fails the whole detail.
std::expected<std::optional<std::string>, QueryError> detail_sqlite(const SqliteBackend& backend,
                                                                    std::string_view trace_id,
                                                                    const CallerScope& scope) {
  // The trace id is ?1 in both statements, so each scope clause is numbered from ?2. The second
  // clause is qualified with `e.` because in the calls statement the scope is tested on the parent
  // event.
  auto events_scope =
      store::scope_bind::scope_clause_sqlite(scope.memberships(), "cohort_scope", "cohort_target_id", 1);
  auto calls_scope =
      store::scope_bind::scope_clause_sqlite(scope.memberships(), "e.cohort_scope", "e.cohort_target_id", 1);
  std::vector<SqliteValue> event_values{std::string(trace_id)};
  append_texts(event_values, events_scope.values);
  std::vector<SqliteValue> call_values{std::string(trace_id)};
  append_texts(call_values, calls_scope.values);
  // event_id settles the order of events with equal times, so which event comes first, and
  // therefore supplies the envelope, is fixed.
  const std::string events_sql = fmt::format(
      "SELECT {} FROM trace_events_visible WHERE trace_id = ?1 AND {} ORDER BY ts ASC, event_id ASC",
      store::SQLITE_TRACE_EVENT_COLUMNS, events_scope.fragment);
  // The inner join ties a call to its parent event: a call whose parent is not found, or lies
  // outside the caller's scope, does not appear.
  const std::string calls_sql = fmt::format(
      "SELECT {} FROM trace_llm_calls_visible lc JOIN trace_events_visible e ON e.trace_id = lc.trace_id AND "
      "e.event_id = "
      "lc.parent_event_id WHERE lc.trace_id = ?1 AND {} ORDER BY lc.ts ASC, lc.call_id ASC",
      llm_columns_of_lc(), calls_scope.fragment);

  records::TraceDetail detail;
  {
    // Covers all three reads and ends with the block, before the JSON is written.
    auto conn = backend.lock();
    auto summary =
        store::sqlite_query_trace_summary(*conn, trace_id, scope.memberships(),
                                          {"get_trace_detail summary prepare", "get_trace_detail summary"});
    MORVA_TRY(summary);
    // A trace without a summary is reported as not found, and the two larger reads are not run.
    if (!*summary) return std::optional<std::string>();
    detail.summary = std::move(**summary);

    auto events = sqlite_bound(*conn, events_sql, event_values, "get_trace_detail components prepare",
                               "get_trace_detail components query");
    MORVA_TRY(events);
    // A component that does not decode fails the detail naming its row: the store is damaged.
    auto rows = store::sqlite_collect(*events, [](const store::SqliteStatement& row) {
      auto decoded = store::sqlite_row_to_trace_event_row(row);
      // Replaces the decoder's message with one that names the event, since the decoder's own text
      // is all the caller would otherwise get.
      if (!decoded) decoded.error().message = undecodable_event(event_id_of(row), decoded.error().message);
      return decoded;
    });
    if (!rows)
      return std::unexpected(query_backend_failure("get_trace_detail components row", rows.error().message));
    // A trace with no event in the caller's scope gets the same empty answer as one that does not
    // exist.
    if (rows->empty()) return std::optional<std::string>();
    // Must come before the loop, which moves the contents out of the rows.
    detail.envelope = envelope_of(rows->front());
    for (auto& row : *rows) detail.components.push_back(component_of(std::move(row)));

    auto calls = sqlite_bound(*conn, calls_sql, call_values, "get_trace_detail llm prepare",
                              "get_trace_detail llm query");
    MORVA_TRY(calls);
    auto call_rows = store::sqlite_collect(*calls, store::sqlite_row_to_llm_call_summary);
    if (!call_rows)
      return std::unexpected(query_backend_failure("get_trace_detail llm row", call_rows.error().message));
    detail.llm_calls = std::move(*call_rows);
  }
  return std::optional<std::string>(json::write_compact(detail));
}

// Same result as the SQLite detail, but the summary is fetched through the backend before this
// function takes its own connection, so the three reads are not tied to a single state of the
// tables.
std::expected<std::optional<std::string>, QueryError> detail_pg(const PostgresBackend& backend,
                                                                std::string_view trace_id,
                                                                const CallerScope& scope) {
  auto summary = store::get_trace_summary(backend, trace_id, scope.memberships());
  MORVA_TRY(summary);
  if (!*summary) return std::optional<std::string>();
  records::TraceDetail detail;
  detail.summary = std::move(**summary);

  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message));
  auto events_scope =
      store::scope_bind::scope_clause_pg(scope.memberships(), "cohort_scope", "cohort_target_id", 1);
  std::vector<store::PgParam> event_params{store::PgParam::text(trace_id)};
  event_params.insert(event_params.end(), events_scope.params.begin(), events_scope.params.end());
  // The column list is plain names, so the constant named for SQLite serves this statement too.
  auto events = (*conn)->execute(
      fmt::format(
          "SELECT {} FROM morvalens.trace_events WHERE trace_id = $1 AND {} ORDER BY ts ASC, event_id ASC",
          store::SQLITE_TRACE_EVENT_COLUMNS, events_scope.fragment),
      event_params);
  if (!events)
    return std::unexpected(query_backend_failure("get_trace_detail components", events.error().message));
  // Can happen even though a summary was found, for example when the events were deleted between
  // the two reads; the trace then counts as not found.
  if (events->rows() == 0) return std::optional<std::string>();
  for (int r = 0; r < events->rows(); ++r) {
    auto row = store::pg_row_to_trace_event_row(store::PgRow{&*events, r});
    // The event id is read again from the same result row, so the error can name the damaged
    // event.
    if (!row)
      return std::unexpected(QueryError::backend(
          fmt::format("event row decode: {}",
                      undecodable_event(event_id_of(store::PgRow{&*events, r}), row.error().message()))));
    // The envelope is copied from the earliest event before the next line moves that row's fields
    // out.
    if (r == 0) detail.envelope = envelope_of(*row);
    detail.components.push_back(component_of(std::move(*row)));
  }

  // Qualified with `e.` for the same join as on SQLite, and numbered from $2 after the trace id.
  auto calls_scope =
      store::scope_bind::scope_clause_pg(scope.memberships(), "e.cohort_scope", "e.cohort_target_id", 1);
  std::vector<store::PgParam> call_params{store::PgParam::text(trace_id)};
  call_params.insert(call_params.end(), calls_scope.params.begin(), calls_scope.params.end());
  auto calls = (*conn)->execute(
      fmt::format(
          "SELECT {} FROM morvalens.trace_llm_calls lc JOIN morvalens.trace_events e ON e.trace_id = "
          "lc.trace_id AND e.event_id = lc.parent_event_id WHERE lc.trace_id = $1 AND {} ORDER BY lc.ts ASC, "
          "lc.call_id ASC",
          llm_columns_of_lc(), calls_scope.fragment),
      call_params);
  if (!calls)
    return std::unexpected(query_backend_failure("get_trace_detail llm_calls", calls.error().message));
  for (int r = 0; r < calls->rows(); ++r) {
    auto call = store::pg_row_to_llm_call_summary(store::PgRow{&*calls, r});
    // A call that does not decode ends the detail with an error rather than being left out, so a
    // returned detail has no silent gaps.
    MORVA_TRY(call);
    detail.llm_calls.push_back(std::move(*call));
  }
  return std::optional<std::string>(json::write_compact(detail));
}

// Turns the store-level QueryError into the failure type of the public reads, so the functions
// above can keep to one error type; a value passes through unchanged.
template <class T>
ReadResult<T> lift(std::expected<T, QueryError> result) {
  if (!result) return std::unexpected(query_failure(std::move(result.error())));
  return std::move(*result);
}

}  // namespace

ReadResult<std::string> list_trace_summaries(const EngineHandles& handles, const records::TraceFilter& filter,
                                             const std::optional<records::TraceCursor>& cursor,
                                             std::int64_t limit, const std::optional<std::string>& caller) {
  // Admission comes before the check of limit and cursor, so a caller who is not admitted gets
  // that failure even when the arguments are wrong as well.
  auto scope = resolve_caller_admission(handles, caller);
  MORVA_TRY(scope);
  if (auto ok = check_listing(limit, cursor); !ok)
    return std::unexpected(query_failure(std::move(ok.error())));
  return lift(visit_backend(handles.backend, [&](const auto& backend) {
    // Decided at compile time for each backend type, because each listing function accepts only
    // its own backend and the other branch would not compile.
    if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, SqliteBackend>)
      return list_traces_sqlite(backend, filter, cursor, limit, *scope);
    else
      return list_traces_pg(backend, filter, cursor, limit, *scope);
  }));
}

// An empty optional in a successful result means no such trace for this caller; errors are kept
// for failed admission or a failed query.
ReadResult<std::optional<std::string>> get_trace_summary(const EngineHandles& handles,
                                                         std::string_view trace_id,
                                                         const std::optional<std::string>& caller) {
  auto scope = resolve_caller_admission(handles, caller);
  MORVA_TRY(scope);
  return lift(visit_backend(handles.backend, [&](const auto& backend) {
    if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, SqliteBackend>) {
      // The SQLite query works on a locked connection, whereas the Postgres one is given the
      // backend itself.
      auto conn = backend.lock();
      return as_text(store::sqlite_query_trace_summary(
          *conn, trace_id, scope->memberships(), {"get_trace_summary prepare", "get_trace_summary query"}));
    } else {
      return as_text(store::get_trace_summary(backend, trace_id, scope->memberships()));
    }
  }));
}

// Resolves the caller's scope once and passes it to the backend's detail function, which applies
// it to the summary, the events and the calls alike.
ReadResult<std::optional<std::string>> get_trace_detail(const EngineHandles& handles,
                                                        std::string_view trace_id,
                                                        const std::optional<std::string>& caller) {
  auto scope = resolve_caller_admission(handles, caller);
  MORVA_TRY(scope);
  return lift(visit_backend(handles.backend, [&](const auto& backend) {
    if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, SqliteBackend>)
      return detail_sqlite(backend, trace_id, *scope);
    else
      return detail_pg(backend, trace_id, *scope);
  }));
}

}  // namespace morva::persist::engine::analytics
