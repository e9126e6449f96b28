// Row decoders of trace events, trace summaries, LLM calls, repository rows, outbound queue rows
// and calibration bundles, each on one table of good and damaged rows made by SELECTing literals.
#include "base/test_rows.hpp"
#include "persist/store/postgres/pg_calibration_bundle_rows.hpp"
#include "persist/store/postgres/pg_outbound_queue_rows.hpp"
#include "persist/store/postgres/pg_trace_rows.hpp"
#include "persist/store/store_test_support.hpp"
#include "persist/store/traces/trace_summaries_pg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace pg_trace_queue_rows_cases {

using testing::PgTestDatabase;

using Cols = testing::LiteralColumns;
using testing::with_changes;

// The caller must keep the returned PgResult in a named variable for as long as it uses a PgRow,
// because the PgRow built from it holds only a pointer to it. The SQL text is part of the failure
// message, so a mistyped literal in one of the tables below shows up together with the statement
// it produced.
PgResult select_row(PgConn& conn, const Cols& cols) {
  const std::string sql = testing::literal_select(cols);
  auto result = conn.execute(sql);
  EXPECT_TRUE(result.has_value()) << sql << ": " << (result ? "" : result.error().message);
  return std::move(*result);
}

// One row of a table: the changes are laid over a complete base row, so a case names only the
// columns that differ. The error is compared as a prefix, which lets a case stop at "decode column
// signature: " and leave the rest of the message open.
struct Case {
  const char* what;
  Cols changes;
  std::string error;  // empty: decodes; otherwise the start of the error's text form
};

// A table of literal rows as a parameterised suite: one database and connection for the suite
// (the rows only select literals).
template <class Row>
class PgLiteralSuite : public ::testing::TestWithParam<Row> {
 protected:
  // The connection is opened only when the database reports itself available; otherwise conn_
  // stays null. conn() dereferences it without a check, so it may be called only from a test body,
  // after SetUp has gone through its requirement on the database.
  static void SetUpTestSuite() {
    db_ = std::make_unique<PgTestDatabase>();
    if (db_->available()) conn_ = std::make_unique<PgConn>(db_->connect());
  }
  static void TearDownTestSuite() {
    // The connection goes first, since it was opened from the database object and should not
    // outlive it.
    conn_.reset();
    db_.reset();
  }
  // googletest runs this before each test body. The requirement has to stand here, not in
  // SetUpTestSuite, so that it is applied to every single row of the table.
  void SetUp() override { MORVA_REQUIRE_PG(*db_); }
  [[nodiscard]] static PgConn& conn() { return *conn_; }

 private:
  // Being static members of a template, these exist once for each Row type, not once for each
  // fixture class. All fixtures derived from PgLiteralRows therefore share one pair. That works
  // because googletest finishes one suite before it starts the next: the pair is emptied at the
  // end of a suite and filled again at the start of the following one.
  static inline std::unique_ptr<PgTestDatabase> db_;
  static inline std::unique_ptr<PgConn> conn_;
};

// Rows of `Case`, each decoded by `check`.
class PgLiteralRows : public PgLiteralSuite<Case> {
 protected:
  // Takes the decoder as a callable from a PgRow to a value or an error, so that one body serves
  // the tables of several row types. It has to return void, because ASSERT_FALSE leaves the
  // function with a plain return.
  template <class Decode>
  void check(const Cols& base, Decode decode) {
    const Case& c = GetParam();
    // Kept in a local variable because the PgRow below points at it. The SELECT of literals has no
    // FROM and gives exactly one row, hence index 0.
    PgResult result = select_row(conn(), with_changes(base, c.changes));
    auto decoded = decode(PgRow{&result, 0});
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a decoded value.
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
    } else {
      // This must stop the test and not merely note the failure, since the next line reads
      // error(), which exists only if decoding was refused.
      ASSERT_FALSE(decoded.has_value());
      EXPECT_TRUE(decoded.error().message().starts_with(c.error)) << decoded.error().message();
    }
  }
};

