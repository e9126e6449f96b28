/*
 * Runs DurableIntake against both of its memories and checks queue_answer_again on its own. A
 * map-backed queue stands for a store that remembers messages, while the support library's fake
 * queue leaves the intake to its own maps. A fixture wires either queue to an intake with a
 * hand-driven clock and turns each take into a short string, so one test body states the same
 * expectations for both memories. No test subscribes to a kind, so what is checked is who
 * remembers a message and its answer, not the delivery of events.
 */
#include "edge/durable_intake.hpp"

#include "base/test_rows.hpp"
#include "edge/edge_test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace morva::edge {
namespace {

namespace rec = persist::records;
using testing::digest_of;

// A queue whose store remembers durable messages (here, a map that outlives the intakes).
class RememberingQueue final : public EdgeOutboundQueue {
 public:
  // The value stays nullopt until an answer is recorded, so a repeat can tell "taken" from "taken
  // and answered".
  std::map<std::pair<std::string, persist::store::DurableMessageId>, std::optional<std::string>> taken;
  // A later take of the same body overwrites the id, so an answer, which names only the body, goes
  // to the newest message.
  std::map<std::pair<std::string, rec::Sha256Bytes>, persist::store::DurableMessageId> latest;
  std::vector<std::int64_t> limits;  // retention and per-sender limit of each take
  bool fails = false;

