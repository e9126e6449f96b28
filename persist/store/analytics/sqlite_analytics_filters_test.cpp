/*
 * Pins the text and bound values of the SQLite analytics filter builders, and the parsing of QA
 * task ids. Most of the checks are tables: a static list of cases feeds a parameterised test and
 * also gives each case its name. The filter and parser tests compare results without a database,
 * so a change in clause order or placeholder numbering fails on the exact string. The corpus
 * category predicate is also run on an in-memory SQLite database, since its meaning depends on how
 * LIKE, ESCAPE and instr behave there.
 */
#include "persist/store/analytics/sqlite_analytics_filters.hpp"

#include "base/test_rows.hpp"
#include "persist/store/analytics/cohort_scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>

// The cases name only the filter members they set; gcc 12 warns on such designated
// initializers although the members left out are value-initialised as meant.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morva::persist::store {
namespace {
namespace sqlite_analytics_filters_cases {

using records::TaskClass;

// Dereferences the parse result unchecked, so it is for literals known to be valid RFC 3339 only.
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }
const records::TimeWindow WINDOW{at("2025-03-01T12:00:00Z"), at("2025-03-02T00:00:00.250Z")};
// The texts the builders must bind for WINDOW: the offset is written +00:00 instead of Z, a whole
// second has no fraction, and a quarter second keeps its three digits.
const std::string SINCE = "2025-03-01T12:00:00+00:00", UNTIL = "2025-03-02T00:00:00.250+00:00";

using Values = std::vector<SqliteValue>;
SqliteValue text(std::string v) { return v; }
SqliteValue integer(std::int64_t v) { return v; }

// One filter with its expected clause. The clause includes the word WHERE and is empty when
// nothing is filtered; the values stand in placeholder order, ?1 first.
struct TraceFilterCase {
  const char* what;
  records::TraceFilter filter;
  std::string where;
  Values values;
};

// The list is a local static, so the reference stays valid and the generator and the name function
// see the same rows in the same order. In the rows, a false signature_verified must still yield a
// condition: being set counts, not being true.
const std::vector<TraceFilterCase>& trace_filter_cases() {
  static const std::vector<TraceFilterCase> cases = [] {
    records::TraceFilter all;
    all.time_window = WINDOW;
    all.agent_id_hash = "ah";
    all.agent_name = "n";
    all.deployment_domain = "dd";
    all.deployment_type = "dt";
    all.trace_level = records::TraceLevel::full_traces;
    all.signature_verified = true;
    all.schema_version = "2.7.9";
    all.cognitive_state = "WORK";
    return std::vector<TraceFilterCase>{
        {"empty", {}, "", {}},
        {"cognitive state only", {.cognitive_state = "PLAY"}, "WHERE cognitive_state = ?1", {text("PLAY")}},
        {"window and name",
         {.time_window = WINDOW, .agent_name = "bob"},
         "WHERE ts >= ?1 AND ts < ?2 AND agent_name = ?3",
         {text(SINCE), text(UNTIL), text("bob")}},
        {"verified false still filters",
         {.signature_verified = false},
         "WHERE signature_verified = ?1",
         {integer(0)}},
        {"a quote stays a bound value",
         {.agent_id_hash = "x' OR '1'='1"},
         "WHERE agent_id_hash = ?1",
         {text("x' OR '1'='1")}},
        {"every member, in table order",
         all,
         "WHERE ts >= ?1 AND ts < ?2 AND agent_id_hash = ?3 AND agent_name = ?4 AND deployment_domain = ?5 "
         "AND "
         "deployment_type = ?6 AND trace_level = ?7 AND signature_verified = ?8 AND schema_version = ?9 AND "
         "cognitive_state = ?10",
         {text(SINCE), text(UNTIL), text("ah"), text("n"), text("dd"), text("dt"), text("full_traces"),
          integer(1), text("2.7.9"), text("WORK")}},
    };
  }();
  return cases;
}

class SqliteTraceFilterSql : public ::testing::TestWithParam<TraceFilterCase> {};

// Checks each filter in its plain form, then scoped for a null caller and for one with
// memberships. A null caller gets a scope predicate too, so the scoped form has a WHERE even for
// the empty filter.
TEST_P(SqliteTraceFilterSql, TableOfFilters) {
  const records::WriterMemberships caller("occ", "ident", {"fam1"}, {"com1", "com2"});
  const records::WriterMemberships* const callers[] = {nullptr, &caller};
  const TraceFilterCase& c = GetParam();
  auto sql = sqlite_trace_filter_sql(c.filter);
  EXPECT_EQ(sql.where, c.where);
  EXPECT_EQ(sql.values, c.values);
  // The scoped form: the same conditions, then the scope predicate numbered on.
  for (const records::WriterMemberships* who : callers) {
    auto scoped = sqlite_scoped_trace_filter_sql(c.filter, who);
    // The last argument is the number of values already bound. The window and name case binds
    // three, so the scope's own placeholders begin at ?4.
    auto scope = scope_bind::scope_clause_sqlite(who, "cohort_scope", "cohort_target_id", c.values.size());
    EXPECT_EQ(scoped.where, c.where.empty() ? "WHERE " + scope.fragment : c.where + " AND " + scope.fragment);
    // Scope values must come after the filter's, because position in this list decides which
    // placeholder a value fills.
    Values values = c.values;
    for (const std::string& v : scope.values) values.emplace_back(v);
    EXPECT_EQ(scoped.values, values);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteTraceFilterSql, ::testing::ValuesIn(trace_filter_cases()),
                         morva::test::row_names(trace_filter_cases(), &TraceFilterCase::what));

// The table test takes its expected scope text from the scope builder itself; this one looks for
// literal placeholder numbers, so a wrong starting number shared by both sides would still show.
TEST(SqliteScopedTraceFilterSql, ScopeValuesFollowTheFilters) {
  records::TraceFilter all;
  // The window takes two placeholders and the eight other members one each, which makes the ten
  // that come before the scope.
  all.time_window = WINDOW;
  all.agent_id_hash = "ah";
  all.agent_name = "n";
  all.deployment_domain = "dd";
  all.deployment_type = "dt";
  all.trace_level = records::TraceLevel::full_traces;
  all.signature_verified = true;
  all.schema_version = "2.7.9";
  all.cognitive_state = "WORK";
  const records::WriterMemberships caller("occ", "ident", {"fam1"}, {"com1", "com2"});
  // A caller's scope values follow the filter's: after ten, its first placeholder is ?11.
  auto scoped = sqlite_scoped_trace_filter_sql(all, &caller);
  EXPECT_NE(scoped.where.find("?11"), std::string::npos) << scoped.where;
  // A scope numbered from the start again would close its parenthesis right after ?1. The text
  // ?11) does not match this search, as a second 1 follows the first.
  EXPECT_EQ(scoped.where.find("?1)"), std::string::npos) << scoped.where;
  auto bare = sqlite_scoped_trace_filter_sql({}, &caller);
  EXPECT_NE(bare.where.find("?1"), std::string::npos) << bare.where;
}

// The join is held apart from the conditions: columns of the call itself carry the alias lc, those
// of its parent event the alias e, which exists only when the join is there.
struct LlmCallCase {
  const char* what;
  records::LlmCallFilter filter;
  std::string join, where;
  Values values;
};

const std::vector<LlmCallCase>& llm_call_cases() {
  static const std::vector<LlmCallCase> cases = [] {
    // The parent is matched on trace_id as well as event_id. Rows that filter only on lc columns
    // expect no join at all.
    const std::string JOIN =
        "JOIN trace_events_visible e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
    records::LlmCallFilter all;
    // The window is tested on the call's own ts and binds two values; with the seven other members
    // the numbering ends at ?9.
    all.time_window = WINDOW;
    all.agent_id_hash = "ah";
    all.agent_name = "n";
    all.deployment_domain = "d";
    all.model = "m";
    all.status = records::LlmCallStatus::rate_limited;
    all.trace_id = "t";
    all.thought_id = "th";
    return std::vector<LlmCallCase>{
        {"empty", {}, "", "", {}},
        {"model only: no join", {.model = "gpt"}, "", "WHERE lc.model = ?1", {text("gpt")}},
        {"agent name needs the parent event",
         {.agent_name = "bob"},
         JOIN,
         "WHERE e.agent_name = ?1",
         {text("bob")}},
        {"domain needs the parent event",
         {.deployment_domain = "d"},
         JOIN,
         "WHERE e.deployment_domain = ?1",
         {text("d")}},
        {"status binds its name",
         {.status = records::LlmCallStatus::model_not_available},
         "",
         "WHERE lc.status = ?1",
         {text("model_not_available")}},
        {"every member",
         all,
         JOIN,
         "WHERE lc.ts >= ?1 AND lc.ts < ?2 AND e.agent_id_hash = ?3 AND e.agent_name = ?4 AND "
         "e.deployment_domain = ?5 "
         "AND lc.model = ?6 AND lc.status = ?7 AND lc.trace_id = ?8 AND lc.thought_id = ?9",
         {text(SINCE), text(UNTIL), text("ah"), text("n"), text("d"), text("m"), text("rate_limited"),
          text("t"), text("th")}},
    };
  }();
  return cases;
}

class SqliteLlmCallFilterSql : public ::testing::TestWithParam<LlmCallCase> {};

TEST_P(SqliteLlmCallFilterSql, TableOfFilters) {
  const LlmCallCase& c = GetParam();
  auto sql = sqlite_llm_call_filter_sql(c.filter);
  // Join and conditions must agree: a condition on e without the join would name an unknown alias
  // and the statement would not prepare.
  EXPECT_EQ(sql.join, c.join);
  EXPECT_EQ(sql.where, c.where);
  EXPECT_EQ(sql.values, c.values);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteLlmCallFilterSql, ::testing::ValuesIn(llm_call_cases()),
                         morva::test::row_names(llm_call_cases(), &LlmCallCase::what));

TEST(SqliteCorpusCategoryPredicate, TextAndWhatItMatches) {
  const std::vector<TaskClass> one = {TaskClass::real_user_cli};
  // An underscore is a one-character wildcard in LIKE, hence the backslash before each one and the
  // ESCAPE clause. The outer parentheses keep the OR list whole when it is combined with other
  // conditions.
  EXPECT_EQ(sqlite_corpus_category_predicate(one),
            R"(((MAX(task_id) LIKE 'real\_user\_cli\_%' ESCAPE '\')))");
  // A repeated class is not merged but gives the same arm twice, which leaves the matches
  // unchanged. The instr test keeps ids such as discord_wakeup out of the discord class.
  const std::vector<TaskClass> twice = {TaskClass::discord, TaskClass::discord};
  EXPECT_EQ(sqlite_corpus_category_predicate(twice),
            R"(((MAX(task_id) LIKE 'discord\_%' ESCAPE '\' AND instr(MAX(task_id), 'wakeup') = 0) OR )"
            R"((MAX(task_id) LIKE 'discord\_%' ESCAPE '\' AND instr(MAX(task_id), 'wakeup') = 0)))");
  EXPECT_EQ(sqlite_corpus_category_predicate({}), "()");
}

// Run against SQLite: the escapes hold, LIKE ignores ASCII case and instr does not.
struct CategoryCase {
  TaskClass cls;
  std::vector<std::string> traces;
};

// Trace ids are listed in ascending order, as the query sorts them. Two traces belong to no row
// here: w3, a wakeup id that starts with real_user_, and n1, whose NULL task id makes the
// predicate NULL.
const std::vector<CategoryCase> CATEGORY_CASES = {
    {TaskClass::qa_eval, {"q1", "q2", "q3"}},           {TaskClass::discord, {"d1"}},
    {TaskClass::wakeup_ritual, {"d2", "w1"}},           {TaskClass::real_user_cli, {"r1"}},
    {TaskClass::other, {"d3", "q4", "r2", "r3", "w2"}},
};

class SqliteCorpusCategoryMatches : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(SqliteCorpusCategoryMatches, TheClassTraces) {
  const CategoryCase& c = GetParam();
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  // Each trace has a single event, so MAX(task_id) is that event's id. The odd ids are probes:
  // QA_en_1 still counts as qa_eval because LIKE ignores case, WAKEUP_x falls to other because
  // instr does not, and realXuserXcliX1 would pass for real_user_cli if the underscores were not
  // escaped.
  ASSERT_TRUE(
      db->execute_script("CREATE TABLE trace_events (trace_id TEXT, task_id TEXT); INSERT INTO trace_events "
                         "VALUES ('q1', 'qa_en_1'), ('q2', 'QA_en_1'), ('q3', 'qa-eval-fr'), ('q4', 'qax'), "
                         "('d1', 'discord_7'), ('d2', 'discord_wakeup'), ('d3', 'discordx'), "
                         "('w1', 'nightly_wakeup'), ('w2', 'WAKEUP_x'), ('w3', 'real_user_x_wakeup'), "
                         "('r1', 'real_user_cli_1'), ('r2', 'realXuserXcliX1'), ('r3', 'real_user_other'), "
                         "('n1', NULL)")
          .has_value());
  const TaskClass classes[] = {c.cls};
  // The predicate uses an aggregate, so it has to stand in HAVING after a GROUP BY and not in
  // WHERE.
  auto stmt = db->prepare("SELECT trace_id FROM trace_events GROUP BY trace_id HAVING " +
                          sqlite_corpus_category_predicate(classes) + " ORDER BY trace_id");
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
  std::vector<std::string> got;
  while (stmt->step().value_or(false)) got.emplace_back(stmt->column_text(0));
  EXPECT_EQ(got, c.traces);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteCorpusCategoryMatches, ::testing::ValuesIn(CATEGORY_CASES),
                         morva::test::row_names(CATEGORY_CASES, [](const CategoryCase& c) {
                           return std::string(records::text_form(c.cls));
                         }));

// Two kinds of absence are told apart: an empty want means the id is no QA id, while a QaTaskId
// without a number means the language was read but no usable number followed.
struct QaTaskIdCase {
  const char* id;
  std::optional<QaTaskId> want;
};

// The number must fit a signed 32-bit integer: 2147483647 is kept, 99999999999 is dropped while
// the language stays. A plus sign is accepted and text after the number ignored, but an empty
// third part, as in qa_en__3, gives no number. In qa_eval_en_3 the word eval is taken as the
// language, since only the dashed qa-eval is a prefix of its own, and en is then no number.
const std::vector<QaTaskIdCase>& qa_task_id_cases() {
  static const std::vector<QaTaskIdCase> cases = {
      {"qa_en_12", QaTaskId{"en", 12}},
      {"qa-eval-fr-7", QaTaskId{"fr", 7}},
      {"qa_en", QaTaskId{"en", std::nullopt}},
      {"qa_en_x", QaTaskId{"en", std::nullopt}},
      {"qa_en_+5", QaTaskId{"en", 5}},
      {"qa_en_99999999999", QaTaskId{"en", std::nullopt}},
      {"qa_en_2147483647", QaTaskId{"en", 2147483647}},
      {"qa_en__3", QaTaskId{"en", std::nullopt}},
      {"qa_en_4_extra", QaTaskId{"en", 4}},
      {"qa_eval_en_3", QaTaskId{"eval", std::nullopt}},
      {"qa_EN_1", std::nullopt},
      {"qa", std::nullopt},
      {"qa-eval", std::nullopt},
      {"qa_", std::nullopt},
      {"qa-evaluation_x", std::nullopt},
      {"quiz_en_1", std::nullopt},
  };
  return cases;
}

class ParseQaTaskId : public ::testing::TestWithParam<QaTaskIdCase> {};

TEST_P(ParseQaTaskId, TableOfIds) {
  const QaTaskIdCase& c = GetParam();
  EXPECT_EQ(parse_qa_task_id(c.id), c.want);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseQaTaskId, ::testing::ValuesIn(qa_task_id_cases()),
                         morva::test::row_names(qa_task_id_cases(), &QaTaskIdCase::id));

}  // namespace sqlite_analytics_filters_cases
}  // namespace
}  // namespace morva::persist::store
