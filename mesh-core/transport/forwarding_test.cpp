// Relaying decisions of one transport: link requests (link-table entries, header form, MTU clamp),
// data packets (local clients, link table, path table) and proofs (receipts, link and reverse
// tables, link-request proof checks).
#include "mesh-core/link/link.hpp"
#include "mesh-core/transport/transport_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

using testing::dest;
using testing::events_of;
using testing::id16;
using testing::make_destination;
using testing::pack;

// Sets only type, destination and payload. The remaining fields keep Packet's defaults, so a test
// that cares about hops or context must set them on the result before packing.
Packet packet_to(const DestinationHash& to, PacketType type, Bytes payload,
                 DestinationType dtype = DestinationType::Single) {
  Packet p;
  p.packet_type = type;
  p.destination_type = dtype;
  p.destination_hash = to;
  p.data = PacketData(std::move(payload));
  return p;
}

// A link request payload: 64 key bytes and, optionally, signalling bytes for `mtu` in mode 1.
Bytes request_payload(std::optional<std::uint32_t> mtu) {
  // The key bytes are filler, so these requests exercise relaying and not a real key exchange.
  // With an MTU the payload grows from 64 to 67 bytes; without one there is no MTU to clamp.
  Bytes payload(64, 0x31);
  if (mtu) {
    const auto signalling = link_signalling_bytes(1, *mtu);
    payload.insert(payload.end(), signalling.begin(), signalling.end());
  }
  return payload;
}

// Holds one Transport on top of a MemoryStorage that tests can reach directly. A test seeds paths,
// links or receipts through `storage`, feeds packed frames to handle_inbound with a chosen time,
// then compares the queued actions, events and counters.
struct TransportRelay : ::testing::Test {
  // Replaces both transport and storage. The constructor has already called it with transport
  // enabled, so a test wanting another configuration must call it before seeding anything: paths,
  // client interfaces and counters of the earlier transport are gone afterwards.
  void build(bool enable_transport, std::uint8_t max_hops = 128) {
    TransportConfig config;
    config.enable_transport = enable_transport;
    config.max_hops = max_hops;
    auto owned = std::make_unique<MemoryStorage>();
    // Take the raw pointer before `owned` is moved into the transport; after the move `owned` is
    // null.
    storage = owned.get();
    transport = std::make_unique<Transport>(config, id16(0xEE), std::move(owned));
    // Names alone make no interface a local client. Tests that need 3 or 4 as clients add them to
    // local_client_interfaces() themselves.
    transport->interface_names() = {{1, "eth"}, {2, "radio"}, {3, "client"}, {4, "client2"}};
  }
  TransportRelay() { build(true); }

  // The defaults describe a route out of interface 2 through node 0x77. `hops` decides the relayed
  // header: with 2 the next hop's id is written into the packet, with 1 it is not.
  void add_path(const DestinationHash& to, std::uint8_t hops, InterfaceId interface = 2,
                std::optional<Hash16> next_hop = id16(0x77)) {
    PathEntry path;
    // Earlier than any arrival time used with these paths, so a renewed expiry can't be mistaken
    // for the seeded one. No test here runs tick(), which would expire the path.
    path.expires = 1;
    path.receiving_interface = interface;
    path.next_hop = next_hop;
    path.hops = hops;
    storage->set_path(to, path);
  }

  // Draining: each call returns what was queued since the previous one. Call it once per step and
  // keep the result if more than one check needs it.
  std::vector<TransportAction> actions() { return transport->take_actions(); }
  // Expects a SendOnInterface action; std::get throws for another kind, such as a broadcast, and
  // the test fails there.
  Packet sent_packet(const TransportAction& action) {
    return *Packet::unpack(std::get<TransportAction::SendOnInterface>(action.kind).bytes);
  }

  DeterministicRandomSource random{11};
  // Not owned: it points into the current transport's storage and changes with every build().
  MemoryStorage* storage = nullptr;
  std::unique_ptr<Transport> transport;
};

// ---- Link requests ------------------------------------------------------------------------------

