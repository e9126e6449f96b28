#include "persist/store/traces/trace_ingest_pg.hpp"

#include <gtest/gtest.h>

#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_row.hpp"

namespace morva::persist::store {
namespace {

using records::ReasoningEventType;
using testing::DualBackends;

records::TraceEventRow event(int i, ReasoningEventType type = ReasoningEventType::THOUGHT_START) {
  records::TraceEventRow row;
  row.trace_id = "trace-" + std::to_string(i / 10);
  row.thought_id = "thought";
  row.event_type = type;
  row.attempt_index = static_cast<std::uint32_t>(i % 10);
  row.ts = Timestamp::from_unix_millis(1'714'564'800'000 + i);
  row.agent_id_hash = "agent";
  row.payload = json::Value(json::Object{});
  row.signature = "sig";
  row.signing_key_id = "key";
  row.schema_version = "2.7.9";
  row.cohort_scope = "federation";
  return row;
}

records::LlmCallRow llm_call(int i) {
  records::LlmCallRow row;
  row.trace_id = "trace-" + std::to_string(i);
  row.thought_id = "thought";
  row.parent_event_type = ReasoningEventType::DMA_RESULTS;
  row.attempt_index = static_cast<std::uint32_t>(i);
  row.ts = Timestamp::from_unix_millis(1'714'564'800'000 + i);
  row.duration_ms = 12.5;
  row.handler_name = "h";
  row.service_name = "s";
  row.cost_usd = 0.01;
  return row;
}

TEST(TraceIngestSql, PlaceholdersRunWithoutAGap) {
  std::string sql = trace_events_insert_sql(3);
  EXPECT_NE(sql.find("($1,$2,$3,"), std::string::npos);
  EXPECT_NE(sql.find("$39),($40,"), std::string::npos);
  EXPECT_NE(sql.find("$78),($79,"), std::string::npos);
  EXPECT_NE(sql.find(",$117) ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING"),
            std::string::npos);
  EXPECT_EQ(sql.find("$118"), std::string::npos);
  EXPECT_EQ(TRACE_EVENTS_PER_STATEMENT * TRACE_EVENT_COLUMNS <= PG_MAX_PARAMETERS, true);
  EXPECT_GT((TRACE_EVENTS_PER_STATEMENT + 1) * TRACE_EVENT_COLUMNS, PG_MAX_PARAMETERS);
}

std::int64_t pg_count(DualBackends& b, const std::string& sql) {
  auto conn = b.postgres()->pool_get();
  EXPECT_TRUE(conn.has_value());
  auto r = (*conn)->execute(sql);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return pg_read<std::int64_t>(PgRow{&*r, 0}, 0).value_or(-1);
}

TEST(TraceIngestPg, EmptyListsTakeNoConnection) {
  // A backend whose pool can never connect: an empty list still succeeds.
  auto unreachable = PostgresBackend::connect("host=/nonexistent-socket-dir dbname=x user=x connect_timeout=1");
  ASSERT_TRUE(unreachable.has_value()) << unreachable.error().message();
  EXPECT_EQ(insert_trace_events(**unreachable, {}).value(), InsertCounts{});
  EXPECT_EQ(insert_trace_llm_calls(**unreachable, {}).value(), 0u);
}

TEST(TraceIngestPg, DuplicatesAreSkippedAndAuditColumnsDerived) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  std::vector<records::TraceEventRow> rows;
  auto action = [](int i, const char* payload) {
    auto row = event(i, ReasoningEventType::ACTION_RESULT);
    row.payload = *json::parse_text(payload);
    return row;
  };
  rows.push_back(action(1, R"({"audit_sequence_number":42,"audit_entry_hash":"eh","audit_signature":"as"})"));
  rows.push_back(action(2, R"({"audit_sequence_number":"42"})"));
  rows.push_back(action(3, R"({"audit_sequence_number":42.5})"));
  rows.push_back(action(4, R"({"audit_sequence_number":1e2,"audit_signature":7})"));
  auto thought = event(5);
  thought.payload = rows[0].payload;
  rows.push_back(thought);
  auto edge = event(6);
  edge.verification_source = records::VerificationSource::edge;
  edge.signature_verified = true;
  rows.push_back(edge);
  auto again = rows[0];
  again.signature = "another";  // differs only outside the dedup key
  rows.push_back(again);

