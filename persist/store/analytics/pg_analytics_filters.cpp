// Analytics filter clauses for Postgres.
#include "persist/store/analytics/pg_analytics_filters.hpp"

#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/filter_conditions.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace morva::persist::store {
namespace {

// How Postgres binds the values of a condition: texts and timestamps as typed text parameters.
struct PgFilterValues {
  // Wraps the backend's own constructors under the names FilterConditions calls, so the shared
  // template needs no Postgres type.
  static PgBoundValue text(const std::string& v) { return PgBoundValue::text(v); }
  static PgBoundValue time(Timestamp t) { return PgBoundValue::timestamp(t); }
};
using PgConditions = FilterConditions<PgBoundValue, PgFilterValues>;

// The text is meant for a HAVING clause, where MAX(task_id) gives one value per group, the
// greatest non-null task id. In the LIKE patterns the backslash makes the underscore literal;
// bare, it matches any character, so 'qa_%' would also take "qax1".
std::string_view pg_task_class_predicate(records::TaskClass c) {
  using records::TaskClass;
  switch (c) {
    case TaskClass::qa_eval:
      return "MAX(task_id) LIKE 'qa\\_%' OR MAX(task_id) LIKE 'qa-eval%'";
    case TaskClass::discord:
      // The wakeup test keeps this class apart from wakeup_ritual: "discord_wakeup_1" matches
      // there and not here. POSITION gives 0 when the text is absent.
      return "MAX(task_id) LIKE 'discord\\_%' AND POSITION('wakeup' IN MAX(task_id)) = 0";
    case TaskClass::real_user_discord:
      return "MAX(task_id) LIKE 'real\\_user\\_discord\\_%'";
    case TaskClass::real_user_cli:
      return "MAX(task_id) LIKE 'real\\_user\\_cli\\_%'";
    case TaskClass::real_user_api:
      return "MAX(task_id) LIKE 'real\\_user\\_api\\_%'";
    case TaskClass::wakeup_ritual:
      return "POSITION('wakeup' IN MAX(task_id)) > 0 AND MAX(task_id) NOT LIKE 'real\\_user\\_%'";
    case TaskClass::other:
      // Negates the prefixes listed above, so a prefix added to another class has to be added here
      // too. A group whose task ids are all null belongs to no class.
      return "MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\\_%' AND MAX(task_id) NOT LIKE "
             "'qa-eval%' AND "
             "MAX(task_id) NOT LIKE 'real\\_user\\_discord\\_%' AND MAX(task_id) NOT LIKE "
             "'real\\_user\\_cli\\_%' AND "
             "MAX(task_id) NOT LIKE 'real\\_user\\_api\\_%' AND MAX(task_id) NOT LIKE 'discord\\_%' AND "
             "POSITION('wakeup' IN MAX(task_id)) = 0";
  }
  // Reached only for a value that names no enumerator; such a class then matches no group.
  return "FALSE";
}

}  // namespace

PgBoundValue PgBoundValue::text(std::string_view v) { return {Kind::text, PgParam::text(v)}; }
PgBoundValue PgBoundValue::boolean(bool v) { return {Kind::boolean, PgParam::text(v ? "true" : "false")}; }
PgBoundValue PgBoundValue::timestamp(Timestamp v) {
  return {Kind::timestamp, PgParam::text(pg_timestamp_text(v))};
}

// The kind is dropped here, and the parameters are copied in order, so the caller's values stay
// usable.
std::vector<PgParam> pg_params(std::span<const PgBoundValue> values) {
  std::vector<PgParam> out;
  out.reserve(values.size());
  for (const PgBoundValue& v : values) out.push_back(v.param);
  return out;
}

PgLlmCallFilterSql pg_llm_call_filter_sql(const records::LlmCallFilter& filter) {
  PgLlmCallFilterSql out;
  PgConditions c(out.values);
  // The window goes first, so when set it takes $1 and $2. It is half-open: a call exactly at
  // `until` is left out.
  c.add_window("lc.ts >= ${}", "lc.ts < ${}", filter.time_window);
  c.add_text("e.agent_id_hash = ${}", filter.agent_id_hash);
  c.add_text("e.agent_name = ${}", filter.agent_name);
  c.add_text("e.deployment_domain = ${}", filter.deployment_domain);
  c.add_text("lc.model = ${}", filter.model);
  if (filter.status) c.add("lc.status = ${}", PgBoundValue::text(records::text_form(*filter.status)));
  c.add_text("lc.trace_id = ${}", filter.trace_id);
  c.add_text("lc.thought_id = ${}", filter.thought_id);
  // Only these three filters name the alias `e`, so the join is added exactly when one is set. As
  // an inner join it also drops calls whose parent event has no matching row.
  if (filter.agent_id_hash || filter.agent_name || filter.deployment_domain)
    out.join =
        "JOIN morvalens.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
  out.where = c.where();
  return out;
}

PgWhereSql pg_scoped_trace_filter_sql(const records::TraceFilter& filter,
                                      const records::WriterMemberships* caller) {
  PgWhereSql out;
  PgConditions c(out.values);
  c.add_window("ts >= ${}", "ts < ${}", filter.time_window);
  c.add_text("agent_id_hash = ${}", filter.agent_id_hash);
  c.add_text("agent_name = ${}", filter.agent_name);
  c.add_text("deployment_domain = ${}", filter.deployment_domain);
  c.add_text("deployment_type = ${}", filter.deployment_type);
  if (filter.trace_level)
    c.add("trace_level = ${}", PgBoundValue::text(records::text_form(*filter.trace_level)));
  if (filter.signature_verified)
    c.add("signature_verified = ${}", PgBoundValue::boolean(*filter.signature_verified));
  c.add_text("schema_version = ${}", filter.schema_version);
  c.add_text("cognitive_state = ${}", filter.cognitive_state);
  std::string where = c.where();
  // Numbering goes on from the filter values: with two bound, the scope starts at $3. Its
  // parameters must therefore be appended after them, in the order given.
  auto scope = scope_bind::scope_clause_pg(caller, "cohort_scope", "cohort_target_id", out.values.size());
  for (PgParam& p : scope.params) out.values.push_back({PgBoundValue::Kind::text, std::move(p)});
  out.where = where.empty() ? "WHERE " + scope.fragment : where + " AND " + scope.fragment;
  return out;
}

std::string pg_corpus_category_predicate(std::span<const records::TaskClass> classes) {
  // Without this case the result would be "()", which is not valid SQL.
  if (classes.empty()) return "(FALSE)";
  std::string out = "(";
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (i > 0) out += " OR ";
    // The outer parentheses let a caller join the result to further conditions with AND, which
    // binds tighter than OR.
    out += '(';
    out += pg_task_class_predicate(classes[i]);
    out += ')';
  }
  out += ')';
  return out;
}

}  // namespace morva::persist::store
