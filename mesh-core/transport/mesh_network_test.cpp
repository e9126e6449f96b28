// Transports wired together in memory: paths learned from announces one and two hops away, data
// forwarded through a transport node and its proof routed back, path requests answered, and the
// tables expiring on the tick.
#include "mesh-core/link/link.hpp"
#include "mesh-core/transport/transport_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

using testing::events_of;
using testing::make_destination;
using testing::TestNetwork;

// Wires in-memory transports into small networks and checks what each node holds after packets
// have moved between them. Broadcasts, sends and path requests queue packets, net.run carries them
// across the links at a given time, and tick does the timed work such as due rebroadcasts and
// expiry. Time passes only as the tests hand it in, counted from this base, so exact deadlines can
// be asserted. Results are read from three places: a transport's storage tables, its counters and
// the events gathered for its node. Most tests use a chain of three nodes in which only the middle
// one forwards.
constexpr TimeMs NETWORK_T0 = 5000000;

// Nodes added without this config leave forwarding off, so in the chain only T relays.
TransportConfig transport_node() {
  TransportConfig config;
  config.enable_transport = true;
  return config;
}

// The packet depends on nothing but the arguments, so a second call with the same ones gives the
// same bytes. The expiry test relies on that to work out the key of a packet it has already sent.
Bytes data_to(const DestinationHash& destination, std::uint8_t fill) {
  Packet p;
  p.destination_hash = destination;
  p.data = PacketData(Bytes(40, fill));
  return *p.pack_to_vec();
}

// Packets of one type (and context) among a node's local deliveries.
std::vector<TransportEvent::PacketReceived> received_of(const std::vector<TransportEvent>& events,
                                                        PacketType type, PacketContext context) {
  // Node events pile up over a whole test, so a count taken late includes earlier packets.
  // Matching the context as well as the type keeps, for example, the Lrrtt packet out of the count
  // of plain link data.
  std::vector<TransportEvent::PacketReceived> out;
  for (auto& r : events_of<TransportEvent::PacketReceived>(events)) {
    if (r.packet.packet_type == type && r.packet.context == context) out.push_back(r);
  }
  return out;
}

// A(0) if1 ── if1 T(1) if2 ── if1 B(2); T forwards for others.
struct ThreeNodes : ::testing::Test {
  ThreeNodes() {
    a = net.add_node();
    t = net.add_node(transport_node());
    b = net.add_node();
    // Each link has its own interface number at each end. T faces A on 1 and B on 2, and the tests
    // use these numbers to tell the two sides apart.
    net.connect(a, 1, t, 1);
    net.connect(t, 2, b, 1);
  }

  // B announces D; T learns it and, on its tick, rebroadcasts it towards A.
  void announce_and_rebroadcast() {
    net.transport(b).local_destinations().insert(d.destination.destination_hash);
    net.transport(b).broadcast(d.announce(NETWORK_T0, net.random()));
    net.run(NETWORK_T0);
    // The tick is what releases the rebroadcast, and it must not come before the entry's
    // retransmit_at, which the next test shows to lie below +500. The run after it carries the
    // packet to A; without both steps A has no path to D.
    net.transport(t).tick(NETWORK_T0 + 500);
    net.run(NETWORK_T0 + 500);
  }

  // Must stay declared before d, because members are initialised in declaration order and d draws
  // on net.random().
  TestNetwork net;
  std::size_t a = 0, t = 0, b = 0;
  testing::TestDestination d = make_destination(net.random());
};

