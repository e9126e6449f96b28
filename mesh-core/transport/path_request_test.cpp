// Path requests: building, the repeat guard, discovery retries, and the answers to received ones.
#include "mesh-core/transport/transport_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

using testing::dest;
using testing::events_of;
using testing::id16;
using testing::make_destination;

// Milliseconds. The tests write their times as offsets from it, so an offset can be read directly
// against the guard, delay and expiry intervals.
constexpr TimeMs PATH_T0 = 3000000;

struct TransportPathRequests : ::testing::Test {
  // Replaces the transport together with its storage, so paths, guards, pending discoveries and
  // local clients set before the call are gone after it. Tests that need transport enabled call it
  // first and fill the tables afterwards. The random source is left as it is.
  void build(bool enable_transport) {
    TransportConfig config;
    config.enable_transport = enable_transport;
    auto owned = std::make_unique<MemoryStorage>();
    // The transport owns the storage. The raw pointer is taken before the move, and is good only
    // until the next build destroys that transport.
    storage = owned.get();
    transport = std::make_unique<Transport>(config, id16(0xEE), std::move(owned));
    // A local client's request is passed on by walking these names, so they decide which
    // interfaces can receive it.
    transport->interface_names() = {{1, "eth"}, {2, "radio"}, {3, "client"}, {4, "client2"}};
  }
  TransportPathRequests() { build(false); }

  // A received path request for `wanted`: destination, [requester's id,] tag.
  Bytes request_frame(const DestinationHash& wanted, std::uint8_t tag, std::size_t length = 32) {
    Bytes payload(wanted.bytes.begin(), wanted.bytes.end());
    // A length of 32 leaves only the 16 destination bytes here. A length of 48 grows them to 32,
    // with 0x99 filling the requester's id. The tag then takes the last 16 bytes, where the
    // handler reads it whatever lies between. A length below 32 would cut into the destination.
    payload.resize(length - 16, 0x99);
    payload.insert(payload.end(), 16, tag);
    Packet p;
    p.destination_type = DestinationType::Plain;
    p.destination_hash = transport->path_request_destination();
    p.data = PacketData(std::move(payload));
    return *p.pack_to_vec();
  }

  // Taking the actions empties the queue, so each call shows only what was queued since the one
  // before.
  std::vector<TransportAction> actions() { return transport->take_actions(); }

  DeterministicRandomSource random{5};
  MemoryStorage* storage = nullptr;
  std::unique_ptr<Transport> transport;
};

TEST_F(TransportPathRequests, RequestLayoutAndRepeatGuard) {
  const std::array<std::uint8_t, 16> tag{7, 7, 7};
  ASSERT_TRUE(transport->request_path(dest(1), tag, PATH_T0));
  // One millisecond inside the 20000 ms guard: the call reports success but sends nothing. It does
  // not renew the guard either, which is why the request at 20000, counted from the first one,
  // goes out again.
  ASSERT_TRUE(transport->request_path(dest(1), tag, PATH_T0 + 19999));
  auto sent = actions();
  ASSERT_EQ(sent.size(), 1U);
  const Packet request = *Packet::unpack(std::get<TransportAction::Broadcast>(sent[0].kind).bytes);
  EXPECT_EQ(request.destination_type, DestinationType::Plain);
  EXPECT_EQ(request.header_type, HeaderType::Header1);
  const ByteView payload = request.data.as_slice();
  ASSERT_EQ(payload.size(), 32U);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 16), Bytes(16, 1));
  EXPECT_EQ(Bytes(payload.begin() + 16, payload.end()), Bytes(tag.begin(), tag.end()));
  ASSERT_TRUE(transport->request_path(dest(1), tag, PATH_T0 + 20000));
  EXPECT_EQ(actions().size(), 1U);

  // The fresh storage has no record of the request at PATH_T0 + 20000. With that record kept, the
  // earlier time used next would count as zero elapsed and be held back by the guard.
  build(true);
  ASSERT_TRUE(transport->request_path(dest(1), tag, PATH_T0));
  sent = actions();
  const Packet with_id = *Packet::unpack(std::get<TransportAction::Broadcast>(sent[0].kind).bytes);
  // With transport enabled the payload is 16 bytes of destination, 16 of this node's identity hash
  // and 16 of tag.
  ASSERT_EQ(with_id.data.size(), 48U);
  EXPECT_EQ(Bytes(with_id.data.as_slice().begin() + 16, with_id.data.as_slice().begin() + 32),
            Bytes(16, 0xEE));
}