// A complete row that decodes as it stands; the cases change a column or two of it. The casts
// matter as much as the values, because the decoder checks column types: attempt_index as 2::int4
// is read, while the same 2 as int8 is refused. The NULLs are cast too, so that a column without a
// value still has its expected type.
const Cols EVENT = {
    {"event_type", "'THOUGHT_START'::text"},
    {"trace_level", "'detailed'::text"},
    {"verification_source", "'edge'::text"},
    {"attempt_index", "2::int4"},
    {"payload", "'{\"a\":{\"b\":[1,2]}}'::jsonb"},
    {"event_id", "7::int8"},
    {"trace_id", "'tr1'::text"},
    {"thought_id", "'th1'::text"},
    {"task_id", "NULL::text"},
    {"step_point", "'sp'::text"},
    {"ts", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"agent_name", "NULL::text"},
    {"agent_id_hash", "'ah'::text"},
    {"cognitive_state", "NULL::text"},
    {"cost_llm_calls", "3::int4"},
    {"cost_tokens", "NULL::int4"},
    {"cost_usd", "NULL::float8"},
    {"signature", "'sig'::text"},
    {"signing_key_id", "'k1'::text"},
    {"signature_verified", "true"},
    {"schema_version", "'2.7.0'::text"},
    {"pii_scrubbed", "false"},
    {"original_content_hash", "NULL::text"},
    {"scrub_signature", "NULL::text"},
    {"scrub_key_id", "NULL::text"},
    {"scrub_timestamp", "NULL::timestamptz"},
    {"agent_role", "NULL::text"},
    {"agent_template", "NULL::text"},
    {"deployment_domain", "NULL::text"},
    {"deployment_type", "NULL::text"},
    {"deployment_region", "NULL::text"},
    {"deployment_trust_mode", "NULL::text"},
    {"cohort_scope", "'federation'::text"},
    {"cohort_target_id", "NULL::text"},
    {"signature_ml_dsa_65", "NULL::text"},
    {"pubkey_ml_dsa_65", "NULL::text"},
    {"pqc_key_id", "'pq1'::text"},
};

// The accepted rows mark what the decoder leaves alone: an unfamiliar cohort_scope passes through,
// additional columns are ignored, and attempt_index may be anything from 0 to the int4 maximum of
// 2147483647. Enum texts must match exactly, with no change of case and no trimming, so "edge " is
// refused and the message keeps its blank. When two columns are bad, the order of checks shows:
// with event_type 'nope' and attempt_index -1, it is the event type that is reported.
const std::vector<Case>& trace_event_cases() {
  static const std::string B = "backend: ";
  static const std::vector<Case> cases = {
      {"plain row", {}, ""},
      {"LLM_CALL", {{"event_type", "'LLM_CALL'::text"}}, ""},
      {"UNKNOWN", {{"event_type", "'UNKNOWN'::text"}}, ""},
      {"attempt 0", {{"attempt_index", "0::int4"}}, ""},
      {"attempt max", {{"attempt_index", "2147483647::int4"}}, ""},
      {"cohort outside the set", {{"cohort_scope", "'galaxy'::text"}}, ""},
      {"audit columns ignored",
       {{"audit_sequence_number", "1::int8"}, {"audit_signature", "NULL::text"}},
       ""},
      {"lower-case event type",
       {{"event_type", "'thought_start'::text"}},
       B + "unknown event_type in trace_events row: thought_start"},
      {"full_trace", {{"trace_level", "'full_trace'::text"}}, B + "unknown trace_level: full_trace"},
      {"FULL_TRACES", {{"trace_level", "'FULL_TRACES'::text"}}, B + "unknown trace_level: FULL_TRACES"},
      {"Persist",
       {{"verification_source", "'Persist'::text"}},
       B + "unknown verification_source in trace_events row: Persist"},
      {"edge with a blank",
       {{"verification_source", "'edge '::text"}},
       B + "unknown verification_source in trace_events row: edge "},
      {"negative attempt",
       {{"attempt_index", "(-1)::int4"}},
       B + "attempt_index -1 negative — schema CHECK should have rejected"},
      {"event type wins over attempt",
       {{"event_type", "'nope'::text"}, {"attempt_index", "(-1)::int4"}},
       B + "unknown event_type in trace_events row: nope"},
      {"NULL agent_id_hash", {{"agent_id_hash", "NULL::text"}}, B + "decode column agent_id_hash: "},
      {"NULL signature", {{"signature", "NULL::text"}}, B + "decode column signature: "},
      {"NULL signing_key_id", {{"signing_key_id", "NULL::text"}}, B + "decode column signing_key_id: "},
      {"NULL schema_version", {{"schema_version", "NULL::text"}}, B + "decode column schema_version: "},
      {"attempt as int8", {{"attempt_index", "2::int8"}}, B + "decode column attempt_index: "},
      {"no pqc_key_id", {{"pqc_key_id", ""}}, B + "decode column pqc_key_id: "},
  };
  return cases;
}

// Empty on purpose: TEST_P names its suite after the fixture class, and a separate class lets each
// decoder have its own suite and its own table while using the shared check().
class PgTraceEventRows : public PgLiteralRows {};

TEST_P(PgTraceEventRows, DecodesGoodRowsAndRefusesDamagedOnes) { check(EVENT, pg_row_to_trace_event_row); }

// The test names are taken from the what text of the rows, so a failing test tells which row of
// the table it was.
INSTANTIATE_TEST_SUITE_P(Rows, PgTraceEventRows, ::testing::ValuesIn(trace_event_cases()),
                         morva::test::row_names(trace_event_cases(), &Case::what));

