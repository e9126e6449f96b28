/*
 * Checks the Postgres trace writes, first as statement text alone and then against a live
 * database. The database tests build rows with event and llm_call, insert them, and compare both
 * the returned counts and what a separate query finds stored. They are skipped when no Postgres
 * backend is available. Many expected numbers follow from how a list is cut: events into
 * statements of 128 rows and then smaller powers of two, LLM calls into statements of 2520.
 */
#include "persist/store/traces/trace_ingest_pg.hpp"

#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace morva::persist::store {
namespace {
namespace trace_ingest_pg_cases {

using records::ReasoningEventType;
using testing::DualBackends;

// Different values of i give different dedup keys, and the same i gives the same key, so a test
// controls conflicts through i alone. For i = 27 the row has trace-2, attempt 7 and a time 27 ms
// after the base; the time alone already keeps two rows apart.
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

// As with event, i decides the identity of the call: trace, attempt and time all come from it. The
// fixed cost of 0.01 lets a test find doubled calls by summing the column.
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
  // With 39 columns a row, the second row starts at $40, the third at $79, and the last
  // placeholder is 3 x 39 = $117.
  EXPECT_NE(sql.find("($1,$2,$3,"), std::string::npos);
  EXPECT_NE(sql.find("$39),($40,"), std::string::npos);
  EXPECT_NE(sql.find("$78),($79,"), std::string::npos);
  EXPECT_NE(sql.find(",$117) ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, "
                     "ts) DO NOTHING"),
            std::string::npos);
  EXPECT_EQ(sql.find("$118"), std::string::npos);
  // 2520 x 26 = 65520 fits the limit of 65535, while one more row would need 65546, so the
  // constant is the largest that fits.
  EXPECT_LE(LLM_CALLS_PER_STATEMENT * LLM_CALL_COLUMNS, PG_MAX_PARAMETERS);
  EXPECT_GT((LLM_CALLS_PER_STATEMENT + 1) * LLM_CALL_COLUMNS, PG_MAX_PARAMETERS);
}

// Reads the first column of the first row as an integer. A NULL, such as a sum over an empty
// table, becomes -1, which no expected count equals.
std::int64_t pg_count(DualBackends& b, const std::string& sql) {
  auto conn = b.postgres()->pool_get();
  EXPECT_TRUE(conn.has_value());
  auto r = (*conn)->execute(sql);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return pg_read<std::int64_t>(PgRow{&*r, 0}, 0).value_or(-1);
}

TEST(TraceIngestPg, EmptyListsTakeNoConnection) {
  // A backend whose pool can never connect: an empty list still succeeds.
  auto unreachable =
      PostgresBackend::connect("host=/nonexistent-socket-dir dbname=x user=x connect_timeout=1");
  // Creating the backend must succeed although its host does not exist, since the point is that
  // the inserts return before they ask the pool for a connection.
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
  // The one payload here whose audit values are all of the accepted kinds: an integer number and
  // two strings.
  rows.push_back(action(1, R"({"audit_sequence_number":42,"audit_entry_hash":"eh","audit_signature":"as"})"));
  // A number inside a string is not converted; the column is expected to be NULL.
  rows.push_back(action(2, R"({"audit_sequence_number":"42"})"));
  rows.push_back(action(3, R"({"audit_sequence_number":42.5})"));
  // 1e2 equals 100 but is not written as an integer, so it is stored as NULL, and so is a
  // signature that is not a string.
  rows.push_back(action(4, R"({"audit_sequence_number":1e2,"audit_signature":7})"));
  auto thought = event(5);
  thought.payload = rows[0].payload;
  // Carries the same payload as the first row under another event type, so its NULL audit columns
  // can only come from the type.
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
  // Seven rows are sent as statements of 4, 2 and 1. The repeat stands alone in the last one and
  // conflicts with the row the first one stored in the same transaction: 4 + 2 + 0 inserted, 7 - 6
  // skipped.
  EXPECT_EQ(*first, (InsertCounts{6, 1}));
  auto second = insert_trace_events(*pg, rows);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (InsertCounts{0, 7}));

  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  // Times rise with i, so ordering by ts gives the rows back in the order they were built, without
  // the repeat.
  auto r = (*conn)->execute(
      "SELECT audit_sequence_number, audit_entry_hash, audit_signature, signature, verification_source, "
      "signature_verified FROM morvalens.trace_events ORDER BY ts");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->rows(), 6);
  auto text = [&](int row, int col) {
    return r->is_null(row, col) ? std::string("NULL") : std::string(r->text(row, col));
  };
  // The signature is still "sig", not "another": a conflict leaves the stored row as it was.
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
  // One above the largest 32-bit signed integer. The row before it is valid, so an empty table
  // afterwards shows that the whole list is checked before anything is sent.
  rows[1].attempt_index = 2147483648u;
  auto refused = insert_trace_events(*pg, rows);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "backend: attempt_index 2147483648 exceeds i32::MAX (postgres INT)");
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_events"), 0);
  // The largest value that fits is accepted. Two inserted and none skipped also confirms that the
  // refused attempt left no row behind.
  rows[1].attempt_index = 2147483647u;
  EXPECT_EQ(insert_trace_events(*pg, rows).value(), (InsertCounts{2, 0}));

  std::vector<records::LlmCallRow> calls = {llm_call(1), llm_call(2)};
  // Both fields are out of range at first, which fixes the order of the checks: the parent's index
  // is reported first, and the row's own only once the parent's is valid.
  calls[1].parent_attempt_index = 2147483648u;
  calls[1].attempt_index = 2147483648u;
  EXPECT_EQ(insert_trace_llm_calls(*pg, calls).error().message(),
            "backend: parent_attempt_index 2147483648 exceeds i32::MAX");
  calls[1].parent_attempt_index = 0;
  EXPECT_EQ(insert_trace_llm_calls(*pg, calls).error().message(),
            "backend: attempt_index 2147483648 exceeds i32::MAX");
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_llm_calls"), 0);
}

