// The store of one admitted trace batch on both backends: the stored values, the dedup counts, and
// that a failure anywhere in the batch leaves none of it.
#include "persist/store/traces/trace_batch_write.hpp"

#include "base/test_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"
#include "persist/store/sqlite/file/sqlite_statement_journal_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace trace_batch_write_cases {

using records::ReasoningEventType;
using testing::DualBackends;

// The index i sets both the attempt and the time, in milliseconds after 2024-05-01T12:00:00Z. Two
// calls with the same trace, type and i therefore give rows that count as the same event, and a
// different i gives a new one.
records::TraceEventRow event(std::string trace_id, int i,
                             ReasoningEventType type = ReasoningEventType::THOUGHT_START) {
  records::TraceEventRow row;
  row.trace_id = std::move(trace_id);
  row.thought_id = "thought";
  row.event_type = type;
  row.attempt_index = static_cast<std::uint32_t>(i);
  row.ts = Timestamp::from_unix_millis(1'714'564'800'000 + i);
  row.agent_id_hash = "agent";
  row.payload = json::Value(json::Object{});
  row.signature = "sig";
  row.signing_key_id = "key";
  row.signature_verified = true;
  row.schema_version = "2.7.0";
  row.cohort_scope = "federation";
  return row;
}

// The parent type is DMA_RESULTS while event() makes THOUGHT_START rows by default, so a batch
// built from the two helpers holds no event that could be the call's parent.
records::LlmCallRow llm_call(std::string trace_id, int i) {
  records::LlmCallRow row;
  row.trace_id = std::move(trace_id);
  row.thought_id = "thought";
  row.parent_event_type = ReasoningEventType::DMA_RESULTS;
  row.attempt_index = static_cast<std::uint32_t>(i);
  row.ts = Timestamp::from_unix_millis(1'714'564'800'000 + i);
  row.duration_ms = 12.5;
  row.handler_name = "h";
  row.service_name = "s";
  return row;
}

