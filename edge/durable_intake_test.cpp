#include "edge/durable_intake.hpp"

#include "edge/edge_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

namespace rec = persist::records;
using testing::digest_of;

struct Intake {
  std::int64_t now = 1'700'000'000;
  DurableIntake intake{60, 2, [this] { return Timestamp::from_unix_seconds(now); }};
  // "new", "repeat" or "repeat answered by <id>".
  std::string take(std::string_view sender, std::string_view body) {
    auto repeat = intake.take(sender, digest_of(body));
    if (!repeat) return "new";
    return repeat->answer_queue_id ? "repeat answered by " + *repeat->answer_queue_id : "repeat";
  }
};

TEST(DurableIntake, RemembersTakenMessagesAndTheirAnswersWithinRetentionAndCapacity) {
  Intake t;
  EXPECT_EQ(t.take("alice", "a"), "new");
  EXPECT_EQ(t.take("alice", "a"), "repeat");
  EXPECT_EQ(t.take("bob", "a"), "new");               // the sender is part of the message's identity
  t.intake.answered("carol", digest_of("a"), "q-x");  // nothing taken from carol: not kept
  EXPECT_EQ(t.take("carol", "a"), "new");             // fills the memory: alice's entry goes
  t.intake.answered("bob", digest_of("a"), "q-1");
  EXPECT_EQ(t.take("bob", "a"), "repeat answered by q-1");
  t.intake.answered("bob", digest_of("a"), "q-2");  // the answer queued again replaces it
  EXPECT_EQ(t.take("bob", "a"), "repeat answered by q-2");
  EXPECT_EQ(t.take("alice", "a"), "new");  // forgotten for room; now held again

  t.now += 60;
  EXPECT_EQ(t.take("alice", "a"), "repeat");  // recorded exactly at the cut-off: still held
  t.now += 1;
  EXPECT_EQ(t.take("alice", "a"), "new");  // past the retention
}

TEST(DurableIntake, AnswerAgainCopiesASentRowAndLeavesAWaitingOne) {
  testing::FakeOutboundQueue queue;
  rec::queue_op::EnqueueOutbound row;
  row.sender_key_id = "edge";
  row.destination_key_id = "alice";
  row.message_type = "OpaqueEvent";
  row.envelope_bytes = Bytes{'{', '}'};
  row.body_sha256 = digest_of("ack");
  row.max_attempts = 10;
  row.ttl_seconds = DURABLE_ROW_TTL_SECS;
  const std::string first = *queue.enqueue_outbound(row);
  EXPECT_EQ(queue_answer_again(queue, first), first);  // still pending
  queue.set_status(first, rec::OutboundStatus::Sending);
  EXPECT_EQ(queue_answer_again(queue, first), first);
  for (auto sent : {rec::OutboundStatus::Delivered, rec::OutboundStatus::Abandoned}) {
    queue.set_status(first, sent);
    auto again = queue_answer_again(queue, first);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, first);
    EXPECT_EQ(queue.rows.back().envelope_bytes, row.envelope_bytes);
    EXPECT_EQ(queue.rows.back().destination_key_id, "alice");
  }
  EXPECT_EQ(queue.rows.size(), 3u);
  EXPECT_FALSE(queue_answer_again(queue, "q-none"));
}

}  // namespace
}  // namespace morva::edge
