// The periodic loop driven step by step on a manual clock: rounds at the start and per full
// interval, a stop kept across a round or given before the loop starts, the timer started afresh.
#include "persist/engine/background_loop.hpp"

#include "base/test_rows.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::engine {
namespace {

using std::chrono::seconds;

// One step of a scenario: 'p' runs what is ready, 'a' advances the clock by `by`, 's' signals the
// stop, 'r' makes the next round signal the stop itself (a stop given during a round).
struct Step {
  char what;
  seconds by{0};
};

struct Scenario {
  const char* name;
  bool round_at_start;
  std::vector<Step> steps;
  int rounds;
  int stops;
};

const std::vector<Scenario>& periodic_loop_scenarios() {
  static const std::vector<Scenario> cases = {
      {"a round at once, then one per full interval",
       true,
       {{'p'}, {'a', seconds(4)}, {'p'}, {'a', seconds(1)}, {'p'}},
       2,
       0},
      {"without the first round, the first comes one interval in",
       false,
       {{'p'}, {'a', seconds(5)}, {'p'}},
       1,
       0},
      {"a stop while waiting ends the loop", true, {{'p'}, {'s'}, {'p'}, {'a', seconds(50)}, {'p'}}, 1, 1},
      {"a stop before the loop starts is kept: one round, then the end",
       true,
       {{'s'}, {'p'}, {'a', seconds(50)}, {'p'}},
       1,
       1},
      {"a stop during a round ends the next wait without another round",
       true,
       {{'p'}, {'r'}, {'a', seconds(5)}, {'p'}, {'a', seconds(50)}, {'p'}},
       2,
       1},
      {"missed periods are not made up", false, {{'p'}, {'a', seconds(30)}, {'p'}}, 1, 0},
      {"signals after the end change nothing", false, {{'p'}, {'s'}, {'p'}, {'s'}, {'s'}, {'p'}}, 0, 1},
  };
  return cases;
}

class PeriodicLoopScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(PeriodicLoopScenarios, RunStepByStep) {
  const Scenario& c = GetParam();
  asio::io_context io;
  auto clock = std::make_shared<ManualLoopClock>();
  auto stop = std::make_shared<StopSignal>();
  int rounds = 0, stops = 0;
  bool stop_in_round = false;
  start_periodic_loop(io, clock, stop,
                      {seconds(5), c.round_at_start,
                       [&] {
                         ++rounds;
                         if (std::exchange(stop_in_round, false)) stop->notify();
                       },
                       [&] { ++stops; }});
  for (const Step& s : c.steps) {
    if (s.what == 'p') {
      io.restart();
      io.poll();
    } else if (s.what == 'a') {
      clock->advance(s.by);
    } else if (s.what == 's') {
      stop->notify();
    } else {
      stop_in_round = true;
    }
  }
  EXPECT_EQ(rounds, c.rounds);
  EXPECT_EQ(stops, c.stops);
  if (c.stops > 0) {
    EXPECT_EQ(clock->pending_timers(), 0u);
  }
  for (auto interval : clock->started_intervals()) EXPECT_EQ(interval, seconds(5));
  // A loop still running holds its clock's timer, which holds the loop: end it.
  stop->notify();
  io.restart();
  io.poll();
  EXPECT_EQ(stops, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, PeriodicLoopScenarios, ::testing::ValuesIn(periodic_loop_scenarios()),
                         morva::test::row_names(periodic_loop_scenarios(), &Scenario::name));

// The timer and the stop ready at the same wake-up: either may win, but the stop is never lost
// and the loop ends exactly once.
TEST(PeriodicLoop, TimerAndStopReadyTogether) {
  asio::io_context io;
  auto clock = std::make_shared<ManualLoopClock>();
  auto stop = std::make_shared<StopSignal>();
  int rounds = 0, stops = 0;
  start_periodic_loop(io, clock, stop, {seconds(5), false, [&] { ++rounds; }, [&] { ++stops; }});
  io.poll();
  clock->advance(seconds(5));
  stop->notify();
  io.restart();
  io.poll();
  EXPECT_EQ(stops, 1);
  EXPECT_LE(rounds, 1);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST(StopSignal, KeepsOnePermit) {
  StopSignal stop;
  stop.notify();
  stop.notify();
  int woken = 0;
  stop.async_wait([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  stop.async_wait([&] { ++woken; });
  EXPECT_EQ(woken, 1);  // the two signals kept one permit
  EXPECT_TRUE(stop.cancel_wait());
  stop.notify();
  EXPECT_EQ(woken, 1);  // the cancelled waiter is not called; the signal is kept
  stop.async_wait([&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

// The steady clock really fires (a short interval on a real io_context; no timing asserted).
TEST(PeriodicLoop, SteadyClockRunsRoundsUntilStopped) {
  asio::io_context io;
  auto stop = std::make_shared<StopSignal>();
  int rounds = 0, stops = 0;
  start_periodic_loop(io, steady_loop_clock(), stop,
                      {std::chrono::milliseconds(1), false,
                       [&] {
                         if (++rounds == 3) stop->notify();
                       },
                       [&] { ++stops; }});
  io.run();  // returns once the loop has ended and nothing is left
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace morva::persist::engine
