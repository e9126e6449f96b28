/*
 * Checks the Postgres filter builders twice: as exact SQL text with the values bound to it, then
 * by running the clauses on a real server. The table-driven cases compare the clause, the
 * placeholder numbers and the kind and text of each value. Expected scope predicates come from
 * scope_clause_pg itself, so those cases prove how filter and scope are put together, not what the
 * scope says. The server test loads a few rows, each chosen to be kept or dropped by a particular
 * condition.
 */
#include "persist/store/analytics/pg_analytics_filters.hpp"

#include "base/test_rows.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

// The cases name only the filter members they set; gcc 12 warns on such designated
// initializers although the members left out are value-initialised as meant.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morva::persist::store {
namespace {
namespace pg_analytics_filters_cases {

using Kind = PgBoundValue::Kind;
using records::TaskClass;

// The text must be valid RFC 3339, since the result is dereferenced without a check.
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }
// One whole day, end exclusive; the server test's rows on 1 May fall inside it and the one on 3
// May outside.
const records::TimeWindow WINDOW{at("2024-05-01T00:00:00Z"), at("2024-05-02T00:00:00Z")};

// A comparable, flattened form of PgBoundValue, so a whole value list can be checked with one
// EXPECT_EQ.
struct Bound {
  Kind kind;
  std::string text;
  friend bool operator==(const Bound&, const Bound&) = default;
};
std::vector<Bound> bound(const std::vector<PgBoundValue>& values) {
  std::vector<Bound> out;
  // A null parameter becomes "<null>", which keeps it distinct from an empty string in the
  // comparison.
  for (const PgBoundValue& v : values) out.push_back({v.kind, v.param.value.value_or("<null>")});
  return out;
}

struct LlmCallCase {
  const char* what;
  records::LlmCallFilter filter;
  std::string join, where;
  std::vector<Bound> values;
};

// The list is built once, on the first call, so the test values and the row names are taken from
// the same cases.
const std::vector<LlmCallCase>& llm_call_cases() {
  static const std::vector<LlmCallCase> cases = [] {
    const std::string JOIN =
        "JOIN morvalens.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
    // Sets every filter member, which pins the complete order of conditions: window $1 and $2, the
    // event columns $3 to $5, the call columns $6 to $9. Reordering the builder's calls breaks
    // this row.
    records::LlmCallFilter all;
    all.time_window = WINDOW;
    all.agent_id_hash = "ah";
    all.agent_name = "n";
    all.deployment_domain = "d";
    all.model = "m";
    all.status = records::LlmCallStatus::rate_limited;
    all.trace_id = "t";
    all.thought_id = "th";
    // Expected times go through the same formatter as the builder, so the rows check position and
    // kind, not the timestamp format.
    const std::string SINCE = pg_timestamp_text(WINDOW.since), UNTIL = pg_timestamp_text(WINDOW.until);
    return std::vector<LlmCallCase>{
        {"empty", {}, "", "", {}},
        {"model only", {.model = "gpt"}, "", "WHERE lc.model = $1", {{Kind::text, "gpt"}}},
        {"window and agent name",
         {.time_window = WINDOW, .agent_name = "bob"},
         JOIN,
         "WHERE lc.ts >= $1 AND lc.ts < $2 AND e.agent_name = $3",
         {{Kind::timestamp, SINCE}, {Kind::timestamp, UNTIL}, {Kind::text, "bob"}}},
        {"status binds its name",
         {.status = records::LlmCallStatus::rate_limited},
         "",
         "WHERE lc.status = $1",
         {{Kind::text, "rate_limited"}}},
        {"value with a quote stays bound",
         {.trace_id = "x' OR '1'='1"},
         "",
         "WHERE lc.trace_id = $1",
         {{Kind::text, "x' OR '1'='1"}}},
        {"every member",
         all,
         JOIN,
         "WHERE lc.ts >= $1 AND lc.ts < $2 AND e.agent_id_hash = $3 AND e.agent_name = $4 AND "
         "e.deployment_domain = $5 "
         "AND lc.model = $6 AND lc.status = $7 AND lc.trace_id = $8 AND lc.thought_id = $9",
         {{Kind::timestamp, SINCE},
          {Kind::timestamp, UNTIL},
          {Kind::text, "ah"},
          {Kind::text, "n"},
          {Kind::text, "d"},
          {Kind::text, "m"},
          {Kind::text, "rate_limited"},
          {Kind::text, "t"},
          {Kind::text, "th"}}},
    };
  }();
  return cases;
}

class PgLlmCallFilterSql : public ::testing::TestWithParam<LlmCallCase> {};

// Text and values are compared together because a clause is only right if its $n refers to the nth
// value.
TEST_P(PgLlmCallFilterSql, TableOfFilters) {
  const LlmCallCase& c = GetParam();
  auto sql = pg_llm_call_filter_sql(c.filter);
  EXPECT_EQ(sql.join, c.join);
  EXPECT_EQ(sql.where, c.where);
  EXPECT_EQ(bound(sql.values), c.values);
}

INSTANTIATE_TEST_SUITE_P(Rows, PgLlmCallFilterSql, ::testing::ValuesIn(llm_call_cases()),
                         morva::test::row_names(llm_call_cases(), &LlmCallCase::what));

// `conditions` leaves out the WHERE keyword and the scope predicate, which the test adds. `values`
// likewise holds the filter's values alone, and its size is where the scope's numbering starts.
struct ScopedTraceCase {
  const char* what;
  records::TraceFilter filter;
  const records::WriterMemberships* caller;
  std::string conditions;  // before the scope predicate
  std::vector<Bound> values;
};

const std::vector<ScopedTraceCase>& scoped_trace_cases() {
  static const std::vector<ScopedTraceCase> cases = [] {
    // Static because the cases keep a pointer to it; an ordinary local would be gone once the
    // lambda returns.
    static records::WriterMemberships caller("occ", "ident", {"fam1"}, {"com1", "com2"});
    return std::vector<ScopedTraceCase>{
        {"nothing set, no caller", {}, nullptr, "", {}},
        {"nothing set, a caller", {}, &caller, "", {}},
        {"level and verified",
         {.trace_level = records::TraceLevel::full_traces, .signature_verified = false},
         &caller,
         "trace_level = $1 AND signature_verified = $2",
         {{Kind::text, "full_traces"}, {Kind::boolean, "false"}}},
        {"window, type and cognitive state",
         {.time_window = WINDOW, .deployment_type = "prod", .cognitive_state = "WORK"},
         nullptr,
         "ts >= $1 AND ts < $2 AND deployment_type = $3 AND cognitive_state = $4",
         {{Kind::timestamp, pg_timestamp_text(WINDOW.since)},
          {Kind::timestamp, pg_timestamp_text(WINDOW.until)},
          {Kind::text, "prod"},
          {Kind::text, "WORK"}}},
    };
  }();
  return cases;
}

class PgScopedTraceFilterSqlRows : public ::testing::TestWithParam<ScopedTraceCase> {};

TEST_P(PgScopedTraceFilterSqlRows, FilterThenScopeNumberedOn) {
  const ScopedTraceCase& c = GetParam();
  auto sql = pg_scoped_trace_filter_sql(c.filter, c.caller);
  // The case's value count is the numbering base. For "level and verified" that is 2, so the scope
  // has to start at $3 both here and in the builder.
  auto scope = scope_bind::scope_clause_pg(c.caller, "cohort_scope", "cohort_target_id", c.values.size());
  std::string expected =
      c.conditions.empty() ? "WHERE " + scope.fragment : "WHERE " + c.conditions + " AND " + scope.fragment;
  EXPECT_EQ(sql.where, expected);
  auto values = c.values;
  // Scope parameters are expected after the filter's values and as text; each must be non-null, as
  // it is dereferenced.
  for (const PgParam& p : scope.params) values.push_back({Kind::text, *p.value});
  EXPECT_EQ(bound(sql.values), values);
}

INSTANTIATE_TEST_SUITE_P(Rows, PgScopedTraceFilterSqlRows, ::testing::ValuesIn(scoped_trace_cases()),
                         morva::test::row_names(scoped_trace_cases(), &ScopedTraceCase::what));

TEST(PgScopedTraceFilterSql, ScopePlaceholdersFollowTheFilters) {
  records::WriterMemberships caller("occ", "ident", {"fam1"}, {"com1", "com2"});
  // The scope's own placeholders continue after the filter's.
  auto sql = pg_scoped_trace_filter_sql({.agent_name = "a"}, &caller);
  EXPECT_NE(sql.where.find("$2"), std::string::npos);
  // The filter is a single condition, so the first " AND " is where the scope begins, and $1 must
  // not appear again after it. The search would also hit "$10", so the check holds only while
  // fewer than ten values are bound.
  EXPECT_EQ(sql.where.find("$1", sql.where.find(" AND ")), std::string::npos);
}

TEST(PgCorpusCategoryPredicate, WrapsEachClassAndTheWhole) {
  std::vector<TaskClass> one = {TaskClass::real_user_cli};
  // Even a single class gets both pairs of parentheses.
  EXPECT_EQ(pg_corpus_category_predicate(one), "((MAX(task_id) LIKE 'real\\_user\\_cli\\_%'))");
  std::vector<TaskClass> two = {TaskClass::qa_eval, TaskClass::other};
  std::string p = pg_corpus_category_predicate(two);
  EXPECT_TRUE(p.starts_with(
      "((MAX(task_id) LIKE 'qa\\_%' OR MAX(task_id) LIKE 'qa-eval%') OR (MAX(task_id) IS NOT NULL"))
      << p;
  EXPECT_TRUE(p.ends_with("POSITION('wakeup' IN MAX(task_id)) = 0))")) << p;
  // A repeated class is written out twice rather than merged; the OR makes the repeat harmless to
  // the result.
  std::vector<TaskClass> twice = {TaskClass::discord, TaskClass::discord};
  std::string d = pg_corpus_category_predicate(twice);
  EXPECT_EQ(
      d,
      "((MAX(task_id) LIKE 'discord\\_%' AND POSITION('wakeup' IN MAX(task_id)) = 0) OR (MAX(task_id) LIKE "
      "'discord\\_%' AND POSITION('wakeup' IN MAX(task_id)) = 0))");
}

// The clauses run on the server with their values bound.
TEST(PgAnalyticsFilters, RunAgainstPostgres) {
  testing::PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgConn conn = db.connect();
  // The tables hold just the columns the clauses can name. Event t2 has scope "self", t3 lies
  // after the window and has no task id, and t1 and t4 differ in scope and task prefix. One call
  // points at event 99, which does not exist.
  ASSERT_TRUE(
      conn.execute_script(
              "CREATE SCHEMA morvalens;"
              "CREATE TABLE morvalens.trace_events (event_id bigint, trace_id text, task_id text, ts "
              "timestamptz, agent_id_hash text, agent_name text, deployment_domain text, deployment_type "
              "text, trace_level text, signature_verified boolean, schema_version text, cognitive_state "
              "text, "
              "cohort_scope text, cohort_target_id text);"
              "CREATE TABLE morvalens.trace_llm_calls (trace_id text, thought_id text, parent_event_id "
              "bigint, "
              "ts timestamptz, model text, status text);"
              "INSERT INTO morvalens.trace_events VALUES "
              "(1,'t1','discord_wakeup_1','2024-05-01 10:00+00','a1','bob','d','prod','full_traces',false,"
              "'1','W','federation',NULL),"
              "(2,'t2','real_user_wakeup_1','2024-05-01 11:00+00','a2','eve','d','prod','generic',true,'1',"
              "'W','self','someone'),"
              "(3,'t3',NULL,'2024-05-03 11:00+00','a1','bob','d','prod','full_traces',false,'1','W',"
              "'federation',NULL),"
              "(4,'t4','qa_1','2024-05-01 12:00+00','a1','bob','d','prod','full_traces',false,'1','W',"
              "'species',NULL);"
              "INSERT INTO morvalens.trace_llm_calls VALUES ('t1','th',1,'2024-05-01 10:00+00','m',"
              "'rate_limited'), ('t1','th',99,'2024-05-01 10:00+00','m','ok'), ('t2','th',2,'2024-05-01 "
              "11:00+00','m','rate_limited');")
          .has_value());
  // Returns the first cell as text. A failed statement also gives "", but the expectation has
  // already failed the test by then, so an expected "" cannot hide an error.
  auto count = [&](const std::string& sql, const std::vector<PgBoundValue>& values) -> std::string {
    auto params = pg_params(values);
    auto r = conn.execute(sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
    return r ? std::string(r->text(0, 0)) : "";
  };

  // Of the three calls one is left: the call with parent 99 finds no event to join, and the t2
  // call belongs to "eve".
  auto llm = pg_llm_call_filter_sql(
      {.time_window = WINDOW, .agent_name = "bob", .status = records::LlmCallStatus::rate_limited});
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM morvalens.trace_llm_calls lc " + llm.join + " " + llm.where, llm.values),
      "1");

  // With no caller, t1 (federation) and t4 (species) count. The window drops t3, and t2 fails on
  // level and verification as well as on its "self" scope.
  auto scoped = pg_scoped_trace_filter_sql(
      {.time_window = WINDOW, .trace_level = records::TraceLevel::full_traces, .signature_verified = false},
      nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM morvalens.trace_events " + scoped.where, scoped.values), "2");

  // Each trace has one event, so MAX(task_id) is simply that event's task id. The predicate binds
  // nothing, hence the empty value list.
  auto classes = [&](std::vector<TaskClass> list) {
    return count(
        "SELECT string_agg(trace_id, ',' ORDER BY trace_id) FROM (SELECT trace_id FROM "
        "morvalens.trace_events GROUP BY trace_id HAVING " +
            pg_corpus_category_predicate(list) + ") t",
        {});
  };
  // Both t1 and t2 contain "wakeup", but t2 starts with "real_user_", which this class rules out.
  EXPECT_EQ(classes({TaskClass::wakeup_ritual}), "t1");
  // t1 has the discord prefix but also "wakeup", so nothing matches; string_agg over no rows is
  // NULL, read here as "".
  EXPECT_EQ(classes({TaskClass::discord}), "");
  // No trace is left over: t1 and t2 contain "wakeup", t3 has no task id and t4 has the qa prefix.
  EXPECT_EQ(classes({TaskClass::other}), "");
  EXPECT_EQ(classes({TaskClass::qa_eval, TaskClass::wakeup_ritual}), "t1,t4");
}

}  // namespace pg_analytics_filters_cases
}  // namespace
}  // namespace morva::persist::store
