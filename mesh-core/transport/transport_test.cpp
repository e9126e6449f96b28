// Inbound dispatch (filters, hop counting, duplicate suppression) and the send operations.
#include "mesh-core/transport/transport.hpp"

#include "base/test_rows.hpp"
#include "mesh-core/transport/memory_storage.hpp"
#include "mesh-core/transport/transport_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

using testing::dest;
using testing::events_of;
using testing::id16;
using testing::pack;

// Time is passed in by each call, so expiries and ready times are written as offsets from this
// value; the pacing test's "1000050 ms" is this start plus 50.
constexpr TimeMs TRANSPORT_T0 = 1000000;

// Header form, hops and context keep the defaults of `Packet`; tests change them on the returned
// copy. Tests that need several unrelated packets for one destination give each its own payload,
// since equal packets share a hash and the later one would count as a duplicate.
Packet data_packet(const DestinationHash& to, Bytes payload = Bytes(20, 0xAB),
                   DestinationType type = DestinationType::Single) {
  Packet p;
  p.destination_type = type;
  p.packet_type = PacketType::Data;
  p.destination_hash = to;
  p.data = PacketData(std::move(payload));
  return p;
}

// One transport whose own id is sixteen bytes of 0xEE, with an in-memory store behind it. Tests
// seed paths and links through `storage` and read the results from the queues and counters.
struct Fixture : ::testing::Test {
  explicit Fixture(TransportConfig config = {}) {
    auto owned = std::make_unique<MemoryStorage>();
    // The raw pointer has to be taken before the move hands the store to the transport. It stays
    // usable only as long as `transport` lives.
    storage = owned.get();
    transport = std::make_unique<Transport>(config, id16(0xEE), std::move(owned));
    transport->interface_names() = {{1, "eth"}, {2, "radio"}, {3, "client"}};
  }
  // Taking empties the queue, so a later `events()` in the same test sees just what was queued
  // since the previous call. The checks for "no events" after an earlier delivery rely on this.
  std::vector<TransportEvent> events() { return transport->take_events(); }
  std::vector<TransportAction> actions() { return transport->take_actions(); }

  MemoryStorage* storage = nullptr;
  std::unique_ptr<Transport> transport;
};

struct TransportDispatch : Fixture {};

TEST_F(TransportDispatch, AccessCodeFlagOnPlainInterfaceIsDropped) {
  Bytes frame = pack(data_packet(dest(1)));
  // Interface 1 has no entry in `interface_access_codes()` here, so a frame with the top bit of
  // its first byte set is dropped. The drop is a successful return that shows up only in the
  // counters.
  frame[0] |= 0x80;
  ASSERT_TRUE(transport->handle_inbound(1, frame, TRANSPORT_T0));
  EXPECT_EQ(transport->stats().ifac, 1U);
  // `total` counts drops, not frames: each dropped frame raises it along with the counter for its
  // reason, while `packets_received` also includes the dropped frame.
  EXPECT_EQ(transport->stats().total, 1U);
  EXPECT_EQ(transport->stats().packets_received, 1U);
  EXPECT_TRUE(events().empty());
}

TEST_F(TransportDispatch, AccessCodesAreCheckedAndStripped) {
  transport->local_destinations().insert(dest(1));
  const Bytes network = {'m', 'e', 's', 'h'};
  const Bytes other_network = {'o', 't', 'h', 'e', 'r'};
  auto config = IfacConfig::create(ByteView(network), std::nullopt, 8);
  auto other = IfacConfig::create(ByteView(other_network), std::nullopt, 8);
  // The result has two layers, the outcome and a value that may be absent, so both are tested
  // before `**config` is used.
  ASSERT_TRUE(config && *config && other && *other);
  transport->interface_access_codes().emplace(1, **config);

  const Bytes plain = pack(data_packet(dest(1)));
  ASSERT_TRUE(transport->handle_inbound(1, *ifac_apply(**config, plain), TRANSPORT_T0));
  const auto received = events_of<TransportEvent::PacketReceived>(events());
  ASSERT_EQ(received.size(), 1U);
  // The hash matches that of the frame before the code was applied, so the code is removed before
  // hashing. Copies of a packet with and without a code thus share one hash.
  EXPECT_EQ(received[0].packet_hash, Packet::packet_hash(plain));

  // Payloads of 9s and 8s keep these two packets distinct from the delivered one, so the access
  // code check is what stops them, not duplicate suppression. A code made for another network and
  // a missing code both land in `ifac`, giving 2.
  ASSERT_TRUE(transport->handle_inbound(1, *ifac_apply(**other, pack(data_packet(dest(1), Bytes(4, 9)))),
                                        TRANSPORT_T0));
  ASSERT_TRUE(
      transport->handle_inbound(1, pack(data_packet(dest(1), Bytes(4, 8))), TRANSPORT_T0));  // no code at all
  EXPECT_EQ(transport->stats().ifac, 2U);
  EXPECT_TRUE(events().empty());
}

