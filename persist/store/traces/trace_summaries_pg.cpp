// Grouped trace summaries on Postgres, single and paged.
//
// Invariants: the statement text holds only fixed expressions, condition templates and
// placeholders; every filter value is bound. thought_depth is cast only where it reads as an
// integer, and every flag member only where it is a JSON boolean (the number members are kept
// numeric by the expression indexes over their casts): a damaged member fails its own trace's
// summary (column payload_unread names it), which a listing leaves out with the skip report,
// instead of the cast failing the statement for every caller.
// Not here: the caller's admission, the default page size (the Python method's).
#include "persist/store/traces/trace_summaries_pg.hpp"

#include "base/try.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/pg_analytics_filters.hpp"
#include "persist/store/postgres/pg_row_reader.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/skipped_rows.hpp"

#include <fmt/format.h>

namespace morva::persist::store {

// Folds the event rows of a trace into one summary row in SQL, then decodes that row into a
// TraceSummary. The single lookup and the paged listing share this select list and the decoder,
// which finds columns by alias, so an alias has to change in both places. Aggregates skip NULLs,
// and one whose FILTER matches no event yields NULL, so a missing event type leaves its members
// empty. The listing orders traces by start time and id, and hands the last row's pair back as the
// cursor for the next page. A summary that fails to decode is an error for the lookup but only a
// skipped row for the listing.
const std::string_view TRACE_SUMMARY_SELECT_LIST =
    "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, "
    "MIN(agent_id_hash) AS agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS agent_role, "
    "MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS deployment_type, MIN(ts) AS "
    "started_at, MAX(ts) AS completed_at, MIN(trace_level) AS trace_level, MIN(schema_version) AS "
    "schema_version, BOOL_AND(signature_verified) AS signature_verified, MIN(cognitive_state) AS "
    "cognitive_state, MAX(payload->>'thought_type') FILTER (WHERE event_type = 'THOUGHT_START') AS "
    "thought_type, MAX(CASE WHEN payload->>'thought_depth' ~ '^-?[0-9]{1,9}$' THEN "
    "(payload->>'thought_depth')::int END) FILTER (WHERE event_type = 'THOUGHT_START') AS thought_depth, "
    "MAX(payload->>'thought_depth') FILTER (WHERE event_type = 'THOUGHT_START' AND NOT "
    "payload->>'thought_depth' ~ '^-?[0-9]{1,9}$') AS thought_depth_unread, "
    "AVG((payload->>'csdma_plausibility_score')::float8) FILTER (WHERE event_type = 'DMA_RESULTS') AS "
    "csdma_plausibility_score, AVG((payload->>'dsdma_domain_alignment')::float8) FILTER (WHERE "
    "event_type = 'DMA_RESULTS') AS dsdma_domain_alignment, MAX(payload->>'dsdma_domain') FILTER (WHERE "
    "event_type = 'DMA_RESULTS') AS dsdma_domain, AVG((payload->>'idma_k_eff')::float8) FILTER (WHERE "
    "event_type = 'IDMA_RESULT') AS idma_k_eff, AVG((payload->>'idma_correlation_risk')::float8) FILTER "
    "(WHERE event_type = 'IDMA_RESULT') AS idma_correlation_risk, BOOL_OR(CASE WHEN "
    "jsonb_typeof(payload->'idma_fragility_flag') = 'boolean' THEN "
    "(payload->>'idma_fragility_flag')::bool END) FILTER (WHERE event_type = 'IDMA_RESULT') AS "
    "idma_fragility_flag, MAX(payload->>'idma_phase') FILTER (WHERE event_type = 'IDMA_RESULT') AS "
    "idma_phase, BOOL_AND(CASE WHEN jsonb_typeof(payload->'conscience_passed') = 'boolean' THEN "
    "(payload->>'conscience_passed')::bool END) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS "
    "conscience_passed, BOOL_OR(CASE WHEN jsonb_typeof(payload->'action_was_overridden') = 'boolean' "
    "THEN (payload->>'action_was_overridden')::bool END) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') "
    "AS action_was_overridden, BOOL_AND(CASE WHEN jsonb_typeof(payload->'entropy_passed') = 'boolean' "
    "THEN (payload->>'entropy_passed')::bool END) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS "
    "entropy_passed, BOOL_AND(CASE WHEN jsonb_typeof(payload->'coherence_passed') = 'boolean' THEN "
    "(payload->>'coherence_passed')::bool END) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS "
    "coherence_passed, BOOL_AND(CASE WHEN jsonb_typeof(payload->'optimization_veto_passed') = 'boolean' "
    "THEN (payload->>'optimization_veto_passed')::bool END) FILTER (WHERE event_type = "
    "'CONSCIENCE_RESULT') AS optimization_veto_passed, BOOL_AND(CASE WHEN "
    "jsonb_typeof(payload->'epistemic_humility_passed') = 'boolean' THEN "
    "(payload->>'epistemic_humility_passed')::bool END) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') "
    "AS epistemic_humility_passed, MAX(payload->>'action_executed') FILTER (WHERE event_type = "
    "'ACTION_RESULT') AS selected_action, BOOL_AND(CASE WHEN jsonb_typeof(payload->'success') = "
    "'boolean' THEN (payload->>'success')::bool END) FILTER (WHERE event_type = 'ACTION_RESULT') AS "
    "action_success, MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, MAX(cost_usd) "
    "AS cost_usd, MIN(CASE WHEN event_type = 'IDMA_RESULT' AND "
    "jsonb_typeof(payload->'idma_fragility_flag') NOT IN ('boolean', 'null') THEN 'idma_fragility_flag "
    "of a IDMA_RESULT does not read as bool' WHEN event_type = 'CONSCIENCE_RESULT' AND "
    "jsonb_typeof(payload->'conscience_passed') NOT IN ('boolean', 'null') THEN 'conscience_passed of a "
    "CONSCIENCE_RESULT does not read as bool' WHEN event_type = 'CONSCIENCE_RESULT' AND "
    "jsonb_typeof(payload->'action_was_overridden') NOT IN ('boolean', 'null') THEN "
    "'action_was_overridden of a CONSCIENCE_RESULT does not read as bool' WHEN event_type = "
    "'CONSCIENCE_RESULT' AND jsonb_typeof(payload->'entropy_passed') NOT IN ('boolean', 'null') THEN "
    "'entropy_passed of a CONSCIENCE_RESULT does not read as bool' WHEN event_type = 'CONSCIENCE_RESULT' "
    "AND jsonb_typeof(payload->'coherence_passed') NOT IN ('boolean', 'null') THEN 'coherence_passed of "
    "a CONSCIENCE_RESULT does not read as bool' WHEN event_type = 'CONSCIENCE_RESULT' AND "
    "jsonb_typeof(payload->'optimization_veto_passed') NOT IN ('boolean', 'null') THEN "
    "'optimization_veto_passed of a CONSCIENCE_RESULT does not read as bool' WHEN event_type = "
    "'CONSCIENCE_RESULT' AND jsonb_typeof(payload->'epistemic_humility_passed') NOT IN ('boolean', "
    "'null') THEN 'epistemic_humility_passed of a CONSCIENCE_RESULT does not read as bool' WHEN "
    "event_type = 'ACTION_RESULT' AND jsonb_typeof(payload->'success') NOT IN ('boolean', 'null') THEN "
    "'success of a ACTION_RESULT does not read as bool' END) AS payload_unread";

// Reads go through one PgRowReader that holds the failure state, so the result of most reads is
// ignored and failed() is asked once at the end. A column that is readable but reports damage is
// turned into a failure by calling fail() by hand.
std::expected<records::TraceSummary, QueryError> pg_row_to_trace_summary(PgRow row) {
  records::TraceSummary s;
  PgRowReader<QueryError> in(row, QueryError::backend);
  std::string text;
  // The level goes through the JSON reader of the enumeration, so its names stay the one list.
  if (in.read("trace_level", text)) {
    // The column holds the bare name, so quotes are put around it to make a JSON string: abc
    // becomes "abc". A name the enumeration does not know fails the summary.
    auto level = json::read_text<records::TraceLevel>("\"" + text + "\"");
    if (level)
      s.trace_level = *level;
    else
      in.fail(fmt::format("trace_level decode: {}", level.error().text()));
  }
  in.read("trace_id", s.trace_id);
  in.read("thought_id", s.thought_id);
  in.read("task_id", s.task_id);
  // agent_id_hash and schema_version are nullable columns: a trace whose events carry none is
  // listed with none, not refused.
  in.read("agent_id_hash", s.agent_id_hash);
  in.read("agent_name", s.agent_name);
  in.read("agent_role", s.agent_role);
  in.read("deployment_domain", s.deployment_domain);
  in.read("deployment_type", s.deployment_type);
  // The earliest and latest event times of the group; a trace with a single event has the same
  // value in both.
  in.read("started_at", s.started_at);
  in.read("completed_at", s.completed_at);
  in.read("schema_version", s.schema_version);
  std::optional<bool> verified;
  // BOOL_AND makes this true only if no event is unverified. It is NULL when no event has a value,
  // and that is reported as not verified.
  if (in.read("signature_verified", verified)) s.signature_verified = verified.value_or(false);
  in.read("cognitive_state", s.cognitive_state);
  in.read("thought_type", s.thought_type);
  // NULL here means either that no depth was sent or that none matched the pattern; the next
  // column tells the two apart. The pattern allows at most nine digits, so the largest value cast
  // is 999999999, which fits a 32-bit int.
  in.read("thought_depth", s.thought_depth);
  // A depth that is no integer (1.5, "deep") fails its trace's summary alone, as it does on SQLite,
  // instead of a cast failing the whole statement for every caller.
  std::optional<std::string> unread_depth;
  // One bad depth is enough: THOUGHT_START events with 3 and "deep" give thought_depth 3 and
  // thought_depth_unread "deep", and the summary fails in spite of the readable 3. A missing depth
  // makes the pattern test NULL, so it does not land in this column.
  if (in.read("thought_depth_unread", unread_depth) && unread_depth) {
    in.fail(
        fmt::format("trace_events.payload member thought_depth of a THOUGHT_START does not read as i32: {}",
                    *unread_depth));
  }
  // A flag member of another JSON type ("maybe", 1) fails its trace's summary alone; the guarded
  // casts above leave it out rather than fail the statement.
  std::optional<std::string> unread_member;
  // The column already holds the rest of the sentence, for instance "success of a ACTION_RESULT
  // does not read as bool". Only one member is named even if several are damaged: the CASE takes
  // the first match in an event and MIN the lowest text among the events. A missing member or a
  // JSON null is not damage.
  if (in.read("payload_unread", unread_member) && unread_member)
    in.fail("trace_events.payload member " + *unread_member);
  // Scores are averaged over the events of their type: two DMA_RESULTS events with 0.5 and 1.0
  // give 0.75.
  in.read("csdma_plausibility_score", s.csdma_plausibility_score);
  in.read("dsdma_domain_alignment", s.dsdma_domain_alignment);
  in.read("dsdma_domain", s.dsdma_domain);
  in.read("idma_k_eff", s.idma_k_eff);
  in.read("idma_correlation_risk", s.idma_correlation_risk);
  // Combined with BOOL_OR, as is action_was_overridden: a single event with true sets it for the
  // trace.
  in.read("idma_fragility_flag", s.idma_fragility_flag);
  in.read("idma_phase", s.idma_phase);
  // Combined with BOOL_AND, as are the other passed flags and action_success: a single false
  // decides, and events without the member have no say.
  in.read("conscience_passed", s.conscience_passed);
  in.read("action_was_overridden", s.action_was_overridden);
  in.read("entropy_passed", s.entropy_passed);
  in.read("coherence_passed", s.coherence_passed);
  in.read("optimization_veto_passed", s.optimization_veto_passed);
  in.read("epistemic_humility_passed", s.epistemic_humility_passed);
  // MAX over text, so with several ACTION_RESULT events the alphabetically last action is given,
  // not the latest one.
  in.read("selected_action", s.selected_action);
  in.read("action_success", s.action_success);
  // The three cost columns take the largest value of any event and not the sum: events with 2 and
  // 5 calls give 5.
  in.read("llm_calls", s.llm_calls);
  in.read("tokens_total", s.tokens_total);
  in.read("cost_usd", s.cost_usd);
  // The partly filled summary is dropped here, so a caller gets a complete decode or an error.
  if (in.failed()) return std::unexpected(in.take_error());
  return s;
}

// Summarises one trace from the events the caller's scope lets through. A damaged member comes
// back as an error, while an unknown trace comes back as an empty optional.
std::expected<std::optional<records::TraceSummary>, QueryError> get_trace_summary(
    const PostgresBackend& backend, std::string_view trace_id, const records::WriterMemberships* caller) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(QueryError::backend(fmt::format("pool: {}", conn.error().message())));
  // The scope values are appended behind trace_id, which is $1, so the last argument has to equal
  // the number of parameters placed before them.
  auto scope = scope_bind::scope_clause_pg(caller, "cohort_scope", "cohort_target_id", 1);
  std::vector<PgParam> params = {PgParam::text(trace_id)};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  auto result = (*conn)->execute(
      fmt::format("SELECT {} FROM morvalens.trace_events WHERE trace_id = $1 AND {} GROUP BY trace_id",
                  TRACE_SUMMARY_SELECT_LIST, scope.fragment),
      params);
  if (!result)
    return std::unexpected(QueryError::backend(fmt::format("get_trace_summary: {}", result.error().message)));
  // GROUP BY yields no row when no event matches; without it the aggregates would return one row
  // of NULLs. A trace that does not exist and one whose events are all out of scope look the same
  // to the caller.
  if (result->rows() == 0) return std::optional<records::TraceSummary>();
  // Fixing trace_id leaves at most one group, hence row 0. PgRow only points at the result, which
  // has to outlive the decoding.
  auto summary = pg_row_to_trace_summary(PgRow{&*result, 0});
  MORVA_TRY(summary);
  return std::optional<records::TraceSummary>(std::move(*summary));
}