TEST(MeshNetwork, TwoNodesLearnAPathFromAnAnnounce) {
  TestNetwork net;
  const std::size_t a = net.add_node();
  const std::size_t b = net.add_node();
  // The two ends get different numbers, 1 and 7, so the receiving_interface check below proves
  // that A records its own side of the link and not B's.
  net.connect(a, 1, b, 7);
  auto d = make_destination(net.random());
  const DestinationHash& hash = d.destination.destination_hash;
  net.transport(b).local_destinations().insert(hash);
  net.transport(b).broadcast(d.announce(NETWORK_T0, net.random()));
  net.run(NETWORK_T0);

  const PathEntry* path = net.transport(a).storage().get_path(hash);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 1);
  EXPECT_EQ(path->receiving_interface, 1U);
  // A path one hop long needs no relay, so it has no next hop. The two-hop paths in the later
  // tests name T's identity hash here.
  EXPECT_FALSE(path->next_hop.has_value());
  // The lifetime runs from the time the announce arrived: 604800000 ms is seven days.
  EXPECT_EQ(path->expires, NETWORK_T0 + 604800000);
  const auto found = events_of<TransportEvent::PathFound>(net.node(a).events);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].destination, hash);
  EXPECT_EQ(found[0].hops, 1);
  EXPECT_EQ(events_of<TransportEvent::AnnounceReceived>(net.node(a).events).size(), 1U);
  EXPECT_NE(net.transport(a).storage().cached_announce(hash), nullptr);
  EXPECT_EQ(net.transport(a).stats().announces_accepted, 1U);
  // Without transport the announce is kept but not scheduled for rebroadcast.
  const AnnounceEntry* entry = net.transport(a).storage().get_announce(hash);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->retransmit_at.has_value());
  EXPECT_TRUE(net.node(a).errors.empty());
}

TEST_F(ThreeNodes, AnnounceIsRebroadcastAndThePathLearnedTwoHopsAway) {
  net.transport(b).local_destinations().insert(d.destination.destination_hash);
  net.transport(b).broadcast(d.announce(NETWORK_T0, net.random()));
  net.run(NETWORK_T0);
  const DestinationHash& hash = d.destination.destination_hash;
  ASSERT_NE(net.transport(t).storage().get_path(hash), nullptr);
  EXPECT_EQ(net.transport(a).storage().get_path(hash), nullptr);  // not rebroadcast yet
  const AnnounceEntry* scheduled = net.transport(t).storage().get_announce(hash);
  ASSERT_NE(scheduled, nullptr);
  ASSERT_TRUE(scheduled->retransmit_at.has_value());
  // Only an upper bound is checked, enough to show that the tick at +500 finds the rebroadcast
  // due.
  EXPECT_LT(*scheduled->retransmit_at, NETWORK_T0 + 500);

  net.transport(t).tick(NETWORK_T0 + 500);
  net.run(NETWORK_T0 + 500);
  const PathEntry* path = net.transport(a).storage().get_path(hash);
  ASSERT_NE(path, nullptr);
  // T received the announce at one hop, and the link from T to A adds the second.
  EXPECT_EQ(path->hops, 2);
  EXPECT_EQ(path->next_hop, net.node(t).identity.identity_hash());
  EXPECT_EQ(net.transport(t).stats().packets_forwarded, 1U);
  // B heard its own announce come back and dropped it as an echo without counting anything.
  EXPECT_EQ(net.transport(b).stats().total, 0U);
  EXPECT_TRUE(events_of<TransportEvent::PathFound>(net.node(b).events).empty());
}

