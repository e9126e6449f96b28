#include "mesh-std/driver/channel.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

TEST(Channel, EmptySendersCopyAndReportClosed) {
  Sender<int> empty;
  Sender<int> copy = empty;  // must not touch a missing state
  EXPECT_FALSE(copy.valid());
  EXPECT_EQ(copy.try_send(1), SendResult::Closed);
}

TEST(Channel, LastSenderGoneClosesTheReceiver) {
  auto [tx, rx] = make_channel<int>(2);
  {
    Sender<int> second = tx;
    EXPECT_EQ(second.try_send(7), SendResult::Sent);
  }
  tx.reset();
  Received<int> first = rx.try_recv();
  ASSERT_TRUE(first.value.has_value());
  EXPECT_EQ(*first.value, 7);
  EXPECT_TRUE(rx.try_recv().closed);
}

// A producer waits for room only on a full channel: the pop that makes room there wakes it, and
// so does the receiver's close; pops from a channel with room to spare wake nobody.
TEST(Channel, PopsWakeAProducerOnlyWhenTheyMakeRoom) {
  auto [tx, rx] = make_channel<int>(2);
  int woken = 0;
  tx.set_on_pop([&] { ++woken; });
  ASSERT_EQ(tx.try_send(1), SendResult::Sent);
  EXPECT_TRUE(rx.try_recv().value);
  EXPECT_EQ(woken, 0);
  ASSERT_EQ(tx.try_send(2), SendResult::Sent);
  ASSERT_EQ(tx.try_send(3), SendResult::Sent);
  EXPECT_EQ(tx.try_send(4), SendResult::Full);
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(2));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(3));
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(rx.try_recv().value);
  EXPECT_EQ(woken, 1);
  rx.close();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(tx.try_send(5), SendResult::Closed);
}

// What the consumer's own thread sends past the capacity queues in order behind the rest, and
// the others still find the channel full until it is drained below its capacity.
TEST(Channel, SendNowGoesPastTheCapacityWhileOthersStillMeetTheBound) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_EQ(tx.try_send(1), SendResult::Sent);
  ASSERT_EQ(tx.try_send(2), SendResult::Sent);
  EXPECT_EQ(tx.send_now(3), SendResult::Sent);
  EXPECT_EQ(tx.free_places(), 0U);
  EXPECT_EQ(tx.send_until(4, std::chrono::steady_clock::now()), SendResult::Full);
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(1));
  EXPECT_EQ(tx.try_send(4), SendResult::Full);
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(2));
  EXPECT_EQ(tx.try_send(4), SendResult::Sent);
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(3));
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(4));
  rx.close();
  EXPECT_EQ(tx.send_now(5), SendResult::Closed);
}

// A notice named by its value is kept however full the channel is, once while it waits: a full
// channel of 16 loses none of 40 interfaces' notices, told three times each, and one taken may
// be told again.
TEST(Channel, DistinctNoticesAreNeverLostAndWaitOnceEach) {
  auto [tx, rx] = make_channel<int>(16);
  for (int round = 0; round < 3; ++round)
    for (int id = 0; id < 40; ++id) ASSERT_EQ(tx.send_distinct(id), SendResult::Sent);
  EXPECT_EQ(tx.try_send(99), SendResult::Full) << "the bound still holds for other sends";
  for (int id = 0; id < 40; ++id) EXPECT_EQ(rx.try_recv().value, std::optional<int>(id));
  EXPECT_FALSE(rx.try_recv().value);
  EXPECT_EQ(tx.send_distinct(7), SendResult::Sent);
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(7));
  rx.close();
  EXPECT_EQ(tx.send_distinct(7), SendResult::Closed);
}

}  // namespace
}  // namespace morva::mesh