TEST_F(TransportRelay, LinkRequestLeavesALinkEntryAndTakesTheNextHopsHeader) {
  add_path(dest(1), 2);
  Packet request = packet_to(dest(1), PacketType::LinkRequest, request_payload(500));
  request.hops = 2;  // 3 after arrival
  // Keep the arriving bytes: the link id and the reverse-table key below are both computed from
  // them, not from the relayed form.
  const Bytes frame = pack(request);
  ASSERT_TRUE(transport->handle_inbound(1, frame, 1000));

  const LinkId link_id = Link::link_id_from_packet(frame);
  const LinkEntry* entry = storage->get_link(link_id);
  ASSERT_NE(entry, nullptr);
  // 42000 ms after the arrival at 1000.
  EXPECT_EQ(entry->proof_deadline, 43000U);
  // Remaining hops come from the path (2), taken hops from the packet: 2 on the wire plus 1
  // counted on arrival.
  EXPECT_EQ(entry->remaining_hops, 2);
  EXPECT_EQ(entry->taken_hops, 3);
  EXPECT_EQ(entry->next_hop_interface, 2U);
  EXPECT_EQ(entry->received_interface, 1U);
  EXPECT_FALSE(entry->validated);
  EXPECT_FALSE(entry->destination_signing_key.has_value());  // no announce cached
  // Relaying a request renews the path: the seeded expiry of 1 becomes arrival time plus 604800000
  // ms, seven days.
  EXPECT_EQ(storage->get_path(dest(1))->expires, 1000U + 604800000U);
  // A relayed link request leaves a reverse entry as well as the link entry, under the truncated
  // hash of the incoming frame.
  EXPECT_NE(storage->get_reverse(Packet::truncated_hash(frame)), nullptr);

  const auto sent = actions();
  ASSERT_EQ(sent.size(), 1U);
  const Packet relayed = sent_packet(sent[0]);
  EXPECT_EQ(relayed.header_type, HeaderType::Header2);
  EXPECT_EQ(relayed.transport_id, id16(0x77));
  // The relayed bytes differ in header form and hop count yet must give the same link id, or a
  // proof naming that id would not find this entry.
  EXPECT_EQ(Link::link_id_from_packet(std::get<TransportAction::SendOnInterface>(sent[0].kind).bytes),
            link_id);

  add_path(dest(2), 1);  // one hop: the next node is the destination itself
  ASSERT_TRUE(transport->handle_inbound(
      1, pack(packet_to(dest(2), PacketType::LinkRequest, request_payload(500))), 1000));
  const Packet direct = sent_packet(actions().at(0));
  EXPECT_EQ(direct.header_type, HeaderType::Header1);
  EXPECT_FALSE(direct.transport_id.has_value());
}

TEST_F(TransportRelay, LinkRequestMtuIsClampedToTheInterfaces) {
  // Arrival on 1 and departure on 2 both limit the MTU: the smallest of 8192, 500 and 1064 is 500.
  transport->interface_hw_mtu() = {{1, 500}, {2, 1064}};
  add_path(dest(1), 1);
  ASSERT_TRUE(transport->handle_inbound(
      1, pack(packet_to(dest(1), PacketType::LinkRequest, request_payload(8192))), 10));
  const Packet clamped = sent_packet(actions().at(0));
  // The mode sits in the top three bits, so mode 1 gives 0x20; the remaining bits hold the MTU,
  // 0x01F4 = 500.
  const Bytes expected_signalling = {0x20, 0x01, 0xF4};  // mode 1 kept, MTU 500
  EXPECT_EQ(Bytes(clamped.data.as_slice().begin() + 64, clamped.data.as_slice().end()), expected_signalling);

  ASSERT_TRUE(transport->handle_inbound(
      1, pack(packet_to(dest(1), PacketType::LinkRequest, request_payload(400))), 10));
  // 400 is below both limits and passes unchanged. Its low byte is 0x90, while a value raised to
  // 500 would end in 0xF4.
  EXPECT_EQ(sent_packet(actions().at(0)).data.as_slice().back(), 400 & 0xFF);
}

