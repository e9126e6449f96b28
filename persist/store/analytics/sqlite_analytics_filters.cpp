// Analytics filter clauses for SQLite, in the shape of the Postgres builders.
#include "persist/store/analytics/sqlite_analytics_filters.hpp"

#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/filter_conditions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

namespace morva::persist::store {
namespace {

// How SQLite binds the values of a condition: texts as they are, times in the stored text form.
struct SqliteFilterValues {
  static SqliteValue text(const std::string& v) { return v; }
  static SqliteValue time(Timestamp t) { return sqlite_time_text(t); }
};
using SqliteConditions = FilterConditions<SqliteValue, SqliteFilterValues>;

// SQLite's LIKE ignores ASCII case and instr does not: "QA_en_1" is qa_eval, "WAKEUP_x" is not a
// wakeup ritual.
std::string_view sqlite_task_class_predicate(records::TaskClass c) {
  using records::TaskClass;
  // The rows are grouped by trace, and MAX skips NULLs, so one event with a task id is enough to
  // class its trace. In LIKE a bare underscore matches any character: without the escape, "qa-x"
  // would match the qa_ prefix.
  switch (c) {
    case TaskClass::qa_eval:
      return R"(MAX(task_id) LIKE 'qa\_%' ESCAPE '\' OR MAX(task_id) LIKE 'qa-eval%')";
    case TaskClass::discord:
      // The wakeup test keeps the classes apart here: "discord_wakeup_1" is a wakeup_ritual and
      // not discord.
      return R"(MAX(task_id) LIKE 'discord\_%' ESCAPE '\' AND instr(MAX(task_id), 'wakeup') = 0)";
    case TaskClass::real_user_discord:
      return R"(MAX(task_id) LIKE 'real\_user\_discord\_%' ESCAPE '\')";
    case TaskClass::real_user_cli:
      return R"(MAX(task_id) LIKE 'real\_user\_cli\_%' ESCAPE '\')";
    case TaskClass::real_user_api:
      return R"(MAX(task_id) LIKE 'real\_user\_api\_%' ESCAPE '\')";
    case TaskClass::wakeup_ritual:
      return R"(instr(MAX(task_id), 'wakeup') > 0 AND MAX(task_id) NOT LIKE 'real\_user\_%' ESCAPE '\')";
    case TaskClass::other:
      // Negates the prefixes of the named classes one by one, so a prefix added to a class above
      // has to be added here too, or its ids match both. A NULL id already fails every LIKE; the
      // first term states that such a trace is not other either.
      return R"(MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\_%' ESCAPE '\' AND MAX(task_id) NOT LIKE )"
             R"('qa-eval%' AND MAX(task_id) NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND MAX(task_id) NOT LIKE )"
             R"('real\_user\_cli\_%' ESCAPE '\' AND MAX(task_id) NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND )"
             R"(MAX(task_id) NOT LIKE 'discord\_%' ESCAPE '\' AND instr(MAX(task_id), 'wakeup') = 0)";
  }
  // Reached only by a value outside the enumerators; 0 is false in SQLite, so it matches no row.
  return "0";
}

bool is_separator(char c) { return c == '-' || c == '_'; }

}  // namespace

SqliteWhereSql sqlite_trace_filter_sql(const records::TraceFilter& filter) {
  SqliteWhereSql out;
  // Holds on to out.values and adds to it with each condition, which keeps the placeholder numbers
  // in step with the list. Members that are not set add nothing.
  SqliteConditions c(out.values);
  c.add_window("ts >= ?{}", "ts < ?{}", filter.time_window);
  c.add_text("agent_id_hash = ?{}", filter.agent_id_hash);
  c.add_text("agent_name = ?{}", filter.agent_name);
  c.add_text("deployment_domain = ?{}", filter.deployment_domain);
  c.add_text("deployment_type = ?{}", filter.deployment_type);
  if (filter.trace_level) c.add("trace_level = ?{}", std::string(records::text_form(*filter.trace_level)));
  if (filter.signature_verified)
    c.add("signature_verified = ?{}", std::int64_t{*filter.signature_verified ? 1 : 0});
  c.add_text("schema_version = ?{}", filter.schema_version);
  c.add_text("cognitive_state = ?{}", filter.cognitive_state);
  out.where = c.where();
  return out;
}

SqliteWhereSql sqlite_scoped_trace_filter_sql(const records::TraceFilter& filter,
                                              const records::WriterMemberships* caller) {
  SqliteWhereSql out = sqlite_trace_filter_sql(filter);
  // The size is read before the scope's values are appended. With two filter values bound as ?1
  // and ?2, the scope's own placeholders start at ?3.
  auto scope = scope_bind::scope_clause_sqlite(caller, "cohort_scope", "cohort_target_id", out.values.size());
  for (std::string& v : scope.values) out.values.emplace_back(std::move(v));
  out.where = out.where.empty() ? "WHERE " + scope.fragment : out.where + " AND " + scope.fragment;
  return out;
}

SqliteLlmCallFilterSql sqlite_llm_call_filter_sql(const records::LlmCallFilter& filter) {
  SqliteLlmCallFilterSql out;
  SqliteConditions c(out.values);
  c.add_window("lc.ts >= ?{}", "lc.ts < ?{}", filter.time_window);
  // Conditions on e are valid only with the join below, so a new one must also be added to the
  // test that sets it. The join is left out otherwise because it is an inner join and would drop
  // calls that have no matching parent event.
  c.add_text("e.agent_id_hash = ?{}", filter.agent_id_hash);
  c.add_text("e.agent_name = ?{}", filter.agent_name);
  c.add_text("e.deployment_domain = ?{}", filter.deployment_domain);
  c.add_text("lc.model = ?{}", filter.model);
  if (filter.status) c.add("lc.status = ?{}", std::string(records::text_form(*filter.status)));
  c.add_text("lc.trace_id = ?{}", filter.trace_id);
  c.add_text("lc.thought_id = ?{}", filter.thought_id);
  // The agent and deployment columns live only on the parent event.
  if (filter.agent_id_hash || filter.agent_name || filter.deployment_domain)
    out.join = "JOIN trace_events_visible e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
  out.where = c.where();
  return out;
}

// MAX is an aggregate, so the result belongs in a HAVING clause. The outer parentheses let a
// caller put AND beside it without splitting the OR list.
std::string sqlite_corpus_category_predicate(std::span<const records::TaskClass> classes) {
  std::vector<std::string> terms;
  terms.reserve(classes.size());
  for (records::TaskClass c : classes) terms.push_back(fmt::format("({})", sqlite_task_class_predicate(c)));
  return fmt::format("({})", fmt::join(terms, " OR "));
}

// Matching is by exact case, unlike the SQL predicate: "QA_fr_2" is classed as qa_eval there but
// gives none here. "qa-eval_de_12" gives de and 12. The longer prefix is tested first, or that id
// would yield the language "eval".
std::optional<QaTaskId> parse_qa_task_id(std::string_view task_id) {
  std::string_view rest;
  if (task_id.starts_with("qa-eval"))
    rest = task_id.substr(7);
  else if (task_id.starts_with("qa"))
    rest = task_id.substr(2);
  else
    return std::nullopt;
  if (rest.empty() || !is_separator(rest.front())) return std::nullopt;
  rest.remove_prefix(1);
  std::vector<std::string_view> segments;
  // Pushes at least one segment even when nothing is left, so segments[0] exists; "qa_" gives one
  // empty segment and is rejected as a language.
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    segments.push_back(rest.substr(start, end - start));
    if (end == rest.size()) break;
    start = end + 1;
  }
  const std::string_view language = segments[0];
  if (language.empty()) return std::nullopt;
  for (char ch : language)
    if (ch < 'a' || ch > 'z') return std::nullopt;
  // From here on a missing or malformed number only leaves question unset. Segments after the
  // second are ignored.
  QaTaskId out{std::string(language), std::nullopt};
  if (segments.size() < 2) return out;
  std::string_view number = segments[1];
  // std::from_chars does not accept a plus sign, so one is removed. A minus never gets here, being
  // a separator: "qa_de_-5" has an empty second segment and no question.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return out;
  for (char ch : number)
    if (ch < '0' || ch > '9') return out;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number too large for 32 bits, such as 2147483648, sets ec and leaves the question unset.
  if (ec == std::errc() && end == number.data() + number.size()) out.question = value;
  return out;
}

}  // namespace morva::persist::store