// The table above shows only whether a row decodes; this test shows that the values arrive in the
// right fields. scrub_timestamp is NULL in the base row and gets a value here, so that the
// optional time is also seen filled.
TEST(PgTraceEventRow, KeepsValues) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgConn conn = db.connect();
  PgResult good =
      select_row(conn, with_changes(EVENT, {{"scrub_timestamp", "'2024-05-01 12:00:01.5+00'::timestamptz"}}));
  auto row = pg_row_to_trace_event_row(PgRow{&good, 0});
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->event_type, records::ReasoningEventType::THOUGHT_START);
  EXPECT_EQ(row->trace_level, records::TraceLevel::detailed);
  EXPECT_EQ(row->verification_source, records::VerificationSource::edge);
  // The column is a signed int4 while the comparison is unsigned. A negative number does not reach
  // this field, because the decoder turns it away, as the row "negative attempt" shows.
  EXPECT_EQ(row->attempt_index, 2u);
  // PostgreSQL prints jsonb with a blank after each colon and comma. Writing the parsed payload
  // compactly gives one fixed text to compare with, whatever the spacing in the server's output.
  EXPECT_EQ(json::write_compact(row->payload), R"({"a":{"b":[1,2]}})");
  EXPECT_EQ(row->event_id, 7);
  EXPECT_EQ(row->task_id, std::nullopt);
  EXPECT_EQ(row->cost_llm_calls, 3);
  EXPECT_EQ(row->cost_usd, std::nullopt);
  ASSERT_TRUE(row->scrub_timestamp.has_value());
  EXPECT_EQ(row->pqc_key_id, "pq1");
}

// There is no error text here, because these payloads are all expected to decode.
struct PayloadCase {
  const char* what;
  const char* payload;
};

// One example for each kind of JSON value other than an object. 'null'::jsonb is a JSON null held
// in a column that is not NULL, which is a different thing from an SQL NULL; the latter is not
// covered by this table.
const std::vector<PayloadCase>& non_object_payloads() {
  static const std::vector<PayloadCase> cases = {{"a number", "'5'::jsonb"},
                                                 {"a string", "'\"s\"'::jsonb"},
                                                 {"an array", "'[1]'::jsonb"},
                                                 {"null", "'null'::jsonb"},
                                                 {"a boolean", "'true'::jsonb"}};
  return cases;
}

// A different parameter type makes this a separate instance of the suite template, with its own
// database and connection.
class PgTraceEventPayloads : public PgLiteralSuite<PayloadCase> {};

// A payload such as 5 or [1] is not an error: the row still decodes and its payload becomes the
// empty object. Code that uses the decoded row can rely on an object, but cannot tell from it that
// the stored value was something else.
TEST_P(PgTraceEventPayloads, ReadsNonObjectPayloadsAsEmpty) {
  PgResult r = select_row(conn(), with_changes(EVENT, {{"payload", GetParam().payload}}));
  auto decoded = pg_row_to_trace_event_row(PgRow{&r, 0});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(json::write_compact(decoded->payload), "{}");
}

INSTANTIATE_TEST_SUITE_P(Rows, PgTraceEventPayloads, ::testing::ValuesIn(non_object_payloads()),
                         morva::test::row_names(non_object_payloads(), &PayloadCase::what));

// Needs no database, as it calls the parser directly. The loop covers the near misses: no text at
// all, a capital first letter, a leading blank and all capitals each give nullopt, so neither case
// nor surrounding blanks are forgiven.
TEST(PgTraceEventRow, VerificationSourceTexts) {
  EXPECT_EQ(records::parse_verification_source("persist"), records::VerificationSource::persist);
  EXPECT_EQ(records::parse_verification_source("edge"), records::VerificationSource::edge);
  for (const char* t : {"", "Edge", " persist", "PERSIST"})
    EXPECT_EQ(records::parse_verification_source(t), std::nullopt) << t;
}

