#include "persist/records/groups/community.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/meta_goal.hpp"
#include "persist/records/record_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using testing::read_outcome;

const std::string kCommunity =
    R"({"community_key_id":"c","community_name":"Acme","members":[{"key_id":"m1","joined_at":"2026-01-02T03:04:05Z"}],)"
    R"("founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"quorum:2/3","persist_row_hash":""})";

const std::vector<testing::OutcomeCase>& community_reading_table_cases() {
  static const std::string no_hash = kCommunity.substr(0, kCommunity.find(R"(,"persist_row_hash")")) + "}";
  static const std::vector<testing::OutcomeCase> cases = {
      {"empty hash reads and is written", read_outcome<Community>, kCommunity, "ok " + kCommunity},
      {"no row hash", read_outcome<Community>, no_hash,
       "missing field `persist_row_hash` at line 1 column 181"},
      {"null policy dropped", read_outcome<Community>,
       std::string(kCommunity).insert(kCommunity.find(R"(,"persist_row_hash")"), R"(,"policy_blob":null)"),
       "ok " + kCommunity},
      {"empty policy kept", read_outcome<Community>,
       std::string(kCommunity).insert(kCommunity.find(R"(,"persist_row_hash")"), R"(,"policy_blob":{})"),
       "ok " +
           std::string(kCommunity).insert(kCommunity.find(R"(,"persist_row_hash")"), R"(,"policy_blob":{})")},
      {"empty roster", read_outcome<Community>, R"(["c","n",[],"2026-01-01T00:00:00Z","majority",null,"h"])",
       R"(ok {"community_key_id":"c","community_name":"n","members":[],"founded_at":"2026-01-01T00:00:00Z",)"
       R"("consensus_protocol":"majority","persist_row_hash":"h"})"},
      {"array of 5", read_outcome<Community>, R"(["c","n",[],"2026-01-01T00:00:00Z","majority"])",
       "invalid length 6, expected struct Community with 7 elements at line 1 column 46"},
      {"array of 6", read_outcome<Community>, R"(["c","n",[],"2026-01-01T00:00:00Z","majority",null])",
       "invalid length 6, expected struct Community with 7 elements at line 1 column 51"},
      {"bad member fails the whole read", read_outcome<Community>,
       R"({"community_key_id":"c","community_name":"n","members":[["m1"]]})",
       "invalid length 1, expected struct CommunityMember with 3 elements at line 1 column 62"},
      {"wrapper skips other members", read_outcome<SignedCommunity>,
       R"({"x":1,"community":)" + kCommunity + "}", R"(ok {"community":)" + kCommunity + "}"},
      {"wrapper array of nothing", read_outcome<SignedCommunity>, "[]",
       "invalid length 0, expected struct SignedCommunity with 1 element at line 1 column 2"},
  };
  return cases;
}

class CommunityReadingTable : public ::testing::TestWithParam<testing::OutcomeCase> {};

TEST_P(CommunityReadingTable, ReadingTable) {
  const testing::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommunityReadingTable, ::testing::ValuesIn(community_reading_table_cases()),
                         morva::test::row_names(community_reading_table_cases(),
                                                &testing::OutcomeCase::name));

TEST(RosterEntries, ShareOneShapeButNameTheirOwnType) {
  const std::string two = R"(["m","2026-01-02T03:04:05Z"])";
  const std::string written = R"(ok {"key_id":"m","joined_at":"2026-01-02T03:04:05Z"})";
  EXPECT_EQ(read_outcome<CommunityMember>(two), written);
  EXPECT_EQ(read_outcome<FamilyMember>(two), written);
  EXPECT_EQ(read_outcome<RosterMember>(two), written);
  EXPECT_EQ(read_outcome<CommunityMember>(R"(["m"])"),
            "invalid length 1, expected struct CommunityMember with 3 elements at line 1 column 5");
  EXPECT_EQ(read_outcome<FamilyMember>(R"(["m"])"),
            "invalid length 1, expected struct FamilyMember with 3 elements at line 1 column 5");
  EXPECT_EQ(read_outcome<RosterMember>("[]"),
            "invalid length 0, expected struct RosterMember with 3 elements at line 1 column 2");
  EXPECT_EQ(
      read_outcome<RosterMember>(R"({"key_id":"m","joined_at":"2026-01-02T03:04:05Z","role":"any text"})"),
      R"(ok {"key_id":"m","joined_at":"2026-01-02T03:04:05Z","role":"any text"})");
  EXPECT_EQ(testing::read_bytes_outcome<std::vector<FamilyMember>>("[" + two + "]"),
            "ok [" + written.substr(3) + "]");
}

