// Written forms of the operational records (exact texts), their round trips, and the small rules:
// stored retention values, SQL identifiers, the task cursor, the blackhole hashed body.
#include "persist/records/analytics/operational_records.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morva::persist::records {
namespace {
namespace operational_records_cases {

using testing::round_trips;

// Builds records from fixed values, writes them as compact JSON and compares the result, whole or
// in fragments, with literal text, so a renamed or reordered member fails here. Where round_trips
// is called, the same value also covers the reading side. Times are microsecond offsets from kT,
// and summary() supplies the one trace summary that the listing and detail tests both embed. The
// other tests feed accepted and refused inputs to small checking and classifying functions and pin
// the refusal texts; the task-class rules run as a parameterized table.
Timestamp at(std::int64_t micros) { return Timestamp::from_unix_micros(micros); }
// A whole second, so an offset shows how fractions are written: nothing for 0, .120 for 120000,
// .000250 for 250 and .000001 for 1. The digits come in groups of three.
constexpr std::int64_t kT = 1767323045000000;  // 2026-01-02T03:04:05Z

TEST(OperationalRecords, RetentionAndMaintenanceForms) {
  // The two absent pressure members leave no key in the text. Compare new_anchor_id of PruneReport
  // below, which is written as null when absent.
  RetentionPolicy bare{86400, "ts", std::nullopt, std::nullopt, 3600};
  EXPECT_EQ(json::write_compact(bare), R"({"min_keep_secs":86400,"time_column":"ts","interval_secs":3600})");
  // UINT64_MAX has to come out with all 20 digits; a writer that went through a signed integer or
  // a double would change it.
  RetentionPolicy pressured{1, "created_at", UINT64_MAX, 5, 2};
  EXPECT_EQ(json::write_compact(RetentionPolicyRow{"trace_events", pressured}),
            R"({"table_name":"trace_events","policy":{"min_keep_secs":1,"time_column":"created_at",)"
            R"("pressure_trigger_bytes":18446744073709551615,"pressure_target_bytes":5,"interval_secs":2}})");
  EXPECT_TRUE(round_trips(pressured));
  EXPECT_EQ(json::write_compact(std::vector<RetentionReport>{{"a", true, 3, 4096, false}}),
            R"([{"table_name":"a","swept":true,"rows_deleted":3,"db_size_bytes":4096,"exhausted":false}])");

  // The module names go in as zeta, alpha, Beta and come out as Beta, alpha, zeta. That is byte
  // order, where capitals sort before small letters, so the text does not depend on the order of
  // insertion.
  MaintenanceReport report{
      {"sqlite", 12}, {{{"zeta", 1}, {"alpha", 2}, {"Beta", 3}}, 6}, at(kT + 120000), 40};
  EXPECT_EQ(
      json::write_compact(report),
      R"({"vacuum":{"dialect":"sqlite","elapsed_ms":12},"archive":{"per_module":{"Beta":3,"alpha":2,"zeta":1},)"
      R"("total_removed":6},"started_at":"2026-01-02T03:04:05.120Z","elapsed_ms":40})");
  EXPECT_TRUE(round_trips(report));
  EXPECT_EQ(json::write_compact(PruneReport{7, std::nullopt}),
            R"({"entries_removed":7,"new_anchor_id":null})");
}

// The arguments follow the member order of RetentionPolicy: floor, time column, trigger, target,
// interval. One negative number refuses the whole policy, and the message names its column and
// value.
TEST(OperationalRecords, StoredRetentionValues) {
  const auto policy = retention_policy_from_stored(60, "ts", std::nullopt, 10, 30);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, (RetentionPolicy{60, "ts", std::nullopt, 10, 30}));
  // A negative floor is a corrupt policy, not "keep nothing".
  EXPECT_EQ(retention_policy_from_stored(-5, "ts", std::nullopt, std::nullopt, 30).error().message(),
            "backend: retention policy column min_keep_secs is negative: -5");
  // A trigger of -1 is refused and is not another spelling of "no trigger"; absence is
  // std::nullopt.
  EXPECT_EQ(retention_policy_from_stored(5, "ts", -1, std::nullopt, 30).error().message(),
            "backend: retention policy column pressure_trigger_bytes is negative: -1");
  EXPECT_EQ(retention_policy_from_stored(5, "ts", std::nullopt, std::nullopt, -30).error().message(),
            "backend: retention policy column interval_secs is negative: -30");
}

// Taken together, the rows allow one or two non-empty parts joined by a single dot, in small
// letters, digits and underscores, with no digit in front. So "a.b" passes, while "a.", ".a" and
// "a.b.c" fail.
TEST(OperationalRecords, SqlIdentifiers) {
  for (std::string_view ok : {"retention_policies", "morvalens.trace_events", "_x1", "a.b"}) {
    EXPECT_TRUE(validate_sql_identifier(ok).has_value()) << ok;
  }
  for (std::string_view bad : {"", "a.", ".a", "a.b.c", "Trace", "1abc", "a-b", "a b", "x;drop"}) {
    EXPECT_FALSE(validate_sql_identifier(bad).has_value()) << bad;
  }
  // The refused name holds a quote and a line break. The message shows both escaped, which keeps
  // it on one line and leaves the end of the quoted name clear.
  EXPECT_EQ(
      validate_sql_identifier("a\"b\n").error().message(),
      R"(invalid argument: invalid SQL identifier "a\"b\n" (expected snake_case `table` or `schema.table`))");
}

TEST(OperationalRecords, BlackholeRecord) {
  BlackholeRecord record;
  record.added_at = at(kT + 1);
  record.hits = -2;
  record.persist_row_hash = "h";
  // Absent until and reason leave no key, and a negative hits is written as it stands. The 16
  // bytes of identity_hash take 24 base64 characters: 22 for the 128 bits and two of padding.
  EXPECT_EQ(json::write_compact(record),
            R"({"identity_hash":"AAAAAAAAAAAAAAAAAAAAAA==",)"
            R"("added_at":"2026-01-02T03:04:05.000001Z","hits":-2,"persist_row_hash":"h"})");
  // The hashed body drops hits and persist_row_hash, so a new hit count leaves it unchanged. Its
  // keys are sorted by name, which puts added_at before identity_hash, the reverse of the record's
  // own text.
  EXPECT_EQ(json::write_compact(blackhole_hashed_body(record)),
            R"({"added_at":"2026-01-02T03:04:05.000001Z","identity_hash":"AAAAAAAAAAAAAAAAAAAAAA=="})");

  // Byte 15 is alone in the last base64 group. 0xFF splits into 111111 and 110000, that is 63 and
  // 48, which gives "/w==".
  record.identity_hash[15] = 0xFF;
  // until is one microsecond earlier than added_at, yet the record is written and read back:
  // neither direction compares the two times.
  record.until = at(kT);
  record.reason = "spam";
  EXPECT_EQ(json::write_compact(blackhole_hashed_body(record)),
            R"({"added_at":"2026-01-02T03:04:05.000001Z","identity_hash":"AAAAAAAAAAAAAAAAAAAA/w==",)"
            R"("reason":"spam","until":"2026-01-02T03:04:05Z"})");
  EXPECT_TRUE(round_trips(record));
  // "AAAA" is well-formed base64 for 3 bytes, so the refusal comes from the length of the decoded
  // value and not from the decoding.
  EXPECT_EQ(json::read_text<BlackholeRecord>(R"({"identity_hash":"AAAA","added_at":"2026-01-02T03:04:05Z",)"
                                             R"("hits":0,"persist_row_hash":"h"})")
                .error()
                .message,
            "invalid length 3, expected 16 bytes");
}

TEST(OperationalRecords, LlmCostForms) {
  // JSON has no form for NaN or infinity, so the two such costs below are written as null. Reading
  // null back could not restore them, and NaN does not even equal itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LlmCostAggregate aggregate;
  // The name is held twice, as the map key and as the first member of the row, and both copies are
  // written.
  aggregate.by_model = {{"m", {"m", 3, 10, 20, 1.0, 1}}};
  aggregate.by_agent = {{"ah", {"ah", std::nullopt, 1, 2, 3, nan}}};
  aggregate.by_domain = {{"d", {"d", 4, 0.25}}};
  aggregate.totals = {4, 12, 23, std::numeric_limits<double>::infinity(), 1};
  EXPECT_EQ(
      json::write_compact(aggregate),
      R"({"time_window":null,"by_model":{"m":{"model":"m","call_count":3,"prompt_tokens":10,"completion_tokens":20,)"
      R"("cost_usd":1.0,"error_count":1}},"by_agent":{"ah":{"agent_id_hash":"ah","agent_name":null,"call_count":1,)"
      R"("prompt_tokens":2,"completion_tokens":3,"cost_usd":null}},"by_domain":{"d":{"deployment_domain":"d",)"
      R"("call_count":4,"cost_usd":0.25}},"totals":{"call_count":4,"prompt_tokens":12,"completion_tokens":23,)"
      R"("cost_usd":null,"error_count":1}})");
}

// Sets some optional members and leaves others absent, so one value shows both forms. A change
// here must be matched in summary_text, which the page text in ListingForms also contains.
TraceSummary summary() {
  TraceSummary s;
  s.trace_id = "t";
  s.thought_id = "h";
  s.agent_id_hash = "a";
  s.started_at = at(kT);
  s.completed_at = at(kT + 250);
  s.trace_level = TraceLevel::full_traces;
  s.schema_version = "2.7.9";
  s.signature_verified = true;
  s.thought_depth = -1;
  s.idma_k_eff = 2.0;
  s.entropy_passed = false;
  s.llm_calls = 3;
  return s;
}

// Absent members of a summary are written as null, so the keys are the same whichever values are
// known. This differs from RetentionPolicy, which drops them.
TEST(OperationalRecords, ListingForms) {
  const std::string summary_text =
      R"({"trace_id":"t","thought_id":"h","task_id":null,"agent_id_hash":"a","agent_name":null,"agent_role":null,)"
      R"("deployment_domain":null,"deployment_type":null,"started_at":"2026-01-02T03:04:05Z",)"
      R"("completed_at":"2026-01-02T03:04:05.000250Z","trace_level":"full_traces","schema_version":"2.7.9",)"
      R"("signature_verified":true,"cognitive_state":null,"thought_type":null,"thought_depth":-1,)"
      R"("csdma_plausibility_score":null,"dsdma_domain_alignment":null,"dsdma_domain":null,"idma_k_eff":2.0,)"
      R"("idma_correlation_risk":null,"idma_fragility_flag":null,"idma_phase":null,"conscience_passed":null,)"
      R"("action_was_overridden":null,"entropy_passed":false,"coherence_passed":null,)"
      R"("optimization_veto_passed":null,"epistemic_humility_passed":null,"selected_action":null,)"
      R"("action_success":null,"llm_calls":3,"tokens_total":null,"cost_usd":null})";
  EXPECT_EQ(json::write_compact(summary()), summary_text);
  EXPECT_TRUE(round_trips(summary()));

  TaskListPage page;
  // latest_at is 1000 microseconds after kT although the only trace completes at 250: the page
  // writes the times it is given and does not derive them from the traces.
  page.items.push_back({"qa_1", std::nullopt, TaskClass::qa_eval, at(kT), at(kT + 1000), {summary()}});
  EXPECT_EQ(json::write_compact(page),
            R"({"items":[{"task_id":"qa_1","initial_observation":null,"task_class":"qa_eval",)"
            R"("earliest_at":"2026-01-02T03:04:05Z","latest_at":"2026-01-02T03:04:05.001Z","traces":[)" +
                summary_text + R"(]}],"next_cursor":null})");
  // Only the cursor's version and its round trip are checked, so its JSON keys are not pinned by
  // this test.
  page.next_cursor = cursor_v1_from_last_row(at(kT), "qa_1");
  EXPECT_EQ(page.next_cursor->version, "v1");
  EXPECT_TRUE(round_trips(page));
  EXPECT_EQ(json::write_compact(TraceListPage{}), R"({"items":[],"next_cursor":null})");
}

TEST(OperationalRecords, TraceDetailForm) {
  TraceDetail detail;
  detail.summary = summary();
  // The payload's keys come out sorted, "a" before "b", while 1.50 keeps its digits; passing it
  // through a double would lose the last zero. Dereferencing the parse result relies on the
  // literal being valid JSON.
  detail.components.push_back(
      {std::nullopt, ReasoningEventType::LLM_CALL, 2, at(kT), *json::parse_text(R"({"b":1.50,"a":0})")});
  LlmCallRow call;
  call.trace_id = "t";
  call.thought_id = "h";
  call.parent_event_type = ReasoningEventType::DMA_RESULTS;
  call.attempt_index = 2;
  call.ts = at(kT);
  // The member is a floating-point number, so the integer 5 is written as 5.0 in the text below.
  call.duration_ms = 5;
  call.handler_name = "dma";
  call.service_name = "llm";
  call.status = LlmCallStatus::other_error;
  detail.llm_calls.push_back(call);
  detail.envelope = {"s", "k", std::nullopt, std::nullopt, std::nullopt, at(kT), true};
  const std::string text = json::write_compact(detail);
  // The detail is searched for fragments because the whole text would be long; on a failure the
  // stream output prints all of it.
  EXPECT_NE(text.find(R"("components":[{"step_point":null,"event_type":"LLM_CALL","attempt_index":2,)"
                      R"("ts":"2026-01-02T03:04:05Z","payload":{"a":0,"b":1.50}}])"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("llm_calls":[{"trace_id":"t","thought_id":"h","task_id":null,"parent_event_id":null,)"
                R"("parent_event_type":"DMA_RESULTS","parent_attempt_index":0,"attempt_index":2,)"
                R"("ts":"2026-01-02T03:04:05Z","duration_ms":5.0,"handler_name":"dma","service_name":"llm",)"
                R"("model":null,"base_url":null,"response_model":null,"prompt_tokens":null,)"
                R"("completion_tokens":null,"prompt_bytes":null,"completion_bytes":null,"cost_usd":null,)"
                R"("status":"other_error","error_class":null,"attempt_count":null,"retry_count":null,)"
                R"("prompt_hash":null,"prompt":null,"response_text":null}])"),
      std::string::npos)
      << text;
  // The closing braces end the envelope and then the detail, so this fragment also pins envelope
  // as the last member.
  EXPECT_NE(
      text.find(R"("envelope":{"signature":"s","signature_key_id":"k","original_content_hash":null,)"
                R"("scrub_signature":null,"scrub_key_id":null,"scrub_timestamp":"2026-01-02T03:04:05Z",)"
                R"("pii_scrubbed":true}})"),
      std::string::npos)
      << text;
  EXPECT_TRUE(round_trips(detail));
}

TEST(OperationalRecords, OutboundQueueRow) {
  OutboundQueueRow row;
  row.queue_id = "q1";
  row.sender_key_id = "s";
  row.destination_key_id = "d";
  row.message_type = "m";
  row.edge_schema_version = "1";
  // These bytes are written as an array of numbers, unlike the base64 of a blackhole's
  // identity_hash. 0 and 255 are the ends of the byte range.
  row.envelope_bytes = {0, 255};
  row.body_sha256[0] = 7;
  row.body_size_bytes = 2;
  row.status = OutboundStatus::AwaitingAck;
  row.enqueued_at = at(kT);
  row.next_attempt_after = at(kT + 120000);
  row.abandoned_reason = AbandonReason::TtlExpired;
  row.attempt_count = 1;
  row.max_attempts = 5;
  // Nine billion is more than 32 bits can hold (at most 4294967295 unsigned), so narrowing
  // ttl_seconds would break the expected text.
  row.ttl_seconds = 9'000'000'000;
  row.requires_ack = true;
  row.ack_timeout_seconds = 30;
  row.ack_envelope_bytes = Bytes{1};
  // body_sha256 has 32 elements: the 7 at index 0, then 31 zeros, which is why the loop starts at
  // 1.
  std::string zeros;
  for (int i = 1; i < 32; ++i) zeros += ",0";
  EXPECT_EQ(
      json::write_compact(row),
      R"({"queue_id":"q1","sender_key_id":"s","destination_key_id":"d","message_type":"m",)"
      R"("edge_schema_version":"1","envelope_bytes":[0,255],"body_sha256":[7)" +
          zeros +
          R"(],"body_size_bytes":2,"status":"AwaitingAck","enqueued_at":"2026-01-02T03:04:05Z",)"
          R"("next_attempt_after":"2026-01-02T03:04:05.120Z","last_attempt_at":null,"transport_delivered_at":null,)"
          R"("delivered_at":null,"abandoned_at":null,"abandoned_reason":"TtlExpired","attempt_count":1,)"
          R"("max_attempts":5,"ttl_seconds":9000000000,"last_error_class":null,"last_error_detail":null,)"
          R"("last_transport":null,"requires_ack":true,"ack_timeout_seconds":30,"ack_envelope_bytes":[1],)"
          R"("ack_received_at":null,"claimed_until":null,"claimed_by":null})");
  EXPECT_TRUE(round_trips(row));
  // The second row is all defaults, so the reader also has to accept a row in which nothing was
  // filled in.
  EXPECT_TRUE(round_trips(std::vector<OutboundQueueRow>{row, OutboundQueueRow{}}));

  std::string short_hash = json::write_compact(row);
  // Removes one zero, leaving 31 elements, which the reader must refuse and not pad. The search
  // lands on the hash because envelope_bytes begins with "[0,". If body_sha256[0] or its neighbour
  // changes, find returns npos and replace throws std::out_of_range.
  short_hash.replace(short_hash.find("[7,0,"), 5, "[7,");
  EXPECT_FALSE(json::read_text<OutboundQueueRow>(short_hash).has_value());
}

struct TaskClassCase {
  std::string_view id;
  TaskClass expected;
};

// Rows that match two rules fix their order, so moving a rule in the classifier shows up here.
// "qa-x" shows that "qa-" alone is not enough, "QA_1" that case matters, and "real_user_web_1"
// that an unlisted channel falls to other.
const std::vector<TaskClassCase>& task_class_cases() {
  static const std::vector<TaskClassCase> cases = {
      {"qa_wakeup_1", TaskClass::qa_eval},  // the qa rule comes before "wakeup"
      {"qa-eval-7", TaskClass::qa_eval},
      {"qa-x", TaskClass::other},
      {"QA_1", TaskClass::other},
      {"real_user_discord_1", TaskClass::real_user_discord},
      {"real_user_cli_1", TaskClass::real_user_cli},
      {"real_user_api_1", TaskClass::real_user_api},
      {"real_user_web_1", TaskClass::other},
      {"discord_wakeup", TaskClass::wakeup_ritual},  // "wakeup" before the discord prefix
      {"x_wakeup_y", TaskClass::wakeup_ritual},
      {"discord_42", TaskClass::discord},
      {"", TaskClass::other},
  };
  return cases;
}

class OperationalRecordsTaskClass : public ::testing::TestWithParam<TaskClassCase> {};

TEST_P(OperationalRecordsTaskClass, TaskClassFromTaskId) {
  const TaskClassCase& c = GetParam();
  EXPECT_EQ(task_class_from_task_id(c.id), c.expected) << c.id;
}

INSTANTIATE_TEST_SUITE_P(Rows, OperationalRecordsTaskClass, ::testing::ValuesIn(task_class_cases()),
                         morva::test::row_names(task_class_cases(), [](const TaskClassCase& c) {
                           // gtest does not accept an empty parameter name, so the row with the
                           // empty id gets a name of its own. Both branches must be string_view
                           // for the conditional to have one type.
                           return c.id.empty() ? std::string_view("empty id") : c.id;
                         }));

// A member that is not a string, and a document that is not an object, both give std::nullopt
// without an error.
TEST(OperationalRecords, CohortScopeMember) {
  EXPECT_EQ(json_member_cohort_scope(*json::parse_text(R"({"cohort_scope":"family"})")), "family");
  EXPECT_EQ(json_member_cohort_scope(*json::parse_text(R"({"cohort_scope":1})")), std::nullopt);
  EXPECT_EQ(json_member_cohort_scope(*json::parse_text(R"(["cohort_scope"])")), std::nullopt);
}

}  // namespace operational_records_cases
}  // namespace
}  // namespace morva::persist::records
