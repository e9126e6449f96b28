// The wake-up notice and the one-shot channel under the edge's multi-threaded runtime: no notice
// is lost between a notify and the wait that follows, a deadline ends a wait, and a notice given
// while the runtime tears down is harmless.
#include "edge/async_support.hpp"

#include "edge/edge_test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace morva::edge {
namespace {

using namespace std::chrono_literals;

TEST(Notifier, StickyNoticeDeadlineAndCrossThreadWakeups) {
  auto runtime = testing::test_runtime();
  Notifier notifier(runtime->io_context().get_executor());

  notifier.notify();  // before any wait: kept
  EXPECT_TRUE(testing::run_on(*runtime, notifier.wait_until(SteadyClock::now() + 10s)));
  EXPECT_FALSE(testing::run_on(*runtime, notifier.wait_until(SteadyClock::now() + 20ms)));

  // Each round a thread notifies while (or just before) the wait starts; every wait must end by
  // its notice, never by its long deadline.
  for (int round = 0; round < 200; ++round) {
    std::thread other([&] { notifier.notify(); });
    const auto started = SteadyClock::now();
    EXPECT_TRUE(testing::run_on(*runtime, notifier.wait_until(started + 30s))) << round;
    EXPECT_LT(SteadyClock::now() - started, 10s) << round;
    other.join();
  }
}

// What the edge does at teardown: a waiting task goes with its runtime, and what it held gives
// notices (a dropped one-shot sender notifies its receiver) while the runtime shuts down.
TEST(Notifier, NoticesDuringTeardownAreHarmless) {
  auto runtime = testing::test_runtime();
  // Asio objects must not outlive their runtime: only the tasks hold the notifier.
  auto notifier = std::make_shared<Notifier>(runtime->io_context().get_executor());
  struct NotifyOnDrop {
    std::shared_ptr<Notifier> notifier;
    ~NotifyOnDrop() {
      for (int i = 0; i < 100; ++i) notifier->notify();
    }
  };
  for (int task = 0; task < 4; ++task) {
    asio::co_spawn(
        runtime->io_context(),
        [n = notifier, guard = std::make_shared<NotifyOnDrop>(NotifyOnDrop{notifier})]() -> Awaitable<void> {
          for (;;) (void)co_await n->wait_until(SteadyClock::now() + 1h);
        },
        asio::detached);
  }
  notifier.reset();
  std::this_thread::sleep_for(50ms);
  runtime.reset();
}

}  // namespace
}  // namespace morva::edge
