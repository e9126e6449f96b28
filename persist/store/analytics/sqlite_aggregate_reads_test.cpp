/*
 * Writes small sets of trace events and LLM calls into the SQLite side of a DualBackends and
 * compares what the aggregate reads return with totals worked out by hand. Each test builds its
 * own DualBackends, takes where text and values from the filter builders, and runs the reads on
 * the connection it has locked. Event rows go in through insert, which derives the timestamp and
 * the audit signature from a row's position, so reordering or adding events can change the
 * expected totals. The last test also damages a row and passes unfit statements, to pin which
 * error context each failure carries.
 */
#include "persist/store/analytics/sqlite_aggregate_reads.hpp"

#include "base/test_rows.hpp"
#include "persist/store/analytics/sqlite_analytics_filters.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

// The cases name only the filter members they set; gcc 12 warns on such designated
// initializers although the members left out are value-initialised as meant.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morva::persist::store {
namespace {
namespace sqlite_aggregate_reads_cases {

using records::TaskClass;
using records::TraceLevel;
using testing::DualBackends;

// The two texts differ so that a failure message shows whether the prepare or the run step
// produced it.
const SqliteReadContext CONTEXT{"op prepare", "op query"};

// One trace_events row, reduced to the columns the reads depend on; insert fills the others with
// fixed text. The cases initialise it by position, so a new member belongs at the end, with a
// default.
struct Event {
  const char* trace;
  const char* agent_name;
  const char* task;  // nullptr: NULL
  const char* type;
  const char* payload;
  // Spliced without quotes, so "5" is stored as a number and "NULL" as a real NULL, which keeps
  // the row out of the audit chain.
  const char* audit_seq;  // SQL literal
  const char* level = "generic";
  int scrubbed = 0;
  // Rows of this scope are readable without a caller; the cases set "self" to get a row that is
  // not.
  const char* scope = "federation";
};

// Texts are placed between quotes as they stand, so an event value must not contain a single
// quote. The row number is also the seconds of the timestamp: it makes list order time order and
// limits one call to 59 events. Odd rows get a signature and even rows NULL, so five rows hold
// three signed ones.
void insert(DualBackends& b, std::span<const Event> events) {
  int n = 0;
  for (const Event& e : events) {
    ++n;
    b.sqlite_exec(fmt::format(
        "INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, ts, agent_name, agent_id_hash, "
        "trace_level, payload, signature, signing_key_id, schema_version, pii_scrubbed, "
        "audit_sequence_number, "
        "audit_signature, cohort_scope) VALUES ('{}', 'th', {}, '{}', '2030-01-02T03:04:{:02}+00:00', '{}', "
        "'ah', "
        "'{}', '{}', 's', 'k', '2.7.9', {}, {}, {}, '{}')",
        e.trace, e.task ? fmt::format("'{}'", e.task) : std::string("NULL"), e.type, n, e.agent_name, e.level,
        e.payload, e.scrubbed, e.audit_seq, n % 2 ? "'sig'" : "NULL", e.scope));
  }
}

// One row set with the results expected of the five reads. The members are filled by position:
// traces, overrides, identity changes, gaps, then the audit totals.
struct AggregateCase {
  const char* what;
  std::vector<Event> events;
  std::int64_t traces, overrides, identity_changes, gaps;
  AuditTotals audit;
};

// In the second case the numbers 1 2 5 6 9 have two gaps, at 5 and at 9; 1 has no predecessor to
// be compared with. The sixth event has a NULL number, so it counts as a trace but not in
// audit_total, and rows 1, 3 and 5 are the signed ones. In the third case 1 1 2 steps by 0 and 1,
// which is no gap, and three agent names make two changes. audit_hashed stays 0 because insert
// writes no hash.
const std::vector<AggregateCase>& aggregate_cases() {
  static const std::vector<AggregateCase> cases = {
      {"nothing matches", {}, 0, 0, 0, 0, {0, 0, 0}},
      {"one name, gaps in 1 2 5 6 9",
       {{"t1", "a", "x", "CONSCIENCE_RESULT", R"({"action_was_overridden":true})", "1"},
        {"t1", "a", "x", "ACTION_RESULT", "{}", "2"},
        {"t2", "a", "x", "ACTION_RESULT", "{}", "5"},
        {"t3", "a", "x", "CONSCIENCE_RESULT", R"({"action_was_overridden":false})", "6"},
        {"t4", "a", "x", "ACTION_RESULT", "{}", "9"},
        {"t5", "a", "x", "ACTION_RESULT", "{}", "NULL"}},
       5,
       1,
       0,
       2,
       {5, 3, 0}},
      {"three names, repeated number",
       {{"t1", "a", "x", "ACTION_RESULT", "{}", "1"},
        {"t2", "b", "x", "ACTION_RESULT", "{}", "1"},
        {"t3", "c", "x", "ACTION_RESULT", "{}", "2"}},
       3,
       0,
       2,
       0,
       {3, 2, 0}},
  };
  return cases;
}

// Parameterised tests register under "Rows/SqliteAggregateReads", so the plain TESTs below can use
// the same suite name without mixing two fixtures in one suite, which gtest rejects.
class SqliteAggregateReads : public ::testing::TestWithParam<AggregateCase> {};

TEST_P(SqliteAggregateReads, CountsAuditChainAndGaps) {
  const AggregateCase& c = GetParam();
  DualBackends b;
  insert(b, c.events);
  // With an empty filter and no caller the where text is the scope predicate alone.
  auto filter = sqlite_scoped_trace_filter_sql({}, nullptr);
  auto conn = b.sqlite().lock();
  EXPECT_EQ(
      sqlite_query_count_n(*conn, sqlite_count_traces_sql(filter.where), filter.values, CONTEXT).value(),
      c.traces);
  EXPECT_EQ(
      sqlite_query_count_n(*conn, sqlite_count_overrides_sql(filter.where), filter.values, CONTEXT).value(),
      c.overrides);
  EXPECT_EQ(
      sqlite_query_count_n(*conn, sqlite_count_identity_changes_sql(filter.where), filter.values, CONTEXT)
          .value(),
      c.identity_changes);
  EXPECT_EQ(sqlite_query_audit_totals(*conn, filter.where, filter.values, CONTEXT).value(), c.audit);
  EXPECT_EQ(sqlite_query_gap_count(*conn, filter.where, filter.values, CONTEXT).value(), c.gaps);
  // The read must also form a valid statement when the where text is empty. The result is the same
  // because every event of these cases is readable without a caller.
  EXPECT_EQ(sqlite_query_gap_count(*conn, "", {}, CONTEXT).value(), c.gaps);  // no filter at all
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteAggregateReads, ::testing::ValuesIn(aggregate_cases()),
                         morva::test::row_names(aggregate_cases(), &AggregateCase::what));

// s1 to s3 are scrubbed and readable, s4 and s5 are not scrubbed, and s6 is scrubbed but out of
// scope, so the scrub total is 3 and the corpus total 5.
TEST(SqliteAggregateReads, ScrubAndCorpusCountMaps) {
  DualBackends b;
  const std::vector<Event> events = {
      {"s1", "a", "qa_en_1", "ACTION_RESULT", "{}", "NULL", "generic", 1},
      {"s2", "a", "QA_fr_2", "ACTION_RESULT", "{}", "NULL", "generic", 1},
      {"s3", "a", "discord_wakeup_1", "ACTION_RESULT", "{}", "NULL", "generic", 1},
      {"s4", "a", nullptr, "ACTION_RESULT", "{}", "NULL", "detailed", 0},
      {"s5", "a", "qa-x", "ACTION_RESULT", "{}", "NULL", "full_traces", 0},
      {"s6", "a", "qa_de_3", "ACTION_RESULT", "{}", "NULL", "generic", 1,
       "self"},  // not readable without a caller
  };
  insert(b, events);
  auto conn = b.sqlite().lock();
  // insert dates its rows 2030-01-02, inside this window.
  const records::TimeWindow window{*parse_rfc3339("2030-01-01T00:00:00Z"),
                                   *parse_rfc3339("2030-01-03T00:00:00Z")};
  auto scrub = sqlite_query_scrub_totals(*conn, window, nullptr, CONTEXT);
  ASSERT_TRUE(scrub.has_value()) << scrub.error().message();
  // detailed and full_traces must be missing from the map, not present with 0, or the comparison
  // fails.
  EXPECT_EQ(*scrub, (ScrubTotals{3, {{TraceLevel::generic, 3}}}));
  const records::TimeWindow empty{*parse_rfc3339("2031-01-01T00:00:00Z"),
                                  *parse_rfc3339("2031-01-02T00:00:00Z")};
  // No row in the window is a success with zero totals and an empty map, not an error.
  EXPECT_EQ(sqlite_query_scrub_totals(*conn, empty, nullptr, CONTEXT).value(), ScrubTotals{});

  auto filter = sqlite_scoped_trace_filter_sql({}, nullptr);
  auto corpus = sqlite_query_corpus_category_counts(*conn, filter.where, filter.values, CONTEXT);
  ASSERT_TRUE(corpus.has_value()) << corpus.error().message();
  // discord_wakeup_1 counts twice; the trace without a task id only in the total; qa-x is other.
  EXPECT_EQ(*corpus, (CorpusCategoryCounts{5,
                                           {{TaskClass::qa_eval, 2},
                                            {TaskClass::discord, 1},
                                            {TaskClass::wakeup_ritual, 1},
                                            {TaskClass::other, 1}}}));
}

TEST(SqliteAggregateReads, LlmCostTotals) {
  DualBackends b;
  auto conn = b.sqlite().lock();
  // The table is still empty here. An SQL SUM over no rows is NULL, yet the read has to give plain
  // zeros.
  auto none = sqlite_llm_call_filter_sql({});
  EXPECT_EQ(sqlite_query_llm_cost_totals(*conn, none.join, none.where, none.values, CONTEXT).value(),
            LlmCostTotals{});
  ASSERT_TRUE(
      conn->execute_script(
              "INSERT INTO trace_llm_calls (trace_id, thought_id, ts, prompt_tokens, completion_tokens, "
              "cost_usd, "
              "status, model) VALUES ('t', 'th', '2030-01-02T03:04:05+00:00', 10, 5, 0.25, 'ok', 'm'), "
              "('t', 'th', '2030-01-02T03:04:06+00:00', 1, NULL, NULL, 'timeout', 'm'), "
              "('u', 'th', '2030-01-02T03:04:07+00:00', 100, 100, 1, 'ok', 'other')")
          .has_value());
  // Only the two calls of model m remain: 10 + 1 prompt tokens, 5 completion tokens and a cost of
  // 0.25, the NULLs of the second call adding nothing. 0.25 is exact in binary floating point, so
  // comparing for equality works.
  auto model = sqlite_llm_call_filter_sql({.model = "m"});
  EXPECT_EQ(sqlite_query_llm_cost_totals(*conn, model.join, model.where, model.values, CONTEXT).value(),
            (LlmCostTotals{2, 11, 5, 0.25, 1}));
}

TEST(SqliteAggregateReads, TraceSummaryAndFailures) {
  DualBackends b;
  const std::vector<Event> events = {
      {"t1", "a", "x", "THOUGHT_START", R"({"thought_depth":3})", "NULL"},
      {"t1", "a", "x", "ACTION_RESULT", "{}", "NULL"},
      {"t2", "a", "x", "ACTION_RESULT", "{}", "NULL", "generic", 0, "self"},
  };
  insert(b, events);
  auto conn = b.sqlite().lock();
  // The depth comes from the payload of the THOUGHT_START event; the other event of t1 has none.
  // This read has to come before the update below, which makes t1 unreadable.
  auto found = sqlite_query_trace_summary(*conn, "t1", nullptr, CONTEXT);
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error().message());
  EXPECT_EQ((*found)->thought_depth, 3);
  // Absent trace, and a trace outside the caller's scope, both read as none.
  for (const char* id : {"nope", "t2"}) {
    auto absent = sqlite_query_trace_summary(*conn, id, nullptr, CONTEXT);
    ASSERT_TRUE(absent.has_value()) << absent.error().message();
    EXPECT_FALSE(absent->has_value()) << id;
  }
  // A damaged group is the read's error in the run context; a bad statement is the prepare's.
  ASSERT_TRUE(conn->execute_script("UPDATE trace_events SET trace_level = 'Generic' WHERE trace_id = 't1'")
                  .has_value());
  // Level names are matched by exact case, so "Generic" is unknown. The error arises while the row
  // is decoded, after a successful prepare, and so carries the run context.
  auto damaged = sqlite_query_trace_summary(*conn, "t1", nullptr, CONTEXT);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(),
            "backend: op query: Conversion error from type Text at index: 10, unknown trace_level: Generic");
  auto bad = sqlite_query_count_n(*conn, "SELECT nonsense FROM", {}, CONTEXT);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("backend: op prepare: ")) << bad.error().message();
  // A value list that does not fit the statement fails before any row.
  const SqliteValue extra[] = {std::int64_t{1}};
  // The statement has no placeholder but gets one value. Binding belongs to the run step, so the
  // message starts with that context.
  auto count = sqlite_query_count_n(*conn, sqlite_count_traces_sql(""), extra, CONTEXT);
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(count.error().message().starts_with("backend: op query: ")) << count.error().message();
}

}  // namespace sqlite_aggregate_reads_cases
}  // namespace
}  // namespace morva::persist::store
