/*
 * Drives the composed guard through admit_filing and record_outcome, then checks the result and
 * the trackers' state through the read accessors. Times are plain arguments, so a week passes by
 * adding WEEK to T0 and nothing waits. The three limits interact, so the loops vary requesters,
 * targets or events to reach one limit without first tripping another: a pair is refused at 2
 * distinct events, an event at 10 open filings and a requester at 30 times. Tests build their own
 * guards and share no state.
 */
#include "morva-verify-core/reconsider_guard.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::verify {
namespace {

constexpr std::uint64_t T0 = 1'700'000'000'000;  // an arbitrary "now" well past one window
constexpr std::uint64_t WEEK = ReconsiderDosGuard::WINDOW_MS;

std::string id(const char* prefix, int n) { return prefix + std::to_string(n); }

// Returns a reference into `result`, so callers keep the result in a named variable while they
// read the details. The expectations do not stop the test; if another alternative is held,
// std::get throws.
template <class Variant>
const Variant& rejection_as(const std::expected<void, FilingRejection>& result) {
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<Variant>(result.error()));
  return std::get<Variant>(result.error());
}

TEST(ReconsiderDosGuard, FirstFilingIsAdmittedAndCommittedEverywhere) {
  ReconsiderDosGuard guard;
  ASSERT_TRUE(guard.admit_filing("e1", "r1", "t1", T0).has_value());
  EXPECT_EQ(guard.events().active("e1"), 1u);
  EXPECT_EQ(guard.budget().recorded("r1"), 1u);
  EXPECT_EQ(guard.clusters().score("r1", "t1", T0), 1.0);
  EXPECT_EQ(guard.open_filings("e1", "r1"), 1u);
}

TEST(ReconsiderDosGuard, EventLimitRefusesEleventhAndUndoesTheBudgetSpend) {
  ReconsiderDosGuard guard;
  // Ten different requesters and targets leave every budget at 1 and every pair score at 1, so
  // only the event's count reaches its limit.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(guard.admit_filing("e1", id("r", i), id("t", i), T0).has_value());

  // a requester seen before keeps exactly its earlier times
  const auto repeat = guard.admit_filing("e1", "r0", "t-other", T0 + 1);
  const auto& limited = rejection_as<EventRateLimited>(repeat);
  EXPECT_EQ(limited.event_id, "e1");
  EXPECT_EQ(limited.active, 10u);
  EXPECT_EQ(limited.limit, 10u);
  // The spend at T0 + 1 was undone, which leaves the time from T0.
  EXPECT_EQ(guard.budget().recorded("r0"), 1u);

  // a new requester whose only time that was is forgotten again
  const auto fresh = guard.admit_filing("e1", "r-new", "t-new", T0 + 1);
  EXPECT_EQ(rejection_as<EventRateLimited>(fresh).active, 10u);
  EXPECT_EQ(guard.budget().recorded("r-new"), 0u);
  // The cluster tracker is written only after all three checks pass, so a refused filing leaves no
  // score.
  EXPECT_EQ(guard.clusters().score("r-new", "t-new", T0 + 1), 0.0);

  // A rejected outcome frees the slot too: the count goes from 10 to 9, and the next filing brings
  // it back to 10.
  guard.record_outcome("e1", "r3", FilingOutcome::Rejected);
  EXPECT_TRUE(guard.admit_filing("e1", "r-new", "t-new", T0 + 2).has_value());
}

TEST(ReconsiderDosGuard, ActorBudgetWindowBoundaries) {
  ReconsiderDosGuard guard;
  // The times run from T0 to T0 + 29, one millisecond apart, so that exactly one expires at the
  // boundary below: at T0 + WEEK + 1 the cutoff is T0 + 1, which drops T0 and leaves 29.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(
        guard.admit_filing(id("e", i), "r1", id("t", i), T0 + static_cast<std::uint64_t>(i)).has_value());
  }
  const auto refused = guard.admit_filing("e-next", "r1", "t-next", T0 + 100);
  const auto& exhausted = rejection_as<ActorBudgetExhausted>(refused);
  EXPECT_EQ(exhausted.requester_id, "r1");
  EXPECT_EQ(exhausted.used, 30u);
  EXPECT_EQ(exhausted.budget, 30u);
  EXPECT_EQ(exhausted.window_ms, 604'800'000u);
  // The budget refuses before the limiter is asked, so the event was never counted.
  EXPECT_EQ(guard.events().active("e-next"), 0u);

  // the earliest time exactly at the cutoff still counts
  EXPECT_FALSE(guard.admit_filing("e-next", "r1", "t-next", T0 + WEEK).has_value());
  // one millisecond later it lies before the cutoff and frees a slot
  EXPECT_TRUE(guard.admit_filing("e-next", "r1", "t-next", T0 + WEEK + 1).has_value());
}

