/*
 * Drives SubscriptionCell on a real runtime with two workers, over a channel of ints that holds
 * four items. A test queues steps from its own thread; the cell finishes them on its strand, where
 * the outcome becomes text in a promise that the test waits on. The end of the channel is played
 * by clearing the `alive` flag, which the cell reads through `source_alive`.
 */
#include "edge/ffi/async_subscription.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace morva::edge::ffi {
namespace {

using namespace std::chrono_literals;

// An outcome as text: "item N", "lagged N" or "closed".
class RecordingStep final : public SubscriptionStep<int> {
 public:
  // A promise takes one value, so a second finish of the same step would throw here.
  void finish(StepOutcome<int> outcome) override {
    std::string text;
    if (auto* item = std::get_if<0>(&outcome)) {
      text = "item " + std::to_string(*item);
    } else if (auto* lagged = std::get_if<Lagged>(&outcome)) {
      text = "lagged " + std::to_string(lagged->missed);
    } else {
      text = "closed";
    }
    done.set_value(std::move(text));
  }
  // Call it once per step, as a promise gives out its future only once. The time limit turns a
  // lost wake-up into a failed comparison rather than a hang.
  std::string wait() {
    auto future = done.get_future();
    if (future.wait_for(10s) != std::future_status::ready) return "(no outcome)";
    return future.get();
  }
  std::promise<std::string> done;
};

struct Fixture {
  std::shared_ptr<Runtime> runtime = *Runtime::start({.workers = 2, .thread_name = "cell-test"});
  std::shared_ptr<BroadcastChannel<int>> channel = std::make_shared<BroadcastChannel<int>>(4);
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // Subscribing happens here, so items sent from this point on are held for the cell even before a
  // step is queued. The lambda copies the shared flag and does not refer to the fixture.
  std::shared_ptr<SubscriptionCell<int>> subscribe() {
    return SubscriptionCell<int>::make(runtime, channel->subscribe(channel),
                                       [alive = alive] { return alive->load(); });
  }
  static std::shared_ptr<RecordingStep> queue(SubscriptionCell<int>& cell) {
    auto step = std::make_shared<RecordingStep>();
    cell.enqueue(step);
    return step;
  }
};

TEST(SubscriptionCell, StepsTakeItemsInTheOrderTheyWereQueued) {
  Fixture f;
  auto cell = f.subscribe();
  auto first = Fixture::queue(*cell);
  auto second = Fixture::queue(*cell);
  f.channel->send(1);  // sent while both wait: the wake-up reaches the cell
  f.channel->send(2);
  EXPECT_EQ(first->wait(), "item 1");
  EXPECT_EQ(second->wait(), "item 2");
  f.channel->send(3);  // before the step exists: held for it
  EXPECT_EQ(Fixture::queue(*cell)->wait(), "item 3");
}

TEST(SubscriptionCell, TwoSubscribersEachGetEveryItemAndNeitherSeesWhatCameBefore) {
  Fixture f;
  auto early = f.subscribe();
  f.channel->send(7);
  // Starts at number 1, after item 7 was numbered 0.
  auto late = f.subscribe();
  f.channel->send(8);
  EXPECT_EQ(Fixture::queue(*early)->wait(), "item 7");
  EXPECT_EQ(Fixture::queue(*early)->wait(), "item 8");
  EXPECT_EQ(Fixture::queue(*late)->wait(), "item 8");
}

TEST(SubscriptionCell, AReaderThatFellBehindIsToldOnceThenGetsTheOldestHeld) {
  Fixture f;
  auto cell = f.subscribe();
  // Six sends with four held make number 2 the oldest, while the cell is still at 0: 2 are missed.
  // The lag notice uses up a step of its own, and item 3 goes to the following one.
  for (int i = 1; i <= 6; ++i) f.channel->send(i);  // capacity 4: items 1 and 2 are gone
  EXPECT_EQ(Fixture::queue(*cell)->wait(), "lagged 2");
  EXPECT_EQ(Fixture::queue(*cell)->wait(), "item 3");
  EXPECT_EQ(Fixture::queue(*cell)->wait(), "item 4");
}

TEST(SubscriptionCell, TheEndOfTheSenderEndsWaitingAndLaterStepsAfterWhatIsHeld) {
  Fixture f;
  auto cell = f.subscribe();
  f.channel->send(1);
  EXPECT_EQ(Fixture::queue(*cell)->wait(), "item 1");
  auto waiting = Fixture::queue(*cell);
  f.channel->send(2);
  EXPECT_EQ(waiting->wait(), "item 2");
  f.channel->send(3);
  *f.alive = false;
  EXPECT_EQ(Fixture::queue(*cell)->wait(), "item 3");  // still held: read before the end
  auto pending = Fixture::queue(*cell);                // seen by the periodic check
  EXPECT_EQ(pending->wait(), "closed");
  // The cell stores no closed state; a later step asks `source_alive` again and gets the same
  // answer.
  EXPECT_EQ(Fixture::queue(*cell)->wait(), "closed");
}

TEST(SubscriptionCell, ACancelledStepGivesItsTurnUpWithoutReading) {
  Fixture f;
  auto cell = f.subscribe();
  auto cancelled = Fixture::queue(*cell);
  auto next = Fixture::queue(*cell);
  // The step stays queued until the strand reaches it, then is dropped before any read, which
  // leaves item 5 to `next`.
  cancelled->cancel();
  f.channel->send(5);
  EXPECT_EQ(next->wait(), "item 5");
  EXPECT_EQ(cancelled->done.get_future().wait_for(0s), std::future_status::timeout);
  // Steps leave the queue before they are finished, so the count is settled once `next` has its
  // outcome.
  EXPECT_EQ(cell->waiting(), 0u);
}

TEST(SubscriptionCell, AQueuedStepKeepsTheCellAlive) {
  Fixture f;
  auto cell = f.subscribe();
  auto step = Fixture::queue(*cell);
  std::weak_ptr<SubscriptionCell<int>> weak = cell;
  // The queued step and the cell now own each other; taking the step off the queue breaks that
  // cycle.
  cell.reset();
  ASSERT_FALSE(weak.expired());
  f.channel->send(9);
  EXPECT_EQ(step->wait(), "item 9");
  // The strand task that finished the step may hold the cell a moment longer, so this polls for up
  // to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());  // once finished, nothing holds it
}

}  // namespace
}  // namespace morva::edge::ffi