// Follows one packet from A to B and its proof back. On the way out T notes which interfaces the
// packet used, and the proof then takes the same way in reverse.
TEST_F(ThreeNodes, DataIsForwardedAndItsProofRoutedBack) {
  announce_and_rebroadcast();
  const DestinationHash& hash = d.destination.destination_hash;
  const TimeMs t1 = NETWORK_T0 + 1000;
  const Bytes data = data_to(hash, 0x5A);
  const Hash32 sent_hash = Packet::packet_hash(data);
  Hash16 receipt_key{};
  // The key is the first 16 bytes of the 32-byte packet hash. A's receipt and T's reverse entry
  // are both looked up by it, which is how a returning proof finds its way to the right receipt.
  std::copy_n(sent_hash.begin(), 16, receipt_key.begin());
  PacketReceipt receipt{sent_hash, receipt_key, hash, t1, 30000, RECEIPT_PENDING};
  net.transport(a).storage().set_receipt(receipt_key, receipt);
  ASSERT_TRUE(net.transport(a).send_to_destination(hash, data, t1));
  net.run(t1);

  const auto received = events_of<TransportEvent::PacketReceived>(net.node(b).events);
  ASSERT_EQ(received.size(), 1U);
  // The count rises by one at T and one at B. The hash B reports below still equals the one A
  // computed before sending, so the hash must not depend on fields that change in transit.
  EXPECT_EQ(received[0].packet.hops, 2);
  EXPECT_EQ(received[0].packet.header_type, HeaderType::Header1);
  EXPECT_EQ(received[0].packet.data.as_slice().size(), 40U);
  const auto proof_requests = events_of<TransportEvent::PacketProofRequested>(net.node(b).events);
  ASSERT_EQ(proof_requests.size(), 1U);
  EXPECT_EQ(proof_requests[0].packet_hash, sent_hash);
  const ReverseEntry* reverse = net.transport(t).storage().get_reverse(receipt_key);
  ASSERT_NE(reverse, nullptr);
  // Interface 1 is the side the data came from and 2 the side it left by, so the proof will enter
  // T on 2 and leave on 1.
  EXPECT_EQ(reverse->received_interface, 1U);
  EXPECT_EQ(reverse->outbound_interface, 2U);

  const MeshIdentity& identity = *d.destination.identity;
  // The proof is sent out of the interface on which B received the data, as given by the proof
  // request event.
  ASSERT_TRUE(net.transport(b).send_proof(sent_hash, hash, identity, true, proof_requests[0].interface));
  net.run(t1);
  const auto proofs = events_of<TransportEvent::ProofReceived>(net.node(a).events);
  ASSERT_EQ(proofs.size(), 1U);
  EXPECT_EQ(proofs[0].receipt_key, receipt_key);
  EXPECT_EQ(proofs[0].packet_hash, sent_hash);
  EXPECT_TRUE(identity.validate_proof(proofs[0].proof, sent_hash));
  EXPECT_EQ(net.transport(t).storage().get_reverse(receipt_key), nullptr);  // consumed
}

// T's tick is deliberately not run before the request, so A's only way to learn the path is the
// answer to its question.
TEST_F(ThreeNodes, TransportNodeAnswersAPathRequestFromItsCache) {
  const DestinationHash& hash = d.destination.destination_hash;
  net.transport(b).local_destinations().insert(hash);
  net.transport(b).broadcast(d.announce(NETWORK_T0, net.random()));
  net.run(NETWORK_T0);  // T knows D; A does not
  // The remaining thirteen bytes of the tag are zero.
  const std::array<std::uint8_t, 16> tag{1, 2, 3};
  ASSERT_TRUE(net.transport(a).request_path(hash, tag, NETWORK_T0 + 100));
  net.run(NETWORK_T0 + 100);
  const AnnounceEntry* response = net.transport(t).storage().get_announce(hash);
  ASSERT_NE(response, nullptr);
  EXPECT_TRUE(response->path_response);
  // Interface 1 is where the request came in, so the answer is tied to A's side.
  EXPECT_EQ(response->attached_interface, 1U);
  // The request was made at +100 and the answer falls due 400 ms later, at +500. Until then it is
  // only queued, which is why A has found no path yet.
  EXPECT_EQ(response->retransmit_at, NETWORK_T0 + 500);
  EXPECT_TRUE(events_of<TransportEvent::PathFound>(net.node(a).events).empty());

  // This tick comes exactly at the due time and still sends, so the deadline is inclusive.
  net.transport(t).tick(NETWORK_T0 + 500);
  net.run(NETWORK_T0 + 500);
  const PathEntry* path = net.transport(a).storage().get_path(hash);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 2);
  EXPECT_EQ(path->next_hop, net.node(t).identity.identity_hash());
  // The response went to A only; B did not see its announce again.
  EXPECT_TRUE(events_of<TransportEvent::PathRequestReceived>(net.node(b).events).empty());
}