TEST_F(TransportDispatch, UnparsableFrameIsAPacketErrorAndNotCounted) {
  // The shortest header takes 19 bytes (a 21-byte payload packs to 40 further down), so 18 bytes
  // is one too few. Unlike a filtered packet, such a frame comes back as an error and leaves the
  // drop total at 0.
  const Bytes frame(18, 0x00);
  auto result = transport->handle_inbound(1, frame, TRANSPORT_T0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "packet error: packet too short");
  EXPECT_EQ(transport->stats().total, 0U);
}

struct HopCase {
  InterfaceId interface;
  std::uint8_t wire;
  std::uint8_t dispatched;
};

const std::vector<HopCase>& hop_cases() {
  // Columns are interface, hops on the wire and hops as dispatched. The count saturates, so 255
  // from interface 1 stays 255. The client rows fit an increment that is then taken back: 5
  // becomes 6 and again 5, while 255 stays at 255 and then drops to 254.
  static const std::vector<HopCase> cases = {{1, 5, 6}, {3, 5, 5}, {1, 255, 255}, {3, 255, 254}};
  return cases;
}

class TransportDispatchHops : public TransportDispatch, public ::testing::WithParamInterface<HopCase> {};

TEST_P(TransportDispatchHops, HopCountIsIncrementedExceptFromLocalClients) {
  const HopCase& c = GetParam();
  transport->local_destinations().insert(dest(1));
  // Membership in this set is what makes interface 3 a local client's; without it the rows for
  // interface 3 would be counted like those for interface 1.
  transport->local_client_interfaces().insert(3);
  Packet p = data_packet(dest(1), Bytes(8, 1));
  p.hops = c.wire;
  ASSERT_TRUE(transport->handle_inbound(c.interface, pack(p), TRANSPORT_T0));
  auto received = events_of<TransportEvent::PacketReceived>(events());
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].packet.hops, c.dispatched);
}

// Interface 3 is a local client's.
INSTANTIATE_TEST_SUITE_P(Rows, TransportDispatchHops, ::testing::ValuesIn(hop_cases()),
                         morva::test::row_names(hop_cases(), [](const HopCase& c) {
                           return "interface " + std::to_string(c.interface) + " " + std::to_string(c.wire) +
                                  " hops";
                         }));

TEST_F(TransportDispatch, ForeignTransportIdDropsAllButAnnounces) {
  transport->local_destinations().insert(dest(1));
  Packet p = data_packet(dest(1));
  p.header_type = HeaderType::Header2;
  p.propagation_type = PropagationType::Transport;
  p.transport_id = id16(0x11);
  ASSERT_TRUE(transport->handle_inbound(1, pack(p), TRANSPORT_T0));
  EXPECT_EQ(transport->stats().overheard_transport_id, 1U);
  EXPECT_TRUE(events().empty());

  // The packet hash does not cover the transport id, so this is the same packet as the one just
  // dropped. Its delivery shows that the filter runs before the hash is remembered; otherwise it
  // would be a duplicate.
  p.transport_id = id16(0xEE);  // ours
  ASSERT_TRUE(transport->handle_inbound(1, pack(p), TRANSPORT_T0));
  EXPECT_EQ(events_of<TransportEvent::PacketReceived>(events()).size(), 1U);

  // An announce with a foreign transport id passes this filter (and fails later as an announce).
  Packet announce = p;
  announce.packet_type = PacketType::Announce;
  announce.transport_id = id16(0x11);
  // The payload is no announce, so the call fails with an error. The unchanged counter below
  // proves that the transport id filter was not what stopped it.
  EXPECT_FALSE(transport->handle_inbound(1, pack(announce), TRANSPORT_T0));
  EXPECT_EQ(transport->stats().overheard_transport_id, 1U);
}