TEST(TraceIngestPg, LongListsAreSplitInOneTransactionAndResentCallsAreNotDoubled) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  std::vector<records::TraceEventRow> rows;
  // 3362 rows make 26 statements of 128 (3328 rows), then one of 32 and one of 2, and the counts
  // of all 28 must add up.
  for (int i = 0; i < 1681 * 2; ++i) rows.push_back(event(i));
  EXPECT_EQ(insert_trace_events(*pg, rows).value(), (InsertCounts{3362, 0}));
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_events"), 3362);

  std::vector<records::LlmCallRow> calls;
  // One call more than a statement holds, so the list needs a second statement with a single row.
  for (int i = 0; i < 2521; ++i) calls.push_back(llm_call(i));
  EXPECT_EQ(insert_trace_llm_calls(*pg, calls).value(), 2521u);
  // The table has no conflict clause to rely on here; the NOT EXISTS guard finds each call already
  // stored, and nothing is added.
  EXPECT_EQ(insert_trace_llm_calls(*pg, calls).value(), 0u);
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_llm_calls"), 2521);
  // 2521 calls at 0.01 come to 2521 hundredths; a doubled batch would give 5042. Rounding removes
  // the error of adding floating-point values.
  EXPECT_EQ(pg_count(b, "SELECT round(sum(cost_usd) * 100)::int8 FROM morvalens.trace_llm_calls"), 2521);

  // A list that fails in its second chunk leaves nothing of the first.
  std::vector<records::TraceEventRow> failing;
  // Starting at 10000 keeps these keys clear of the 3362 stored above, so no conflict can blur the
  // counts. The list is cut into 13 statements of 128, one of 32 and one of 4, and the bad row is
  // in the last.
  for (int i = 10'000; i < 10'000 + 1700; ++i) failing.push_back(event(i));
  failing.back().cohort_scope = "bad\xff";  // the server refuses text that is not UTF-8
  auto refused = insert_trace_events(*pg, failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("backend: insert trace_events: "))
      << refused.error().message();
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_events"), 3362);
  // The connection the failure went back on is still good for the next list.
  failing.back().cohort_scope = "federation";
  // The 1699 other rows are the same as before, so a skipped count of 0 shows that the rollback
  // removed those already sent.
  EXPECT_EQ(insert_trace_events(*pg, failing).value(), (InsertCounts{1700, 0}));
}

