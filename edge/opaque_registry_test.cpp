/*
 * Checks the registry through plain deliveries, without a hand-over: fan-out by kind, ids, removal
 * of gone receivers, overflow and closing. Deliveries made on the test's own thread are queued
 * before deliver returns, so a receive with a zero timeout is enough to see them. One case
 * delivers from a second thread to a receiver that may already be waiting.
 */
#include "edge/opaque_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace morva::edge {
namespace {

using std::chrono::milliseconds;

TEST(OpaqueRegistry, FanOutByKind) {
  OpaqueSubscriberRegistry registry;
  auto [a_id, a] = registry.subscribe(7);
  auto [b_id, b] = registry.subscribe(7);
  auto [c_id, c] = registry.subscribe(8);
  EXPECT_EQ(a_id, 1u);
  EXPECT_EQ(c_id, 3u);
  const Bytes payload{1, 2};
  registry.deliver("sender", 7, payload);
  // Equality of deliveries leaves the hand-over out, so the nullptr only fills the field.
  EXPECT_EQ(a.recv_for(milliseconds(0)), (OpaqueDelivery{"sender", 7, payload, nullptr}));
  EXPECT_EQ(b.recv_for(milliseconds(0)), (OpaqueDelivery{"sender", 7, payload, nullptr}));
  EXPECT_FALSE(c.recv_for(milliseconds(0)));
  registry.deliver("sender", 9, payload);  // nobody: dropped without notice
  EXPECT_FALSE(a.recv_for(milliseconds(0)));
}

TEST(OpaqueRegistry, GoneReceiversAndUnsubscribe) {
  OpaqueSubscriberRegistry registry;
  auto kept = registry.subscribe(7);
  {
    // The receiver is this channel's only owner, so the end of the block leaves the registry with
    // an expired entry, still counted by size().
    auto dropped = registry.subscribe(7);
  }
  EXPECT_EQ(registry.size(), 2u);
  registry.deliver("s", 7, Bytes{});
  EXPECT_EQ(registry.size(), 1u);  // the dropped receiver's subscription went with the delivery

  EXPECT_FALSE(registry.unsubscribe(99));
  EXPECT_TRUE(registry.unsubscribe(kept.first));
  EXPECT_TRUE(kept.second.closed());
  auto again = registry.subscribe(7);
  EXPECT_EQ(again.first, 3u);  // never reused

  std::thread producer([&] { registry.deliver("late", 7, Bytes{5}); });
  // The five seconds are only an upper limit: the call returns once the item is there, even if it
  // came before the wait began.
  auto item = again.second.recv_for(milliseconds(5000));
  producer.join();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sender_key_id, "late");
}

TEST(OpaqueRegistry, FullChannelPushesOutItsOldestAndCounts) {
  OpaqueSubscriberRegistry registry;
  auto [id, bounded] = registry.subscribe(7, 2);
  auto [other_id, unbounded] = registry.subscribe(7);
  // Items 0 and 1 fill the bounded channel; 2, 3 and 4 each push out the oldest, so 0, 1 and 2 go,
  // the count is 3, and 3 and 4 remain.
  for (std::uint8_t i = 0; i < 5; ++i) registry.deliver("s", 7, Bytes{i});
  EXPECT_EQ(bounded.take_dropped(), 3u);
  EXPECT_EQ(bounded.take_dropped(), 0u);  // reported once
  EXPECT_EQ(bounded.recv_for(milliseconds(0))->payload, Bytes{3});
  EXPECT_EQ(bounded.recv_for(milliseconds(0))->payload, Bytes{4});
  EXPECT_FALSE(bounded.recv_for(milliseconds(0)));
  std::size_t held = 0;
  while (unbounded.recv_for(milliseconds(0))) ++held;
  EXPECT_EQ(held, 5u);
  EXPECT_EQ(unbounded.take_dropped(), 0u);
}

TEST(OpaqueRegistry, ChannelsCloseWhenTheRegistryGoes) {
  auto registry = std::make_unique<OpaqueSubscriberRegistry>();
  auto [id, receiver] = registry->subscribe(7);
  registry->deliver("s", 7, Bytes{1});
  registry.reset();
  EXPECT_TRUE(receiver.closed());
  EXPECT_TRUE(receiver.recv_for(milliseconds(0)));  // what was held is still drained
  EXPECT_FALSE(receiver.recv_for(milliseconds(0)));
}

}  // namespace
}  // namespace morva::edge
