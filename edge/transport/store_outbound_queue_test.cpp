// The store's queue behind the edge's view: a hold answers whether it held the row, and a row that
// a sweep moved first is no failure.
#include "edge/transport/store_outbound_queue.hpp"

#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

namespace store = persist::store;

TEST(StoreOutboundQueue, AHoldOnARowASweepMovedFirstIsNoFailure) {
  store::testing::DualBackends backends;
  for (const char* key : {"sender-a", "peer-b"}) store::testing::insert_fixture_key(backends.sqlite(), key);
  Timestamp now = Timestamp::from_unix_seconds(1'900'000'000);
  StoreOutboundQueue queue(store::sqlite_outbound_queue(
      std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &backends.sqlite()),
      [&] { return now; }));
  persist::records::queue_op::EnqueueOutbound row;
  row.sender_key_id = "sender-a";
  row.destination_key_id = "peer-b";
  row.message_type = "deliver";
  row.edge_schema_version = "1.0.0";
  row.envelope_bytes = {1, 2, 3};
  row.body_size_bytes = 3;
  row.max_attempts = 3;
  row.ttl_seconds = 10;
  row.initial_next_attempt_after = now;
  auto id = queue.enqueue_outbound(row);
  ASSERT_TRUE(id.has_value()) << id.error().text();

  ASSERT_EQ(queue.claim_pending_outbound(1, 30, "edge-1")->size(), 1u);
  auto held = queue.hold_outbound(*id, "edge-1", now);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_TRUE(*held);

  // Claimed again, then ended by the expiry sweep before the hold comes.
  ASSERT_EQ(queue.claim_pending_outbound(1, 30, "edge-1")->size(), 1u);
  now = now.checked_add(Duration::from_secs(11)).value();
  ASSERT_EQ(queue.sweep_ttl_expired(), 1);
  held = queue.hold_outbound(*id, "edge-1", now);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_FALSE(*held);
  EXPECT_EQ((*queue.outbound_status(*id))->status, persist::records::OutboundStatus::Abandoned);
}

}  // namespace
}  // namespace morva::edge