// A record's time reads only in the strict form: Z, z or an offset with its colon.
TEST(RosterEntries, JoinedAtReadsOnlyTheStrictForm) {
  const std::pair<const char*, const char*> rows[] = {
      {"2025-01-02T03:04:05+01:00", R"(ok {"key_id":"m","joined_at":"2025-01-02T02:04:05Z"})"},
      {"2025-01-02 03:04:05z", R"(ok {"key_id":"m","joined_at":"2025-01-02T03:04:05Z"})"},
      {"2025-01-02T03:04:05+0100", "input contains invalid characters at line 1 column 52"},
      {"2025-01-02T03:04:05 UTC", "input contains invalid characters at line 1 column 51"},
      {"2025-01-02T03:04:05 +01:00", "input contains invalid characters at line 1 column 54"},
  };
  for (const auto& [at, want] : rows) {
    EXPECT_EQ(read_outcome<FamilyMember>(fmt::format(R"({{"key_id":"m","joined_at":"{}"}})", at)), want)
        << at;
  }
}

TEST(Community, RowHashLeavesOutAbsentPolicyAndRoles) {
  Community c = *json::read_text<Community>(kCommunity);
  const std::string h = *compute_row_hash(c);
  c.members[0].role = "founder";
  const std::string with_role = *compute_row_hash(c);
  EXPECT_NE(with_role, h);
  c.policy_blob = json::Value(json::Object{{"cohort_subkind", "geographic"}});
  EXPECT_NE(*compute_row_hash(c), with_role);
  EXPECT_TRUE(testing::round_trips(c));
  EXPECT_TRUE(testing::round_trips(SignedCommunity{c}));
  EXPECT_TRUE(testing::round_trips(std::vector<Community>{c}));
}

const std::vector<testing::OutcomeCase>& meta_goal_alignment_forms_cases() {
  static const std::vector<testing::OutcomeCase> cases = {
      {"no deliberation", read_outcome<MetaGoalAlignment>, R"({"dimension":"justice","rationale":"r"})",
       R"(ok {"dimension":"justice","rationale":"r"})"},
      {"with deliberation", read_outcome<MetaGoalAlignment>,
       R"(["wonder","r",{"artifact_id":"1","artifact_type":"minutes"}])",
       R"(ok {"dimension":"wonder","rationale":"r","deliberation_ref":{"artifact_type":"minutes","artifact_id":"1"}})"},
      {"capital dimension", read_outcome<MetaGoalAlignment>, R"({"dimension":"Justice","rationale":"r"})",
       "unknown variant `Justice`, expected one of `sustainability`, `adaptivity`, `coherence`, `plurality`, "
       "`flourishing`, `justice`, `wonder` at line 1 column 22"},
      {"array of 1", read_outcome<MetaGoalAlignment>, R"(["justice"])",
       "invalid length 1, expected struct MetaGoalAlignment with 3 elements at line 1 column 11"},
      {"deliberation without type", read_outcome<DeliberationRef>, R"({"artifact_id":"1"})",
       "missing field `artifact_type` at line 1 column 19"},
      {"deliberation array of 1", read_outcome<DeliberationRef>, R"(["t"])",
       "invalid length 1, expected struct DeliberationRef with 2 elements at line 1 column 5"},
  };
  return cases;
}

class MetaGoalAlignmentForms : public ::testing::TestWithParam<testing::OutcomeCase> {};

TEST_P(MetaGoalAlignmentForms, Forms) {
  const testing::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, MetaGoalAlignmentForms, ::testing::ValuesIn(meta_goal_alignment_forms_cases()),
                         morva::test::row_names(meta_goal_alignment_forms_cases(),
                                                &testing::OutcomeCase::name));

}  // namespace
}  // namespace morva::persist::records
