// The wake-up notice and the one-shot channel under the edge's multi-threaded runtime: no notice
// is lost between a notify and the wait that follows, a deadline ends a wait, and a notice given
// while the runtime tears down is harmless.
#include "edge/async_support.hpp"

#include "edge/edge_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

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

// One waiter of the test below: counts itself in `started` as it begins to wait, and notes its
// `id` in `woken` when a notice ended its wait (true).
Awaitable<bool> wait_noting(Notifier& notifier, int id, std::chrono::milliseconds wait,
                            std::atomic<int>& started, std::mutex& mutex, std::vector<int>& woken) {
  const auto deadline = SteadyClock::now() + wait;
  ++started;
  const bool notified = co_await notifier.wait_until(deadline);
  if (notified) {
    std::scoped_lock lock(mutex);
    woken.push_back(id);
  }
  co_return notified;
}

// Several waiters: each notice wakes one of those still waiting, the longest waiting first (the
// last to come is not woken); a waiter whose deadline passed takes no later notice with it.
TEST(Notifier, EachNoticeWakesTheLongestWaiterStillWaiting) {
  auto runtime = testing::test_runtime();
  Notifier notifier(runtime->io_context().get_executor());
  std::atomic<int> started{0};
  std::mutex mutex;
  std::vector<int> woken;
  // Each waiter begins to wait before the next is spawned.
  const auto spawn = [&](int id, std::chrono::milliseconds wait) {
    const int before = started.load();
    auto ended = asio::co_spawn(runtime->io_context(), wait_noting(notifier, id, wait, started, mutex, woken),
                                asio::use_future);
    while (started.load() == before) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    return ended;
  };
  auto gone = spawn(0, 20ms);
  EXPECT_FALSE(gone.get());
  auto first = spawn(1, 30s);
  auto second = spawn(2, 30s);
  auto last = spawn(3, 1s);
  notifier.notify();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  notifier.notify();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(last.get());  // two notices, two waiters woken
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  // No notice is left over: the next wait ends by its deadline.
  EXPECT_FALSE(testing::run_on(*runtime, notifier.wait_until(SteadyClock::now() + 20ms)));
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

// How a one-shot's wait ends, for each order of the sender's act and the wait.
TEST(OneShot, EachWayAWaitEnds) {
  enum class Act : std::uint8_t { SendBefore, SendDuring, DropBefore, DropDuring, Nothing };
  struct Case {
    const char* name;
    Act act;
    std::chrono::milliseconds timeout;
    OneShotWait expected;
  };
  const Case cases[] = {
      {"sent before the wait", Act::SendBefore, 30s, OneShotWait::Value},
      {"sent before a wait of no time", Act::SendBefore, 0ms, OneShotWait::Value},
      {"sent from another thread while it waits", Act::SendDuring, 30s, OneShotWait::Value},
      {"sender dropped before the wait", Act::DropBefore, 30s, OneShotWait::Closed},
      {"sender dropped while it waits", Act::DropDuring, 30s, OneShotWait::Closed},
      {"nothing sent, a wait of no time", Act::Nothing, 0ms, OneShotWait::TimedOut},
      {"nothing sent", Act::Nothing, 30ms, OneShotWait::TimedOut},
  };
  auto runtime = testing::test_runtime();
  const auto executor = runtime->io_context().get_executor();
  // Each case waited for by a task, and with no task, started from this thread of no runtime.
  for (const bool tasked : {true, false})
    for (const Case& c : cases) {
      auto [tx, rx] = make_one_shot<int>();
      std::optional<OneShotSender<int>> sender(std::move(tx));
      if (c.act == Act::SendBefore) {
        EXPECT_TRUE(sender->send(7)) << c.name;
      }
      if (c.act == Act::DropBefore) sender.reset();
      std::thread other;
      if (c.act == Act::SendDuring || c.act == Act::DropDuring) {
        other = std::thread([&] {
          std::this_thread::sleep_for(20ms);
          if (c.act == Act::SendDuring) {
            EXPECT_TRUE(sender->send(7)) << c.name;
          }
          sender.reset();
        });
      }
      const auto started = SteadyClock::now();
      std::pair<OneShotWait, std::optional<int>> ended;
      if (tasked) {
        ended = testing::run_on(*runtime, rx.receive_for(c.timeout));
      } else {
        std::promise<std::pair<OneShotWait, std::optional<int>>> told;
        std::move(rx).when_settled_for(c.timeout, executor, [&](OneShotWait how, std::optional<int> value) {
          EXPECT_TRUE(executor.running_in_this_thread()) << c.name << ": run on the runtime";
          told.set_value({how, value});
        });
        auto telling = told.get_future();
        ASSERT_EQ(telling.wait_for(30s), std::future_status::ready) << c.name;
        ended = telling.get();
      }
      auto [how, value] = ended;
      const auto waited = SteadyClock::now() - started;
      if (other.joinable()) other.join();
      EXPECT_EQ(how, c.expected) << c.name << (tasked ? "" : ", with no task");
      EXPECT_EQ(value.has_value(), c.expected == OneShotWait::Value) << c.name;
      if (value) {
        EXPECT_EQ(*value, 7) << c.name;
      }
      if (c.expected == OneShotWait::TimedOut) {
        EXPECT_GE(waited, c.timeout) << c.name;
      } else {
        EXPECT_LT(waited, 10s) << c.name;  // by the sender's act, not the deadline
      }
      if (c.act == Act::Nothing) {
        EXPECT_TRUE(sender->send(8)) << c.name << ": a value after the wait gave up";
      }
    }
}

// Waits of different deadlines at once on one runtime: each ends at its own deadline, whichever
// started first and whichever of the others ended before it.
TEST(OneShot, EachWaitKeepsItsOwnDeadline) {
  auto runtime = testing::test_runtime();
  const auto executor = runtime->io_context().get_executor();
  auto [long_tx, long_rx] = make_one_shot<int>();
  auto [early_tx, early_rx] = make_one_shot<int>();
  auto [short_tx, short_rx] = make_one_shot<int>();
  auto long_wait = asio::co_spawn(executor, long_rx.receive_for(1h), asio::use_future);
  // The earliest deadline answered in time: the next one must still come at its own.
  auto early_wait = asio::co_spawn(executor, early_rx.receive_for(100ms), asio::use_future);
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(early_tx.send(1));
  EXPECT_EQ(early_wait.get().first, OneShotWait::Value);
  const auto started = SteadyClock::now();
  EXPECT_EQ(testing::run_on(*runtime, short_rx.receive_for(300ms)).first, OneShotWait::TimedOut);
  const auto waited = SteadyClock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 30s);  // not held to the hour-long wait's deadline
  EXPECT_EQ(long_wait.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(long_tx.send(2));
  EXPECT_EQ(long_wait.get(), std::pair(OneShotWait::Value, std::optional<int>(2)));
}

// Many waits started from both workers while other threads send or drop at random instants:
// every wait ends by its sender's act, none lost between its start and the act.
TEST(OneShot, ActsRacingTheWaitsStartAreNotLost) {
  auto runtime = testing::test_runtime();
  const auto executor = runtime->io_context().get_executor();
  constexpr int WAITS = 2000;
  using Ended = std::pair<OneShotWait, std::optional<int>>;
  std::vector<std::optional<OneShotSender<int>>> senders;
  std::vector<std::future<Ended>> waits;
  // Every fourth wait has no task: a thread of no runtime starts it while the actors act.
  std::vector<std::pair<OneShotReceiver<int>, std::promise<Ended>>> untasked;
  for (int i = 0; i < WAITS; ++i) {
    auto [tx, rx] = make_one_shot<int>();
    senders.emplace_back(std::move(tx));
    if (i % 4 == 1) {
      std::promise<Ended> told;
      waits.push_back(told.get_future());
      untasked.emplace_back(std::move(rx), std::move(told));
      continue;
    }
    waits.push_back(asio::co_spawn(
        executor,
        [](OneShotReceiver<int> r) -> Awaitable<std::pair<OneShotWait, std::optional<int>>> {
          co_return co_await r.receive_for(1h);
        }(std::move(rx)),
        asio::use_future));
  }
  std::vector<std::thread> actors;
  actors.emplace_back([&] {
    for (auto& [rx, told] : untasked) {
      std::move(rx).when_settled_for(
          1h, executor, [&told](OneShotWait how, std::optional<int> value) { told.set_value({how, value}); });
    }
  });
  for (int t = 0; t < 2; ++t) {
    actors.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = t; i < WAITS; i += 2) {
        if (random() % 4 == 0) std::this_thread::yield();
        if (i % 3 == 0) {
          senders[i].reset();
        } else {
          EXPECT_TRUE(senders[i]->send(i));
        }
      }
    });
  }
  for (auto& actor : actors) actor.join();
  for (int i = 0; i < WAITS; ++i) {
    ASSERT_EQ(waits[i].wait_for(30s), std::future_status::ready) << i;
    const auto [how, value] = waits[i].get();
    EXPECT_EQ(how, i % 3 == 0 ? OneShotWait::Closed : OneShotWait::Value) << i;
    if (how == OneShotWait::Value) {
      EXPECT_EQ(value, std::optional<int>(i)) << i;
    }
  }
}