TEST_F(TransportRelay, PlainNodeRelaysLinkRequestsOnlyForLocalClients) {
  build(false);
  transport->local_client_interfaces() = {3};
  add_path(dest(1), 2, 2);
  add_path(dest(2), 0, 3);  // a local client's destination
  // Neither the arrival interface 1 nor the path's interface 2 belongs to a client, so the request
  // is accepted without error but not relayed.
  ASSERT_TRUE(transport->handle_inbound(
      1, pack(packet_to(dest(1), PacketType::LinkRequest, request_payload({}))), 10));
  EXPECT_TRUE(actions().empty());
  // The same request as before, now from a client. The ignored copy must not have made this one a
  // duplicate.
  ASSERT_TRUE(transport->handle_inbound(
      3, pack(packet_to(dest(1), PacketType::LinkRequest, request_payload({}))), 10));
  EXPECT_EQ(actions().size(), 1U);
  // The opposite direction: the request comes from the network, and the path leads to client
  // interface 3.
  ASSERT_TRUE(transport->handle_inbound(
      1, pack(packet_to(dest(2), PacketType::LinkRequest, request_payload({}))), 10));
  EXPECT_EQ(actions().size(), 1U);
  ASSERT_TRUE(transport->handle_inbound(
      3, pack(packet_to(dest(9), PacketType::LinkRequest, request_payload({}))), 10));
  // Only the client's request for an unknown destination counts here; the request ignored at the
  // start added nothing.
  EXPECT_EQ(transport->stats().no_path, 1U);
}

// ---- Data ---------------------------------------------------------------------------------------

TEST_F(TransportRelay, PlainBroadcastsCrossBetweenNetworkAndLocalClients) {
  build(true, 0);  // plain packets arrive direct, so only a zero hop limit is ever exceeded here
  transport->local_client_interfaces() = {3, 4};
  // Makes dest(1) local as well, so the same packets show that delivery and forwarding are decided
  // separately.
  transport->local_destinations().insert(dest(1));
  Packet from_client = packet_to(dest(1), PacketType::Data, Bytes(10, 1), DestinationType::Plain);
  from_client.hops = 0;
  ASSERT_TRUE(transport->handle_inbound(3, pack(from_client), 10));
  auto sent = actions();
  ASSERT_EQ(sent.size(), 1U);
  // One action covers the network and the other client; the exception keeps the packet from
  // returning to its sender.
  EXPECT_EQ(std::get<TransportAction::BroadcastExcept>(sent[0].kind).except, 3U);
  from_client.hops = 1;
  // A new payload gives a new packet hash, so the hop limit and not duplicate detection is what
  // stops this packet.
  from_client.data = PacketData(Bytes(10, 2));
  ASSERT_TRUE(transport->handle_inbound(3, pack(from_client), 10));
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(transport->stats().forward_max_hops, 1U);
  auto events = transport->take_events();
  EXPECT_EQ(events_of<TransportEvent::PacketReceived>(events).size(), 2U);  // still delivered locally
  EXPECT_EQ(events_of<TransportEvent::PacketProofRequested>(events).size(), 2U);

  // Taken as a baseline because one network packet sent to two clients must raise the counter by
  // one, not by two.
  const std::uint64_t forwarded = transport->stats().packets_forwarded;
  ASSERT_TRUE(transport->handle_inbound(
      1, pack(packet_to(dest(5), PacketType::Data, Bytes(10, 3), DestinationType::Plain)), 10));
  sent = actions();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(sent[0].kind).interface, 3U);
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(sent[1].kind).interface, 4U);
  EXPECT_EQ(transport->stats().packets_forwarded, forwarded + 1);

  // Same route as the packet to dest(5), but this destination is handled by the transport itself
  // and not passed on to the clients.
  ASSERT_TRUE(
      transport->handle_inbound(1,
                                pack(packet_to(transport->tunnel_synthesize_destination(), PacketType::Data,
                                               Bytes(10, 4), DestinationType::Plain)),
                                10));
  EXPECT_TRUE(actions().empty());
}

TEST_F(TransportRelay, WithoutTransportOnlyLinkTrafficIsTakenIn) {
  build(false);
  ASSERT_TRUE(transport->handle_inbound(1, pack(packet_to(dest(5), PacketType::Data, Bytes(10, 1))), 10));
  EXPECT_TRUE(transport->take_events().empty());
  // No link entry exists for dest(6); the Link destination type alone is enough for the packet to
  // be reported, though nothing is relayed.
  ASSERT_TRUE(transport->handle_inbound(
      1, pack(packet_to(dest(6), PacketType::Data, Bytes(10, 1), DestinationType::Link)), 10));
  const auto events = transport->take_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events_of<TransportEvent::PacketReceived>(events).size(), 1U);
  EXPECT_TRUE(actions().empty());
}

