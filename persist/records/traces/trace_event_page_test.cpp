/*
 * Converts hand-built trace event rows into page rows and compares the items by position. Both
 * tests start from one sparse row: the first checks it as it stands for key order, None values and
 * text forms, and the second fills in values that could be mistaken for absent ones. Comparing a
 * PageValue checks the kind held as well as the value.
 */
#include "persist/records/traces/trace_event_page.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

// Leaves the 13 exported optionals empty, which is the count of None the first test expects.
TraceEventRow sparse_row() {
  TraceEventRow r;
  r.event_id = -5;
  r.trace_id = "t";
  r.thought_id = "th";
  r.event_type = ReasoningEventType::LLM_CALL;
  // Above the signed 32-bit maximum of 2147483647, so a narrower conversion would show as a wrong
  // number.
  r.attempt_index = 3'000'000'000u;
  r.ts = *Timestamp::from_unix(1'767'323'045, 500'000'000);
  r.agent_id_hash = "a";
  r.trace_level = TraceLevel::full_traces;
  // The members are out of order at both levels and the number ends in a zero: the page text must
  // sort the members yet keep 1.50 as written.
  r.payload = *json::parse_text(R"({"b":{"y":1,"x":"é"},"a":[1.50]})");
  r.signature = "sig";
  r.signing_key_id = "k";
  r.schema_version = "2.7.0";
  // Set although the page does not export them, so a leaked field would disturb the keys or the
  // values.
  r.original_content_hash = "hidden";
  r.pqc_key_id = "hidden";
  return r;
}

TEST(TraceEventPage, KeysInOrderAndNoneForAbsentValues) {
  const TraceEventPageRow row = to_page_row(sparse_row());
  const char* keys[] = {"event_id",        "trace_id",          "thought_id",           "task_id",
                        "step_point",      "event_type",        "attempt_index",        "ts",
                        "agent_name",      "agent_id_hash",     "cognitive_state",      "trace_level",
                        "payload",         "cost_llm_calls",    "cost_tokens",          "cost_usd",
                        "signature",       "signing_key_id",    "signature_verified",   "schema_version",
                        "pii_scrubbed",    "agent_role",        "agent_template",       "deployment_domain",
                        "deployment_type", "deployment_region", "deployment_trust_mode"};
  std::size_t nones = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    EXPECT_EQ(row[i].key, keys[i]);
    if (std::holds_alternative<std::monostate>(row[i].value)) ++nones;
  }
  EXPECT_EQ(nones, 13u);
  EXPECT_EQ(row[0].value, PageValue(std::int64_t{-5}));
  EXPECT_EQ(row[5].value, PageValue(std::string("LLM_CALL")));
  EXPECT_EQ(row[6].value, PageValue(std::int64_t{3'000'000'000}));
  EXPECT_EQ(row[7].value, PageValue(std::string("2026-01-02T03:04:05.500+00:00")));
  EXPECT_EQ(row[11].value, PageValue(std::string("full_traces")));
  EXPECT_EQ(row[12].value, PageValue(std::string(R"({"a":[1.50],"b":{"x":"é","y":1}})")));
  EXPECT_EQ(row[18].value, PageValue(false));
}

TEST(TraceEventPage, PresentValuesKeepTheirKinds) {
  TraceEventRow r = sparse_row();
  // Zero, a negative count, an empty text and an empty object are all present values and must not
  // turn into None.
  r.cost_usd = 0.0;
  r.cost_tokens = -1;
  r.deployment_trust_mode = "";
  r.payload = json::Value(json::Object{});
  // One microsecond past the second: the text then carries six fraction digits, where half a
  // second needs three.
  r.ts = Timestamp::from_unix_micros(1'767'323'045'000'001);
  const TraceEventPageRow row = to_page_row(std::move(r));
  EXPECT_EQ(row[15].value, PageValue(0.0));
  EXPECT_EQ(row[14].value, PageValue(std::int64_t{-1}));
  EXPECT_EQ(row[26].value, PageValue(std::string()));
  EXPECT_EQ(row[12].value, PageValue(std::string("{}")));
  EXPECT_EQ(row[7].value, PageValue(std::string("2026-01-02T03:04:05.000001+00:00")));
}

}  // namespace
}  // namespace morva::persist::records