// Builds the listing statement without running it. Each placeholder number comes from the size of
// params just after a push, so the pushes must keep their order: filter values, cursor pair,
// limit. With three filter values the cursor takes $4 and $5 and the limit $6; without a cursor
// the limit is $4.
PgStatement trace_summaries_statement(const records::TraceFilter& filter,
                                      const std::optional<records::TraceCursor>& cursor, std::uint64_t limit,
                                      const records::WriterMemberships* caller) {
  PgStatement st;
  auto filtered = pg_scoped_trace_filter_sql(filter, caller);
  st.params = pg_params(filtered.values);
  // The fragment is placed ahead of GROUP BY, so its conditions pick event rows and the aggregates
  // see only those that pass. A cursor's start time was computed under its filter, so the next
  // page needs the same filter and caller.
  const std::string& where = filtered.where;
  std::string having;
  if (cursor) {
    st.params.push_back(PgParam::text(pg_timestamp_text(cursor->last_started_at)));
    st.params.push_back(PgParam::text(cursor->last_trace_id));
    // The key is an aggregate, so it is tested in HAVING; a WHERE on ts would cut single events
    // out of a trace and alter its summary. The pair compares start time first and id second, in
    // step with the descending order: after the cursor (12:00, b), trace a of 12:00 still follows,
    // while c of 12:00 does not.
    having =
        fmt::format("HAVING (MIN(ts), MIN(trace_id)) < (${}, ${})", st.params.size() - 1, st.params.size());
  }
  st.params.push_back(PgParam::text(std::to_string(limit)));
  // trace_id breaks ties between equal start times; without it traces could be repeated or lost
  // between pages.
  st.sql = fmt::format(
      "SELECT {} FROM morvalens.trace_events {} GROUP BY trace_id {} ORDER BY started_at DESC, "
      "trace_id DESC LIMIT ${}",
      TRACE_SUMMARY_SELECT_LIST, where, having, st.params.size());
  return st;
}

