// Two edges in one process over the in-memory transport, each with the real inbound pipeline:
// signed envelopes cross end to end and answers find their way back to the request that asked.
#include "edge/detector/dispatch.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/send_paths.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace morva::edge {
namespace {

using testing::digest_of;
using testing::FakeOutboundQueue;
using testing::MapChunkSource;
using testing::MemoryNetwork;
using testing::MemoryTransport;
using testing::one_worker_runtime;
using testing::run_on;
using testing::test_runtime;
using testing::TestIdentity;
using testing::worker_runs_during;
namespace ft = persist::federation::testing;

struct TwoEdges {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<MemoryNetwork> network = std::make_shared<MemoryNetwork>();
  TestIdentity alice_id{"alice", 11};
  TestIdentity bob_id{"bob", 12};
  std::shared_ptr<ft::FakeDirectory> directory = std::make_shared<ft::FakeDirectory>();
  std::shared_ptr<MapChunkSource> bob_chunks = std::make_shared<MapChunkSource>();
  std::shared_ptr<Edge> alice;
  std::shared_ptr<Edge> bob;
  ListenerTasks alice_tasks;
  ListenerTasks bob_tasks;

  explicit TwoEdges(std::shared_ptr<Runtime> on = test_runtime()) : runtime(std::move(on)) {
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
                                .with_blob_chunk_source(bob_chunks)
                                .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
    EXPECT_TRUE(built);
    return *built;
  }
  // What the outbound dispatcher does with a queued row: its bytes, unchanged, on a transport.
  void carry_next_row(Edge& from, std::size_t index) const {
    auto& queue = dynamic_cast<FakeOutboundQueue&>(from.outbound_queue());
    for (int i = 0; i < 1000; ++i) {
      {
        std::scoped_lock lock(queue.mutex);
        if (queue.rows.size() > index) {
          const auto row = queue.rows[index];
          auto sent =
              run_on(*runtime, from.transports().front()->send(row.destination_key_id, row.envelope_bytes));
          ASSERT_TRUE(sent);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no queued row " << index;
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

// A megabyte's costly steps run on the edges' envelope threads: while each is under way, the
// runtime's one worker runs another task (the proofs, links and timers of every other send would
// wait behind it there). In turn: the request's sealing, its verify and dispatch, the answer's
// sealing, the answer's verify.
TEST(TwoEdges, AMegabytesStepsRunOffTheRuntimesWorkers) {
  TwoEdges t(one_worker_runtime());
  t.bob->register_opaque_handler(
      5, std::make_shared<const OpaqueHandler>([](std::string_view, ByteView payload) {
        return wire::OpaqueResponse{5, 200, Bytes(payload.rbegin(), payload.rend())};
      }));
  Bytes payload(1 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto asked = asio::co_spawn(t.runtime->io_context(),
                              send_opaque_request(t.alice, "bob", 5, payload, std::chrono::seconds(120)),
                              asio::use_future);
  struct Step {
    const char* name;
    const Edge& on;
    std::uint64_t nth;  // of the tasks on that edge's envelope threads
  };
  for (const Step& step :
       {Step{"the request's sealing", *t.alice, 1}, Step{"the request's verify and dispatch", *t.bob, 1},
        Step{"the answer's sealing", *t.bob, 2}, Step{"the answer's verify", *t.alice, 2}})
    ASSERT_TRUE(worker_runs_during(*t.runtime, step.on.envelope_threads(), step.nth, step.name))
        << "the runtime's one worker ran nothing while " << step.name << " was under way";
  ASSERT_TRUE(morva::test::ends_within(asked, "the megabyte request"));
  auto answer = asked.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->payload, Bytes(payload.rbegin(), payload.rend()));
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

TEST(TwoEdges, ContentAndBlobChunksAnsweredByThePeerAsked) {
  TwoEdges t;
  const Bytes content{'h', 'e', 'l', 'l', 'o'};
  const wire::Digest32 content_sha = crypto::sha256(content);
  const wire::Digest32 blob = digest_of("blob");
  const Bytes chunk(300, 7);
  const wire::Digest32 chunk_sha = crypto::sha256(chunk);
  t.bob_chunks->chunks[{blob, chunk_sha}] = chunk;

  // Bob's host answers content fetches from its feed, as a host would.
  auto feed = t.bob->verified_feed_handle()->subscribe(t.bob->verified_feed_handle());
  std::thread host([&] {
    for (;;) {
      auto item = feed.recv_for(std::chrono::seconds(20));
      if (!item) return;
      const auto* fed = std::get_if<VerifiedFeedItem>(&*item);
      if (fed == nullptr || fed->envelope.message_type != wire::MessageType::ContentFetch) continue;
      auto asked = wire::read_body<wire::ContentFetch>(fed->envelope.body);
      ASSERT_TRUE(asked);
      // A body whose bytes miss the digest is dropped by Alice's pipeline; the true one counts.
      for (const Bytes& bytes : {Bytes{'l', 'i', 'e'}, content}) {
        auto reply = seal_envelope(*t.bob, wire::MessageType::ContentBody, fed->envelope.signing_key_id,
                                   json::to_value(wire::ContentBody{asked->sha256, bytes, std::nullopt}));
        ASSERT_TRUE(reply);
        ASSERT_TRUE(run_on(*t.runtime,
                           t.bob->transports().front()->send(fed->envelope.signing_key_id, reply->bytes)));
      }
      return;
    }
  });
  auto fetched = run_on(*t.runtime, fetch_content(t.alice, "bob", content_sha, std::chrono::seconds(20)));
  host.join();
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(std::holds_alternative<content_answer::Content>(*fetched));
  EXPECT_EQ(std::get<content_answer::Content>(*fetched).bytes, content);

  // Bob's chunk responder queues its answer; carried over, it completes Alice's fetch. A chunk
  // Bob does not hold is a miss, not a time-out.
  auto chunk_fetch = std::async(std::launch::async, [&] {
    return run_on(*t.runtime, fetch_blob_chunk(t.alice, "bob", blob, chunk_sha, std::chrono::seconds(20)));
  });
  t.carry_next_row(*t.bob, 0);
  auto got = chunk_fetch.get();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(std::holds_alternative<chunk_answer::Chunk>(*got));
  EXPECT_EQ(std::get<chunk_answer::Chunk>(*got).bytes, chunk);

  auto miss_fetch = std::async(std::launch::async, [&] {
    return run_on(*t.runtime,
                  fetch_blob_chunk(t.alice, "bob", blob, digest_of("absent"), std::chrono::seconds(20)));
  });
  t.carry_next_row(*t.bob, 1);
  auto miss = miss_fetch.get();
  ASSERT_TRUE(miss) << miss.error().message();
  EXPECT_TRUE(std::holds_alternative<chunk_answer::Miss>(*miss));
}

}  // namespace
}  // namespace morva::edge