// Every shape a list is cut into is prepared once on its connection: the same lengths again reuse
// the statements, and a connection holds a few shapes whatever lengths it has seen.
TEST(TraceIngestPg, StatementShapesArePreparedOncePerConnection) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  const std::size_t full = TRACE_EVENTS_PER_STATEMENT;
  int next = 0;
  // The counter is shared by the calls, so no two lists repeat a key and each insert should report
  // all its rows as new.
  auto fresh = [&](std::size_t n) {
    std::vector<records::TraceEventRow> rows;
    for (std::size_t i = 0; i < n; ++i) rows.push_back(event(next++));
    return rows;
  };
  std::uint64_t stored = 0;
  // The lengths are cut as 128+2+1, 2+1, 128+2+1, 1 and 128+128, so only the shapes 128, 2 and 1
  // are ever needed.
  for (std::size_t n : {full + 3, std::size_t{3}, full + 3, std::size_t{1}, 2 * full}) {
    auto counts = insert_trace_events(*pg, fresh(n));
    ASSERT_TRUE(counts.has_value()) << n << ": " << counts.error().message();
    EXPECT_EQ(*counts, (InsertCounts{n, 0})) << n;
    stored += n;
  }
  EXPECT_EQ(pg_count(b, "SELECT count(*) FROM morvalens.trace_events"), static_cast<std::int64_t>(stored));

  auto conn = pg->pool_get();  // the one connection the writes used, idle again
  ASSERT_TRUE(conn.has_value());
  // pg_prepared_statements shows only the current session's statements, so this query has to run
  // on the connection that did the writes.
  auto names = (*conn)->execute("SELECT string_agg(name, ' ' ORDER BY name) FROM pg_prepared_statements");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  std::vector<std::string> expected = {"morva_trace_events_1", "morva_trace_events_2",
                                       "morva_trace_events_" + std::to_string(full)};
  // Bytewise order puts 128 between 1 and 2, so the names cannot simply be listed by size.
  std::sort(expected.begin(), expected.end());  // as the server sorts names: bytewise
  EXPECT_EQ(std::string(names->text(0, 0)), expected[0] + " " + expected[1] + " " + expected[2]);
}

