// The corpus shape on both backends: the counts a small corpus gives, the caller's scope and the
// filter narrowing them, the half-open window, and a task id whose question number overflows,
// which must leave the read standing.
#include "persist/engine/analytics/corpus_shape.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "persist/engine/analytics/analytics_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// The cases name only the filter members they set; gcc 12 warns on such designated
// initializers although the members left out are value-initialised as meant.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morva::persist::engine::analytics {
namespace {
namespace corpus_shape_cases {

using store::testing::DualBackends;

// One text in three places: handed to CorpusWriter, used as the target of the self-scoped trace
// s1, and named as the caller in the case that expects to see s1. They have to agree for that case
// to hold.
constexpr std::string_view SELF = "node-self";

// The defaults describe a publicly visible event inside the main test window, so a case names just
// what differs. An optional left empty is stored as NULL. Designated initializers must follow the
// order of declaration, so moving a member breaks the calls in seed.
struct Row {
  std::string trace_id;
  std::string ts = "2025-03-01T10:00:00Z";
  std::optional<std::string> task_id;
  std::optional<std::string> agent_name = std::string("agent-a");
  std::optional<std::string> agent_template;
  std::optional<std::string> region;
  std::string cohort_scope = "federation";
  std::optional<std::string> target;
};

class Corpus : public testing::CorpusWriter {
 public:
  explicit Corpus(federation::FederationDirectory& dir) : CorpusWriter(dir, SELF) {}

  // The ninth value, trace id plus time, becomes the thought_id, so two events of one trace stay
  // distinct as long as their times differ, as those of m1 do. Placeholders go by number and not
  // by position, which lets ?9 stand second in the statement.
  void add(const Row& r) {
    auto at = parse_rfc3339(r.ts);
    // A fatal assertion returns from this function, so a time that does not parse inserts nothing
    // and is not dereferenced below.
    ASSERT_TRUE(at.has_value());
    run(sqlite_
            ? "INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, ts, trace_level, "
              "payload, "
              "agent_id_hash, agent_name, signature, signing_key_id, schema_version, cohort_scope, "
              "cohort_target_id, agent_template, deployment_region) VALUES (?1, ?9, ?2, 'THOUGHT_START', ?3, "
              "'generic', '{}', 'hash', ?4, 'sig', 'key', '1', ?5, ?6, ?7, ?8)"
            : "INSERT INTO morvalens.trace_events (trace_id, thought_id, task_id, event_type, ts, "
              "trace_level, "
              "payload, agent_id_hash, agent_name, signature, signing_key_id, schema_version, cohort_scope, "
              "cohort_target_id, agent_template, deployment_region) VALUES ($1, $9, $2, 'THOUGHT_START', "
              "$3::timestamptz, 'generic', '{}'::jsonb, 'hash', $4, 'sig', 'key', '1', $5, $6, $7, $8)",
        {r.trace_id, r.task_id, sqlite_ ? store::sqlite_time_text(*at) : r.ts, r.agent_name, r.cohort_scope,
         r.target, r.agent_template, r.region, r.trace_id + "-" + r.ts});
  }

  // `count` LLM calls of `model` under the trace's first event.
  void calls(const std::string& trace_id, const std::string& model, int count) {
    // Each insert copies the ids and the time from an event of the trace, so add must have run for
    // that trace first: without an event the SELECT is empty and no call is stored. LIMIT 1 keeps
    // it at one call per turn even if the trace has several events.
    for (int i = 0; i < count; ++i)
      run(sqlite_
              ? "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_id, parent_event_type, "
                "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, "
                "cost_usd, status, prompt_tokens, completion_tokens) SELECT ?1, thought_id, event_id, "
                "event_type, 0, CAST(?3 AS INTEGER), ts, 5.0, 'h', 's', ?2, 1.0, 'ok', 1, 1 FROM "
                "trace_events "
                "WHERE trace_id = ?1 LIMIT 1"
              : "INSERT INTO morvalens.trace_llm_calls (trace_id, thought_id, parent_event_id, "
                "parent_event_type, parent_attempt_index, attempt_index, ts, duration_ms, handler_name, "
                "service_name, model, cost_usd, status, prompt_tokens, completion_tokens) SELECT $1, "
                "thought_id, event_id, event_type, 0, $3::int, ts, 5.0, 'h', 's', $2, 1.0, 'ok', 1, 1 FROM "
                "morvalens.trace_events WHERE trace_id = $1 LIMIT 1",
          {trace_id, model, std::to_string(next_attempt_++)});
  }