// Returns one page of summaries, newest first. The number of items can be below the limit even
// when more pages follow, because damaged rows are left out; callers should go by next_cursor and
// not by the item count.
std::expected<records::TraceListPage, QueryError> list_trace_summaries(
    const PostgresBackend& backend, const records::TraceFilter& filter,
    const std::optional<records::TraceCursor>& cursor, std::uint64_t limit,
    const records::WriterMemberships* caller) {
  // Both ends are allowed: 1 and 10000 pass, 0 and 10001 are refused. With a limit of 0 the
  // full-page test at the end would hold for an empty result.
  if (limit < 1 || limit > 10'000)
    return std::unexpected(
        QueryError::invalid_argument(fmt::format("limit must be in 1..=10000, got {}", limit)));
  // Matches the version written into the cursors built below; a new cursor layout has to change
  // both.
  if (cursor && cursor->version != "v1") {
    return std::unexpected(QueryError(QueryError::InvalidCursor{
        fmt::format("cursor version {} not supported (expected v1)", cursor->version)}));
  }
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(QueryError::backend(fmt::format("pool: {}", conn.error().message())));
  auto st = trace_summaries_statement(filter, cursor, limit, caller);
  auto result = (*conn)->execute(st.sql, st.params);
  if (!result)
    return std::unexpected(
        QueryError::backend(fmt::format("list_trace_summaries: {}", result.error().message)));
  records::TraceListPage page;
  page.items.reserve(static_cast<std::size_t>(result->rows()));
  // The page's key is its last row's, listed or left out, so a skipped row never ends the listing.
  std::optional<records::TraceCursor> last_key;
  for (int r = 0; r < result->rows(); ++r) {
    const PgRow row{&*result, r};
    auto summary = pg_row_to_trace_summary(row);
    // Id and start time are read again on their own, so that they are at hand when the summary as
    // a whole failed to decode.
    auto id = pg_read<std::string>(row, "trace_id");
    auto started = pg_read<Timestamp>(row, "started_at");
    // A row whose key cannot be read leaves the key of an earlier row standing.
    if (id && started) last_key = records::TraceCursor{"v1", *started, *id};
    if (!summary) {
      // The skip is reported with an empty id if the id could not be read either.
      report_skipped_row("list_trace_summaries", id ? *id : std::string(), summary.error().message());
      continue;
    }
    page.items.push_back(std::move(*summary));
  }
  // Compares the rows fetched, not the items kept: with limit 3 and one of 3 rows skipped, the
  // page has 2 items and still a cursor. If exactly 3 traces exist, the cursor is set as well, and
  // the following page is empty and has none.
  if (static_cast<std::uint64_t>(result->rows()) == limit) page.next_cursor = last_key;
  return page;
}

}  // namespace morva::persist::store