TEST_F(TransportDispatch, PlainAndGroupPacketsMustBeDirect) {
  transport->local_destinations().insert(dest(1));
  // Sent with 0 hops, this arrives as 1 after the inbound increment and is accepted. The group
  // packet below has 1 on the wire, becomes 2 and is dropped as relayed.
  Packet direct = data_packet(dest(1), Bytes(4, 1), DestinationType::Plain);
  ASSERT_TRUE(transport->handle_inbound(1, pack(direct), TRANSPORT_T0));
  EXPECT_EQ(events_of<TransportEvent::PacketReceived>(events()).size(), 1U);

  Packet relayed = data_packet(dest(1), Bytes(4, 2), DestinationType::Group);
  relayed.hops = 1;
  ASSERT_TRUE(transport->handle_inbound(1, pack(relayed), TRANSPORT_T0));
  EXPECT_EQ(transport->stats().plain_group_multihop, 1U);

  Packet announce = data_packet(dest(1), Bytes(4, 3), DestinationType::Plain);
  announce.packet_type = PacketType::Announce;
  ASSERT_TRUE(transport->handle_inbound(1, pack(announce), TRANSPORT_T0));
  EXPECT_EQ(transport->stats().invalid_announce, 1U);
  // One relayed group packet and one plain announce make 2; the delivered packet is not part of
  // the total.
  EXPECT_EQ(transport->stats().total, 2U);
  EXPECT_TRUE(events().empty());
}

TEST_F(TransportDispatch, SecondCopyOfADataPacketIsADuplicate) {
  transport->local_destinations().insert(dest(1));
  const Bytes frame = pack(data_packet(dest(1)));
  ASSERT_TRUE(transport->handle_inbound(1, frame, TRANSPORT_T0));
  ASSERT_TRUE(transport->handle_inbound(2, frame, TRANSPORT_T0));  // any interface
  EXPECT_EQ(transport->stats().duplicate, 1U);
  EXPECT_EQ(events_of<TransportEvent::PacketReceived>(events()).size(), 1U);

  // A copy with another hop count or header form has the same packet hash.
  Packet again = data_packet(dest(1));
  again.hops = 9;
  ASSERT_TRUE(transport->handle_inbound(1, pack(again), TRANSPORT_T0));
  EXPECT_EQ(transport->stats().duplicate, 2U);
}

TEST_F(TransportDispatch, CacheRequestsAndLocalLinkRequestsBypassTheDuplicateSet) {
  transport->local_destinations().insert(dest(1));
  Packet cache = data_packet(dest(1));
  cache.context = PacketContext::CacheRequest;
  Packet request = data_packet(dest(1), Bytes(67, 7));
  request.packet_type = PacketType::LinkRequest;
  // Each of the two frames is handed in twice, so four events mean that no copy was suppressed.
  // The link request qualifies because its destination is in `local_destinations()`.
  for (const Packet& p : {cache, request}) {
    const Bytes frame = pack(p);
    ASSERT_TRUE(transport->handle_inbound(1, frame, TRANSPORT_T0));
    ASSERT_TRUE(transport->handle_inbound(1, frame, TRANSPORT_T0));
  }
  EXPECT_EQ(transport->stats().duplicate, 0U);
  EXPECT_EQ(events_of<TransportEvent::PacketReceived>(events()).size(), 4U);
}

TransportConfig transport_enabled() {
  TransportConfig config;
  config.enable_transport = true;
  return config;
}

// The configuration is consumed when the base builds the transport, so relaying has to be switched
// on through the constructor rather than in a test body.
struct TransportNodeDispatch : Fixture {
  TransportNodeDispatch() : Fixture(transport_enabled()) {}
};

TEST_F(TransportNodeDispatch, RelayedLinkTrafficIsNeverRemembered) {
  LinkEntry entry;
  entry.validated = true;
  entry.next_hop_interface = 2;
  entry.received_interface = 1;
  // The link id and the packet's destination hash hold the same sixteen bytes, which is how the
  // packet finds this entry.
  storage->set_link(LinkId{id16(5)}, entry);
  Packet p = data_packet(dest(5), Bytes(32, 1), DestinationType::Link);
  const Bytes frame = pack(p);
  ASSERT_TRUE(transport->handle_inbound(1, frame, TRANSPORT_T0));
  ASSERT_TRUE(transport->handle_inbound(1, frame, TRANSPORT_T0));
  // Two equal frames give two queued actions and no stored hash. Had the first pass recorded the
  // hash, the second copy would have been dropped instead of relayed.
  EXPECT_FALSE(storage->has_packet_hash(Packet::packet_hash(frame)));
  EXPECT_EQ(transport->stats().duplicate, 0U);
  EXPECT_EQ(actions().size(), 2U);
}

