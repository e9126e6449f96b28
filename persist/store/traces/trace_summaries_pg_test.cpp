/*
 * Checks that stored trace events fold into one summary per trace and that summaries page by key.
 * The first two tests need no server: one passes arguments that must be refused up front, the
 * other reads the text and parameters of the built statement. The remaining tests build rows with
 * event(), insert them through insert_trace_events, then read them back both as a list and one
 * trace at a time. Event times are small offsets from a common base, so the expected newest-first
 * order can be read off the rows.
 */
#include "persist/store/traces/trace_summaries_pg.hpp"

#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/traces/trace_ingest_pg.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morva::persist::store {
namespace {
namespace trace_summaries_pg_cases {

using records::ReasoningEventType;
using testing::DualBackends;

// The host names a socket directory that does not exist, yet connect() must still yield a backend.
// A check that ran only after a query was tried would show up here as a connection error instead
// of the exact messages below.
TEST(TraceSummariesPg, LimitAndCursorAreCheckedBeforeAnyConnection) {
  auto unreachable =
      PostgresBackend::connect("host=/nonexistent-socket-dir dbname=x user=x connect_timeout=1");
  ASSERT_TRUE(unreachable.has_value());
  // The two values just outside the accepted range 1 to 10000.
  for (std::uint64_t limit : {0ull, 10'001ull}) {
    auto r = list_trace_summaries(**unreachable, {}, std::nullopt, limit, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid argument: limit must be in 1..=10000, got {}", limit));
  }
  // The limit of 10 is valid, so the cursor version is the one thing left to refuse.
  records::TraceCursor v2{"v2", {}, "t"};
  auto r = list_trace_summaries(**unreachable, {}, v2, 10, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid cursor: cursor version v2 not supported (expected v1)");
}

// Placeholder numbers must follow the order in which the parameters are pushed. The time window
// takes $1 and $2, the agent name $3 and the limit $4. With four parameters in total, whatever
// condition follows the last AND binds none of its own for a null caller.
TEST(TraceSummariesPg, PlaceholdersFollowTheConditions) {
  records::TraceFilter filter;
  filter.time_window = records::TimeWindow{Timestamp::from_unix_seconds(1), Timestamp::from_unix_seconds(2)};
  filter.agent_name = "n";
  auto st = trace_summaries_statement(filter, std::nullopt, 5, nullptr);
  EXPECT_NE(st.sql.find("WHERE ts >= $1 AND ts < $2 AND agent_name = $3 AND "), std::string::npos) << st.sql;
  // The match is exact, double space included: with no cursor, no HAVING clause stands between the
  // grouping and the order.
  EXPECT_NE(st.sql.find("GROUP BY trace_id  ORDER BY started_at DESC, trace_id DESC LIMIT $4"),
            std::string::npos);
  EXPECT_EQ(st.params.size(), 4u);

  records::TraceFilter level;
  level.trace_level = records::TraceLevel::detailed;
  // The level takes $1, so the cursor's time and trace id move to $2 and $3. The cursor is
  // compared with aggregates, which SQL allows in HAVING but not in WHERE; a filter on single rows
  // would also cut events out of a trace. The strict less-than on the pair matches the descending
  // order, so the last trace of a page is not repeated.
  auto lv = trace_summaries_statement(level, records::TraceCursor{"v1", {}, "t"}, 5, nullptr);
  EXPECT_EQ(lv.params[0].value, std::optional<std::string>("detailed"));
  EXPECT_NE(lv.sql.find("HAVING (MIN(ts), MIN(trace_id)) < ($2, $3) ORDER BY"), std::string::npos) << lv.sql;
}

// Builds a verified event that differs from the others only in the arguments. `at` counts seconds
// from the shared base time. The payload must be valid JSON, since the parse result is
// dereferenced unchecked. The default scope is one an anonymous caller can see, while "self" is
// not.
records::TraceEventRow event(const char* trace, ReasoningEventType type, std::int64_t at, const char* payload,
                             const char* scope = "federation") {
  records::TraceEventRow row;
  row.trace_id = trace;
  row.thought_id = "th";
  row.event_type = type;
  row.ts = Timestamp::from_unix_seconds(1'714'521'600 + at);
  row.agent_id_hash = "agent";
  row.trace_level = records::TraceLevel::detailed;
  row.payload = *json::parse_text(payload);
  row.signature = "s";
  row.signing_key_id = "k";
  row.signature_verified = true;
  row.schema_version = "2.7.9";
  row.cohort_scope = scope;
  return row;
}

TEST(TraceSummariesPg, SummariesAndKeysetPages) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  // t1 spreads its fields over four events, so its summary has to gather them. The hidden event is
  // the newest of all: if it leaked into a listing, it would come first.
  std::vector<records::TraceEventRow> rows = {
      event("t1", ReasoningEventType::THOUGHT_START, 10, R"({"thought_type":"x","thought_depth":2})"),
      event("t1", ReasoningEventType::DMA_RESULTS, 11, R"({"csdma_plausibility_score":0.5})"),
      event("t1", ReasoningEventType::DMA_RESULTS, 12, R"({"csdma_plausibility_score":1.0})"),
      event("t1", ReasoningEventType::ACTION_RESULT, 13, R"({"action_executed":"speak","success":true})"),
      event("t2", ReasoningEventType::CONSCIENCE_RESULT, 20, R"({"conscience_passed":true})"),
      event("t3", ReasoningEventType::CONSCIENCE_RESULT, 30, R"({"conscience_passed":false})"),
      event("hidden", ReasoningEventType::THOUGHT_START, 40, "{}", "self"),
  };
  rows[6].signature_verified = false;
  ASSERT_TRUE(insert_trace_events(*pg, rows).has_value());

  // The result has two layers: the outer one carries a failure, the inner optional says whether a
  // visible trace was found. A trace outside the caller's scope is therefore an empty success, not
  // an error.
  auto one = get_trace_summary(*pg, "t1", nullptr);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_TRUE(one->has_value());
  const auto& s = **one;
  EXPECT_EQ(s.thought_type, std::optional<std::string>("x"));
  EXPECT_EQ(s.thought_depth, std::optional<std::int32_t>(2));
  // The mean of the two DMA_RESULTS scores: (0.5 + 1.0) / 2 = 0.75.
  EXPECT_EQ(s.csdma_plausibility_score, std::optional<double>(0.75));
  EXPECT_EQ(s.selected_action, std::optional<std::string>("speak"));
  EXPECT_EQ(s.action_success, std::optional<bool>(true));
  // t1 has no CONSCIENCE_RESULT event, so nothing supplies this field.
  EXPECT_FALSE(s.conscience_passed);
  EXPECT_TRUE(s.signature_verified);
  EXPECT_EQ(s.trace_level, records::TraceLevel::detailed);
  // The span runs from the earliest event of the trace (offset 10) to the latest (offset 13).
  EXPECT_EQ(s.started_at, rows[0].ts);
  EXPECT_EQ(s.completed_at, rows[3].ts);
  EXPECT_FALSE(
      get_trace_summary(*pg, "hidden", nullptr)->has_value());  // outside an anonymous caller's scope

  // Newest start first: t3 at 30, then t2 at 20. The cursor names t2, the last one returned, and
  // the second page continues strictly below it. That page holds one trace against a limit of 2,
  // so it ends the listing and carries no cursor.
  auto first = list_trace_summaries(*pg, {}, std::nullopt, 2, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[0].trace_id, "t3");
  EXPECT_EQ(first->items[1].trace_id, "t2");
  ASSERT_TRUE(first->next_cursor);
  EXPECT_EQ(first->next_cursor->last_trace_id, "t2");
  auto second = list_trace_summaries(*pg, {}, first->next_cursor, 2, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].trace_id, "t1");
  EXPECT_FALSE(second->next_cursor);
}

// A depth that is no integer fails its own trace's summary (named), not the statement: the
// listing leaves that trace out and goes on, its page key included.
TEST(TraceSummariesPg, ADamagedDepthLeavesOnlyItsTraceOut) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  // Two depths are damaged, 1.5 and "deep". The JSON null of t4 is not damage: it reads as no
  // depth, and t4 stays listed.
  const std::vector<records::TraceEventRow> rows = {
      event("t1", ReasoningEventType::THOUGHT_START, 10, R"({"thought_depth":3})"),
      event("t2", ReasoningEventType::THOUGHT_START, 20, R"({"thought_depth":1.5})"),
      event("t3", ReasoningEventType::THOUGHT_START, 30, R"({"thought_depth":"deep"})"),
      event("t4", ReasoningEventType::THOUGHT_START, 40, R"({"thought_depth":null})")};
  ASSERT_TRUE(insert_trace_events(*pg, rows).has_value());

  auto listed = list_trace_summaries(*pg, {}, std::nullopt, 10, nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->items.size(), 2u);
  EXPECT_EQ(listed->items[0].trace_id, "t4");
  EXPECT_EQ(listed->items[0].thought_depth, std::nullopt);
  EXPECT_EQ(listed->items[1].trace_id, "t1");
  EXPECT_EQ(listed->items[1].thought_depth, std::optional<std::int32_t>(3));

  // The limit of 2 fetches t4 and t3, and t3 is then left out. The cursor must still name t3, the
  // last row fetched, not t4, the last one kept. Counting kept items instead would take this for a
  // short page and end the listing before t1.
  auto page = list_trace_summaries(*pg, {}, std::nullopt, 2, nullptr);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->items.size(), 1u);
  ASSERT_TRUE(page->next_cursor) << "a full page of rows goes on, though one was left out";
  EXPECT_EQ(page->next_cursor->last_trace_id, "t3");
  auto rest = list_trace_summaries(*pg, {}, page->next_cursor, 2, nullptr);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].trace_id, "t1");