struct OutcomeCase {
  const char* name;
  FilingOutcome outcome;
  bool next_admitted;
};

// The function-local static is built on first call, so the rows are ready when the suite is
// instantiated during static initialisation, and both uses there see the same list.
const std::vector<OutcomeCase>& outcome_cases() {
  static const std::vector<OutcomeCase> cases = {{"successful", FilingOutcome::Successful, true},
                                                 {"rejected", FilingOutcome::Rejected, false}};
  return cases;
}

class ReconsiderDosGuardOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ReconsiderDosGuardOutcomes, OnlyASuccessfulOutcomeGivesABudgetSlotBack) {
  const OutcomeCase& c = GetParam();
  ReconsiderDosGuard guard;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(guard.admit_filing(id("e", i), "r1", id("t", i), T0).has_value());
  // Either outcome closes the filing on e7, but only the successful one lowers the 30 recorded
  // times to 29 and lets the next filing in.
  guard.record_outcome("e7", "r1", c.outcome);
  EXPECT_EQ(guard.events().active("e7"), 0u);
  EXPECT_EQ(guard.admit_filing("e-next", "r1", "t-next", T0 + 1).has_value(), c.next_admitted);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReconsiderDosGuardOutcomes, ::testing::ValuesIn(outcome_cases()),
                         morva::test::row_names(outcome_cases(), &OutcomeCase::name));

TEST(ReconsiderDosGuard, HarassmentClusterIsCheckedFirstAndChangesNothing) {
  ReconsiderDosGuard guard;
  ASSERT_TRUE(guard.admit_filing("e1", "r1", "t1", T0).has_value());
  ASSERT_TRUE(guard.admit_filing("e2", "r1", "t1", T0 + 1).has_value());

  const auto third = guard.admit_filing("e3", "r1", "t1", T0 + 2);
  const auto& cluster = rejection_as<HarassmentClusterDetected>(third);
  EXPECT_EQ(cluster.requester_id, "r1");
  EXPECT_EQ(cluster.target_id, "t1");
  EXPECT_EQ(cluster.cluster_score, 2.0);
  EXPECT_EQ(cluster.threshold, 2.0);
  // Still the two admitted filings: the cluster check refuses before anything is spent.
  EXPECT_EQ(guard.budget().recorded("r1"), 2u);
  EXPECT_EQ(guard.events().active("e3"), 0u);

  // re-filing a known event against the same target is refused too; another target is fine
  EXPECT_FALSE(guard.admit_filing("e1", "r1", "t1", T0 + 3).has_value());
  // The score belongs to the (requester, target) pair, so (r1, t2) starts from 0 although r1 is
  // blocked for t1.
  EXPECT_TRUE(guard.admit_filing("e3", "r1", "t2", T0 + 3).has_value());
}

TEST(ReconsiderDosGuard, RefilingOneEventNeverRaisesThePairScoreAboveOne) {
  ReconsiderDosGuard guard;
  // Five filings stay below the event limit and the budget, so a refusal here could come only from
  // the pair score, which stays at 1 because each filing overwrites the time of e1.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(guard.admit_filing("e1", "r1", "t1", T0 + static_cast<std::uint64_t>(i)).has_value());
    EXPECT_EQ(guard.clusters().score("r1", "t1", T0 + 10), 1.0);
  }
}

TEST(ReconsiderDosGuard, ClusterWindowExpiresOldEvents) {
  ReconsiderDosGuard guard;
  ASSERT_TRUE(guard.admit_filing("e1", "r1", "t1", T0).has_value());
  ASSERT_TRUE(guard.admit_filing("e2", "r1", "t1", T0).has_value());
  EXPECT_FALSE(guard.admit_filing("e3", "r1", "t1", T0 + WEEK).has_value());  // at the cutoff: counts
  // The cutoff is now T0 + 1, so both events from T0 drop out together and the score falls from 2
  // to 0.
  EXPECT_TRUE(guard.admit_filing("e3", "r1", "t1", T0 + WEEK + 1).has_value());
}

TEST(ReconsiderDosGuard, RefusalOrderWhenSeveralChecksWouldRefuse) {
  ReconsiderDosGuard guard;
  // fill the requester's budget and an event's limit, then build a cluster on (r1, t1)
  ASSERT_TRUE(guard.admit_filing("c1", "r1", "t1", T0).has_value());
  ASSERT_TRUE(guard.admit_filing("c2", "r1", "t1", T0).has_value());
  // With c1 and c2 these 28 make 30 times for r1. Each goes to a target of its own, so none is
  // stopped by the cluster check.
  for (int i = 0; i < 28; ++i) ASSERT_TRUE(guard.admit_filing(id("e", i), "r1", id("x", i), T0).has_value());
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(guard.admit_filing("full", id("o", i), id("u", i), T0).has_value());

  // All three checks would refuse this filing, and the cluster is reported because it is asked
  // first.
  EXPECT_TRUE(
      std::holds_alternative<HarassmentClusterDetected>(guard.admit_filing("full", "r1", "t1", T0).error()));
  // The pair (r1, x9) has a score of only 1, from e9, so the spent budget is the first to refuse.
  EXPECT_TRUE(
      std::holds_alternative<ActorBudgetExhausted>(guard.admit_filing("full", "r1", "x9", T0).error()));
  // r2 has neither a cluster nor a spent budget, which leaves the full event as the only reason.
  EXPECT_TRUE(std::holds_alternative<EventRateLimited>(guard.admit_filing("full", "r2", "x9", T0).error()));
}

