// Task and LLM-call filters, the task classes of task ids, the LLM-call cursor checks and the
// metric argument.
#include "persist/records/traces/trace_filters.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
namespace rt = morva::persist::records::testing;
using morva::Timestamp;
using morva::persist::records::check_llm_call_cursor;
using morva::persist::records::deviation_metric_from_argument;
using morva::persist::records::DeviationMetric;
using morva::persist::records::LlmCallCursor;
using morva::persist::records::LlmCallFilter;
using morva::persist::records::StoreBackend;
using morva::persist::records::task_class_of;
using morva::persist::records::TaskClass;
using morva::persist::records::TaskFilter;
using rt::read_outcome;

// Each row pairs a reader with its input and the expected outcome: "ok" and the filter written
// back, or the error text. Writing back makes the normal form visible, as null members vanish and
// times turn into UTC. In the window row 02:00 at +02:00 equals the end time, so a window whose
// ends coincide is accepted by the reader. An unknown member is refused at the closing quote of
// its key, column 44, before its value is read. Unlike the batch metadata, a filter array that is
// too short is refused.
const std::vector<rt::OutcomeCase>& trace_filters_readers_cases() {
  static const std::vector<rt::OutcomeCase> cases = {
      {"task empty", read_outcome<TaskFilter>, "{}", "ok {}"},
      {"task nulls", read_outcome<TaskFilter>, R"({"agent_name":"a","task_class":null})",
       R"(ok {"agent_name":"a"})"},
      {"task unknown member", read_outcome<TaskFilter>,
       R"({"agent_name":"a","task_class":null,"colour":"red"})",
       "unknown field `colour`, expected one of `time_window`, `agent_id_hash`, `agent_name`, "
       "`deployment_domain`, "
       "`task_class` at line 1 column 44"},
      {"task window offset", read_outcome<TaskFilter>,
       R"({"time_window":{"since":"2024-01-01T02:00:00+02:00","until":"2024-01-01T00:00:00Z"}})",
       R"(ok {"time_window":{"since":"2024-01-01T00:00:00Z","until":"2024-01-01T00:00:00Z"}})"},
      {"task class name", read_outcome<TaskFilter>, R"({"task_class":"qa_eval"})",
       R"(ok {"task_class":"qa_eval"})"},
      {"task class case", read_outcome<TaskFilter>, R"({"task_class":"QA_EVAL"})",
       "unknown variant `QA_EVAL`, expected one of `qa_eval`, `discord`, `real_user_discord`, "
       "`real_user_cli`, "
       "`real_user_api`, `wakeup_ritual`, `other` at line 1 column 23"},
      {"task window half", read_outcome<TaskFilter>, R"({"time_window":{"since":"2024-01-01T00:00:00Z"}})",
       "missing field `until` at line 1 column 47"},
      {"task array full", read_outcome<TaskFilter>, R"([null,"h",null,"d","other"])",
       R"(ok {"agent_id_hash":"h","deployment_domain":"d","task_class":"other"})"},
      {"task array short", read_outcome<TaskFilter>, "[null,null,null,null]",
       "invalid length 4, expected struct TaskFilter with 5 elements at line 1 column 21"},
      {"llm status", read_outcome<LlmCallFilter>, R"({"status":"rate_limited","model":"m"})",
       R"(ok {"model":"m","status":"rate_limited"})"},
      {"llm status unknown", read_outcome<LlmCallFilter>, R"({"status":"Timeout"})",
       "unknown variant `Timeout`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
       "`instructor_retry`, `other_error` at line 1 column 19"},
      {"llm array", read_outcome<LlmCallFilter>, R"([null,null,null,null,null,"ok","t","th"])",
       R"(ok {"status":"ok","trace_id":"t","thought_id":"th"})"},
      {"llm array short", read_outcome<LlmCallFilter>, R"([null,null,null,null,null,"ok","t"])",
       "invalid length 7, expected struct LlmCallFilter with 8 elements at line 1 column 35"},
      {"llm wrong type", read_outcome<LlmCallFilter>, R"({"trace_id":7})",
       "invalid type: integer `7`, expected a string at line 1 column 13"},
  };
  return cases;
}

class TraceFiltersReaders : public ::testing::TestWithParam<rt::OutcomeCase> {};

