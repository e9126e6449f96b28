/*
 * Checks the record conversions on small literal inputs. The JSON results are compared as compact
 * text, so member order and number form count as well as content. The eviction settings are
 * changed step by step on one object, so each of those expectations depends on the assignments
 * before it.
 */
#include "persist/store/record_helpers.hpp"

#include <gtest/gtest.h>

namespace morva::persist::store {
namespace {

TEST(RecordHelpers, StripKeepsFalseAndZeroAndRemovesWhatBecameEmpty) {
  auto value = json::parse_text(
      R"({"a":null,"b":"","c":[],"d":{},"e":false,"f":0,"g":{"only":null},"h":[null,"",[{}],1]})");
  ASSERT_TRUE(value.has_value());
  // "g" starts with one member and "h" holds a nested [{}]; both test that children are stripped
  // before their container is judged.
  strip_empty_members(*value);
  EXPECT_EQ(json::write_compact(*value), R"({"e":false,"f":0,"h":[1]})");
}

TEST(RecordHelpers, CanonicalComponentHasFourMembersAndNoAgentHash) {
  records::TraceComponent component;
  component.component_type = records::ComponentType::action;
  component.event_type = records::ReasoningEventType::ACTION_RESULT;
  component.timestamp.text = "2024-05-01T12:00:00+00:00";
  component.data = json::Value(json::Object{});
  // Set on purpose, so that its absence from the output proves the omission.
  component.agent_id_hash = "agent";
  EXPECT_EQ(json::write_compact(canonical_component_object(component)),
            R"({"component_type":"action","data":{},"event_type":"ACTION_RESULT",)"
            R"("timestamp":"2024-05-01T12:00:00+00:00"})");
}

TEST(RecordHelpers, SmallConversions) {
  std::array<std::uint8_t, 32> sha{};
  sha[0] = 0xab;
  EXPECT_EQ(json::write_compact(chunk_ref_json(sha, 7)),
            R"({"sha":"ab00000000000000000000000000000000000000000000000000000000000000","size":7})");
  EXPECT_TRUE(group_ref_from_identity(std::nullopt).empty());
  records::IdentityOccurrence occurrence;
  occurrence.identity_key_id = "ident";
  auto refs = group_ref_from_identity(occurrence);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].cohort, records::CohortKind::self);
  EXPECT_EQ(refs[0].group_key_id, "ident");
  EXPECT_FALSE(refs[0].name);

  auto settings = EvictionSettings::defaults();
  EXPECT_EQ(settings.storage_budget_bytes, UINT64_MAX);
  EXPECT_EQ(settings.time_to_live.secs, 60u);
  // A bounded budget makes the product exact to check: 1000 x 0.92 is 920.
  settings.storage_budget_bytes = 1000;
  EXPECT_EQ(settings.eviction_mark_bytes(), 920u);
  // A utilisation above 1 would give 1500, beyond the budget, and must be clamped.
  settings.steady_state_utilization = 1.5;
  EXPECT_EQ(settings.eviction_mark_bytes(), 1000u);
  settings.freshness_half_life_days = 0.0;
  EXPECT_GT(settings.freshness_half_life_seconds(), 0.0);
}

}  // namespace
}  // namespace morva::persist::store