  // Asked for by name, a damaged trace gives its error instead of being dropped silently.
  auto one = get_trace_summary(*pg, "t2", nullptr);
  ASSERT_FALSE(one.has_value());
  EXPECT_NE(one.error().message().find("thought_depth of a THOUGHT_START does not read as i32: 1.5"),
            std::string::npos)
      << one.error().message();
}

// schema_version and agent_id_hash are nullable columns: a trace whose events carry none is
// listed with none (and written as null), never refused.
TEST(TraceSummariesPg, TraceWithoutSchemaVersionIsListed) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  const std::vector<records::TraceEventRow> rows = {event("t1", ReasoningEventType::THOUGHT_START, 10, "{}"),
                                                    event("t2", ReasoningEventType::THOUGHT_START, 20, "{}")};
  ASSERT_TRUE(insert_trace_events(*pg, rows).has_value());
  // event() fills both columns, so they are cleared in the table after the insert.
  b.pg_exec(
      "UPDATE morvalens.trace_events SET schema_version = NULL, agent_id_hash = NULL WHERE trace_id = 't2'");

  auto listed = list_trace_summaries(*pg, {}, std::nullopt, 10, nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->items.size(), 2u);
  EXPECT_EQ(listed->items[0].trace_id, "t2");
  EXPECT_EQ(listed->items[0].schema_version, std::nullopt);
  EXPECT_EQ(listed->items[0].agent_id_hash, std::nullopt);
  EXPECT_EQ(listed->items[1].schema_version, std::optional<std::string>("2.7.9"));
  // The key stays in the JSON with a null value; it is not omitted.
  EXPECT_NE(json::write_compact(listed->items[0]).find("\"schema_version\":null"), std::string::npos);
  auto one = get_trace_summary(*pg, "t2", nullptr);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->schema_version, std::nullopt);
}

}  // namespace trace_summaries_pg_cases
}  // namespace
}  // namespace morva::persist::store