TEST_F(TransportRelay, DataFollowsThePathAndRenewsIt) {
  add_path(dest(1), 2);
  add_path(dest(2), 1);
  const Bytes frame = pack(packet_to(dest(1), PacketType::Data, Bytes(10, 1)));
  ASSERT_TRUE(transport->handle_inbound(1, frame, 500));
  const Packet far = sent_packet(actions().at(0));
  EXPECT_EQ(far.header_type, HeaderType::Header2);
  EXPECT_EQ(far.transport_id, id16(0x77));
  const PathEntry* renewed = storage->get_path(dest(1));
  // Only the expiry moves, to 500 plus seven days; the checks after it make sure that hops and
  // next hop survive the rewrite.
  EXPECT_EQ(renewed->expires, 500U + 604800000U);
  EXPECT_EQ(renewed->hops, 2);
  EXPECT_EQ(renewed->next_hop, id16(0x77));
  ASSERT_TRUE(transport->handle_inbound(1, pack(packet_to(dest(2), PacketType::Data, Bytes(10, 1))), 500));
  EXPECT_EQ(sent_packet(actions().at(0)).header_type, HeaderType::Header1);

  ASSERT_TRUE(transport->handle_inbound(1, pack(packet_to(dest(3), PacketType::Data, Bytes(10, 1))), 500));
  EXPECT_EQ(transport->stats().no_path, 1U);
  EXPECT_TRUE(actions().empty());
}

TEST_F(TransportRelay, LinkTrafficNeedsAValidatedEntryAndAKnownDirection) {
  LinkEntry entry;
  entry.next_hop_interface = 2;
  entry.received_interface = 1;
  // Link traffic carries the link id in its destination field, so a packet to dest(8) finds the
  // entry stored under id16(8).
  storage->set_link(LinkId{id16(8)}, entry);
  const Packet link_data = packet_to(dest(8), PacketType::Data, Bytes(40, 1), DestinationType::Link);
  ASSERT_TRUE(transport->handle_inbound(1, pack(link_data), 10));
  EXPECT_TRUE(actions().empty());  // not proved yet: taken in, not relayed
  EXPECT_EQ(events_of<TransportEvent::PacketReceived>(transport->take_events()).size(), 1U);

  // Set by hand in place of a proof, so that only the direction rules are under test from here on.
  storage->get_link_mut(LinkId{id16(8)})->validated = true;
  Packet towards_initiator = link_data;
  towards_initiator.data = PacketData(Bytes(40, 2));
  // Arrives from the next-hop side (2), so it leaves on the side the request came from (1).
  ASSERT_TRUE(transport->handle_inbound(2, pack(towards_initiator), 10));
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(actions().at(0).kind).interface, 1U);
  Packet stray = link_data;
  stray.data = PacketData(Bytes(40, 3));
  // Interface 4 is neither end of the link, so no direction can be chosen. The packet is not
  // relayed, and `total` stays at 0.
  ASSERT_TRUE(transport->handle_inbound(4, pack(stray), 10));
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(transport->stats().total, 0U);
}

// ---- Proofs -------------------------------------------------------------------------------------

