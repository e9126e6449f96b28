// Grouped trace summaries on Postgres, single and paged.
//
// Invariants: the statement text holds only fixed expressions, condition templates and
// placeholders; every filter value is bound.
// Not here: the caller's admission, the default page size (the Python method's).
#include "persist/store/traces/trace_summaries_pg.hpp"

#include <fmt/format.h>

#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/postgres/postgres_backend.hpp"

namespace morva::persist::store {

const std::string_view TRACE_SUMMARY_SELECT_LIST =
    "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, MIN(agent_id_hash) AS "
    "agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS agent_role, MIN(deployment_domain) AS "
    "deployment_domain, MIN(deployment_type) AS deployment_type, MIN(ts) AS started_at, MAX(ts) AS completed_at, "
    "MIN(trace_level) AS trace_level, MIN(schema_version) AS schema_version, BOOL_AND(signature_verified) AS "
    "signature_verified, MIN(cognitive_state) AS cognitive_state, MAX(payload->>'thought_type') FILTER (WHERE "
    "event_type = 'THOUGHT_START') AS thought_type, MAX((payload->>'thought_depth')::int) FILTER (WHERE event_type = "
    "'THOUGHT_START') AS thought_depth, AVG((payload->>'csdma_plausibility_score')::float8) FILTER (WHERE event_type "
    "= 'DMA_RESULTS') AS csdma_plausibility_score, AVG((payload->>'dsdma_domain_alignment')::float8) FILTER (WHERE "
    "event_type = 'DMA_RESULTS') AS dsdma_domain_alignment, MAX(payload->>'dsdma_domain') FILTER (WHERE event_type = "
    "'DMA_RESULTS') AS dsdma_domain, AVG((payload->>'idma_k_eff')::float8) FILTER (WHERE event_type = "
    "'IDMA_RESULT') AS idma_k_eff, AVG((payload->>'idma_correlation_risk')::float8) FILTER (WHERE event_type = "
    "'IDMA_RESULT') AS idma_correlation_risk, BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE "
    "event_type = 'IDMA_RESULT') AS idma_fragility_flag, MAX(payload->>'idma_phase') FILTER (WHERE event_type = "
    "'IDMA_RESULT') AS idma_phase, BOOL_AND((payload->>'conscience_passed')::bool) FILTER (WHERE event_type = "
    "'CONSCIENCE_RESULT') AS conscience_passed, BOOL_OR((payload->>'action_was_overridden')::bool) FILTER (WHERE "
    "event_type = 'CONSCIENCE_RESULT') AS action_was_overridden, BOOL_AND((payload->>'entropy_passed')::bool) "
    "FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS entropy_passed, BOOL_AND((payload->>'coherence_passed')::bool) "
    "FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS coherence_passed, "
    "BOOL_AND((payload->>'optimization_veto_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS "
    "optimization_veto_passed, BOOL_AND((payload->>'epistemic_humility_passed')::bool) FILTER (WHERE event_type = "
    "'CONSCIENCE_RESULT') AS epistemic_humility_passed, MAX(payload->>'action_executed') FILTER (WHERE event_type = "
    "'ACTION_RESULT') AS selected_action, BOOL_AND((payload->>'success')::bool) FILTER (WHERE event_type = "
    "'ACTION_RESULT') AS action_success, MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, "
    "MAX(cost_usd) AS cost_usd";

namespace {

template <class T>
bool read_into(PgRow row, const char* column, T& out, std::optional<QueryError>& error) {
  if (error) return false;
  auto v = pg_analytics_get<T>(row, column);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

std::string_view trace_level_text(records::TraceLevel level) {
  switch (level) {
    case records::TraceLevel::generic: return "generic";
    case records::TraceLevel::detailed: return "detailed";
    case records::TraceLevel::full_traces: return "full_traces";
  }
  return "generic";
}

}  // namespace

std::expected<records::TraceSummary, QueryError> pg_row_to_trace_summary(PgRow row) {
  records::TraceSummary s;
  std::optional<QueryError> error;
  std::string level;
  std::optional<bool> verified;
  read_into(row, "trace_id", s.trace_id, error);
  read_into(row, "thought_id", s.thought_id, error);
  read_into(row, "task_id", s.task_id, error);
  read_into(row, "agent_id_hash", s.agent_id_hash, error);
  read_into(row, "agent_name", s.agent_name, error);
  read_into(row, "agent_role", s.agent_role, error);
  read_into(row, "deployment_domain", s.deployment_domain, error);
  read_into(row, "deployment_type", s.deployment_type, error);
  read_into(row, "started_at", s.started_at, error);
  read_into(row, "completed_at", s.completed_at, error);
  read_into(row, "trace_level", level, error);
  read_into(row, "schema_version", s.schema_version, error);
  read_into(row, "signature_verified", verified, error);
  read_into(row, "cognitive_state", s.cognitive_state, error);
  read_into(row, "thought_type", s.thought_type, error);
  read_into(row, "thought_depth", s.thought_depth, error);
  read_into(row, "csdma_plausibility_score", s.csdma_plausibility_score, error);
  read_into(row, "dsdma_domain_alignment", s.dsdma_domain_alignment, error);
  read_into(row, "dsdma_domain", s.dsdma_domain, error);
  read_into(row, "idma_k_eff", s.idma_k_eff, error);
  read_into(row, "idma_correlation_risk", s.idma_correlation_risk, error);
  read_into(row, "idma_fragility_flag", s.idma_fragility_flag, error);
  read_into(row, "idma_phase", s.idma_phase, error);
  read_into(row, "conscience_passed", s.conscience_passed, error);
  read_into(row, "action_was_overridden", s.action_was_overridden, error);
  read_into(row, "entropy_passed", s.entropy_passed, error);
  read_into(row, "coherence_passed", s.coherence_passed, error);
  read_into(row, "optimization_veto_passed", s.optimization_veto_passed, error);
  read_into(row, "epistemic_humility_passed", s.epistemic_humility_passed, error);
  read_into(row, "selected_action", s.selected_action, error);
  read_into(row, "action_success", s.action_success, error);
  read_into(row, "llm_calls", s.llm_calls, error);
  read_into(row, "tokens_total", s.tokens_total, error);
  read_into(row, "cost_usd", s.cost_usd, error);
  if (error) return std::unexpected(std::move(*error));
  s.signature_verified = verified.value_or(false);
  if (level == "generic") s.trace_level = records::TraceLevel::generic;
  else if (level == "detailed") s.trace_level = records::TraceLevel::detailed;
  else if (level == "full_traces") s.trace_level = records::TraceLevel::full_traces;
  else
    return std::unexpected(QueryError::backend(fmt::format(
        "trace_level decode: unknown variant `{}`, expected one of `generic`, `detailed`, `full_traces`", level)));
  return s;
}

std::expected<std::optional<records::TraceSummary>, QueryError> get_trace_summary(
    const PostgresBackend& backend, std::string_view trace_id, const records::WriterMemberships* caller) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(QueryError::backend(fmt::format("pool: {}", conn.error().message())));
  auto scope = scope_bind::scope_clause_pg(caller, "cohort_scope", "cohort_target_id", 1);
  std::vector<PgParam> params = {PgParam::text(trace_id)};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  auto result = (*conn)->execute(fmt::format("SELECT {} FROM morvalens.trace_events WHERE trace_id = $1 AND {} GROUP BY trace_id",
                                             TRACE_SUMMARY_SELECT_LIST, scope.fragment),
                                 params);
  if (!result) return std::unexpected(QueryError::backend(fmt::format("get_trace_summary: {}", result.error().message)));
  if (result->rows() == 0) return std::optional<records::TraceSummary>();
  auto summary = pg_row_to_trace_summary(PgRow{&*result, 0});
  if (!summary) return std::unexpected(std::move(summary.error()));
  return std::optional<records::TraceSummary>(std::move(*summary));
}

PgStatement trace_summaries_statement(const records::TraceFilter& filter,
                                      const std::optional<records::TraceCursor>& cursor, std::uint64_t limit,
                                      const records::WriterMemberships* caller) {
  PgStatement st;
  std::vector<std::string> conditions;
  auto add = [&](std::string_view condition, PgParam value) {
    st.params.push_back(std::move(value));
    conditions.push_back(fmt::format(fmt::runtime(condition), st.params.size()));
  };
  auto add_text = [&](std::string_view condition, const std::optional<std::string>& v) {
    if (v) add(condition, PgParam::text(*v));
  };
  if (filter.time_window) {
    add("ts >= ${}", PgParam::text(pg_timestamp_text(filter.time_window->since)));
    add("ts < ${}", PgParam::text(pg_timestamp_text(filter.time_window->until)));
  }
  add_text("agent_id_hash = ${}", filter.agent_id_hash);
  add_text("agent_name = ${}", filter.agent_name);
  add_text("deployment_domain = ${}", filter.deployment_domain);
  add_text("deployment_type = ${}", filter.deployment_type);
  if (filter.trace_level) add("trace_level = ${}", PgParam::text(trace_level_text(*filter.trace_level)));
  if (filter.signature_verified) add("signature_verified = ${}", PgParam::text(*filter.signature_verified ? "true" : "false"));
  add_text("schema_version = ${}", filter.schema_version);
  add_text("cognitive_state = ${}", filter.cognitive_state);
  auto scope = scope_bind::scope_clause_pg(caller, "cohort_scope", "cohort_target_id", st.params.size());
  conditions.push_back(scope.fragment);
  st.params.insert(st.params.end(), scope.params.begin(), scope.params.end());

  std::string where = "WHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) where += (i > 0 ? " AND " : "") + conditions[i];
  std::string having;
  if (cursor) {
    st.params.push_back(PgParam::text(pg_timestamp_text(cursor->last_started_at)));
    st.params.push_back(PgParam::text(cursor->last_trace_id));
    having = fmt::format("HAVING (MIN(ts), MIN(trace_id)) < (${}, ${})", st.params.size() - 1, st.params.size());
  }
  st.params.push_back(PgParam::text(std::to_string(limit)));
  st.sql = fmt::format("SELECT {} FROM morvalens.trace_events {} GROUP BY trace_id {} ORDER BY started_at DESC, "
                       "trace_id DESC LIMIT ${}",
                       TRACE_SUMMARY_SELECT_LIST, where, having, st.params.size());
  return st;
}

std::expected<records::TraceListPage, QueryError> list_trace_summaries(
    const PostgresBackend& backend, const records::TraceFilter& filter, const std::optional<records::TraceCursor>& cursor,
    std::uint64_t limit, const records::WriterMemberships* caller) {
  if (limit < 1 || limit > 10'000)
    return std::unexpected(QueryError::invalid_argument(fmt::format("limit must be in 1..=10000, got {}", limit)));
  if (cursor && cursor->version != "v1") {
    return std::unexpected(QueryError(
        QueryError::InvalidCursor{fmt::format("cursor version {} not supported (expected v1)", cursor->version)}));
  }
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(QueryError::backend(fmt::format("pool: {}", conn.error().message())));
  auto st = trace_summaries_statement(filter, cursor, limit, caller);
  auto result = (*conn)->execute(st.sql, st.params);
  if (!result) return std::unexpected(QueryError::backend(fmt::format("list_trace_summaries: {}", result.error().message)));
  records::TraceListPage page;
  page.items.reserve(static_cast<std::size_t>(result->rows()));
  for (int r = 0; r < result->rows(); ++r) {
    auto summary = pg_row_to_trace_summary(PgRow{&*result, r});
    if (!summary) return std::unexpected(std::move(summary.error()));
    page.items.push_back(std::move(*summary));
  }
  if (page.items.size() == limit)
    page.next_cursor = records::TraceCursor{"v1", page.items.back().started_at, page.items.back().trace_id};
  return page;
}

}  // namespace morva::persist::store