// Nearly everything optional is NULL here, which makes the base row itself the proof that a
// summary without scores decodes. The accepted spelling of the level is the lower-case plural,
// full_traces.
const Cols SUMMARY = {
    {"trace_level", "'full_traces'::text"},
    {"trace_id", "'tr1'::text"},
    {"thought_id", "'th1'::text"},
    {"task_id", "NULL::text"},
    {"agent_id_hash", "'ah'::text"},
    {"agent_name", "NULL::text"},
    {"agent_role", "NULL::text"},
    {"deployment_domain", "NULL::text"},
    {"deployment_type", "NULL::text"},
    {"started_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"completed_at", "'2024-05-01 12:00:09+00'::timestamptz"},
    {"schema_version", "'2.7.0'::text"},
    {"signature_verified", "NULL::bool"},
    {"cognitive_state", "NULL::text"},
    {"thought_type", "NULL::text"},
    {"thought_depth", "NULL::int4"},
    {"thought_depth_unread", "NULL::text"},
    {"payload_unread", "NULL::text"},
    {"csdma_plausibility_score", "NULL::float8"},
    {"dsdma_domain_alignment", "NULL::float8"},
    {"dsdma_domain", "NULL::text"},
    {"idma_k_eff", "NULL::float8"},
    {"idma_correlation_risk", "NULL::float8"},
    {"idma_fragility_flag", "NULL::bool"},
    {"idma_phase", "NULL::text"},
    {"conscience_passed", "NULL::bool"},
    {"action_was_overridden", "NULL::bool"},
    {"entropy_passed", "NULL::bool"},
    {"coherence_passed", "NULL::bool"},
    {"optimization_veto_passed", "NULL::bool"},
    {"epistemic_humility_passed", "NULL::bool"},
    {"selected_action", "NULL::text"},
    {"action_success", "NULL::bool"},
    {"llm_calls", "NULL::int4"},
    {"tokens_total", "NULL::int4"},
    {"cost_usd", "NULL::float8"},
};

// Here a NULL schema_version or agent_id_hash is accepted, although the event decoder refuses
// both. The level is decoded before the other columns: with trace_level 'x' and a NULL trace_id,
// the level is what gets reported. payload_unread is a message from the query to the decoder: when
// it holds text, the row fails with that text after "trace_events.payload member ".
const std::vector<Case>& trace_summary_cases() {
  static const std::string B = "backend: ";
  static const std::vector<Case> cases = {
      {"no score columns", {}, ""},
      {"with scores", {{"idma_k_eff", "0.5::float8"}, {"conscience_passed", "true"}}, ""},
      {"Generic", {{"trace_level", "'Generic'::text"}}, B + "trace_level decode: "},
      {"quote in level", {{"trace_level", "'a\"b'::text"}}, B + "trace_level decode: "},
      {"level before other faults",
       {{"trace_level", "'x'::text"}, {"trace_id", "NULL::text"}},
       B + "trace_level decode: "},
      {"NULL schema_version and agent",
       {{"schema_version", "NULL::text"}, {"agent_id_hash", "NULL::text"}},
       ""},
      {"llm_calls as int8", {{"llm_calls", "1::int8"}}, B + "decode column llm_calls: "},
      {"a flag that is no boolean",
       {{"payload_unread", "'success of a ACTION_RESULT does not read as bool'::text"}},
       B + "trace_events.payload member success of a ACTION_RESULT does not read as bool"},
  };
  return cases;
}

class PgTraceSummaryRows : public PgLiteralRows {};

TEST_P(PgTraceSummaryRows, DecodesGoodRowsAndRefusesDamagedOnes) { check(SUMMARY, pg_row_to_trace_summary); }

INSTANTIATE_TEST_SUITE_P(Rows, PgTraceSummaryRows, ::testing::ValuesIn(trace_summary_cases()),
                         morva::test::row_names(trace_summary_cases(), &Case::what));

// Both attempt indexes are valid and different, 0 for the parent and 1 for the call, so that
// mixing them up would show when values are compared. duration_ms is 12.5, which a double holds
// exactly and which can therefore be compared with plain equality.
const Cols LLM = {
    {"parent_event_type", "'ACTION_RESULT'::text"},
    {"status", "'ok'::text"},
    {"parent_attempt_index", "0::int4"},
    {"attempt_index", "1::int4"},
    {"trace_id", "'tr1'::text"},
    {"thought_id", "'th1'::text"},
    {"task_id", "NULL::text"},
    {"parent_event_id", "NULL::int8"},
    {"ts", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"duration_ms", "12.5::float8"},
    {"handler_name", "'h'::text"},
    {"service_name", "'s'::text"},
    {"model", "NULL::text"},
    {"base_url", "NULL::text"},
    {"response_model", "NULL::text"},
    {"prompt_tokens", "NULL::int4"},
    {"completion_tokens", "NULL::int4"},
    {"prompt_bytes", "NULL::int4"},
    {"completion_bytes", "NULL::int4"},
    {"cost_usd", "NULL::float8"},
    {"error_class", "NULL::text"},
    {"attempt_count", "NULL::int4"},
    {"retry_count", "NULL::int4"},
    {"prompt_hash", "NULL::text"},
    {"prompt", "NULL::text"},
    {"response_text", "NULL::text"},
};

// The table is built by a lambda called on the spot, so that a loop can append rows and the static
// can still be const. For the column status the loop adds a case named "status" that sets it to
// NULL::text and expects "backend: decode column status: ". Each NULL has the column's proper
// type, so the missing value is the only fault. Of two negative indexes the parent's is checked
// first: with -3 and -1 the message names parent_attempt_index -3.
const std::vector<Case>& llm_call_cases() {
  static const std::vector<Case> cases = [] {
    const std::string B = "backend: ";
    std::vector<Case> cases = {
        {"plain", {}, ""},
        {"rate_limited", {{"status", "'rate_limited'::text"}}, ""},
        {"call_id ignored", {{"call_id", "9::int8"}}, ""},
        {"Rate_Limited", {{"status", "'Rate_Limited'::text"}}, B + "unknown llm_call status: Rate_Limited"},
        {"unknown parent type",
         {{"parent_event_type", "'llm_call'::text"}},
         B + "unknown parent_event_type in trace_llm_calls: llm_call"},
        {"both indexes negative",
         {{"parent_attempt_index", "(-3)::int4"}, {"attempt_index", "(-1)::int4"}},
         B + "parent_attempt_index -3 negative"},
        {"attempt negative", {{"attempt_index", "(-1)::int4"}}, B + "attempt_index -1 negative"},
    };
    // Required although the table allows NULL there.
    for (auto [col, null] : {std::pair{"parent_event_type", "NULL::text"},
                             {"status", "NULL::text"},
                             {"parent_attempt_index", "NULL::int4"},
                             {"duration_ms", "NULL::float8"},
                             {"handler_name", "NULL::text"},
                             {"service_name", "NULL::text"}})
      cases.push_back({col, {{col, null}}, B + "decode column " + col + ": "});
    return cases;
  }();
  return cases;
}

class PgLlmCallRows : public PgLiteralRows {};

TEST_P(PgLlmCallRows, DecodesGoodRowsAndRefusesDamagedOnes) { check(LLM, pg_row_to_llm_call_summary); }

INSTANTIATE_TEST_SUITE_P(Rows, PgLlmCallRows, ::testing::ValuesIn(llm_call_cases()),
                         morva::test::row_names(llm_call_cases(), &Case::what));

// Changes two columns away from the base row, so that a parent id is present and the status is not
// the default 'ok'. The remaining values come from the base row unchanged.
TEST(PgLlmCallRow, ReadsTheParentAndStatus) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgConn conn = db.connect();

  PgResult r =
      select_row(conn, with_changes(LLM, {{"parent_event_id", "41::int8"}, {"status", "'timeout'::text"}}));
  auto row = pg_row_to_llm_call_summary(PgRow{&r, 0});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->parent_event_id, 41);
  EXPECT_EQ(row->status, records::LlmCallStatus::timeout);
  EXPECT_EQ(row->attempt_index, 1u);
  EXPECT_EQ(row->duration_ms, 12.5);
}