TEST_F(TransportPathRequests, DiscoveryRequestsAreRetriedEveryFiveSecondsUntilExpiry) {
  build(true);
  // An empty pending list returns before the check time is written. Had it been written here, the
  // call 1000 ms later would come too early and send nothing.
  transport->retry_discovery_path_requests(PATH_T0, random);  // nothing pending: check time unchanged
  storage->set_discovery_path_request(dest(1), DiscoveryPathRequest{2, PATH_T0 + 6000});
  storage->set_discovery_path_request(dest(2), DiscoveryPathRequest{1, PATH_T0 + 1000});
  transport->retry_discovery_path_requests(PATH_T0 + 1000, random);  // dest 2 expires exactly now
  auto sent = actions();
  ASSERT_EQ(sent.size(), 1U);
  const auto& retry = std::get<TransportAction::BroadcastExcept>(sent[0].kind);
  EXPECT_EQ(retry.except, 2U);
  EXPECT_EQ(Packet::unpack(retry.bytes)->data.size(), 48U);
  // Destination 1 still has one millisecond to live, so only the retry interval, 4999 ms after the
  // last retry, keeps this call silent.
  transport->retry_discovery_path_requests(PATH_T0 + 5999, random);
  EXPECT_TRUE(actions().empty());
  transport->retry_discovery_path_requests(PATH_T0 + 6000, random);  // due, but dest 1 has expired
  EXPECT_TRUE(actions().empty());
}

TEST_F(TransportPathRequests, ShortAndRepeatedRequestsAreIgnored) {
  // A request for a local destination leaves an event even with nothing cached, which gives the
  // test something to count.
  transport->local_destinations().insert(dest(1));
  Bytes short_frame = request_frame(dest(1), 1);
  // The tag ends the frame, so this leaves a 31-byte payload, one short of the minimum. It is
  // dropped before its tag is recorded.
  short_frame.pop_back();
  ASSERT_TRUE(transport->handle_inbound(1, short_frame, PATH_T0));
  EXPECT_TRUE(transport->take_events().empty());

  ASSERT_TRUE(transport->handle_inbound(1, request_frame(dest(1), 2, 48), PATH_T0));
  // The duplicate key is built from the destination and the tag alone, so neither the other
  // interface nor the absent requester's id makes this request new.
  ASSERT_TRUE(transport->handle_inbound(2, request_frame(dest(1), 2, 32), PATH_T0));  // same tag elsewhere
  ASSERT_TRUE(transport->handle_inbound(1, request_frame(dest(1), 3), PATH_T0));
  const auto asked = events_of<TransportEvent::PathRequestReceived>(transport->take_events());
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[0].interface, 1U);
  EXPECT_EQ(transport->stats().total, 0U);
}

TEST_F(TransportPathRequests, LocalClientIsAnsweredFromTheCacheAtOnce) {
  transport->local_client_interfaces() = {3};
  auto d = make_destination(random);
  const DestinationHash& hash = d.destination.destination_hash;
  Bytes cached = d.announce(PATH_T0, random);
  // The second byte of a packed frame is its hop count. The cached announce says 2, and the answer
  // to the client adds one to give 3.
  cached[1] = 2;
  storage->cache_announce(hash, cached);
  ASSERT_TRUE(transport->handle_inbound(3, request_frame(hash, 1), PATH_T0));
  const auto sent = actions();
  ASSERT_EQ(sent.size(), 1U);
  const auto& answer = std::get<TransportAction::SendOnInterface>(sent[0].kind);
  EXPECT_EQ(answer.interface, 3U);
  const Packet announce = *Packet::unpack(answer.bytes);
  EXPECT_EQ(announce.hops, 3);
  // The cache answer for a local client is chosen before the check for enabled transport, so this
  // node puts its own id in as transport id although transport is off here.
  EXPECT_EQ(announce.header_type, HeaderType::Header2);
  EXPECT_EQ(announce.transport_id, id16(0xEE));
  EXPECT_EQ(transport->stats().packets_sent, 0U);
}