// A runtime torn down while receivers wait: their frames end unresumed with it, and senders kept
// past the runtime's end (or dropped by frames ending with it) are harmless.
TEST(OneShot, WaitsEndWithTheRuntime) {
  auto runtime = testing::test_runtime();
  const auto executor = runtime->io_context().get_executor();
  struct Alive {
    std::shared_ptr<std::atomic<int>> count;
    explicit Alive(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;
    ~Alive() { --*count; }
  };
  auto frames = std::make_shared<std::atomic<int>>(0);
  std::vector<OneShotSender<int>> kept;
  for (int i = 0; i < 8; ++i) {
    auto [tx, rx] = make_one_shot<int>();
    auto [inner_tx, inner_rx] = make_one_shot<int>();
    kept.push_back(std::move(tx));
    // Half wait with a deadline, half without; each holds another wait's sender, dropped as it ends.
    asio::co_spawn(
        executor,
        [](OneShotReceiver<int> r, OneShotSender<int> held, std::shared_ptr<std::atomic<int>> count,
           bool bounded) -> Awaitable<void> {
          const Alive alive(std::move(count));
          (void)co_await r.receive_for(bounded ? std::chrono::milliseconds(1h)
                                               : std::chrono::milliseconds::max());
          (void)held;
        }(std::move(rx), std::move(inner_tx), frames, i % 2 == 0),
        asio::detached);
    asio::co_spawn(
        executor,
        [](OneShotReceiver<int> r, std::shared_ptr<std::atomic<int>> count) -> Awaitable<void> {
          const Alive alive(std::move(count));
          (void)co_await r.receive_for(1h);
        }(std::move(inner_rx), frames),
        asio::detached);
  }
  for (int i = 0; i < 1000 && frames->load() < 16; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // all waiting
  runtime.reset();
  EXPECT_EQ(frames->load(), 0);
  for (auto& sender : kept) EXPECT_TRUE(sender.send(1));  // nobody waits any more
  kept.clear();
}

}  // namespace
}  // namespace morva::edge
