// Two edges in one process over the in-memory transport, each with the real inbound pipeline:
// signed envelopes cross end to end and answers find their way back to the request that asked.
#include <gtest/gtest.h>

#include "edge/detector/dispatch.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/send_paths.hpp"

namespace morva::edge {
namespace {

using namespace testing;
namespace ft = persist::federation::testing;

struct TwoEdges {
  std::shared_ptr<Runtime> runtime = test_runtime();
  std::shared_ptr<MemoryNetwork> network = std::make_shared<MemoryNetwork>();
  TestIdentity alice_id{"alice", 11};
  TestIdentity bob_id{"bob", 12};
  std::shared_ptr<ft::FakeDirectory> directory = std::make_shared<ft::FakeDirectory>();
  std::shared_ptr<Edge> alice;
  std::shared_ptr<Edge> bob;
  ListenerTasks alice_tasks;
  ListenerTasks bob_tasks;

  TwoEdges() {
    directory->keys.push_back(alice_id.row());
    directory->keys.push_back(bob_id.row());
    alice = make(alice_id);
    bob = make(bob_id);
    alice_tasks = spawn_listeners(alice, *runtime);
    bob_tasks = spawn_listeners(bob, *runtime);
    for (auto& l : alice_tasks.listeners) l.get();  // attached to the network
    for (auto& l : bob_tasks.listeners) l.get();
  }
  ~TwoEdges() {
    network->detach_all();  // the last senders go: both loops end
    alice_tasks.run.get();
    bob_tasks.run.get();
  }
  std::shared_ptr<Edge> make(const TestIdentity& id) const {
    auto built = build_edge(EdgeBuilder()
                                .with_directory(directory)
                                .with_outbound_queue(std::make_shared<FakeOutboundQueue>())
                                .with_local_signer(id.identity)
                                .with_transport(std::make_shared<MemoryTransport>(network, id.key_id))
                                .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
    EXPECT_TRUE(built);
    return *built;
  }
};

TEST(TwoEdges, OpaqueRequestAnsweredByTheRecipientsHandler) {
  TwoEdges t;
  t.bob->register_opaque_handler(
      42, std::make_shared<const OpaqueHandler>([](std::string_view sender, ByteView payload) {
        Bytes echoed(sender.begin(), sender.end());
        echoed.insert(echoed.end(), payload.begin(), payload.end());
        return wire::OpaqueResponse{42, 200, echoed};
      }));
  auto answer =
      run_on(*t.runtime, send_opaque_request(t.alice, "bob", 42, Bytes{'!'}, std::chrono::seconds(20)));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->payload, (Bytes{'a', 'l', 'i', 'c', 'e', '!'}));
  EXPECT_EQ(t.bob->metrics().snapshot().envelopes_received_total.at("OpaqueRequest"), 1u);
  EXPECT_EQ(t.alice->metrics().snapshot().envelopes_received_total.at("OpaqueResponse"), 1u);

  // No handler for the kind: a normal answer, not an error.
  auto unknown = run_on(*t.runtime, send_opaque_request(t.alice, "bob", 7, {}, std::chrono::seconds(20)));
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(unknown->status, 501);
}

TEST(TwoEdges, SignedEnvelopeThroughTheInboundEntryAndTheFeed) {
  TwoEdges t;
  auto feed = t.bob->verified_feed_handle()->subscribe(t.bob->verified_feed_handle());
  // Alice's envelope to Bob, handed to Bob's inbound entry as a host would.
  auto sealed = seal_envelope(*t.alice, wire::MessageType::OpaqueEvent, "bob",
                              json::to_value(wire::OpaqueEvent{3, {1}}));
  ASSERT_TRUE(sealed);
  auto [id, events] = t.bob->subscribe_opaque(3);
  EXPECT_EQ(run_on(*t.runtime, dispatch_inbound_bytes(t.bob, sealed->bytes, "http")),
            InboundOutcome::Received);
  EXPECT_EQ(run_on(*t.runtime, dispatch_inbound_bytes(t.bob, sealed->bytes, "http")),
            InboundOutcome::VerifyFailed);
  auto delivered = events.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->sender_key_id, "alice");
  EXPECT_EQ(delivered->payload, Bytes{1});
  auto item = feed.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(item);
  const auto& fed = std::get<VerifiedFeedItem>(*item);
  EXPECT_EQ(fed.envelope.signing_key_id, "alice");
  EXPECT_EQ(fed.transport_id, "http");
  EXPECT_EQ(fed.body_sha256, sealed->body_sha256);
}

TEST(TwoEdges, DurableEventQueuedThenCarriedToTheSubscriber) {
  TwoEdges t;
  auto [id, events] = t.bob->subscribe_opaque(9);
  auto queued = send_opaque_event(*t.alice, "bob", 9, Bytes{5, 6});
  ASSERT_TRUE(queued) << queued.error().message();
  auto& queue = dynamic_cast<FakeOutboundQueue&>(t.alice->outbound_queue());
  ASSERT_EQ(queue.rows.size(), 1u);
  // What the outbound dispatcher does with the row: its bytes, unchanged, on a transport.
  auto sent = run_on(*t.runtime, t.alice->transports().front()->send("bob", queue.rows[0].envelope_bytes));
  ASSERT_TRUE(sent);
  auto delivered = events.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->sender_key_id, "alice");
  EXPECT_EQ(delivered->kind, 9u);
  EXPECT_EQ(delivered->payload, (Bytes{5, 6}));
}

}  // namespace
}  // namespace morva::edge