TEST_F(TransportRelay, ProofsOfLocalReceiptsAreReportedNotForwarded) {
  const Hash32 sent_hash = Packet::packet_hash(pack(packet_to(dest(1), PacketType::Data, Bytes(9, 9))));
  // Receipts and reverse entries are keyed by the first 16 bytes of the 32-byte packet hash, and a
  // proof is addressed to those same bytes.
  Hash16 key{};
  std::copy_n(sent_hash.begin(), 16, key.begin());
  PacketReceipt receipt{sent_hash, key, dest(1), 0, 1000, RECEIPT_PENDING};
  storage->set_receipt(key, receipt);
  // This entry alone would send a proof from interface 2 on to 1. With it in place, an empty
  // action list shows that the receipt takes precedence.
  storage->set_reverse(key, ReverseEntry{0, 1, 2});

  Bytes explicit_payload(sent_hash.begin(), sent_hash.end());
  // An explicit proof is the 32-byte hash plus a 64-byte signature. The signature is filler, so
  // the event reports that a proof arrived, not that it was verified.
  explicit_payload.insert(explicit_payload.end(), 64, 0x51);
  ASSERT_TRUE(
      transport->handle_inbound(2, pack(Packet::new_proof(DestinationHash{key}, explicit_payload)), 10));
  auto proofs = events_of<TransportEvent::ProofReceived>(transport->take_events());
  ASSERT_EQ(proofs.size(), 1U);
  EXPECT_EQ(proofs[0].proof, explicit_payload);
  EXPECT_TRUE(actions().empty());

  // An implicit proof is the signature alone. The transport puts the receipt's full hash in front,
  // so listeners get the same 96-byte layout for both forms.
  const Bytes implicit_payload(64, 0x52);
  ASSERT_TRUE(
      transport->handle_inbound(2, pack(Packet::new_proof(DestinationHash{key}, implicit_payload)), 10));
  proofs = events_of<TransportEvent::ProofReceived>(transport->take_events());
  ASSERT_EQ(proofs.size(), 1U);
  Bytes expected(sent_hash.begin(), sent_hash.end());
  expected.insert(expected.end(), implicit_payload.begin(), implicit_payload.end());
  EXPECT_EQ(proofs[0].proof, expected);
}

TEST_F(TransportRelay, ReverseEntryIsConsumedEvenWhenTheProofComesFromElsewhere) {
  storage->set_reverse(id16(4), ReverseEntry{0, 1, 2});
  // The entry expects its proof from interface 2, and this one comes from 3. It is not relayed,
  // but looking it up has already removed the entry.
  ASSERT_TRUE(transport->handle_inbound(3, pack(Packet::new_proof(dest(4), Bytes(96, 1))), 10));
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(storage->get_reverse(id16(4)), nullptr);

  storage->set_reverse(id16(5), ReverseEntry{0, 1, 2});
  ASSERT_TRUE(transport->handle_inbound(2, pack(Packet::new_proof(dest(5), Bytes(96, 1))), 10));
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(actions().at(0).kind).interface, 1U);
}

TEST_F(TransportRelay, DataProofThroughTheLinkTableValidatesTheEntry) {
  LinkEntry entry;
  entry.next_hop_interface = 2;
  entry.received_interface = 1;
  storage->set_link(LinkId{id16(8)}, entry);
  // The payload is filler and still validates the entry: the signature check applies to proofs
  // with the Lrproof context, which this packet does not set. The entry's time also moves to the
  // arrival time, 77.
  ASSERT_TRUE(transport->handle_inbound(
      2, pack(packet_to(dest(8), PacketType::Proof, Bytes(96, 3), DestinationType::Link)), 77));
  EXPECT_TRUE(storage->get_link(LinkId{id16(8)})->validated);
  EXPECT_EQ(storage->get_link(LinkId{id16(8)})->time, 77U);
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(actions().at(0).kind).interface, 1U);
}