// The row carries its own reader function, so one test body serves both filter types.
TEST_P(TraceFiltersReaders, Readers) {
  const rt::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

// Tests are named from the rows' name member, so a new row needs a name that tells it apart.
INSTANTIATE_TEST_SUITE_P(Rows, TraceFiltersReaders, ::testing::ValuesIn(trace_filters_readers_cases()),
                         morva::test::row_names(trace_filters_readers_cases(), &rt::OutcomeCase::name));

struct TraceFiltersTaskClassCase {
  std::string_view task_id;
  TaskClass expected;
};

// The rows fix the order of the rules as well as the rules. "real_user_discord_9_wakeup" keeps its
// prefix class because prefixes are tried before "wakeup". "real_user_api" and "discordant" miss
// only the underscore, and "QA_1" differs only in case; these three and the empty id fall to
// other.
const std::vector<TraceFiltersTaskClassCase>& trace_filters_task_class_cases() {
  static const std::vector<TraceFiltersTaskClassCase> cases = {
      {"qa_17", TaskClass::qa_eval},
      {"qa-eval-3", TaskClass::qa_eval},
      {"qa_wakeup", TaskClass::qa_eval},
      {"real_user_discord_9_wakeup", TaskClass::real_user_discord},
      {"real_user_cli_1", TaskClass::real_user_cli},
      {"real_user_api_1", TaskClass::real_user_api},
      {"real_user_api", TaskClass::other},
      {"discord_wakeup_1", TaskClass::wakeup_ritual},
      {"morning-wakeup", TaskClass::wakeup_ritual},
      {"discord_42", TaskClass::discord},
      {"discordant", TaskClass::other},
      {"QA_1", TaskClass::other},
      {"", TaskClass::other},
  };
  return cases;
}

class TraceFiltersTaskClass : public ::testing::TestWithParam<TraceFiltersTaskClassCase> {};

TEST_P(TraceFiltersTaskClass, TaskClassOfTaskId) {
  const TraceFiltersTaskClassCase& c = GetParam();
  EXPECT_EQ(task_class_of(c.task_id), c.expected) << c.task_id;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceFiltersTaskClass, ::testing::ValuesIn(trace_filters_task_class_cases()),
                         morva::test::row_names(trace_filters_task_class_cases(),
                                                &TraceFiltersTaskClassCase::task_id));

// The expected text is "ok" or the complete error message, including the "invalid cursor: " that
// message() puts in front.
struct LlmCallCursorCase {
  const char* name;
  LlmCallCursor cursor;
  StoreBackend backend;
  std::string expected;
};

// The index rows sit on both sides of the Postgres limit: 2147483647 passes and 2147483648 fails,
// while SQLite takes 4294967295. The version rows are built member by member because new_v1 takes
// no version argument. "v1 " shows that the version is not trimmed; its blank and the message's
// own make the two blanks in the expected text.
const std::vector<LlmCallCursorCase>& llm_call_cursor_cases() {
  const Timestamp t = Timestamp::from_unix_seconds(1700000000);
  static const std::vector<LlmCallCursorCase> cases = {
      {"largest index on sqlite", LlmCallCursor::new_v1(t, "t", 4294967295u), StoreBackend::sqlite, "ok"},
      {"largest i32 index on postgres", LlmCallCursor::new_v1(t, "t", 2147483647u), StoreBackend::postgres,
       "ok"},
      {"index beyond i32 on postgres", LlmCallCursor::new_v1(t, "t", 2147483648u), StoreBackend::postgres,
       "invalid cursor: last_attempt_index 2147483648 out of i32 range"},
      {"version in capitals on sqlite",
       {"V1", t, "t", 0, std::nullopt},
       StoreBackend::sqlite,
       "invalid cursor: LlmCallCursor version V1 unsupported; v1 only"},
      {"version with a blank on postgres",
       {"v1 ", t, "t", 0, std::nullopt},
       StoreBackend::postgres,
       "invalid cursor: LlmCallCursor version v1  unsupported; v0.5.5 ships v1"},
  };
  return cases;
}

class TraceFiltersLlmCallCursor : public ::testing::TestWithParam<LlmCallCursorCase> {};

TEST_P(TraceFiltersLlmCallCursor, LlmCallCursorChecks) {
  const LlmCallCursorCase& c = GetParam();
  const auto r = check_llm_call_cursor(c.cursor, c.backend);
  // The error is read only on failure, since a passing check holds none.
  EXPECT_EQ(r ? "ok" : r.error().message(), c.expected)
      << c.cursor.version << " " << c.cursor.last_attempt_index;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceFiltersLlmCallCursor, ::testing::ValuesIn(llm_call_cursor_cases()),
                         morva::test::row_names(llm_call_cursor_cases(), &LlmCallCursorCase::name));

TEST(TraceFilters, LlmCallCursorChecks) {
  const Timestamp t = Timestamp::from_unix_seconds(1700000000);
  // The cursor round-trips with every member written.
  const LlmCallCursor cursor = LlmCallCursor::new_v1(t, "tr", 3);
  // Fixes the member names and their order in the written cursor. 1700000000 seconds is
  // 2023-11-14T22:13:20Z.
  EXPECT_EQ(
      json::write_compact(cursor),
      R"({"version":"v1","last_ts":"2023-11-14T22:13:20Z","last_trace_id":"tr","last_attempt_index":3})");
  EXPECT_TRUE(rt::round_trips(cursor));
  // The index is unsigned, so -1 is refused while the cursor is being read and never reaches the
  // cursor check. Column 92 is the last digit of the number.
  EXPECT_EQ(
      read_outcome<LlmCallCursor>(R"({"version":"v1","last_ts":"2023-11-14T22:13:20Z","last_trace_id":"t",)"
                                  R"("last_attempt_index":-1})"),
      "invalid value: integer `-1`, expected u32 at line 1 column 92");
}

TEST(TraceFilters, MetricArgument) {
  EXPECT_EQ(deviation_metric_from_argument("idma_k_eff").value(), DeviationMetric::idma_k_eff);
  // The message comes from the JSON reader behind a fixed prefix. Column 12 is the closing quote
  // added around the ten-character argument.
  EXPECT_EQ(
      deviation_metric_from_argument("idma-k-eff").error().message(),
      "invalid argument: DeviationMetric decode: unknown variant `idma-k-eff`, expected one of "
      "`csdma_plausibility`, "
      "`dsdma_domain_alignment`, `idma_k_eff`, `idma_correlation_risk`, `conscience_override_rate` at line 1 "
      "column 12");
  // The quote inside the argument ends the JSON string early, leaving a blank and another quote
  // behind it. The reader refuses such a remainder even though the part before it is a valid
  // metric name.
  EXPECT_FALSE(deviation_metric_from_argument("idma_k_eff\" ").has_value());
}

}  // namespace