// A row in which all fourteen columns are NULL, each with the type the decoder expects. It has to
// decode as it is, and it is also the base for the failing cases further down.
const Cols NULLS = {{"deployment_domain", "NULL::text"},        {"agent_id_hash", "NULL::text"},
                    {"plausibility", "NULL::float8"},           {"alignment", "NULL::float8"},
                    {"conscience_passed", "NULL::bool"},        {"action_was_overridden", "NULL::bool"},
                    {"entropy_passed", "NULL::bool"},           {"coherence_passed", "NULL::bool"},
                    {"optimization_veto_passed", "NULL::bool"}, {"epistemic_humility_passed", "NULL::bool"},
                    {"selected_action", "NULL::text"},          {"action_success", "NULL::bool"},
                    {"fragility_flag", "NULL::bool"},           {"fragility_phase", "NULL::text"}};

// Joins four of the fields into one condition, so a value in any one of them fails the test.
TEST(PgRepositoryTraceRow, AllAbsentAndTypedFailures) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgConn conn = db.connect();
  PgResult r = select_row(conn, NULLS);
  auto row = pg_row_to_repository_trace_row(PgRow{&r, 0});
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->deployment_domain || row->plausibility || row->conscience_passed || row->fragility_phase);
}

// The decoder does not convert between number types: 0.75 as numeric is refused although 0.75 as
// float8 is read, so a query that feeds it has to cast. A column left out of the result is also an
// error, whereas the same column with NULL in it is fine.
const std::vector<Case>& repository_trace_cases() {
  static const std::vector<Case> cases = {
      {"values", {{"plausibility", "0.75::float8"}, {"fragility_flag", "true"}}, ""},
      {"plausibility as numeric",
       {{"plausibility", "0.75::numeric"}},
       "backend: decode column plausibility: "},
      {"missing fragility_phase", {{"fragility_phase", ""}}, "backend: decode column fragility_phase: "},
  };
  return cases;
}

class PgRepositoryTraceRows : public PgLiteralRows {};

TEST_P(PgRepositoryTraceRows, TypedFailures) { check(NULLS, pg_row_to_repository_trace_row); }

INSTANTIATE_TEST_SUITE_P(Rows, PgRepositoryTraceRows, ::testing::ValuesIn(repository_trace_cases()),
                         morva::test::row_names(repository_trace_cases(), &Case::what));