// Nobody has announced D yet, so T has nothing to answer with. It remembers who asked, passes the
// question on to B, and hands over the announce when one arrives.
TEST_F(ThreeNodes, UnknownPathIsDiscoveredOnTheRequestersBehalf) {
  const DestinationHash& hash = d.destination.destination_hash;
  net.transport(b).local_destinations().insert(hash);
  const std::array<std::uint8_t, 16> tag{9};
  ASSERT_TRUE(net.transport(a).request_path(hash, tag, NETWORK_T0));
  net.run(NETWORK_T0);
  const auto discovery = net.transport(t).storage().discovery_path_request(hash);
  ASSERT_TRUE(discovery.has_value());
  EXPECT_EQ(discovery->requesting_interface, 1U);
  // The pending request is kept for 30000 ms from when it was asked.
  EXPECT_EQ(discovery->expires, NETWORK_T0 + 30000);
  const auto asked = events_of<TransportEvent::PathRequestReceived>(net.node(b).events);
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].destination, hash);

  // B's node core answers with a fresh announce; T passes it to A as a path response.
  net.transport(b).broadcast(d.announce(NETWORK_T0 + 10, net.random()));
  net.run(NETWORK_T0 + 10);
  // The pending request is used up by the announce that answers it.
  EXPECT_FALSE(net.transport(t).storage().discovery_path_request(hash).has_value());
  // A has the path although the test called no tick on T after the announce, unlike an ordinary
  // rebroadcast, which waits for one.
  const PathEntry* path = net.transport(a).storage().get_path(hash);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 2);
}

TEST(MeshNetwork, LocalDestinationAnswersAPathRequestWithItsCachedAnnounce) {
  TestNetwork net;
  const std::size_t a = net.add_node();
  const std::size_t b = net.add_node();
  net.connect(a, 1, b, 1);
  auto d = make_destination(net.random());
  const DestinationHash& hash = d.destination.destination_hash;
  net.transport(b).local_destinations().insert(hash);
  // The announce goes straight into B's cache and is not broadcast, so A cannot have heard it
  // before asking.
  net.transport(b).storage().cache_announce(hash, d.announce(NETWORK_T0, net.random()));
  const std::array<std::uint8_t, 16> tag{4};
  ASSERT_TRUE(net.transport(a).request_path(hash, tag, NETWORK_T0));
  // A held-back request still returns true, so success does not mean that a packet left. Both
  // calls come before the run, so the single request counted at B covers the two of them.
  ASSERT_TRUE(net.transport(a).request_path(hash, tag, NETWORK_T0 + 19999));  // guarded: not sent
  net.run(NETWORK_T0);
  EXPECT_EQ(events_of<TransportEvent::PathRequestReceived>(net.node(b).events).size(), 1U);
  // The answer waits for a tick here too, 400 ms after the request at the base time.
  net.transport(b).tick(NETWORK_T0 + 400);
  net.run(NETWORK_T0 + 400);
  const PathEntry* path = net.transport(a).storage().get_path(hash);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 1);
  EXPECT_FALSE(path->next_hop.has_value());
}