TEST_F(TransportDispatch, LinkProofForLocalLinkPassesEveryTime) {
  transport->local_destinations().insert(dest(6));
  Packet proof = data_packet(dest(6), Bytes(99, 3), DestinationType::Link);
  proof.packet_type = PacketType::Proof;
  proof.context = PacketContext::Lrproof;
  const Bytes frame = pack(proof);
  ASSERT_TRUE(transport->handle_inbound(1, frame, TRANSPORT_T0));
  ASSERT_TRUE(transport->handle_inbound(1, frame, TRANSPORT_T0));
  EXPECT_EQ(events_of<TransportEvent::PacketReceived>(events()).size(), 2U);
  EXPECT_EQ(transport->stats().duplicate, 0U);
}

struct TransportSending : Fixture {};

// A queue drained into a caller's vector keeps that vector's room for its next entries, as much
// as a usual call fills; the room of a burst (every path expiring at one tick) goes with it, so
// what the burst took is given back rather than held by a queue that next holds a few.
TEST_F(TransportSending, DrainedQueuesKeepTheRoomOfAUsualCallNotOfABurst) {
  struct Case {
    std::size_t lost;
    bool room_kept;
  };
  // The limit is inclusive: a burst of exactly `KEPT_QUEUE_ROOM` events keeps its room, and one
  // more loses it.
  for (const Case c : {Case{3, true}, Case{Transport::KEPT_QUEUE_ROOM, true},
                       Case{Transport::KEPT_QUEUE_ROOM + 1, false}, Case{1000, false}}) {
    SCOPED_TRACE(c.lost);
    for (std::size_t i = 0; i < c.lost; ++i) {
      DestinationHash hash;
      // Two bytes of the index keep all keys distinct, for example 999 gives 0xE7 and 0x03. With
      // one byte, keys would repeat after 256 and overwrite earlier paths, and fewer than 1000
      // losses would be reported.
      hash.bytes[0] = static_cast<std::uint8_t>(i);
      hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      PathEntry path;
      path.expires = TRANSPORT_T0;
      path.receiving_interface = 1;
      storage->set_path(hash, path);
    }
    // The paths expire at the start time, so a single tick one millisecond later loses them all at
    // once and fills the queue in one go.
    transport->tick(TRANSPORT_T0 + 1);
    std::vector<TransportEvent> batch;
    transport->take_events(batch);
    ASSERT_EQ(events_of<TransportEvent::PathLost>(batch).size(), c.lost);
    // Read before the next call, which trades this vector for the queue's own.
    const std::size_t room = batch.capacity();
    transport->take_events(batch);  // the burst's vector goes back to the queue, emptied
    EXPECT_TRUE(batch.empty());
    std::vector<TransportEvent> next;
    // Nothing was queued in between, so this call only brings out the vector the queue was
    // holding. Its capacity shows how much room was kept.
    transport->take_events(next);
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(next.capacity() == room, c.room_kept);
    if (!c.room_kept) {
      EXPECT_LE(next.capacity(), Transport::KEPT_QUEUE_ROOM);
    }
  }
}

TEST_F(TransportSending, BroadcastsRecordTheirHashSoEchoesAreDropped) {
  transport->local_destinations().insert(dest(1));
  const Bytes own = pack(data_packet(dest(1), Bytes(4, 1)));
  const Bytes other = pack(data_packet(dest(1), Bytes(4, 2)));
  transport->broadcast(own);
  transport->broadcast_except(2, other);
  // Only `broadcast` raises this counter; `broadcast_except` queues its action and records its
  // hash without being counted.
  EXPECT_EQ(transport->stats().packets_sent, 1U);
  const auto queued = actions();
  ASSERT_EQ(queued.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<TransportAction::Broadcast>(queued[0].kind));
  EXPECT_EQ(std::get<TransportAction::BroadcastExcept>(queued[1].kind).except, 2U);
  // The destination is local, so these echoes would be delivered as events if sending had not
  // recorded their hashes.
  ASSERT_TRUE(transport->handle_inbound(1, own, TRANSPORT_T0));
  ASSERT_TRUE(transport->handle_inbound(1, other, TRANSPORT_T0));
  EXPECT_EQ(transport->stats().duplicate, 2U);
}