// Each expression gives the exact type the decoder asks for. queue_id is cast to uuid and then to
// text, because a bare uuid column is refused. ttl_seconds is int8, but the attempt counters are
// int4. repeat('ab', 32) makes 64 hex digits, which decode to the 32 bytes that the digest must
// have.
const Cols QUEUE = {
    {"queue_id", "'6f1c1b8e-6a2a-4c55-9d43-0a6c1f1e2d3b'::uuid::text"},
    {"sender_key_id", "'s1'::text"},
    {"destination_key_id", "'d1'::text"},
    {"message_type", "'m'::text"},
    {"edge_schema_version", "'1'::text"},
    {"envelope_bytes", "'\\x0102'::bytea"},
    {"body_sha256", "decode(repeat('ab', 32), 'hex')"},
    {"body_size_bytes", "2::int4"},
    {"status", "'pending'::text"},
    {"enqueued_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"next_attempt_after", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"last_attempt_at", "NULL::timestamptz"},
    {"transport_delivered_at", "NULL::timestamptz"},
    {"delivered_at", "NULL::timestamptz"},
    {"abandoned_at", "NULL::timestamptz"},
    {"abandoned_reason", "NULL::text"},
    {"attempt_count", "0::int4"},
    {"max_attempts", "5::int4"},
    {"ttl_seconds", "3600::int8"},
    {"last_error_class", "NULL::text"},
    {"last_error_detail", "NULL::text"},
    {"last_transport", "NULL::text"},
    {"requires_ack", "false"},
    {"ack_timeout_seconds", "NULL::int8"},
    {"ack_envelope_bytes", "NULL::bytea"},
    {"ack_received_at", "NULL::timestamptz"},
    {"claimed_until", "NULL::timestamptz"},
    {"claimed_by", "NULL::text"},
};

// The decoder checks single columns and not how they fit together: an abandoned row without a
// reason is read, and so is a pending row with the reason ttl_expired. Negative counts and an
// empty envelope pass as well. The digest must be exactly 32 bytes, so 31, 33 and 0 are each
// refused with the length in the message. Status is decoded before queue_id, although queue_id
// comes first in the row: 'lost' is reported ahead of the NULL id.
const std::vector<Case>& outbound_queue_cases() {
  static const std::string B = "backend: ";
  static const std::vector<Case> cases = {
      {"pending, optionals NULL", {}, ""},
      {"abandoned without reason", {{"status", "'abandoned'::text"}}, ""},
      {"ttl_expired", {{"abandoned_reason", "'ttl_expired'::text"}}, ""},
      {"negative counts as read", {{"attempt_count", "(-1)::int4"}, {"ttl_seconds", "(-5)::int8"}}, ""},
      {"empty envelope", {{"envelope_bytes", "''::bytea"}}, ""},
      {"Pending", {{"status", "'Pending'::text"}}, B + "unknown status in edge_outbound_queue: Pending"},
      {"pending with a blank",
       {{"status", "'pending '::text"}},
       B + "unknown status in edge_outbound_queue: pending "},
      {"TTL_EXPIRED",
       {{"abandoned_reason", "'TTL_EXPIRED'::text"}},
       B + "unknown abandoned_reason: TTL_EXPIRED"},
      {"31-byte digest",
       {{"body_sha256", "decode(repeat('ab', 31), 'hex')"}},
       B + "body_sha256 wrong length: 31 (expected 32)"},
      {"33-byte digest",
       {{"body_sha256", "decode(repeat('ab', 33), 'hex')"}},
       B + "body_sha256 wrong length: 33 (expected 32)"},
      {"empty digest", {{"body_sha256", "''::bytea"}}, B + "body_sha256 wrong length: 0 (expected 32)"},
      {"status wins over NULL queue_id",
       {{"status", "'lost'::text"}, {"queue_id", "NULL::text"}},
       B + "unknown status in edge_outbound_queue: lost"},
      {"bare uuid",
       {{"queue_id", "'6f1c1b8e-6a2a-4c55-9d43-0a6c1f1e2d3b'::uuid"}},
       B + "decode column queue_id: "},
      {"NULL sender", {{"sender_key_id", "NULL::text"}}, B + "decode column sender_key_id: "},
      {"ttl as int4", {{"ttl_seconds", "1::int4"}}, B + "decode column ttl_seconds: "},
      {"missing claimed_by", {{"claimed_by", ""}}, B + "decode column claimed_by: "},
  };
  return cases;
}

class PgOutboundQueueRows : public PgLiteralRows {};

TEST_P(PgOutboundQueueRows, DecodesGoodRowsAndRefusesDamagedOnes) {
  check(QUEUE, pg_row_to_outbound_queue_row);
}

INSTANTIATE_TEST_SUITE_P(Rows, PgOutboundQueueRows, ::testing::ValuesIn(outbound_queue_cases()),
                         morva::test::row_names(outbound_queue_cases(), &Case::what));

// Sets two columns that are NULL in the base row, so that an optional enum and an optional byte
// string are read with real content. last_attempt_at stays NULL and must come back as nullopt.
TEST(PgOutboundQueueRow, ReadsTheStoredValues) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgConn conn = db.connect();
  PgResult r = select_row(conn, with_changes(QUEUE, {{"abandoned_reason", "'operator_cancel'::text"},
                                                     {"ack_envelope_bytes", "'\\x09'::bytea"}}));
  auto row = pg_row_to_outbound_queue_row(PgRow{&r, 0});
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->queue_id, "6f1c1b8e-6a2a-4c55-9d43-0a6c1f1e2d3b");
  EXPECT_EQ(row->status, records::OutboundStatus::Pending);
  EXPECT_EQ(row->abandoned_reason, records::AbandonReason::OperatorCancel);
  // The digest is the byte ab repeated, so its first byte is enough to show that the hex was
  // decoded and not copied as characters.
  EXPECT_EQ(row->body_sha256[0], 0xab);
  EXPECT_EQ(row->envelope_bytes, (Bytes{1, 2}));
  EXPECT_EQ(row->ack_envelope_bytes, (Bytes{9}));
  EXPECT_EQ(row->ttl_seconds, 3600);
  EXPECT_EQ(row->last_attempt_at, std::nullopt);
}

