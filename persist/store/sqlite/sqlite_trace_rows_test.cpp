// Each decoder over rows written by raw SQL into the real tables: one good row, then one damaged
// column per case (CHECK constraints off where the damage needs it).
#include "persist/store/sqlite/sqlite_trace_rows.hpp"

#include "base/test_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace morva::persist::store {
namespace {
namespace sqlite_trace_rows_cases {

using records::ReasoningEventType;
using testing::DualBackends;

// Four places are open: {0} the trace id, {1} the event type, {2} the time and {3} the payload.
// Every other column has a fixed value that the good-row checks repeat, so a change here must be
// made in them too. signature_verified is 2 rather than 1 to show that a nonzero flag reads as
// true. Columns left out of the list, such as event_id and signature_ml_dsa_65, get whatever the
// table gives them.
constexpr std::string_view EVENT_INSERT =
    "INSERT INTO trace_events (trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, "
    "agent_name, "
    "agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
    "signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, "
    "original_content_hash, "
    "scrub_signature, scrub_key_id, scrub_timestamp, agent_role, deployment_domain, verification_source, "
    "cohort_scope, cohort_target_id, pqc_key_id) VALUES ('{0}', 'th', 'qa_en_1', 'sp', '{1}', 3, '{2}', "
    "'ann', "
    "'ah', 'WORK', 'detailed', '{3}', 2, 300, 0.5, 'sig', 'kid', 2, '2.7.9', 0, 7, 'abcd', 'ss', 'sk', "
    "'2030-01-02T03:04:05.250+00:00', 'role', 'dom', 'edge', 'family', 'fam1', 'pq')";

// The defaults make the good row of the single-event cases; the grouped tests pass their own type,
// time and payload to build a trace of several events.
void insert_event(DualBackends& b, std::string_view trace, std::string_view type = "THOUGHT_START",
                  std::string_view ts = "2030-01-02T03:04:05+00:00",
                  std::string_view payload = R"({"a":1})") {
  // The values are pasted between SQL quotes with no escaping, so none of them may hold a single
  // quote. Braces in the payload need no doubling, since fmt reads placeholders in the format text
  // and not in its arguments.
  b.sqlite_exec(fmt::format(fmt::runtime(EVENT_INSERT), trace, type, ts, payload));
}

// Runs `sql` binding `trace` as ?1 and decodes its first row.
template <class Decode>
auto decode_one(DualBackends& b, std::string_view sql, std::string_view trace, Decode decode) {
  // Declared before the statement, so the statement is destroyed first and the connection is still
  // held while the row is decoded.
  auto conn = b.sqlite().lock();
  auto stmt = conn->prepare(sql);
  // EXPECT rather than ASSERT, here and below: ASSERT returns without a value, which does not
  // compile in a function that returns the decoded result.
  EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
  EXPECT_TRUE(stmt->bind_text(1, trace).has_value());
  auto row = stmt->step();
  // Two conditions: the step itself succeeded, and it landed on a row. A query that matches
  // nothing passes the first and fails the second.
  EXPECT_TRUE(row.has_value() && *row) << trace;
  // Decoded while the statement still stands on the row. The statement ends with this function, so
  // the result must not refer to its column memory.
  return decode(*stmt);
}

// One table-driven case. `error` decides which way it is judged: empty means the row must decode,
// anything else means it must fail with a message that begins so. The members are filled by
// position, so their order matters to every list below.
template <class Record>
struct Case {
  // Also the source of the test's name, through row_names, so it must differ from the other labels
  // of its list.
  const char* what;
  std::string damage;  // SET list of an UPDATE of the case's rows; empty: the good row
  std::string error;   // expected start of the error; empty: decodes
  // Left out by the failing cases, and by a case that only needs the row to decode.
  std::function<void(const Record&)> check = nullptr;
};

// One row of a table: the good row, damaged as the row says, under a trace id of its own (the
// suite's rows share one set of backends).
template <class Record, class Decode>
void run_case(DualBackends& b, const Case<Record>& c, std::string_view table,
              const std::function<void(std::string_view)>& insert, std::string_view sql, Decode decode) {
  // The running test's name includes the case's suffix, so each case of a suite gets its own trace
  // id. Both the UPDATE and the SELECT filter on that id, which keeps the damage of one case out
  // of the others. The name leaves out the suite: the two "good group" cases below have the same
  // one.
  const std::string trace = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The undamaged rows go in first, and the damage is an UPDATE over them, so a case differs from
  // the good row only in the columns it names.
  insert(trace);
  // The good row has no SET list, and an UPDATE with an empty one is a syntax error. The UPDATE
  // reaches all rows of the trace, so in a grouped case each event is damaged alike.
  if (!c.damage.empty())
    b.sqlite_exec(fmt::format("UPDATE {} SET {} WHERE trace_id = '{}'", table, c.damage, trace));
  auto got = decode_one(b, sql, trace, decode);
  if (c.error.empty()) {
    // ASSERT leaves the function here, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    if (c.check) c.check(*got);
  } else {
    // Must stop the case when the row decodes after all: error() may be called only on a result
    // that holds an error.
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, so a case can leave off the tail of a message. For the payload
    // '{' it gives the column and index but not the JSON reader's own wording.
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
  }
}

// One list serves both the parameter values and their names in the instantiation below, so the two
// cannot drift apart.
const std::vector<Case<records::TraceEventRow>>& trace_event_cases() {
  using R = records::TraceEventRow;
  // The index in an expected error is the column's position in the select list, so reordering
  // SQLITE_TRACE_EVENT_COLUMNS changes these texts. A wrong storage type gives "Invalid column
  // type"; a value of the right type that does not convert gives "Conversion error". attempt_index
  // takes 0 to 4294967295 and fails at -1 and 4294967296. Payloads that are valid JSON but not an
  // object read as {}, while cut-short JSON is an error. The last case fixes the order: with two
  // damaged columns, the event type is reported before the time.
  static const std::vector<Case<records::TraceEventRow>> cases = {
      {"good row", "", "",
       [](const R& r) {
         // The id is the table's to assign, and the cases share a database, so only its sign can
         // be checked.
         EXPECT_GT(r.event_id, 0);
         EXPECT_EQ(r.thought_id, "th");
         EXPECT_EQ(r.task_id, "qa_en_1");
         EXPECT_EQ(r.event_type, ReasoningEventType::THOUGHT_START);
         EXPECT_EQ(r.attempt_index, 3u);
         // 2030-01-01T00:00:00Z is 1893456000; one day (86400) and 03:04:05 (11045) more give
         // 1893553445.
         EXPECT_EQ(r.ts, Timestamp::from_unix_seconds(1'893'553'445));
         EXPECT_EQ(r.trace_level, records::TraceLevel::detailed);
         EXPECT_EQ(json::write_compact(r.payload), R"({"a":1})");
         EXPECT_EQ(r.cost_tokens, 300);
         EXPECT_EQ(r.cost_usd, 0.5);
         EXPECT_TRUE(r.signature_verified);  // 2 is true
         EXPECT_FALSE(r.pii_scrubbed);
         // The same second as ts with .250 after it, held as 250,000,000 nanoseconds, so the
         // fraction must survive the decoding.
         EXPECT_EQ(r.scrub_timestamp, *Timestamp::from_unix(1'893'553'445, 250'000'000));
         EXPECT_EQ(r.verification_source, records::VerificationSource::edge);
         EXPECT_EQ(r.cohort_target_id, "fam1");
         // The INSERT does not name this column, and the value reads as absent rather than as
         // empty text.
         EXPECT_FALSE(r.signature_ml_dsa_65);
       }},
      {"UNKNOWN is a name", "event_type = 'UNKNOWN'", "",
       [](const R& r) { EXPECT_EQ(r.event_type, ReasoningEventType::UNKNOWN); }},
      {"integer cost_usd", "cost_usd = 3", "", [](const R& r) { EXPECT_EQ(r.cost_usd, 3.0); }},
      {"attempt index at the top", "attempt_index = 4294967295", "",
       [](const R& r) { EXPECT_EQ(r.attempt_index, 4294967295u); }},
      {"Z form and no scrub time", "ts = '2030-01-02T03:04:05Z', scrub_timestamp = NULL", "",
       [](const R& r) {
         // The same instant as in the good row: Z and +00:00 are two spellings of one offset.
         EXPECT_EQ(r.ts, Timestamp::from_unix_seconds(1'893'553'445));
         EXPECT_FALSE(r.scrub_timestamp);
       }},
      {"lower-case event type", "event_type = 'unknown'",
       "Conversion error from type Text at index: 5, unknown event_type: unknown"},
      {"misspelt event type", "event_type = 'THOUGHT_STARTED'",
       "Conversion error from type Text at index: 5, unknown event_type: THOUGHT_STARTED"},
      {"negative attempt index", "attempt_index = -1",
       "Conversion error from type Integer at index: 6, attempt_index out of range: -1"},
      {"attempt index past 32 bits", "attempt_index = 4294967296",
       "Conversion error from type Integer at index: 6, attempt_index out of range: 4294967296"},
      {"time that is not one", "ts = 'never'",
       "Conversion error from type Text at index: 7, trace_events.ts \"never\" does not read as RFC 3339"},
      {"time without offset", "ts = '2030-01-02 03:04:05'",
       "Conversion error from type Text at index: 7, trace_events.ts "},
      {"damaged scrub time", "scrub_timestamp = 'CURRENT_TIMESTAMP'",
       "Conversion error from type Text at index: 27, trace_events.scrub_timestamp "},
      {"capitalised level", "trace_level = 'Detailed'",
       "Conversion error from type Text at index: 11, unknown trace_level: Detailed"},
      {"payload cut short", "payload = '{'", "Conversion error from type Text at index: 12, "},
      {"payload an array", "payload = '[1,2]'", "",
       [](const R& r) { EXPECT_EQ(json::write_compact(r.payload), "{}"); }},
      {"payload null", "payload = 'null'", "",
       [](const R& r) { EXPECT_EQ(json::write_compact(r.payload), "{}"); }},
      {"payload a string", "payload = '\"just text\"'", "",
       [](const R& r) { EXPECT_EQ(json::write_compact(r.payload), "{}"); }},
      {"capitalised source", "verification_source = 'Edge'",
       "Conversion error from type Text at index: 34, unknown verification_source: Edge"},
      {"NULL agent hash", "agent_id_hash = NULL",
       "Invalid column type Null at index: 9, name: agent_id_hash"},
      {"NULL signature", "signature = NULL", "Invalid column type Null at index: 16, name: signature"},
      {"NULL schema version", "schema_version = NULL",
       "Invalid column type Null at index: 19, name: schema_version"},
      {"tokens past 32 bits", "cost_tokens = 3000000000", "Integer 3000000000 out of range at index: 14"},
      {"flag as text", "signature_verified = 'yes'", "Invalid column type Text at index: 18"},
      {"event type wins over a bad time", "event_type = 'nope', ts = 'never'",
       "Conversion error from type Text at index: 5, unknown event_type: nope"},
  };
  return cases;
}

class SqliteTraceEventRows : public testing::DualBackendRows<Case<records::TraceEventRow>> {};

TEST_P(SqliteTraceEventRows, GoodAndDamagedRows) {
  DualBackends& b = backends();
  b.sqlite_exec("PRAGMA ignore_check_constraints = ON");
  // The select list is the shared constant that goes with the decoder, so the test covers the
  // column names and positions along with the decoding.
  const std::string sql =
      fmt::format("SELECT {} FROM trace_events WHERE trace_id = ?1", SQLITE_TRACE_EVENT_COLUMNS);
  run_case<records::TraceEventRow>(
      b, GetParam(), "trace_events", [&](std::string_view t) { insert_event(b, t); }, sql,
      sqlite_row_to_trace_event_row);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteTraceEventRows, ::testing::ValuesIn(trace_event_cases()),
                         morva::test::row_names(trace_event_cases(), &Case<records::TraceEventRow>::what));

const std::vector<Case<records::TraceSummary>>& trace_summary_cases() {
  using S = records::TraceSummary;
  // The damage reaches all five events of the trace, so json_set also adds the member to events
  // that did not carry it. Signed 32-bit columns end at 2147483647, hence the depth of 2147483648.
  // A score stored as text is accepted when it reads as a number: '0.5' decodes and 'high' does
  // not.
  static const std::vector<Case<records::TraceSummary>> cases = {
      {"good group", "", "",
       [](const S& s) {
         EXPECT_EQ(s.thought_id, "th");
         EXPECT_EQ(s.agent_id_hash, "ah");
         // The time of the first event, THOUGHT_START. When all times are damaged, this column
         // (index 8) is the one reported, ahead of completed_at.
         EXPECT_EQ(s.started_at, Timestamp::from_unix_seconds(1'893'553'445));
         // The time of the last event, ACTION_RESULT at 03:04:09.5: four and a half seconds after
         // the first.
         EXPECT_EQ(s.completed_at, *Timestamp::from_unix(1'893'553'449, 500'000'000));
         EXPECT_EQ(s.trace_level, records::TraceLevel::detailed);
         EXPECT_TRUE(s.signature_verified);
         EXPECT_EQ(s.thought_type, "std");
         EXPECT_EQ(s.thought_depth, 2);
         EXPECT_EQ(s.csdma_plausibility_score, 0.5);
         // The payload holds the JSON integer 1, which must read as a float.
         EXPECT_EQ(s.dsdma_domain_alignment, 1.0);
         EXPECT_EQ(s.conscience_passed, false);     // MIN: one failed
         EXPECT_EQ(s.action_was_overridden, true);  // MAX: one overridden
         // No event of the group carries entropy_passed, so the flag is absent, which is not the
         // same as false.
         EXPECT_FALSE(s.entropy_passed);
         // Named differently in the payload: the ACTION_RESULT event holds it as action_executed,
         // and action_success as success.
         EXPECT_EQ(s.selected_action, "speak");
         EXPECT_EQ(s.action_success, true);
         // Each of the five rows holds 2 calls and a cost of 0.5, and the summary shows those same
         // figures: the columns are not added up over the group, which would give 10 and 2.5.
         EXPECT_EQ(s.llm_calls, 2);
         EXPECT_EQ(s.cost_usd, 0.5);
       }},
      {"no agent hash or schema version", "agent_id_hash = NULL, schema_version = NULL", "",
       [](const S& s) {
         // Optional in a summary, whereas the same NULL in a single event row is an error in the
         // cases above.
         EXPECT_FALSE(s.agent_id_hash);
         EXPECT_FALSE(s.schema_version);
       }},
      {"unverified", "signature_verified = 0", "", [](const S& s) { EXPECT_FALSE(s.signature_verified); }},
      {"capitalised level", "trace_level = 'Generic'",
       "Conversion error from type Text at index: 10, unknown trace_level: Generic"},
      {"damaged times", "ts = ts || 'x'",
       "Conversion error from type Text at index: 8, trace_events.ts \"2030-01-02T03:04:05+00:00x\" does not "
       "read"},
      {"times without offset", "ts = substr(ts, 1, 19)",
       "Conversion error from type Text at index: 8, trace_events.ts \"2030-01-02T03:04:05\""},
      {"depth past 32 bits", "payload = json_set(payload, '$.thought_depth', 2147483648)",
       "Integer 2147483648 out of range at index: 15"},
      {"depth with a fraction", "payload = json_set(payload, '$.thought_depth', 2.5)",
       "Invalid column type Real at index: 15, name: thought_depth"},
      {"flag held as a string", "payload = json_set(payload, '$.conscience_passed', 'yes')",
       "Invalid column type Text at index: 23, name: conscience_passed"},
      {"tokens past 32 bits", "cost_tokens = 3000000000", "Integer 3000000000 out of range at index: 32"},
      {"score held as a word", "payload = json_set(payload, '$.csdma_plausibility_score', 'high')",
       "Conversion error from type Text at index: 34, trace_events.payload member csdma_plausibility_score "
       "of "
       "a DMA_RESULTS does not read as f64"},
      {"score held as a numeric text", "payload = json_set(payload, '$.csdma_plausibility_score', '0.5')",
       ""},
  };
  return cases;
}

class SqliteTraceSummaryRows : public testing::DualBackendRows<Case<records::TraceSummary>> {};

TEST_P(SqliteTraceSummaryRows, GoodAndDamagedGroups) {
  DualBackends& b = backends();
  b.sqlite_exec("PRAGMA ignore_check_constraints = ON");
  // GROUP BY folds the events into the one row that decode_one reads. It also makes a trace
  // without events give no row at all; a bare aggregate would give one row of NULLs and hide a
  // failed insert.
  const std::string sql = fmt::format("SELECT {} FROM trace_events WHERE trace_id = ?1 GROUP BY trace_id",
                                      SQLITE_TRACE_SUMMARY_PROJECTION);
  // Each event type carries its own payload members, so the expected summary can come out right
  // only when the projection gathers them from across the group.
  auto insert = [&](std::string_view t) {
    insert_event(b, t, "THOUGHT_START", "2030-01-02T03:04:05+00:00",
                 R"({"thought_type":"std","thought_depth":2})");
    insert_event(b, t, "DMA_RESULTS", "2030-01-02T03:04:06+00:00",
                 R"({"csdma_plausibility_score":0.5,"dsdma_domain_alignment":1})");
    // This result and the next disagree on both flags. JSON booleans come out of SQLite as 1 and
    // 0, so passed is MIN(1, 0) = 0 and overridden is MAX(0, 1) = 1.
    insert_event(b, t, "CONSCIENCE_RESULT", "2030-01-02T03:04:07+00:00",
                 R"({"conscience_passed":true,"action_was_overridden":false})");
    insert_event(b, t, "CONSCIENCE_RESULT", "2030-01-02T03:04:08+00:00",
                 R"({"conscience_passed":false,"action_was_overridden":true})");
    // The half second gives completed_at a fraction, so the latest time is checked below the whole
    // second.
    insert_event(b, t, "ACTION_RESULT", "2030-01-02T03:04:09.5+00:00",
                 R"({"action_executed":"speak","success":true})");
  };
  run_case<records::TraceSummary>(b, GetParam(), "trace_events", insert, sql, sqlite_row_to_trace_summary);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteTraceSummaryRows, ::testing::ValuesIn(trace_summary_cases()),
                         morva::test::row_names(trace_summary_cases(), &Case<records::TraceSummary>::what));

// The only open place is the trace id. task_id is NULL and base_url is not named, and both must
// read as absent. duration_ms is written as an integer to check that it still reads as a float.
// Parent event 4 is just a number here: the test inserts no event for it.
constexpr std::string_view CALL_INSERT =
    "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, parent_event_type, "
    "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, "
    "cost_usd, status, attempt_count) VALUES ('{}', 'th', NULL, 4, 'DMA_RESULTS', 1, 2, "
    "'2030-01-02T03:04:05.123456+00:00', 12, 'h', 'svc', 'm', 10, 0.25, 'rate_limited', 3)";

const std::vector<Case<records::LlmCallRow>>& llm_call_cases() {
  using L = records::LlmCallRow;
  // More lenient than the event decoder in two columns: an unknown parent type reads as UNKNOWN,
  // and an attempt index outside 0 to 4294967295 reads as 0, so -1 and 4294967296 both become 0. A
  // NULL in those parent columns is still an error, and so is a status that does not match
  // exactly. In the last case the bad parent type raises nothing, which leaves the status error to
  // be reported.
  static const std::vector<Case<records::LlmCallRow>> cases = {
      {"good row", "", "",
       [](const L& r) {
         EXPECT_EQ(r.parent_event_id, 4);
         EXPECT_EQ(r.parent_event_type, ReasoningEventType::DMA_RESULTS);
         EXPECT_EQ(r.parent_attempt_index, 1u);
         EXPECT_EQ(r.attempt_index, 2u);
         // Six decimals in the text, .123456, are 123,456,000 nanoseconds.
         EXPECT_EQ(r.ts, *Timestamp::from_unix(1'893'553'445, 123'456'000));
         EXPECT_EQ(r.duration_ms, 12.0);  // an INTEGER reads as a float
         EXPECT_EQ(r.status, records::LlmCallStatus::rate_limited);
         EXPECT_EQ(r.attempt_count, 3);
         EXPECT_FALSE(r.task_id);
         EXPECT_FALSE(r.base_url);
       }},
      {"every status word", "status = 'model_not_available'", "",
       [](const L& r) { EXPECT_EQ(r.status, records::LlmCallStatus::model_not_available); }},
      {"upper-case status", "status = 'OK'",
       "Conversion error from type Text at index: 19, unknown llm_call status: OK"},
      {"unknown parent type", "parent_event_type = 'SOMETHING'", "",
       [](const L& r) { EXPECT_EQ(r.parent_event_type, ReasoningEventType::UNKNOWN); }},
      {"negative attempt index", "attempt_index = -1", "",
       [](const L& r) { EXPECT_EQ(r.attempt_index, 0u); }},
      {"parent attempt index past 32 bits", "parent_attempt_index = 4294967296", "",
       [](const L& r) { EXPECT_EQ(r.parent_attempt_index, 0u); }},
      {"attempt index at the top", "attempt_index = 4294967295", "",
       [](const L& r) { EXPECT_EQ(r.attempt_index, 4294967295u); }},
      {"damaged time", "ts = 'later'",
       "Conversion error from type Text at index: 7, trace_llm_calls.ts \"later\""},
      {"NULL parent type", "parent_event_type = NULL",
       "Invalid column type Null at index: 4, name: parent_event_type"},
      {"NULL parent attempt", "parent_attempt_index = NULL",
       "Invalid column type Null at index: 5, name: parent_attempt_index"},
      {"NULL duration", "duration_ms = NULL", "Invalid column type Null at index: 8, name: duration_ms"},
      {"NULL handler", "handler_name = NULL", "Invalid column type Null at index: 9, name: handler_name"},
      {"NULL service", "service_name = NULL", "Invalid column type Null at index: 10, name: service_name"},
      {"NULL status", "status = NULL", "Invalid column type Null at index: 19, name: status"},
      {"tokens past 32 bits", "prompt_tokens = 2147483648", "Integer 2147483648 out of range at index: 14"},
      {"unknown parent type with a bad status", "parent_event_type = 'x', status = 'y'",
       "Conversion error from type Text at index: 19, unknown llm_call status: y"},
  };
  return cases;
}

class SqliteLlmCallRows : public testing::DualBackendRows<Case<records::LlmCallRow>> {};

// CHECK constraints are not switched off here, unlike in the two tests above, so a new case whose
// value breaks one would fail at its UPDATE, before anything is decoded.
TEST_P(SqliteLlmCallRows, GoodAndDamagedRows) {
  DualBackends& b = backends();
  const std::string sql =
      fmt::format("SELECT {} FROM trace_llm_calls WHERE trace_id = ?1", SQLITE_LLM_CALL_COLUMNS);
  run_case<records::LlmCallRow>(
      b, GetParam(), "trace_llm_calls",
      [&](std::string_view t) { b.sqlite_exec(fmt::format(fmt::runtime(CALL_INSERT), t)); }, sql,
      sqlite_row_to_llm_call_summary);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteLlmCallRows, ::testing::ValuesIn(llm_call_cases()),
                         morva::test::row_names(llm_call_cases(), &Case<records::LlmCallRow>::what));

const std::vector<Case<RepositoryTraceRow>>& repository_trace_cases() {
  using P = RepositoryTraceRow;
  static const std::vector<Case<RepositoryTraceRow>> cases = {
      {"good group", "", "",
       [](const P& r) {
         EXPECT_EQ(r.deployment_domain, "dom");
         EXPECT_EQ(r.agent_id_hash, "ah");
         // The mean over the group. Only the DMA_RESULTS event has a score, and AVG skips NULLs,
         // so the mean is that one score and is not divided by the three events.
         EXPECT_EQ(r.plausibility, 0.75);
         // No event carries an alignment score. AVG over nothing but NULLs is NULL, which reads as
         // absent and not as 0.
         EXPECT_FALSE(r.alignment);
         // The payload holds the number 1 here and a JSON true for the fragility flag below; both
         // arrive as the integer 1 and read as true. A fraction such as 0.5 is refused.
         EXPECT_EQ(r.entropy_passed, true);
         EXPECT_FALSE(r.conscience_passed);
         EXPECT_EQ(r.fragility_flag, true);
         EXPECT_EQ(r.fragility_phase, "rigid");
         // The group has no ACTION_RESULT event, so the outcome is unknown rather than false.
         EXPECT_FALSE(r.action_success);
       }},
      // AVG makes a REAL of any text, so a mean column can never hold TEXT; a text column can hold a number.
      {"phase as a number", "payload = json_set(payload, '$.idma_phase', 7)",
       "Invalid column type Integer at index: 13, name: fragility_phase"},
      {"flag as a fraction", "payload = json_set(payload, '$.entropy_passed', 0.5)",
       "Invalid column type Real at index: 6, name: entropy_passed"},
  };
  return cases;
}

class SqliteRepositoryTraceRows : public testing::DualBackendRows<Case<RepositoryTraceRow>> {};

TEST_P(SqliteRepositoryTraceRows, GoodAndDamagedGroups) {
  DualBackends& b = backends();
  // One row for the trace, as in the summary test, but through the repository's own projection:
  // the same payload member can stand at another index here, as entropy_passed does at 6.
  const std::string sql = fmt::format("SELECT {} FROM trace_events WHERE trace_id = ?1 GROUP BY trace_id",
                                      SQLITE_REPOSITORY_PROJECTION);
  // Three events with few members, so that the columns without a source are tested as absent next
  // to those that are filled.
  auto insert = [&](std::string_view t) {
    insert_event(b, t, "DMA_RESULTS", "2030-01-02T03:04:05+00:00", R"({"csdma_plausibility_score":0.75})");
    insert_event(b, t, "IDMA_RESULT", "2030-01-02T03:04:06+00:00",
                 R"({"idma_fragility_flag":true,"idma_phase":"rigid"})");
    insert_event(b, t, "CONSCIENCE_RESULT", "2030-01-02T03:04:07+00:00", R"({"entropy_passed":1})");
  };
  run_case<RepositoryTraceRow>(b, GetParam(), "trace_events", insert, sql,
                               sqlite_row_to_repository_trace_row);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteRepositoryTraceRows, ::testing::ValuesIn(repository_trace_cases()),
                         morva::test::row_names(repository_trace_cases(), &Case<RepositoryTraceRow>::what));

}  // namespace sqlite_trace_rows_cases
}  // namespace
}  // namespace morva::persist::store