// Every column of a fully populated row is stored as the row holds it.
TEST(TraceIngestPg, StoredColumnsOfFullRows) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  // The microseconds are not a whole number of milliseconds, so a loss of precision on the way to
  // the database would show.
  const Timestamp ts = Timestamp::from_unix_micros(1'714'564'800'123'456);
  records::TraceEventRow e = event(1, ReasoningEventType::ACTION_RESULT);
  e.task_id = "task";
  e.step_point = "sp";
  e.attempt_index = 2147483647u;
  e.ts = ts;
  e.agent_name = "an";
  e.cognitive_state = "cs";
  e.trace_level = records::TraceLevel::full_traces;
  // The sequence number is the smallest 64-bit signed integer, which must arrive exactly; passing
  // through a double or a narrower type could not guarantee that in general.
  e.payload = *json::parse_text(
      R"({"audit_sequence_number":-9223372036854775808,"audit_entry_hash":"eh","audit_signature":"as","x":[1,2.5,"\u00e9"]})");
  e.cost_llm_calls = -1;
  e.cost_tokens = 2147483647;
  e.cost_usd = 0.1;
  e.signature_verified = true;
  e.pii_scrubbed = true;
  e.original_content_hash = "och";
  e.scrub_signature = "ss";
  e.scrub_key_id = "sk";
  e.scrub_timestamp = Timestamp::from_unix_seconds(1'714'564'801);
  e.agent_role = "r";
  e.agent_template = "tpl";
  e.deployment_domain = "dd";
  e.deployment_type = "dt";
  e.deployment_region = "dr";
  e.deployment_trust_mode = "dtm";
  e.verification_source = records::VerificationSource::edge;
  e.cohort_target_id = "ct";
  e.signature_ml_dsa_65 = "sm";
  e.pubkey_ml_dsa_65 = "pm";
  e.pqc_key_id = "pk";
  ASSERT_EQ(insert_trace_events(*pg, std::vector{e}).value(), (InsertCounts{1, 0}));

  records::LlmCallRow c = llm_call(1);
  c.task_id = "task";
  c.parent_event_id = -5;
  c.parent_event_type = ReasoningEventType::LLM_CALL;
  c.parent_attempt_index = 2147483647u;
  c.ts = ts;
  // NaN here and the negative infinity below have no JSON number form, so they are sent as the
  // words Postgres reads for them.
  c.duration_ms = std::numeric_limits<double>::quiet_NaN();
  c.model = "m";
  c.base_url = "u";
  c.response_model = "rm";
  c.prompt_tokens = 1;
  c.completion_tokens = -2;
  c.prompt_bytes = 3;
  c.completion_bytes = 4;
  c.cost_usd = -std::numeric_limits<double>::infinity();
  c.status = records::LlmCallStatus::rate_limited;
  c.error_class = "ec";
  c.attempt_count = 5;
  c.retry_count = 6;
  c.prompt_hash = "ph";
  c.prompt = "p";
  c.response_text = "rt";
  ASSERT_EQ(insert_trace_llm_calls(*pg, std::vector{c}).value(), 1u);

  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  // timestamptz values are printed in the session's time zone; fixing it to UTC makes the expected
  // "+00" texts hold on any server.
  ASSERT_TRUE((*conn)->execute("SET TIME ZONE 'UTC'").has_value());
  // Joins the first row's columns with "|" and writes NULL as a word, so an empty string and a
  // NULL look different in the comparison.
  auto joined = [&](const std::string& sql) {
    auto r = (*conn)->execute(sql);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r) return std::string();
    std::string out;
    for (int col = 0; col < r->columns(); ++col)
      out += (col > 0 ? "|" : "") + (r->is_null(0, col) ? std::string("NULL") : std::string(r->text(0, col)));
    return out;
  };
  // The columns are named in the order of the INSERT, and the text values mostly differ from each
  // other, so swapped parameters show up as swapped texts. The payload is compared inside the
  // server as jsonb, because jsonb does not keep the spacing or member order of the text sent; it
  // therefore appears as "t".
  EXPECT_EQ(
      joined(
          "SELECT trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
          "agent_id_hash, cognitive_state, trace_level, payload = '" +
          json::write_compact(e.payload) +
          "'::jsonb, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, signature_verified, "
          "schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
          "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
          "agent_template, "
          "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
          "verification_source, "
          "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id "
          "FROM morvalens.trace_events"),
      "trace-0|thought|task|sp|ACTION_RESULT|2147483647|2024-05-01 "
      "12:00:00.123456+00|an|agent|cs|full_traces|t|"
      "-1|2147483647|0.1|sig|key|t|2.7.9|t|-9223372036854775808|eh|as|och|ss|sk|2024-05-01 "
      "12:00:01+00|r|tpl|dd|"
      "dt|dr|dtm|edge|federation|ct|sm|pm|pk");
  // The negative parent id and token count show that signed values pass unchanged, and the
  // parent's attempt index sits at the 32-bit limit the range check allows.
  EXPECT_EQ(
      joined(
          "SELECT trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
          "attempt_index, ts, duration_ms, handler_name, service_name, model, base_url, response_model, "
          "prompt_tokens, completion_tokens, prompt_bytes, completion_bytes, cost_usd, status, error_class, "
          "attempt_count, retry_count, prompt_hash, prompt, response_text FROM morvalens.trace_llm_calls"),
      "trace-1|thought|task|-5|LLM_CALL|2147483647|1|2024-05-01 12:00:00.123456+00|NaN|h|s|m|u|rm|1|-2|3|4|"
      "-Infinity|rate_limited|ec|5|6|ph|p|rt");
}

}  // namespace trace_ingest_pg_cases
}  // namespace
}  // namespace morva::persist::store