// A claim's rows share one result and are read at places found once in it: each row is its own,
// and the places are the result's, whatever its column order.
TEST(PgOutboundQueueRow, RowsOfOneResultReadAtTheResultsPlaces) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgConn conn = db.connect();
  // Builds the SELECT for one row with the columns in an unusual order. Both rows go through it
  // and so have the same layout, which UNION ALL needs, since it matches columns by position and
  // takes their names from the first SELECT.
  auto row_of = [](const char* id, const char* status) {
    Cols cols = with_changes(QUEUE, {{"queue_id", id}, {"status", status}});
    // Reversing moves queue_id from the first of 28 places to the last, and the additional column
    // put in front then shifts it to index 28, counted from 0. A reader with fixed positions would
    // pick up wrong columns here, while one that looks the places up by name is not affected.
    std::ranges::reverse(cols);
    cols.insert(cols.begin(), {"prior_attempt_at", "NULL::text"});
    return testing::literal_select(cols);
  };
  const std::string sql =
      row_of("'a'::text", "'sending'::text") + " UNION ALL " + row_of("'b'::text", "'delivered'::text");
  auto result = conn.execute(sql);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The places are looked up once and used for both rows. They belong to this result only; a
  // result with another column order needs an object of its own.
  const PgOutboundQueueColumns columns(*result);
  auto first = pg_outbound_queue_row_at(PgRow{&*result, 0}, columns);
  auto second = pg_outbound_queue_row_at(PgRow{&*result, 1}, columns);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(first->queue_id, "a");
  EXPECT_EQ(first->status, records::OutboundStatus::Sending);
  EXPECT_EQ(second->queue_id, "b");
  EXPECT_EQ(second->status, records::OutboundStatus::Delivered);
  // ttl_seconds is the same in both rows, so this shows that a column other than the two that
  // differ is also found at its place in the second row.
  EXPECT_EQ(second->ttl_seconds, 3600);
}

// The server writes a time's offset as +hh or +hh:mm, as the session's zone has it; each reads as
// the same instant.
TEST(PgOutboundQueueRow, ReadsATimeInEverySessionZone) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgConn conn = db.connect();
  // The quarter second makes sure that a fraction in front of the offset is read too.
  const Cols cols = with_changes(QUEUE, {{"enqueued_at", "'2024-05-01 12:00:00.25+00'::timestamptz"}});
  std::optional<records::OutboundQueueRow> in_utc;
  // UTC has to come first, because its row becomes the reference for the others. The rest have
  // offsets with minutes, on both sides of zero: in May the time 12:00:00.25 is written as
  // 17:30:00.25+05:30 for Kolkata and as 09:30:00.25-02:30 for St John's. A reader that dropped
  // the minutes or applied the sign only to the hours would give another instant.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Asia/Kathmandu"}) {
    SCOPED_TRACE(zone);
    // The setting stays with the session, so the SELECT must run on this same connection. The test
    // uses a connection of its own, which keeps the changed zone away from other tests.
    ASSERT_TRUE(conn.execute(std::string("SET TIME ZONE '") + zone + "'").has_value());
    PgResult r = select_row(conn, cols);
    auto row = pg_row_to_outbound_queue_row(PgRow{&r, 0});
    ASSERT_TRUE(row.has_value()) << row.error().message();
    if (!in_utc) in_utc = *row;
    EXPECT_EQ(row->enqueued_at, in_utc->enqueued_at);
  }
  // The loop proves only that the zones agree with each other. This compares with a fixed text, so
  // an error common to all of them is noticed as well; .25 is written with three digits, as .250.
  EXPECT_EQ(to_rfc3339(in_utc->enqueued_at, Rfc3339Form::utc_offset), "2024-05-01T12:00:00.250+00:00");
}