TEST(ReconsiderDosGuard, EarlyTimesUseAZeroCutoffAndLaterTimesAlwaysCount) {
  ReconsiderDosGuard guard;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(guard.admit_filing(id("e", i), "r1", id("t", i), 5).has_value());
  // Now is one millisecond short of a full window, so the cutoff is still floored at 0 and the
  // times of 5 count.
  EXPECT_FALSE(guard.admit_filing("e-x", "r1", "t-x", WEEK - 1).has_value());
  // a clock that went back: times in the future still count
  ReconsiderDosGuard back;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(back.admit_filing(id("e", i), "r1", id("t", i), T0).has_value());
  // The cutoff lies four weeks before T0, so all 30 times stay at or after it, although they are
  // later than now.
  EXPECT_FALSE(back.admit_filing("e-x", "r1", "t-x", T0 - WEEK * 3).has_value());
}

TEST(ReconsiderDosGuard, OutcomesActOnlyOnOpenFilings) {
  ReconsiderDosGuard guard;
  guard.record_outcome("unknown", "nobody", FilingOutcome::Successful);  // no effect, no failure

  ASSERT_TRUE(guard.admit_filing("e1", "r1", "t1", T0).has_value());
  ASSERT_TRUE(guard.admit_filing("e1", "r2", "t2", T0).has_value());
  // an outcome for a requester that never filed this event frees nothing
  guard.record_outcome("e1", "r3", FilingOutcome::Successful);
  EXPECT_EQ(guard.events().active("e1"), 2u);

  // This resolves the pair's only open filing and erases its entry, which is why the repeats below
  // find nothing to act on.
  guard.record_outcome("e1", "r1", FilingOutcome::Successful);
  EXPECT_EQ(guard.events().active("e1"), 1u);
  EXPECT_EQ(guard.budget().recorded("r1"), 0u);
  // repeating the outcome of a resolved filing changes nothing
  guard.record_outcome("e1", "r1", FilingOutcome::Successful);
  guard.record_outcome("e1", "r1", FilingOutcome::Rejected);
  EXPECT_EQ(guard.events().active("e1"), 1u);

  guard.record_outcome("e1", "r2", FilingOutcome::Rejected);
  EXPECT_EQ(guard.events().active("e1"), 0u);
  // The rejected filing's time stays in the budget, unlike that of r1 above.
  EXPECT_EQ(guard.budget().recorded("r2"), 1u);
}

TEST(ReconsiderDosGuard, SuccessfulOutcomeRefundsThatFilingsTime) {
  ReconsiderDosGuard guard;
  ASSERT_TRUE(guard.admit_filing("old", "r1", "t1", T0).has_value());
  // With the old filing this fills the budget at 30. The targets start at t10, so none adds to the
  // score of (r1, t1).
  for (int i = 0; i < 29; ++i) {
    ASSERT_TRUE(guard.admit_filing(id("e", i), "r1", id("t", i + 10), T0 + WEEK / 2).has_value());
  }
  // the refund takes back the old filing's time, not the latest one: 29 recent times remain, so
  // once the old time would have left the window anyway there is still just one slot
  guard.record_outcome("old", "r1", FilingOutcome::Successful);
  ASSERT_TRUE(guard.admit_filing("n1", "r1", "t-n1", T0 + WEEK + 1).has_value());
  // n1 brought the 29 remaining times to 30. Had the refund removed a recent time instead, T0
  // would have expired by itself, 28 would remain, and n2 would be admitted as well.
  EXPECT_FALSE(guard.admit_filing("n2", "r1", "t-n2", T0 + WEEK + 2).has_value());
}

TEST(ReconsiderDosGuard, EmptyIdsAreOrdinaryAndGuardsAreIndependent) {
  ReconsiderDosGuard a;
  ReconsiderDosGuard b;
  // An empty id is a key like any other: it gets a count of its own and does not match "x".
  ASSERT_TRUE(a.admit_filing("", "", "", T0).has_value());
  EXPECT_EQ(a.events().active(""), 1u);
  EXPECT_EQ(a.events().active("x"), 0u);
  EXPECT_EQ(b.events().active(""), 0u);
  EXPECT_EQ(b.budget().recorded(""), 0u);
}

}  // namespace
}  // namespace morva::verify