  auto first = insert_trace_events(*pg, rows);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (InsertCounts{6, 1}));
  auto second = insert_trace_events(*pg, rows);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (InsertCounts{0, 7}));

  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  auto r = (*conn)->execute(
      "SELECT audit_sequence_number, audit_entry_hash, audit_signature, signature, verification_source, "
      "signature_verified FROM morvalens.trace_events ORDER BY ts");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->rows(), 6);
  auto text = [&](int row, int col) { return r->is_null(row, col) ? std::string("NULL") : std::string(r->text(row, col)); };
  EXPECT_EQ(text(0, 0) + "|" + text(0, 1) + "|" + text(0, 2) + "|" + text(0, 3), "42|eh|as|sig");
  EXPECT_EQ(text(1, 0), "NULL");
  EXPECT_EQ(text(2, 0), "NULL");
  EXPECT_EQ(text(3, 0) + "|" + text(3, 2), "NULL|NULL");
  EXPECT_EQ(text(4, 0) + "|" + text(4, 1) + "|" + text(4, 2), "NULL|NULL|NULL");  // not an ACTION_RESULT
  EXPECT_EQ(text(5, 4) + "|" + text(5, 5), "edge|t");
}

TEST(TraceIngestPg, RangeFailureStoresNothing) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  std::vector<records::TraceEventRow> rows = {event(1), event(2)};
  rows[1].attempt_index = 2147483648u;
  auto refused = insert_trace_events(*pg, rows);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "backend: attempt_index 2147483648 exceeds i32::MAX (postgres INT)");
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_events"), 0);
  rows[1].attempt_index = 2147483647u;
  EXPECT_EQ(insert_trace_events(*pg, rows).value(), (InsertCounts{2, 0}));

  std::vector<records::LlmCallRow> calls = {llm_call(1), llm_call(2)};
  calls[1].parent_attempt_index = 2147483648u;
  calls[1].attempt_index = 2147483648u;
  EXPECT_EQ(insert_trace_llm_calls(*pg, calls).error().message(),
            "backend: parent_attempt_index 2147483648 exceeds i32::MAX");
  calls[1].parent_attempt_index = 0;
  EXPECT_EQ(insert_trace_llm_calls(*pg, calls).error().message(), "backend: attempt_index 2147483648 exceeds i32::MAX");
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_llm_calls"), 0);
}

TEST(TraceIngestPg, LongListsAreSplitInOneTransactionAndResentCallsAreNotDoubled) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  std::vector<records::TraceEventRow> rows;
  for (int i = 0; i < 1681 * 2; ++i) rows.push_back(event(i));
  EXPECT_EQ(insert_trace_events(*pg, rows).value(), (InsertCounts{3362, 0}));
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_events"), 3362);

  std::vector<records::LlmCallRow> calls;
  for (int i = 0; i < 2521; ++i) calls.push_back(llm_call(i));
  EXPECT_EQ(insert_trace_llm_calls(*pg, calls).value(), 2521u);
  EXPECT_EQ(insert_trace_llm_calls(*pg, calls).value(), 0u);
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_llm_calls"), 2521);
  EXPECT_EQ(pg_count(b, "SELECT round(sum(cost_usd) * 100)::int8 FROM morvalens.trace_llm_calls"), 2521);

  // A list that fails in its second chunk leaves nothing of the first.
  std::vector<records::TraceEventRow> failing;
  for (int i = 10'000; i < 10'000 + 1700; ++i) failing.push_back(event(i));
  failing.back().cohort_scope = "bad\xff";  // the server refuses text that is not UTF-8
  EXPECT_FALSE(insert_trace_events(*pg, failing).has_value());
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_events"), 3362);
}

}  // namespace
}  // namespace morva::persist::store