TEST_F(TransportPathRequests, LocalClientRequestIsPassedOnToTheNetwork) {
  transport->local_client_interfaces() = {3, 4};
  ASSERT_TRUE(transport->handle_inbound(3, request_frame(dest(5), 1), PATH_T0));
  const auto sent = actions();
  // Of the four interfaces, 3 is the asker and 4 is another local client. Both are skipped,
  // leaving 1 and 2.
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(sent[0].kind).interface, 1U);
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(sent[1].kind).interface, 2U);
  // The request is packed again as it came, with no identity hash inserted and the tag unchanged.
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(sent[0].kind).bytes, request_frame(dest(5), 1));

  // A request from the network for an unknown destination is left alone without transport.
  ASSERT_TRUE(transport->handle_inbound(1, request_frame(dest(6), 1), PATH_T0));
  EXPECT_TRUE(actions().empty());
}

TEST_F(TransportPathRequests, OneDiscoveryEntryPerDestinationButEveryNewTagIsPassedOn) {
  build(true);
  transport->local_client_interfaces() = {3};
  ASSERT_TRUE(transport->handle_inbound(1, request_frame(dest(5), 1), PATH_T0));
  ASSERT_TRUE(transport->handle_inbound(2, request_frame(dest(5), 2), PATH_T0 + 10));
  const auto entry = storage->discovery_path_request(dest(5));
  ASSERT_TRUE(entry.has_value());
  // The second request finds the entry pending and leaves it alone, so the requester and the
  // expiry stay those of the first: PATH_T0 + 30000, not 30010.
  EXPECT_EQ(entry->requesting_interface, 1U);
  EXPECT_EQ(entry->expires, PATH_T0 + 30000);
  const auto sent = actions();
  ASSERT_EQ(sent.size(), 4U);  // per request: all but the arrival interface, and the local client
  const auto& rediscovery = std::get<TransportAction::BroadcastExcept>(sent[0].kind);
  EXPECT_EQ(rediscovery.except, 1U);
  const Packet request = *Packet::unpack(rediscovery.bytes);
  ASSERT_EQ(request.data.size(), 48U);
  EXPECT_EQ(Bytes(request.data.as_slice().begin() + 16, request.data.as_slice().begin() + 32),
            Bytes(16, 0xEE));
  // The rediscovery carries the tag of the request it answers, not a fresh random one as a retry
  // does.
  EXPECT_EQ(Bytes(request.data.as_slice().begin() + 32, request.data.as_slice().end()), Bytes(16, 1));
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(sent[1].kind).interface, 3U);
}

// A transport node whose path goes by interface 1 answers a request from interface 2 with it;
// asked by interface 1, the path's own next hop, it answers nothing that leads back there: the
// path is held unresponsive and the request passed on to the others as a discovery.
TEST_F(TransportPathRequests, ThePathsOwnNextHopAskingIsAnsweredOnlyByAnotherWay) {
  struct Row {
    InterfaceId arrival;
    bool answered;
  };
  for (const Row row : {Row{2, true}, Row{1, false}}) {
    build(true);
    auto d = make_destination(random);
    const DestinationHash& hash = d.destination.destination_hash;
    Bytes cached = d.announce(PATH_T0, random);
    // The cached bytes keep the hop count as it arrived, 2, which agrees with the path's 3 hops
    // below.
    cached[1] = 2;
    storage->cache_announce(hash, cached);
    PathEntry path;
    path.receiving_interface = 1;
    path.next_hop = id16(0x22);
    path.hops = 3;
    path.expires = PATH_T0 + 600000;
    storage->set_path(hash, path);
    ASSERT_TRUE(transport->handle_inbound(row.arrival, request_frame(hash, 1, 48), PATH_T0));
    SCOPED_TRACE(::testing::Message() << "arrival " << row.arrival);
    const AnnounceEntry* answer = storage->get_announce(hash);
    // An answer is not sent at once but stored as an announce entry marked as a path response, so
    // the entry shows whether the request was answered.
    EXPECT_EQ(answer != nullptr && answer->path_response, row.answered);
    if (answer != nullptr && answer->path_response) {
      EXPECT_EQ(answer->attached_interface, row.arrival);
    }
    EXPECT_EQ(storage->path_state(hash) == PathState::Unresponsive, !row.answered);
    const auto sent = actions();
    // A discovery shows as a broadcast that leaves out the interface the request came in on.
    const bool discovery = std::ranges::any_of(sent, [&](const TransportAction& a) {
      const auto* except = std::get_if<TransportAction::BroadcastExcept>(&a.kind);
      return except != nullptr && except->except == row.arrival;
    });
    EXPECT_EQ(discovery, !row.answered);
  }
}

