#include "persist/records/groups/cohort_group.hpp"

#include "persist/records/record_test_support.hpp"
#include "persist/records/traces/llm_call_cursor.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using testing::read_outcome;

TEST(CohortKind, FromText) {
  EXPECT_EQ(cohort_kind_from_text("affiliations"), CohortKind::affiliations);
  EXPECT_EQ(cohort_kind_from_text("Family").error().message(),
            R"(unknown cohort "Family" (expected one of: self | family | community | affiliations))");
  EXPECT_EQ(cohort_kind_from_text("").error().message(),
            R"(unknown cohort "" (expected one of: self | family | community | affiliations))");
  EXPECT_EQ(read_outcome<CohortKind>(R"({"self":null})"), R"(ok "self")");
}

TEST(GroupRows, TextForms) {
  GroupRef r{CohortKind::community, "c1", std::nullopt, "majority", std::nullopt};
  EXPECT_EQ(json::write_compact(r),
            R"({"cohort":"community","group_key_id":"c1","consensus_protocol":"majority"})");
  r.name = "n";
  r.founded_at = Timestamp::from_unix_seconds(0);
  EXPECT_TRUE(testing::round_trips(r));
  GroupVersion v{CohortKind::family, "f1",         3,   json::Value(json::Object{{"b", 1}, {"a", 2}}),
                 std::nullopt,       std::nullopt, true};
  EXPECT_EQ(
      json::write_compact(v),
      R"({"cohort":"family","group_key_id":"f1","version":3,"snapshot":{"a":2,"b":1},"is_current":true})");
  v.authorization.emplace();  // JSON null
  v.superseded_at = Timestamp::from_unix_seconds(1);
  v.is_current = false;
  EXPECT_EQ(
      json::write_compact(v),
      R"({"cohort":"family","group_key_id":"f1","version":3,"snapshot":{"a":2,"b":1},"authorization":null,)"
      R"("superseded_at":"1970-01-01T00:00:01Z","is_current":false})");
}

TEST(LlmCallCursor, WritesAllMembersInOrder) {
  const auto c = LlmCallCursor::new_v1(Timestamp::from_unix_millis(1'767'323'045'120), "t1", 4'000'000'000u);
  EXPECT_EQ(
      json::write_compact(c),
      R"({"version":"v1","last_ts":"2026-01-02T03:04:05.120Z","last_trace_id":"t1","last_attempt_index":4000000000})");
  EXPECT_TRUE(testing::round_trips(c));
}

}  // namespace
}  // namespace morva::persist::records