// The order of these entries is part of the test, because this decoder reads by position. Counted
// from 0, manifold_threshold_global is column 6 and inserted_at column 14, and the expected
// messages of the broken bundles use these numbers. Inserting or moving an entry changes what the
// decoder sees.
const Cols BUNDLE = {
    {"ratchet_calibration_version", "3::int4"},
    {"projection_version", "'crc-v1'::text"},
    {"calibrated_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"calibration_corpus_sha256", "'c0'::text"},
    {"calibration_corpus_n", "100::int4"},
    {"sample_size_gate", "30::int4"},
    {"manifold_threshold_global", "0.25::real"},
    {"projection_metadata", "'{\"k\":[1,2]}'::jsonb"},
    {"cohort_centroids", "'null'::jsonb"},
    {"is_current", "false"},
    {"canonical_bytes", "'\\x0a0b'::bytea"},
    {"ed25519_sig", "decode(repeat('11', 64), 'hex')"},
    {"ml_dsa_65_sig", "''::bytea"},
    {"signing_key_id", "'k1'::text"},
    {"inserted_at", "'2024-05-01 12:00:05+00'::timestamptz"},
};

TEST(PgCalibrationBundleRow, ReadsByPosition) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgConn conn = db.connect();
  PgResult r = select_row(conn, BUNDLE);
  auto read = pg_row_to_calibration_bundle(PgRow{&r, 0});
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const records::CalibrationBundle& b = *read;
  EXPECT_EQ(b.ratchet_calibration_version, 3);
  EXPECT_EQ(b.projection_version, "crc-v1");
  // 0.25 is a power of two, so real and float hold it exactly and equality is reliable.
  EXPECT_EQ(b.manifold_threshold_global, 0.25f);
  EXPECT_EQ(json::write_compact(b.projection_metadata), R"({"k":[1,2]})");
  // The stored value is a JSON null and not an SQL NULL; it arrives as a JSON value that is null.
  EXPECT_TRUE(b.cohort_centroids.is_null());
  EXPECT_FALSE(b.is_current);
  EXPECT_EQ(b.canonical_bytes, (Bytes{0x0a, 0x0b}));
  EXPECT_EQ(b.ed25519_sig.size(), 64u);
  // An empty byte string is accepted for this signature and read as an empty one, not as an error.
  EXPECT_TRUE(b.ml_dsa_65_sig.empty());
  EXPECT_EQ(b.signing_key_id, "k1");

  // 8388608 bytes are 8 MiB. The server makes them from a short repeat() expression, so the
  // statement stays small while the value that comes back is large; the size check then shows that
  // it was not cut off.
  PgResult big =
      select_row(conn, with_changes(BUNDLE, {{"canonical_bytes", "decode(repeat('5a', 8388608), 'hex')"}}));
  auto big_read = pg_row_to_calibration_bundle(PgRow{&big, 0});
  ASSERT_TRUE(big_read.has_value()) << big_read.error().message();
  EXPECT_EQ(big_read->canonical_bytes.size(), 8388608u);
}

struct BrokenBundle {
  const char* what;
  Cols changes;
  const char* message;
};

// Each message names both position and column. With sample_size_gate and signing_key_id both NULL,
// column 5 is reported and column 13 is not. A threshold of the right value but of type float8 is
// refused, since the decoder wants real. The column that is left out is the last one, because
// dropping an earlier one would move those behind it to other positions.
const std::vector<BrokenBundle>& broken_bundles() {
  static const std::vector<BrokenBundle> cases = {
      {"a float8 threshold",
       {{"manifold_threshold_global", "0.25::float8"}},
       "backend: error retrieving column 6: calibration_bundles.manifold_threshold_global: "},
      {"a NULL gate before a NULL key id",
       {{"sample_size_gate", "NULL::int4"}, {"signing_key_id", "NULL::text"}},
       "backend: error retrieving column 5: calibration_bundles.sample_size_gate: "},
      {"an int8 version",
       {{"ratchet_calibration_version", "3::int8"}},
       "backend: error retrieving column 0: calibration_bundles.ratchet_calibration_version: "},
      {"no inserted_at",
       {{"inserted_at", ""}},
       "backend: error retrieving column 14: calibration_bundles.inserted_at: "},
  };
  return cases;
}

// The first broken position decides, even when a later one is broken too.
class PgCalibrationBundleBroken : public PgLiteralSuite<BrokenBundle> {};

// A broken column must come back as a returned error and not as an exception. The test checks the
// kind of error as well as its text, so a different error kind with the same wording would fail.
TEST_P(PgCalibrationBundleBroken, FailsAsAValueOnABrokenColumn) {
  const BrokenBundle& c = GetParam();
  PgResult bad = select_row(conn(), with_changes(BUNDLE, c.changes));
  auto failed = pg_row_to_calibration_bundle(PgRow{&bad, 0});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<DerivedError::Backend>());
  EXPECT_TRUE(failed.error().message().starts_with(c.message)) << failed.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, PgCalibrationBundleBroken, ::testing::ValuesIn(broken_bundles()),
                         morva::test::row_names(broken_bundles(), &BrokenBundle::what));

}  // namespace pg_trace_queue_rows_cases
}  // namespace
}  // namespace morva::persist::store