TEST_F(ThreeNodes, TablesExpireOnTheTick) {
  announce_and_rebroadcast();
  const DestinationHash& hash = d.destination.destination_hash;
  const TimeMs t1 = NETWORK_T0 + 1000;
  ASSERT_TRUE(net.transport(a).send_to_destination(hash, data_to(hash, 1), t1));
  net.run(t1);
  // Rebuilds the packet sent above to get its truncated hash, the key T filed the reverse entry
  // under.
  const Hash16 reverse_key = Packet::truncated_hash(data_to(hash, 1));
  Transport& relay = net.transport(t);
  // A reverse entry lives through its 480000th millisecond, eight minutes after the packet passed,
  // and is gone one millisecond later. Ticking on both sides of the limit pins down the
  // comparison.
  relay.tick(t1 + 480000);
  EXPECT_NE(relay.storage().get_reverse(reverse_key), nullptr);
  relay.tick(t1 + 480001);
  EXPECT_EQ(relay.storage().get_reverse(reverse_key), nullptr);

  Transport& far = net.transport(a);
  // The time is copied out of the entry, since a later tick removes the entry and a pointer to it
  // could not be used afterwards.
  const TimeMs expires = far.storage().get_path(hash)->expires;
  far.tick(expires);
  EXPECT_NE(far.storage().get_path(hash), nullptr);
  // Events are taken straight from the transport because no run follows these ticks.
  EXPECT_TRUE(events_of<TransportEvent::PathLost>(far.take_events()).empty());
  far.tick(expires + 1);
  EXPECT_EQ(far.storage().get_path(hash), nullptr);
  const auto lost = events_of<TransportEvent::PathLost>(far.take_events());
  ASSERT_EQ(lost.size(), 1U);
  EXPECT_EQ(lost[0].destination, hash);
  EXPECT_EQ(far.storage().cached_announce(hash), nullptr);  // culled with its path
}

// Plays both link endpoints by hand, with the transports only carrying the packets: request from
// A, proof from B, round-trip packet from A, then encrypted data each way. Each step uses what the
// one before it delivered, so the order is fixed.
TEST_F(ThreeNodes, LinkIsEstablishedAcrossTheTransportNode) {
  announce_and_rebroadcast();
  const DestinationHash& hash = d.destination.destination_hash;
  const MeshIdentity& identity = *d.destination.identity;
  const TimeMs t1 = NETWORK_T0 + 2000;
  // A copy, so the route stays usable through the later sends whatever happens to the stored
  // entry.
  const PathEntry path = *net.transport(a).storage().get_path(hash);

  Link initiator = Link::new_initiator(hash, net.random());
  ASSERT_TRUE(initiator.set_destination_keys(identity.ed25519_public()));
  const Bytes request = initiator.build_link_request(path.next_hop, path.hops, std::nullopt);
  net.transport(a).local_destinations().insert(initiator.link_id.as_destination());
  ASSERT_TRUE(net.transport(a).send_to_destination(hash, request, t1));
  net.run(t1);

  const auto requests = received_of(net.node(b).events, PacketType::LinkRequest, PacketContext::None);
  ASSERT_EQ(requests.size(), 1U);
  // B derives the link id from the request as it arrived. It must equal the id held by the
  // initiator, or the two ends would be using different addresses for one link.
  const LinkId link_id = Link::link_id_from_packet(*requests[0].packet.pack_to_vec());
  ASSERT_EQ(link_id, initiator.link_id);
  const LinkEntry* relayed = net.transport(t).storage().get_link(link_id);
  ASSERT_NE(relayed, nullptr);
  // T holds the destination's public signing key with the link, which lets it check the proof
  // itself before passing it on. The entry stays unvalidated until that happens.
  EXPECT_EQ(relayed->destination_signing_key, identity.ed25519_public());
  EXPECT_FALSE(relayed->validated);

  auto responder = Link::handle_link_request_data(requests[0].packet.data.as_slice(), link_id, hash,
                                                  net.random(), std::nullopt);
  ASSERT_TRUE(responder);
  auto proof = responder->prove_link_request(identity, responder->mtu, 1);
  ASSERT_TRUE(proof);
  net.transport(b).local_destinations().insert(link_id.as_destination());
  // Link packets from here on name their interface. B answers on the one the request came in by,
  // and A uses the one its path to D was learned on.
  ASSERT_TRUE(net.transport(b).send_on_interface(requests[0].interface, *proof));
  net.run(t1 + 20);
  EXPECT_TRUE(net.transport(t).storage().get_link(link_id)->validated);

  const auto proofs = received_of(net.node(a).events, PacketType::Proof, PacketContext::Lrproof);
  ASSERT_EQ(proofs.size(), 1U);
  // The initiator checks the proof against the destination keys set on it earlier, so those must
  // be in place by now.
  ASSERT_TRUE(initiator.handle_proof(proofs[0].packet.data.as_slice()));
  auto rtt = initiator.build_rtt_packet(net.random(), 0.04);
  ASSERT_TRUE(rtt);
  ASSERT_TRUE(net.transport(a).send_on_interface(path.receiving_interface, *rtt));
  net.run(t1 + 40);
  const auto rtts = received_of(net.node(b).events, PacketType::Data, PacketContext::Lrrtt);
  ASSERT_EQ(rtts.size(), 1U);
  // The responder has to take in the round-trip packet before it is expected to be Active.
  ASSERT_TRUE(responder->handle_rtt_packet(rtts[0].packet.data.as_slice()));
  EXPECT_EQ(responder->status, LinkStatus::Active);

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(net.transport(a).send_on_interface(path.receiving_interface,
                                                 *initiator.build_data_packet(hello, 0, net.random())));
  net.run(t1 + 50);
  const auto data_at_b = received_of(net.node(b).events, PacketType::Data, PacketContext::None);
  ASSERT_EQ(data_at_b.size(), 1U);
  EXPECT_EQ(responder->decrypt(data_at_b[0].packet.data.as_slice()), hello);

  const Bytes reply = {'o', 'k'};
  ASSERT_TRUE(net.transport(b).send_on_interface(requests[0].interface,
                                                 *responder->build_data_packet(reply, 0, net.random())));
  net.run(t1 + 60);
  const auto data_at_a = received_of(net.node(a).events, PacketType::Data, PacketContext::None);
  ASSERT_EQ(data_at_a.size(), 1U);
  EXPECT_EQ(initiator.decrypt(data_at_a[0].packet.data.as_slice()), reply);
  EXPECT_EQ(net.transport(t).stats().total, 0U);
}

