/*
 * Drives the tracker with a hand-set clock and checks its snapshots: counts, ratios and last
 * errors per medium, then the edge of the window and the sample cap. The clocks read a local `now`
 * by reference, so assigning to it ages the samples without waiting.
 */
#include "edge/reachability.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

TEST(Reachability, CountsRatiosAndErrors) {
  Timestamp now = Timestamp::from_unix_seconds(100'000);
  ReachabilityTracker tracker(300, [&] { return now; });
  EXPECT_TRUE(tracker.snapshot().empty());
  for (int i = 0; i < 3; ++i) tracker.record_attempt("p", "mesh", attempt::Sent{});
  tracker.record_attempt("p", "mesh", attempt::SendFailed{"timeout"});
  tracker.record_attempt("p", "http", attempt::PeerRooted{});
  auto snap = tracker.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  // Picks the entry by medium, so the test does not depend on the order of the snapshot.
  const PeerReachability& mesh = snap[0].medium == "mesh" ? snap[0] : snap[1];
  EXPECT_EQ(mesh.attempts, 4u);
  EXPECT_EQ(mesh.successes, 3u);
  EXPECT_DOUBLE_EQ(mesh.ratio(), 0.75);
  EXPECT_EQ(mesh.last_error, "timeout");
  const PeerReachability& http = snap[0].medium == "http" ? snap[0] : snap[1];
  EXPECT_DOUBLE_EQ(http.ratio(), 1.0);
  EXPECT_FALSE(http.last_error);
}

TEST(Reachability, WindowEdgeAndSampleCap) {
  Timestamp now = Timestamp::from_unix_seconds(100'000);
  ReachabilityTracker tracker(300, [&] { return now; });
  tracker.record_attempt("p", "mesh", attempt::AttestationReceived{});
  now = Timestamp::from_unix_seconds(100'300);  // exactly the window old: counted
  EXPECT_EQ(tracker.snapshot().size(), 1u);
  now = *Timestamp::from_unix(100'300, 1);  // a nanosecond older: gone
  EXPECT_TRUE(tracker.snapshot().empty());

  ReachabilityTracker capped(300, [&] { return now; });
  // One attempt over the cap, all at the same instant: nothing ages out, so only the count limit
  // can drop the extra one.
  for (std::size_t i = 0; i < ReachabilityTracker::MAX_SAMPLES + 1; ++i) {
    capped.record_attempt("q", "mesh", attempt::Dispatched{});
  }
  EXPECT_EQ(capped.snapshot()[0].attempts, ReachabilityTracker::MAX_SAMPLES);
}

}  // namespace
}  // namespace morva::edge