TEST_F(TransportRelay, LinkRequestProofsAreCheckedBeforeTheyAreRelayed) {
  auto d = make_destination(random);
  const MeshIdentity& identity = *d.destination.identity;
  const LinkId link_id{id16(8)};
  LinkEntry entry;
  entry.next_hop_interface = 2;
  entry.received_interface = 1;
  entry.destination_signing_key = identity.ed25519_public();
  storage->set_link(link_id, entry);

  // Builds a link proof for `link_id`. The signature covers link id, x25519 key, destination
  // signing key and signalling, but the payload omits the signing key, so the relay must take it
  // from the link entry. The payload is 96 bytes without signalling and 99 with three bytes of it.
  auto proof_with = [&](const MeshIdentity& signer, std::size_t signalling) {
    Bytes x25519(32, 0x61);
    Bytes signed_data(link_id.bytes.begin(), link_id.bytes.end());
    signed_data.insert(signed_data.end(), x25519.begin(), x25519.end());
    // Stays the destination's key even when another identity signs, so an impostor's proof differs
    // only in its signature.
    const Key32& key = identity.ed25519_public();
    signed_data.insert(signed_data.end(), key.begin(), key.end());
    const Bytes sig_bytes(signalling, 0x20);
    signed_data.insert(signed_data.end(), sig_bytes.begin(), sig_bytes.end());
    const Signature signature = *signer.sign(signed_data);
    Bytes payload(signature.begin(), signature.end());
    payload.insert(payload.end(), x25519.begin(), x25519.end());
    payload.insert(payload.end(), sig_bytes.begin(), sig_bytes.end());
    Packet proof = packet_to(link_id.as_destination(), PacketType::Proof, payload, DestinationType::Link);
    proof.context = PacketContext::Lrproof;
    return pack(proof);
  };

  const MeshIdentity impostor = MeshIdentity::generate(random);
  ASSERT_TRUE(transport->handle_inbound(2, proof_with(impostor, 3), 10));
  Bytes wrong_size = proof_with(identity, 3);
  wrong_size.pop_back();
  wrong_size.pop_back();
  ASSERT_TRUE(transport->handle_inbound(2, wrong_size, 10));  // 97 bytes
  // One for the wrong signer and one for the size: 97 bytes is neither 96 nor 99.
  EXPECT_EQ(transport->stats().lrproof_invalid, 2U);
  EXPECT_FALSE(storage->get_link(link_id)->validated);
  EXPECT_TRUE(actions().empty());

  // Without the destination's signing key the proof cannot be checked, so it is not relayed.
  LinkEntry unknown_key = entry;
  unknown_key.destination_signing_key.reset();
  storage->set_link(LinkId{id16(9)}, unknown_key);
  Packet unchecked = *Packet::unpack(proof_with(identity, 3));
  unchecked.destination_hash = dest(9);
  ASSERT_TRUE(transport->handle_inbound(2, pack(unchecked), 10));
  EXPECT_EQ(transport->stats().lrproof_invalid, 3U);
  EXPECT_FALSE(storage->get_link(LinkId{id16(9)})->validated);

  for (std::size_t signalling : {std::size_t{0}, std::size_t{3}}) {
    // Restores the unvalidated entry; otherwise the second round would find `validated` already
    // set by the first.
    storage->set_link(link_id, entry);
    ASSERT_TRUE(transport->handle_inbound(2, proof_with(identity, signalling), 10));
    EXPECT_TRUE(storage->get_link(link_id)->validated) << signalling;
    EXPECT_EQ(std::get<TransportAction::SendOnInterface>(actions().at(0).kind).interface, 1U);
  }
  // Its echo is now a duplicate.
  ASSERT_TRUE(transport->handle_inbound(2, proof_with(identity, 3), 10));
  // Ed25519 signatures are deterministic, so proof_with rebuilds exactly the bytes of the last
  // loop round. The duplicate check stops them before the proof check, which is why
  // lrproof_invalid stays at 3.
  EXPECT_EQ(transport->stats().duplicate, 1U);
  EXPECT_EQ(transport->stats().lrproof_invalid, 3U);
}

TEST_F(TransportRelay, SendProofAddressesTheProvenPacket) {
  auto d = make_destination(random);
  const MeshIdentity& identity = *d.destination.identity;
  Hash32 proven{};
  proven.fill(0x3C);
  // With `true` the proof goes out on the given interface, 4, and needs no path to dest(1).
  ASSERT_TRUE(transport->send_proof(proven, dest(1), identity, true, 4));
  // Held in a local because `sent` refers into it; a reference into the temporary list would
  // dangle.
  const auto queued = actions();
  const auto& sent = std::get<TransportAction::SendOnInterface>(queued.at(0).kind);
  EXPECT_EQ(sent.interface, 4U);
  const Packet proof = *Packet::unpack(sent.bytes);
  // The address is the first 16 bytes of the proven hash, not the dest(1) passed in.
  EXPECT_EQ(proof.destination_hash, dest(0x3C));
  EXPECT_EQ(sent.bytes[0], 0x03);
  EXPECT_TRUE(identity.validate_proof(proof.data.as_slice(), proven));

  // With `false` a path to dest(1) is required, and its absence is an error even though an
  // interface was given.
  EXPECT_EQ(transport->send_proof(proven, dest(1), identity, false, 4).error().kind(),
            DestinationSendError::Kind::NoPath);
  add_path(dest(1), 1, 2);
  ASSERT_TRUE(transport->send_proof(proven, dest(1), identity, false, 4));
  // The path's interface 2 wins over the 4 passed in.
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(actions().at(0).kind).interface, 2U);
}

}  // namespace
}  // namespace morva::mesh
