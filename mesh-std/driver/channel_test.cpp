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

}  // namespace
}  // namespace morva::mesh