TEST_F(TransportSending, SendToDestinationRewritesForMultiHopPaths) {
  EXPECT_EQ(transport->send_to_destination(dest(1), pack(data_packet(dest(1))), TRANSPORT_T0).error().kind(),
            DestinationSendError::Kind::NoPath);

  PathEntry far;
  far.expires = TRANSPORT_T0 + 1;
  far.receiving_interface = 2;
  far.next_hop = id16(0x77);
  far.hops = 3;
  storage->set_path(dest(1), far);
  // Differs from `far` only in its hop count, so the distance alone decides whether a frame is
  // rewritten.
  PathEntry near = far;
  near.hops = 1;
  storage->set_path(dest(2), near);

  Packet p = data_packet(dest(1), Bytes(21, 0x42));
  p.context_flag = true;
  const Bytes forty = pack(p);
  ASSERT_EQ(forty.size(), 40U);
  ASSERT_TRUE(transport->send_to_destination(dest(1), forty, TRANSPORT_T0));
  const Bytes direct = pack(data_packet(dest(2)));
  ASSERT_TRUE(transport->send_to_destination(dest(2), direct, TRANSPORT_T0));
  Packet two = data_packet(dest(1), Bytes(5, 5));
  two.header_type = HeaderType::Header2;
  two.transport_id = id16(0x55);
  const Bytes already = pack(two);
  ASSERT_TRUE(transport->send_to_destination(dest(1), already, TRANSPORT_T0));

  const auto queued = actions();
  ASSERT_EQ(queued.size(), 3U);
  const auto& rewritten = std::get<TransportAction::SendOnInterface>(queued[0].kind);
  EXPECT_EQ(rewritten.interface, 2U);
  // The next hop's 16-byte id goes in after the first two bytes: 40 + 16 = 56, with the id at
  // offsets 2 to 17. The first byte keeps its lower half and gets 0x50 as its upper half. The
  // packet hash stays the same, so the rewritten frame is still recognised as the same packet.
  ASSERT_EQ(rewritten.bytes.size(), 56U);
  EXPECT_EQ(rewritten.bytes[0], 0x50 | (forty[0] & 0x0F));
  EXPECT_EQ(Bytes(rewritten.bytes.begin() + 2, rewritten.bytes.begin() + 18), Bytes(16, 0x77));
  EXPECT_EQ(Packet::packet_hash(rewritten.bytes), Packet::packet_hash(forty));
  // With one hop left the frame goes out byte for byte.
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(queued[1].kind).bytes, direct);
  // A frame that already carries a transport id is not rewritten, even on a three-hop path; it
  // keeps 0x55 rather than taking the path's 0x77.
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(queued[2].kind).bytes, already);
  EXPECT_TRUE(storage->has_packet_hash(Packet::packet_hash(forty)));
}

TEST_F(TransportSending, PacingDelayUntilTheInterfaceIsReady) {
  PathEntry path;
  path.expires = TRANSPORT_T0 + 1;
  path.receiving_interface = 2;
  path.hops = 1;
  storage->set_path(dest(1), path);
  transport->interface_ready_at()[2] = TRANSPORT_T0 + 50;
  auto blocked = transport->send_to_destination(dest(1), pack(data_packet(dest(1))), TRANSPORT_T0);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "pacing delay, ready at 1000050 ms");
  // The ready time itself is already allowed, and the refused attempt does not stop an equal
  // packet from going out later.
  EXPECT_TRUE(transport->send_to_destination(dest(1), pack(data_packet(dest(1))), TRANSPORT_T0 + 50));
}

TEST_F(TransportSending, ForwardAppliesHopLimitAndSameInterfaceRule) {
  Packet p = data_packet(dest(1));
  // 128 hops is the last count that is forwarded; 129 is dropped and counted.
  p.hops = 128;
  ASSERT_TRUE(transport->forward_packet(2, 1, p));
  p.hops = 129;
  ASSERT_TRUE(transport->forward_packet(2, 1, p));
  p.hops = 3;
  // Equal interfaces make this a silent no-op: it succeeds, queues nothing and raises neither the
  // forwarded count nor the drop total. That is why one action and one drop remain after three
  // calls.
  ASSERT_TRUE(transport->forward_packet(1, 1, p));
  EXPECT_EQ(actions().size(), 1U);
  EXPECT_EQ(transport->stats().forward_max_hops, 1U);
  EXPECT_EQ(transport->stats().packets_forwarded, 1U);
  EXPECT_EQ(transport->stats().total, 1U);
}

}  // namespace
}  // namespace morva::mesh