// An answer still to go keeps its asker when a shorter path comes before it goes, and carries
// that path; one whose asker brought the path itself is dropped (it would send the asker round by
// itself).
TEST_F(TransportPathRequests, AnAnswerStillToGoKeepsItsAskerWhenAShorterPathComes) {
  struct Row {
    const char* name;
    InterfaceId shorter_from;
    bool answered;
  };
  for (const Row& row : {Row{"by another neighbour", 3, true}, Row{"by the asker", 2, false}}) {
    build(true);
    testing::TestDestination d = make_destination(random);
    const DestinationHash& hash = d.destination.destination_hash;
    // Rewrites an announce as a path response relayed by the neighbour `via`. Both responses below
    // use the same announce and differ only in neighbour, hop count and the interface they arrive
    // on.
    const auto response = [&](const Bytes& announce, const Hash16& via, std::uint8_t hops) {
      Packet p = *Packet::unpack(announce);
      p.header_type = HeaderType::Header2;
      p.propagation_type = PropagationType::Transport;
      p.transport_id = via;
      p.hops = hops;
      p.context = PacketContext::PathResponse;
      return *p.pack_to_vec();
    };
    const Bytes announce = d.announce(PATH_T0, random);
    // Arriving with 4 hops, this gives a path of 5, so the later response with 1 hop, a path of 2,
    // is the shorter.
    ASSERT_TRUE(transport->handle_inbound(1, response(announce, id16(0x11), 4), PATH_T0));
    ASSERT_TRUE(transport->handle_inbound(2, request_frame(hash, 1), PATH_T0));
    const AnnounceEntry* entry = storage->get_announce(hash);
    ASSERT_TRUE(entry != nullptr && entry->attached_interface == 2U) << row.name;
    // The answer is due 400 ms after the request, so at 100 ms it is still waiting when the
    // shorter path arrives.
    ASSERT_TRUE(
        transport->handle_inbound(row.shorter_from, response(announce, id16(0x33), 1), PATH_T0 + 100));
    // The shorter path is taken in both rows, so the rows differ only in what becomes of the
    // waiting answer.
    ASSERT_EQ(storage->get_path(hash)->hops, 2) << row.name;
    (void)actions();
    // Exactly when the answer falls due. The actions queued earlier were discarded just before, so
    // what is collected next comes from this tick.
    transport->tick(PATH_T0 + 400);
    std::vector<Packet> answers;
    for (const TransportAction& action : actions())
      if (const auto* to = std::get_if<TransportAction::SendOnInterface>(&action.kind);
          to && to->interface == 2)
        answers.push_back(*Packet::unpack(to->bytes));
    if (!row.answered) {
      EXPECT_TRUE(answers.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(answers.size(), 1U) << row.name << ": the asker was not answered";
    EXPECT_EQ(answers[0].context, PacketContext::PathResponse) << row.name;
    EXPECT_EQ(answers[0].hops, 2) << row.name << ": the answer carries the shorter path";
    EXPECT_EQ(answers[0].transport_id, id16(0xEE)) << row.name;
  }
}

TEST_F(TransportPathRequests, DropPathReportsOnlyExistingPaths) {
  EXPECT_FALSE(transport->drop_path(dest(1)));
  storage->set_path(dest(1), PathEntry{});
  EXPECT_TRUE(transport->drop_path(dest(1)));
  // The events were not taken between the two drops, so a single one also shows that the failed
  // drop reported nothing.
  EXPECT_EQ(events_of<TransportEvent::PathLost>(transport->take_events()).size(), 1U);
}

}  // namespace
}  // namespace morva::mesh