  Result<std::string> enqueue_outbound(const rec::queue_op::EnqueueOutbound&) override { return "q"; }
  Result<std::optional<rec::OutboundQueueRow>> outbound_status(std::string_view) override {
    return std::optional<rec::OutboundQueueRow>();
  }
  // True sends the intake's take and answered down their store branch, past its own maps.
  bool remembers_durable_messages() const override { return true; }
  Result<persist::store::DurableTake> take_durable_message(std::string_view, std::string_view sender,
                                                           const persist::store::DurableMessageId& id,
                                                           const rec::Sha256Bytes& body,
                                                           const persist::store::DurableEvent&,
                                                           std::int64_t retention,
                                                           std::int64_t per_sender) override {
    // Fails before anything is written, so a failed take leaves the message untaken and limits
    // unchanged.
    if (fails) return std::unexpected(EdgeError::persist("database is locked"));
    // Recorded but not applied: these maps drop nothing by age or count. A repeat sets it too.
    limits = {retention, per_sender};
    auto [it, fresh] = taken.try_emplace({std::string(sender), id});
    if (!fresh)
      return persist::store::DurableTake{persist::store::DurableTake::Kind::Repeat, it->second, false};
    // Reached by new messages only, so a repeat of an older message does not become the latest for
    // its body.
    latest[{std::string(sender), body}] = id;
    return persist::store::DurableTake{};
  }
  Result<std::vector<persist::store::WaitingDurableEvent>> sweep_durable_intake(std::string_view,
                                                                                std::int64_t,
                                                                                std::int64_t) override {
    return std::vector<persist::store::WaitingDurableEvent>{};
  }
  Result<void> answer_durable_message(std::string_view, std::string_view sender, const rec::Sha256Bytes& body,
                                      std::string_view answer) override {
    // An unknown sender and body is a success that changes nothing, the same result the intake's
    // own memory gives.
    auto it = latest.find({std::string(sender), body});
    if (it != latest.end()) taken[{std::string(sender), it->second}] = std::string(answer);
    return {};
  }
};

// Members are destroyed in reverse order, so the intake goes before the registry it refers to and
// the time its clock reads. The clock holds this, so the object must stay where it was built.
struct Intake {
  std::int64_t now = 1'700'000'000;
  std::shared_ptr<EdgeOutboundQueue> queue = std::make_shared<testing::FakeOutboundQueue>();  // no memory
  OpaqueSubscriberRegistry subscribers;
  std::unique_ptr<DurableIntake> intake;
  explicit Intake(std::shared_ptr<EdgeOutboundQueue> store = nullptr) {
    if (store) queue = std::move(store);
    intake = std::make_unique<DurableIntake>(queue, "me", subscribers, DurableIntake::Settings{60, 2, 30},
                                             [this] { return Timestamp::from_unix_seconds(now); });
  }
  // "new", "repeat" or "repeat answered by <id>"; message `n` of `sender`.
  std::string take(std::string_view sender, std::uint8_t n, std::string_view body = "a") {
    // The body digest is passed apart from the payload, so messages 1 and 2 share a digest by
    // default while their ids differ.
    auto taken = intake->take(sender, wire::Nonce{n}, digest_of(body), 1, Bytes{n});
    if (!taken) return "failed: " + taken.error().text();
    if (taken->kind == DurableIntake::Take::Kind::Taken) return "new";
    return taken->answer_queue_id ? "repeat answered by " + *taken->answer_queue_id : "repeat";
  }
  void answered(std::string_view peer, std::string_view body, const std::string& id) {
    EXPECT_TRUE(intake->answered(peer, digest_of(body), id));
  }
};

struct IntakeMemoryCase {
  const char* name;
  bool remembered;  // the store keeps the memory
};

// A function-local static is built on first call, so both uses in the suite's instantiation get
// the same finished vector whatever the initialisation order.
const std::vector<IntakeMemoryCase>& intake_memory_cases() {
  static const std::vector<IntakeMemoryCase> cases = {
      {"its own memory", false},
      {"the store's memory", true},
  };
  return cases;
}

class DurableIntakeMemories : public ::testing::TestWithParam<IntakeMemoryCase> {};

TEST_P(DurableIntakeMemories, KnowsAMessageBySenderAndIdWithItsAnswer) {
  const IntakeMemoryCase& c = GetParam();
  auto shared_store = std::make_shared<RememberingQueue>();
  RememberingQueue& store = *shared_store;
  Intake t(c.remembered ? shared_store : nullptr);
  EXPECT_EQ(t.take("alice", 1), "new");
  EXPECT_EQ(t.take("alice", 1), "repeat");
  EXPECT_EQ(t.take("alice", 2), "new");  // one payload sent twice: two messages
  t.answered("carol", "a", "q-x");       // nothing taken from carol: not kept
  t.answered("alice", "a", "q-1");       // answers the latest message with that body
  EXPECT_EQ(t.take("alice", 2), "repeat answered by q-1");
  // Message 1 has the same body but was not the latest, so q-1 went to message 2 alone. This
  // repeat must not make it the latest either, or q-2 below would land on it.
  EXPECT_EQ(t.take("alice", 1), "repeat");
  t.answered("alice", "a", "q-2");  // the answer queued again replaces it
  EXPECT_EQ(t.take("alice", 2), "repeat answered by q-2");
  if (!c.remembered) return;
  // The store's memory outlives the edge, and is asked with the row lifetime and the per-sender
  // bound.
  Intake restarted(shared_store);
  // The new intake starts with empty maps of its own, so the answer can only come from the shared
  // queue.
  EXPECT_EQ(restarted.take("alice", 2), "repeat answered by q-2");
  EXPECT_EQ(store.limits, (std::vector<std::int64_t>{60, 2}));
  store.fails = true;
  EXPECT_EQ(restarted.take("alice", 3), "failed: database is locked");
}

INSTANTIATE_TEST_SUITE_P(Rows, DurableIntakeMemories, ::testing::ValuesIn(intake_memory_cases()),
                         morva::test::row_names(intake_memory_cases(), &IntakeMemoryCase::name));

TEST(DurableIntake, ItsOwnMemoryKeepsTheRetentionAndCapacity) {
  Intake t;
  EXPECT_EQ(t.take("alice", 1), "new");
  EXPECT_EQ(t.take("bob", 1), "new");    // the sender is part of the message's identity
  EXPECT_EQ(t.take("carol", 1), "new");  // fills the memory: alice's entry goes
  // The capacity of 2 counts all senders together here; bob's entry makes room in turn.
  EXPECT_EQ(t.take("alice", 1), "new");  // forgotten for room; now held again
  t.now += 60;
  EXPECT_EQ(t.take("alice", 1), "repeat");  // recorded exactly at the cut-off: still held
  t.now += 1;
  // Age 61 against a retention of 60. The repeat at age 60 did not renew the entry, or this would
  // be a repeat too.
  EXPECT_EQ(t.take("alice", 1), "new");  // past the retention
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
  // The status is set on the first row each time, so each pass copies that row, not the copy made
  // before.
  for (auto sent : {rec::OutboundStatus::Delivered, rec::OutboundStatus::Abandoned}) {
    queue.set_status(first, sent);
    auto again = queue_answer_again(queue, first);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, first);
    EXPECT_EQ(queue.rows.back().envelope_bytes, row.envelope_bytes);
    EXPECT_EQ(queue.rows.back().destination_key_id, "alice");
  }
  // The first row plus one copy for each of the two sent states; the calls made while it was
  // pending or sending added none.
  EXPECT_EQ(queue.rows.size(), 3u);
  EXPECT_FALSE(queue_answer_again(queue, "q-none"));
}

}  // namespace
}  // namespace morva::edge
