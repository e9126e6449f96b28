// The store-and-forward queue's limits: the byte budget (oldest of the whole queue first, ties by
// destination order), the per-destination count, the time to live, and draining.
#include "edge/transport/store_and_forward.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

struct Clocked {
  std::uint64_t now = 1'000'000;
  StoreAndForward::Clock clock() {
    return [this] { return now; };
  }
};

Bytes bytes(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

TEST(StoreAndForward, ByteBudgetEvictsTheOldestOfTheWholeQueue) {
  Clocked t;
  StoreAndForward q(0, 10, 0, t.clock());
  ASSERT_TRUE(q.queue("b", bytes(4, 1)));  // same time as the next: "a" sorts first
  ASSERT_TRUE(q.queue("a", bytes(4, 2)));
  t.now += 1;
  ASSERT_TRUE(q.queue("b", bytes(4, 3)));  // 12 > 10: a's entry goes
  EXPECT_EQ(q.pending_count("a"), 0u);
  EXPECT_EQ(q.pending_count("b"), 2u);
  EXPECT_EQ(q.total_bytes(), 8u);

  auto refused = q.queue("c", bytes(11, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::Refused);
  EXPECT_EQ(refused.error().text(), "envelope too large for store-and-forward: 11 bytes > total budget 10");
  EXPECT_EQ(q.total_bytes(), 8u);
  ASSERT_TRUE(q.queue("c", bytes(10, 5)));  // exactly the budget: everything else goes
  EXPECT_EQ(q.pending_count("b"), 0u);
  EXPECT_EQ(q.drain("c", 5), std::vector<Bytes>{bytes(10, 5)});
  EXPECT_EQ(q.total_bytes(), 0u);
}

TEST(StoreAndForward, PerDestinationLimitAndDrainOrder) {
  Clocked t;
  StoreAndForward q(std::nullopt, std::nullopt, std::nullopt, t.clock());
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(q.queue("peer", bytes(1, static_cast<std::uint8_t>(i))));
  EXPECT_EQ(q.pending_count("peer"), 256u);
  EXPECT_TRUE(q.drain("peer", 0).empty());
  auto first = q.drain("peer", 2);
  EXPECT_EQ(first, (std::vector<Bytes>{bytes(1, 1), bytes(1, 2)}));  // entry 0 was evicted
  EXPECT_EQ(q.drain("peer", 1000).size(), 254u);
  EXPECT_EQ(q.pending_count("peer"), 0u);
  EXPECT_TRUE(q.drain("nobody", 3).empty());
  EXPECT_EQ(q.total_bytes(), 0u);
}

TEST(StoreAndForward, TimeToLive) {
  Clocked t;
  StoreAndForward q(0, 1000, 10, t.clock());
  ASSERT_TRUE(q.queue("p", bytes(3, 1)));
  t.now += 10'000;  // exactly the age limit: kept
  ASSERT_TRUE(q.queue("p", bytes(3, 2)));
  t.now += 1;                           // the first is now older than 10 s
  EXPECT_EQ(q.pending_count("p"), 2u);  // counting runs no expiry
  EXPECT_EQ(q.drain("p", 10), std::vector<Bytes>{bytes(3, 2)});
  EXPECT_EQ(q.total_bytes(), 0u);

  StoreAndForward forever(0, 1000, 0, t.clock());
  ASSERT_TRUE(forever.queue("p", bytes(3, 1)));
  t.now += 1'000'000'000;
  EXPECT_EQ(forever.drain("p", 10).size(), 1u);
}

}  // namespace
}  // namespace morva::edge