// Goes through the same steps as the real link up to the proof, which is then signed with the
// wrong identity.
TEST_F(ThreeNodes, ForgedLinkProofIsStoppedAtTheTransportNode) {
  announce_and_rebroadcast();
  const DestinationHash& hash = d.destination.destination_hash;
  const TimeMs t1 = NETWORK_T0 + 2000;
  const PathEntry path = *net.transport(a).storage().get_path(hash);
  Link initiator = Link::new_initiator(hash, net.random());
  ASSERT_TRUE(initiator.set_destination_keys(d.destination.identity->ed25519_public()));
  net.transport(a).local_destinations().insert(initiator.link_id.as_destination());
  ASSERT_TRUE(net.transport(a).send_to_destination(
      hash, initiator.build_link_request(path.next_hop, path.hops, std::nullopt), t1));
  net.run(t1);
  const auto requests = received_of(net.node(b).events, PacketType::LinkRequest, PacketContext::None);
  ASSERT_EQ(requests.size(), 1U);

  // Someone on B's side answers for the destination without its key.
  const MeshIdentity impostor = MeshIdentity::generate(net.random());
  auto responder = Link::handle_link_request_data(requests[0].packet.data.as_slice(), initiator.link_id, hash,
                                                  net.random(), std::nullopt);
  ASSERT_TRUE(responder);
  ASSERT_TRUE(net.transport(b).send_on_interface(requests[0].interface,
                                                 *responder->prove_link_request(impostor, 500, 1)));
  net.run(t1 + 20);
  EXPECT_EQ(net.transport(t).stats().lrproof_invalid, 1U);
  // The entry is still stored after the rejected proof, only not validated, and nothing reaches A.
  EXPECT_FALSE(net.transport(t).storage().get_link(initiator.link_id)->validated);
  EXPECT_TRUE(received_of(net.node(a).events, PacketType::Proof, PacketContext::Lrproof).empty());
}

}  // namespace
}  // namespace morva::mesh