// One SELECT's first column per row, as text ("NULL" for NULL), on either backend.
std::vector<std::string> column(DualBackends& b, PostgresBackend* pg, const std::string& select,
                                const std::string& table, const std::string& trace_id) {
  std::vector<std::string> out;
  // A null pg stands for SQLite throughout these helpers. The select and table texts are pasted
  // into the SQL and must be literals of the tests; the trace id is bound.
  if (pg == nullptr) {
    // The lock is held until this branch returns, so a caller must have released its own before
    // asking for a column.
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare("SELECT " + select + " FROM " + table + " WHERE trace_id = ?1 ORDER BY 1");
    EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
    EXPECT_TRUE(stmt->bind_text(1, trace_id).has_value());
    while (stmt->step().value_or(false))
      out.push_back(stmt->column_is_null(0) ? "NULL" : std::string(stmt->column_text(0)));
    return out;
  }
  auto conn = pg->pool_get();
  EXPECT_TRUE(conn.has_value());
  const PgParam params[] = {PgParam::text(trace_id)};
  // The cast to text comes before the ordering, so several numbers would sort as text here ("10"
  // before "9") but as numbers on SQLite. Tests that expect more than one row compare equal
  // values.
  auto r = (*conn)->execute(
      "SELECT (" + select + ")::text FROM morvalens." + table + " WHERE trace_id = $1 ORDER BY 1", params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  // EXPECT does not stop the function, so the loop tests r again and a failed query yields an
  // empty list.
  for (int i = 0; r && i < r->rows(); ++i)
    out.push_back(r->is_null(i, 0) ? "NULL" : std::string(r->text(i, 0)));
  return out;
}

// `body` with the backend under test (pg null: SQLite), SQLite first.
void on_both(DualBackends& b, const std::function<void(PostgresBackend*)>& body) {
  {
    // The inner block ends this trace before the Postgres half begins, so that a failure is
    // labelled with one backend only.
    SCOPED_TRACE("sqlite");
    body(nullptr);
  }
  // SQLite has already run by now, so its half is tested even where no Postgres backend is
  // available. An ASSERT inside body returns from body alone, so a failed SQLite half does not
  // stop this one.
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  body(pg);
}

// The vectors live in the caller for the whole call, which the spans passed on to
// insert_trace_batch need.
std::expected<TraceBatchCounts, StoreError> write(DualBackends& b, PostgresBackend* pg,
                                                  const std::vector<records::TraceEventRow>& events,
                                                  const std::vector<records::LlmCallRow>& calls = {}) {
  if (pg == nullptr) return insert_trace_batch(b.sqlite(), events, calls);
  return insert_trace_batch(*pg, events, calls);
}

// The last two fields are the expected columns as column() returns them, so "NULL" means an SQL
// NULL and not a stored word. The name also becomes part of the trace id.
struct AuditColumnCase {
  const char* name;
  ReasoningEventType type;
  const char* payload;
  const char* sequence;
  const char* entry_hash;
};

// 42.0 and 4.2e1 both equal 42 but are not written as integers, so they give NULL.
// 9223372036854775808 is one more than the largest i64 and gives NULL too. The last case has
// well-formed members under the wrong event type, which shows that the type alone keeps them out.
const std::vector<AuditColumnCase>& audit_column_cases() {
  // Static because the suite below reads the table twice, for the values and for their names.
  static const std::vector<AuditColumnCase> cases = {
      {"an integer", ReasoningEventType::ACTION_RESULT,
       R"({"audit_sequence_number":42,"audit_entry_hash":"h"})", "42", "h"},
      {"a negative integer", ReasoningEventType::ACTION_RESULT, R"({"audit_sequence_number":-7})", "-7",
       "NULL"},
      {"digits in a string", ReasoningEventType::ACTION_RESULT, R"({"audit_sequence_number":"42"})", "NULL",
       "NULL"},
      {"a fraction", ReasoningEventType::ACTION_RESULT, R"({"audit_sequence_number":42.5})", "NULL", "NULL"},
      {"a whole number written with a fraction", ReasoningEventType::ACTION_RESULT,
       R"({"audit_sequence_number":42.0})", "NULL", "NULL"},
      {"an exponent", ReasoningEventType::ACTION_RESULT, R"({"audit_sequence_number":4.2e1})", "NULL",
       "NULL"},
      {"past i64", ReasoningEventType::ACTION_RESULT, R"({"audit_sequence_number":9223372036854775808})",
       "NULL", "NULL"},
      {"a hash that is a number", ReasoningEventType::ACTION_RESULT, R"({"audit_entry_hash":5})", "NULL",
       "NULL"},
      {"another event type", ReasoningEventType::THOUGHT_START,
       R"({"audit_sequence_number":42,"audit_entry_hash":"h","audit_signature":"s"})", "NULL", "NULL"},
  };
  return cases;
}

// One set of backends for the table; each row writes a trace of its own.
class TraceBatchAuditColumns : public testing::DualBackendRows<AuditColumnCase> {};

TEST_P(TraceBatchAuditColumns, AuditColumnsComeFromTheActionResultPayloadText) {
  const AuditColumnCase& c = GetParam();
  DualBackends& b = backends();
  on_both(b, [&](PostgresBackend* pg) {
    // The backends are shared by the whole table, so the id must differ per case; otherwise
    // column() would return the rows of several cases at once.
    const std::string trace_id = "audit-" + morva::test::row_name(c.name);
    records::TraceEventRow row = event(trace_id, 0, c.type);
    // Parsed from text rather than built as values, because the result depends on how the number
    // is written.
    row.payload = *json::parse_text(c.payload);
    ASSERT_TRUE(write(b, pg, {row}).has_value());
    EXPECT_EQ(column(b, pg, "audit_sequence_number", "trace_events", trace_id),
              std::vector<std::string>{c.sequence});
    EXPECT_EQ(column(b, pg, "audit_entry_hash", "trace_events", trace_id),
              std::vector<std::string>{c.entry_hash});
    // The payload is stored unchanged, audit members included (JSONB rewrites number texts).
    if (pg != nullptr) return;
    auto stored = column(b, pg, "payload", "trace_events", trace_id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(*json::parse_text(stored[0]), row.payload);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceBatchAuditColumns, ::testing::ValuesIn(audit_column_cases()),
                         morva::test::row_names(audit_column_cases(), &AuditColumnCase::name));

// The text is the exact form SQLite stores, with the offset written as +00:00.
struct SqliteTimeCase {
  const char* name;
  Timestamp ts;
  const char* text;
};

// The fraction has no digits, three, six or nine, the fewest groups of three that hold the time
// exactly. So 120 ms is .120 and not .12, and 7 ns needs all nine digits.
const std::vector<SqliteTimeCase>& sqlite_time_cases() {
  static const std::vector<SqliteTimeCase> cases = {
      {"a whole second", Timestamp::from_unix_seconds(1'714'564'800), "2024-05-01T12:00:00+00:00"},
      {"120 ms", Timestamp::from_unix_millis(1'714'564'800'120), "2024-05-01T12:00:00.120+00:00"},
      {"123 us", Timestamp::from_unix_micros(1'714'564'800'000'123), "2024-05-01T12:00:00.000123+00:00"},
      {"7 ns", Timestamp::from_unix_nanos(1'714'564'800'000'000'007), "2024-05-01T12:00:00.000000007+00:00"},
  };
  return cases;
}

class TraceBatchSqliteTimes : public ::testing::TestWithParam<SqliteTimeCase> {};

TEST_P(TraceBatchSqliteTimes, SqliteTimesAndEmptyPayloads) {
  const SqliteTimeCase& c = GetParam();
  DualBackends b;
  const std::string trace_id = "time-0";
  records::TraceEventRow row = event(trace_id, 0);
  row.ts = c.ts;
  row.scrub_timestamp = c.ts;
  row.payload = json::Value();  // not an object: stored as "{}"
  ASSERT_TRUE(write(b, nullptr, {row}).has_value());
  // Joining the columns with || checks all three in one comparison. One NULL among them would make
  // the whole text NULL, so a match also shows that each was stored.
  EXPECT_EQ(column(b, nullptr, "ts || ' ' || scrub_timestamp || ' ' || payload", "trace_events", trace_id),
            std::vector<std::string>{std::string(c.text) + " " + c.text + " {}"});
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceBatchSqliteTimes, ::testing::ValuesIn(sqlite_time_cases()),
                         morva::test::row_names(sqlite_time_cases(), &SqliteTimeCase::name));

// Of the four events, the second repeats the first, the third differs by agent and the fourth by
// attempt and time: three inserted, one conflicted. Sending the same batch again finds all four
// stored, so the counts become 0 and 4, and no call is added.
TEST(TraceBatchWrite, RepeatsAreCountedNotStoredAgain) {
  DualBackends b;
  on_both(b, [&](PostgresBackend* pg) {
    const std::string id = pg == nullptr ? "dedup-s" : "dedup-p";
    records::TraceEventRow other_agent = event(id, 0);
    other_agent.agent_id_hash = "agent-2";
    const std::vector<records::TraceEventRow> events = {event(id, 0), event(id, 0), other_agent,
                                                        event(id, 1)};
    const std::vector<records::LlmCallRow> calls = {llm_call(id, 0), llm_call(id, 1)};
    auto first = write(b, pg, events, calls);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(*first, (TraceBatchCounts{3, 1, 2}));
    auto again = write(b, pg, events, calls);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, (TraceBatchCounts{0, 4, 0}));
    EXPECT_EQ(column(b, pg, "COUNT(*)", "trace_llm_calls", id), std::vector<std::string>{"2"});
    // No DMA_RESULTS event is in the batch, so neither call has a parent id. COALESCE turns the
    // two NULLs into -1.
    EXPECT_EQ(column(b, pg, "COALESCE(parent_event_id, -1)", "trace_llm_calls", id),
              (std::vector<std::string>{"-1", "-1"}));
    // Empty lists succeed with all counts zero instead of being refused.
    EXPECT_EQ(*write(b, pg, {}, {}), TraceBatchCounts{});

    // Two identical calls inside one batch are one call on both backends, the first kept.
    const std::string twin = id + "-twin";
    records::LlmCallRow first_call = llm_call(twin, 0);
    records::LlmCallRow same_call = first_call;
    // The model is not part of what identifies a call, so this one still counts as a repeat. Of
    // the three calls sent, two are inserted.
    same_call.model = "other model";
    auto twins = write(b, pg, {}, {first_call, same_call, llm_call(twin, 1)});
    ASSERT_TRUE(twins.has_value()) << twins.error().message();
    EXPECT_EQ(twins->llm_calls_inserted, 2u);
    EXPECT_EQ(column(b, pg, "COUNT(*)", "trace_llm_calls", twin), std::vector<std::string>{"2"});
  });
}

TEST(TraceBatchWrite, AFailureAnywhereLeavesNothingOfTheBatch) {
  DualBackends b;
  on_both(b, [&](PostgresBackend* pg) {
    // The refused row comes last on purpose: the two before it are storable, so an empty table
    // afterwards shows that they were undone, not merely never tried.
    records::TraceEventRow bad_last = event("whole-1", 2);
    bad_last.cohort_scope = "galaxy";
    auto refused = write(b, pg, {event("whole-1", 0), event("whole-1", 1), bad_last});
    ASSERT_FALSE(refused.has_value());
    // rfind from position 0 tests for a prefix. Only the shared start of the message is compared,
    // as the rest is the backend's own text.
    EXPECT_EQ(refused.error().message().rfind("backend: insert trace_events: ", 0), 0u)
        << refused.error().message();
    EXPECT_TRUE(column(b, pg, "trace_id", "trace_events", "whole-1").empty());

    // A call that cannot be stored takes the batch's events with it.
    if (pg == nullptr) {
      // A temporary trigger belongs to one connection, so it works only because the batch is
      // written on the connection that made it.
      b.sqlite_exec(
          "CREATE TEMP TRIGGER no_calls BEFORE INSERT ON trace_llm_calls BEGIN SELECT RAISE(ABORT, 'no "
          "calls'); END");
    } else {
      // The function must exist before the trigger that names it, so the two statements cannot
      // change places.
      b.pg_exec(
          "CREATE FUNCTION morvalens.no_calls() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
          "'no calls'; END $$");
      b.pg_exec(
          "CREATE TRIGGER no_calls BEFORE INSERT ON morvalens.trace_llm_calls FOR EACH ROW EXECUTE FUNCTION "
          "morvalens.no_calls()");
    }
    // The trigger blocks only trace_llm_calls, so the event could be stored by itself and its
    // absence below comes from the shared transaction. The trigger's own words end the message on
    // both backends.
    auto failed = write(b, pg, {event("whole-2", 0)}, {llm_call("whole-2", 0)});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "backend: insert trace_llm_calls: no calls");
    EXPECT_TRUE(column(b, pg, "trace_id", "trace_events", "whole-2").empty());
  });
}

TEST(TraceBatchWrite, AttemptIndexesPastPostgresIntegers) {
  DualBackends b;
  records::TraceEventRow row = event("wide-1", 0);
  // This is 2^31, one past the largest Postgres INT, 2147483647. SQLite stores integers of up to
  // 64 bits and keeps it unchanged.
  row.attempt_index = 2'147'483'648u;
  ASSERT_TRUE(write(b, nullptr, {row}).has_value());
  EXPECT_EQ(column(b, nullptr, "attempt_index", "trace_events", "wide-1"),
            std::vector<std::string>{"2147483648"});
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  // A valid row goes first, to show that the range check refuses the whole batch and not just the
  // wide row.
  auto refused = write(b, pg, {event("wide-1", 0), row});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "backend: attempt_index 2147483648 exceeds i32::MAX (postgres INT)");
  EXPECT_TRUE(column(b, pg, "trace_id", "trace_events", "wide-1").empty());
}

// SQLite answers 0 for the default, 1 for FILE and 2 for MEMORY; -1 here means that the statement
// could not be prepared. The step inside the EXPECT is needed, since it moves to the row that is
// read next.
std::int64_t temp_store(DualBackends& b) {
  auto conn = b.sqlite().lock();
  auto stmt = conn->prepare("PRAGMA temp_store");
  EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
  return stmt ? stmt->column_int64(0) : -1;
}

// A row's insert journals every page it changes for the table's trigger (the table's and some
// twenty indexes' leaves, about 95 KB); the first rows after a checkpoint outgrew the build's
// spill, and a journal that spilled to its temporary file took every later row's pages there. A
// batch's journals stay in memory, whatever the connection's own setting, which the call leaves as
// it found it (a change of it would drop the readers' views).
TEST(TraceBatchWrite, ABatchKeepsItsStatementJournalsInMemory) {
  // The expected value afterwards is the code of the setting made beforehand, or 0 when none was
  // made.
  struct Case {
    const char* name;
    const char* setting;  // run on the connection first, or null
    std::int64_t after;
  };
  const Case cases[] = {
      {"the default", nullptr, 0},
      {"temporary files asked for", "PRAGMA temp_store = FILE", 1},
      {"memory asked for", "PRAGMA temp_store = MEMORY", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the backends, so it is in place when they open their database and is
    // destroyed after them.
    const CountedStatementJournals journals;
    DualBackends b;
    if (c.setting != nullptr) {
      b.sqlite_exec(c.setting);  // drops the connection's temp schema: its views are made again
      // The block gives the connection lock back before the batches are written, as each write
      // takes it.
      auto conn = b.sqlite().lock();
      ASSERT_TRUE(make_erasure_read_views(conn.db()).has_value());
    }
    // Read after the setup, so that only files made by the batches count in the difference.
    const int before = journals.files();  // the migrations' own
    // Batches the size of a signed one, each trace's rows with their post-quantum signature, until
    // the log has been checkpointed a few times.
    for (int batch = 0; batch < 24; ++batch) {
      // Each batch is 60 rows in 10 traces of 6 attempts: i = 13 gives trace 2, attempt 1. The
      // batch number is in the trace id, so no event repeats. Signatures and notes alone come to
      // 60 * 4712 = 282,720 characters a batch, about 6.8 million over the 24.
      std::vector<records::TraceEventRow> rows;
      for (int i = 0; i < 60; ++i) {
        records::TraceEventRow row = event(fmt::format("batch-{}-{}", batch, i / 6), i % 6);
        row.signature_ml_dsa_65 = std::string(4412, 'A' + i % 26);
        row.payload = json::Value(json::Object{{"note", json::Value(std::string(300, 'a' + i % 26))}});
        rows.push_back(std::move(row));
      }
      auto written = write(b, nullptr, rows);
      ASSERT_TRUE(written.has_value()) << written.error().message();
      // Skipped rows would write less and weaken the journal check, so every row must be new.
      ASSERT_EQ(written->events_inserted, rows.size());
    }
    EXPECT_EQ(journals.files() - before, 0);
    // Checked after all the batches, so a setting that was changed and not put back would show
    // here.
    EXPECT_EQ(temp_store(b), c.after);
    // The readers' views, which a change of the setting drops, are there again.
    EXPECT_EQ(b.text_on(false, "SELECT count(*) FROM trace_events_visible"), std::to_string(24 * 60));
  }
}

}  // namespace trace_batch_write_cases
}  // namespace
}  // namespace morva::persist::store