  // Counts on across models and traces, so no two calls written by this object share an
  // attempt_index: in seed, q1 gets 0 to 3 and d1 gets 4.
  int next_attempt_ = 0;
};

using Counts = std::map<std::string, std::int64_t>;

// A value that is not an integer becomes -1, which no expected map contains, so it shows up as a
// mismatch. The member must exist, since the result of find is dereferenced unchecked.
Counts counts(const json::Value& shape, std::string_view member) {
  Counts out;
  for (const auto& m : shape.as_object().find(member)->as_object())
    out[m.name.str()] = m.value.as_i64().value_or(-1);
  return out;
}

// Returns a value, so it cannot use the fatal assertions; a failed read is recorded and a default
// Value returned, which the callers' is_object check then stops on.
json::Value shape_of(const Corpus& corpus, const records::CorpusShapeFilter& filter,
                     const std::optional<std::string>& caller) {
  auto text = corpus_shape(corpus.handles(), filter, caller);
  EXPECT_TRUE(text.has_value()) << (text ? ""
                                    : std::holds_alternative<store::QueryError>(text.error())
                                        ? std::get<store::QueryError>(text.error()).message()
                                        : std::get<AdmissionFailure>(text.error()).message);
  if (!text) return json::Value();
  auto value = json::parse_text(*text);
  EXPECT_TRUE(value.has_value()) << *text;
  return value ? std::move(*value) : json::Value();
}

// Both texts must be valid RFC 3339, as the parse results are dereferenced directly. Since may lie
// after until: the empty window case relies on that.
records::CorpusShapeFilter window(std::string_view since, std::string_view until) {
  records::CorpusShapeFilter filter;
  filter.time_window.since = *parse_rfc3339(since);
  filter.time_window.until = *parse_rfc3339(until);
  return filter;
}

// Seven of these traces are public and inside the day of 2025-03-01: q1, q2, q3, d1, r1, n1 and
// m1. Adding or changing one shifts the expected maps of several cases.
void seed(Corpus& c) {
  c.add({.trace_id = "q1", .task_id = "qa_en_3", .agent_template = "v1", .region = "eu"});
  // The number is beyond the signed 32-bit range, so the trace counts under qa_eval and en but
  // under no question.
  c.add({.trace_id = "q2", .task_id = "qa_en_99999999999", .agent_name = "agent-b"});
  c.add({.trace_id = "q3", .task_id = "qa_fr_7"});
  // Matches two classes at once, so it adds 1 to discord and 1 to wakeup_ritual.
  c.add({.trace_id = "d1", .task_id = "discord_wakeup_1", .agent_template = "v1"});
  c.add({.trace_id = "r1", .task_id = "real_user_cli_9", .region = "us"});
  // Without a task id and an agent name this trace adds to the total alone. That is why the public
  // agent counts, 4 + 1 + 1, reach 6 while the total is 7.
  c.add({.trace_id = "n1", .task_id = std::nullopt, .agent_name = std::nullopt});
  // A trace whose events carry two agents counts once, under the greater name.
  c.add({.trace_id = "m1", .task_id = "misc", .agent_name = "agent-a"});
  c.add({.trace_id = "m1", .ts = "2025-03-01T10:00:01Z", .task_id = "misc", .agent_name = "agent-c"});
  // Only for the caller itself; and one event at the window's end, outside it.
  c.add({.trace_id = "s1", .task_id = "qa_de_1", .cohort_scope = "self", .target = std::string(SELF)});
  c.add({.trace_id = "late", .ts = "2025-03-02T00:00:00Z", .task_id = "discord_2"});
  c.calls("q1", "m-zed", 2);
  c.calls("q1", "m-big", 2);  // a tie: the smaller model text wins
  c.calls("d1", "m-zed", 1);
}

// Keys are texts because the counts are compared as JSON members, so question 3 is expected as
// "3".
struct ShapeCountsCase {
  std::string_view name;
  records::CorpusShapeFilter filter;
  std::optional<std::string> caller;
  std::int64_t total;
  Counts classes, languages, questions, agents, templates, regions, models;
};

// Built once and returned by reference, so the values and the row names of the suite come from the
// same list.
const std::vector<ShapeCountsCase>& shape_counts_cases() {
  static const std::vector<ShapeCountsCase> cases = [] {
    // Ends exactly at the time of the trace named late, which therefore falls into the next day's
    // window and not into this one.
    const auto day = window("2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z");
    auto agent_b = day;
    agent_b.agent_name = "agent-b";
    return std::vector<ShapeCountsCase>{
        {"public",
         day,
         std::nullopt,
         7,
         {{"qa_eval", 3}, {"discord", 1}, {"wakeup_ritual", 1}, {"real_user_cli", 1}, {"other", 1}},
         {{"en", 2}, {"fr", 1}},
         {{"3", 1}, {"7", 1}},
         {{"agent-a", 4}, {"agent-b", 1}, {"agent-c", 1}},
         {{"v1", 2}},
         {{"eu", 1}, {"us", 1}},
         {{"m-big", 1}, {"m-zed", 1}}},
        {"self sees its own trace",
         day,
         std::string(SELF),
         8,
         {{"qa_eval", 4}, {"discord", 1}, {"wakeup_ritual", 1}, {"real_user_cli", 1}, {"other", 1}},
         {{"en", 2}, {"fr", 1}, {"de", 1}},
         {{"3", 1}, {"7", 1}, {"1", 1}},
         {{"agent-a", 5}, {"agent-b", 1}, {"agent-c", 1}},
         {{"v1", 2}},
         {{"eu", 1}, {"us", 1}},
         {{"m-big", 1}, {"m-zed", 1}}},
        {"agent filter",
         agent_b,
         std::nullopt,
         1,
         {{"qa_eval", 1}},
         {{"en", 1}},
         {},
         {{"agent-b", 1}},
         {},
         {},
         {}},
        {"window end excluded, start included",
         window("2025-03-02T00:00:00Z", "2025-03-03T00:00:00Z"),
         std::nullopt,
         1,
         {{"discord", 1}},
         {},
         {},
         {{"agent-a", 1}},
         {},
         {},
         {}},
        {"empty window",
         window("2025-03-05T00:00:00Z", "2025-03-04T00:00:00Z"),
         std::nullopt,
         0,
         {},
         {},
         {},
         {},
         {},
         {},
         {}},
    };
  }();
  return cases;
}

// One set of backends for the table, the corpus written once on each (the rows only read).
class CorpusShapeRows : public store::testing::DualBackendRows<ShapeCountsCase> {};

TEST_P(CorpusShapeRows, CountsTheVisibleCorpus) {
  const ShapeCountsCase& k = GetParam();
  backends().on_both([&](federation::FederationDirectory& dir) {
    Corpus c(dir);
    // The rows of the table share their backends, so the corpus goes in on the first use of each
    // directory; a second seed would write the same events again.
    if (first_use(&dir)) seed(c);
    const auto shape = shape_of(c, k.filter, k.caller);
    ASSERT_TRUE(shape.is_object());
    EXPECT_EQ(shape.as_object().find("total_traces")->as_i64().value_or(-1), k.total);
    EXPECT_EQ(counts(shape, "by_task_class"), k.classes);
    EXPECT_EQ(counts(shape, "by_qa_language"), k.languages);
    EXPECT_EQ(counts(shape, "by_qa_question_num"), k.questions);
    EXPECT_EQ(counts(shape, "by_agent_name"), k.agents);
    EXPECT_EQ(counts(shape, "by_agent_version"), k.templates);
    EXPECT_EQ(counts(shape, "by_deployment_region"), k.regions);
    EXPECT_EQ(counts(shape, "by_primary_model"), k.models);
    EXPECT_TRUE(shape.as_object().find("stationarity_z_score")->is_null());
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, CorpusShapeRows, ::testing::ValuesIn(shape_counts_cases()),
                         morva::test::row_names(shape_counts_cases(), &ShapeCountsCase::name));

// The name is neither the engine's key nor bound to it, so admission refuses it. Nothing is
// seeded, as the refusal comes before the corpus is read.
TEST(CorpusShape, UnknownCallerIsRefused) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Corpus c(dir);
    auto result = corpus_shape(c.handles(), window("2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"),
                               std::string("someone-else"));
    ASSERT_FALSE(result.has_value());
    // Tells a refusal apart from a failed directory lookup, which would arrive as the other
    // alternative, AdmissionFailure.
    ASSERT_TRUE(std::holds_alternative<store::QueryError>(result.error()));
    EXPECT_EQ(std::get<store::QueryError>(result.error()).kind_token(), "read_scope_refused");
  });
}

}  // namespace corpus_shape_cases
}  // namespace
}  // namespace morva::persist::engine::analytics
