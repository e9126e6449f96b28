/*
 * Exercises both ends of a link in one process: packets built by one side are unpacked and handed
 * straight to the other, with no node or transport between them. The fixture's steps must run in
 * order, request, proof, RTT, because each one needs the state the step before left on the links.
 * Most tests then check exact sizes, leading bytes, status changes and error kinds, while others
 * check the timers and the error texts. The last two run a channel and a resource transfer over a
 * wire that drops packets in a fixed pattern. Randomness comes from seeded sources and time is a
 * plain counter, so a run does not depend on the clock.
 */
#include "mesh-core/link/link.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "mesh-core/constants.hpp"
#include "mesh-core/random.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <vector>

namespace morva::mesh {
namespace {

// Takes the place of the network: the bytes are parsed back into a packet, so a test reads the
// same fields a receiving node would.
Packet wire(const Bytes& packed) {
  auto packet = Packet::unpack(packed);
  EXPECT_TRUE(packet);
  return std::move(*packet);
}

// The view points into `packet`. Writing `payload(wire(x))` inside a single call works because the
// temporary packet lives until the full expression ends; a view kept for later needs a named
// packet.
ByteView payload(const Packet& packet) { return packet.data.as_slice(); }

// An initiator and a responder for one destination, connected without a transport.
class LinkPair : public ::testing::Test {
 protected:
  // Declared first because members are initialised in declaration order, and the service identity
  // and the initiator link below both draw from it.
  DeterministicRandomSource random{99};
  MeshIdentity service = MeshIdentity::generate(random);
  DestinationHash destination =
      DestinationHash::from_name_hash(name_hash("svc", {}), service.identity_hash());
  Link a = Link::new_initiator(destination, random);
  // Empty until `request()` has run, because a responder link can only be made from a received
  // request payload.
  std::optional<Link> b;

  Bytes request_bytes;
  Bytes proof_bytes;

  // Leaves `a` pending with its request built, and `b` created from that request. `mtu` is what
  // the initiator signals, `cap` is the responder's upper limit.
  void request(std::optional<std::uint32_t> mtu = std::nullopt,
               std::optional<std::uint32_t> cap = std::nullopt) {
    // `handle_proof` later checks the signature against this key; a link without it answers
    // NoDestination.
    ASSERT_TRUE(a.set_destination_keys(service.ed25519_public()));
    request_bytes = a.build_link_request(std::nullopt, 0, mtu);
    const Packet packet = wire(request_bytes);
    auto responder = Link::handle_link_request_data(payload(packet), Link::link_id_from_packet(request_bytes),
                                                    packet.destination_hash, random, cap);
    ASSERT_TRUE(responder);
    b = std::move(*responder);
    // Neither side sends the id: building the request sets it on `a`, and the responder computes
    // it from the received bytes. Later packets are addressed by it, so both must agree.
    EXPECT_EQ(b->link_id, a.link_id);
  }

  // Makes `b` derive the session key and leaves the packed proof in `proof_bytes`. The service's
  // key is also stored on `b`, since its packet proofs must verify under the destination key that
  // `a` knows.
  void prove(std::uint8_t mode = 1) {
    auto proof = b->prove_link_request(service, b->mtu, mode);
    ASSERT_TRUE(proof);
    proof_bytes = *proof;
    b->store_proof_packet(proof_bytes);
    b->set_signing_key(*service.signing_key());
  }

  // Brings both links to Active with a round trip of 0.25 s. The initiator's `rtt_us` is set by
  // hand to the same value, 250000 µs, so `rtt_ms()` gives 250 on both sides.
  void establish() {
    request();
    prove();
    ASSERT_TRUE(a.handle_proof(payload(wire(proof_bytes))));
    a.rtt_us = 250000;
    const Bytes rtt = *a.build_rtt_packet(random, 0.25);
    // 0.25 is a power of two and has an exact binary form, so comparing doubles for equality holds
    // here.
    ASSERT_EQ(*b->handle_rtt_packet(payload(wire(rtt))), 0.25);
  }
};

// The responder signs with its destination's identity and keeps no Ed25519 key of its own, but it
// draws from its source as it did when it made one: a seeded node's later draws, and so its bytes
// on the wire, are unchanged.
TEST_F(LinkPair, ResponderDrawsItsKeysAsBeforeWithoutASigningKey) {
  ASSERT_TRUE(a.set_destination_keys(service.ed25519_public()));
  request_bytes = a.build_link_request(std::nullopt, 0, std::nullopt);
  const Packet packet = wire(request_bytes);
  // Two sources with the same seed give the same stream. One feeds the responder, the other an
  // initiator link that keeps both of its key pairs, so any difference in drawing shows up.
  DeterministicRandomSource accepting{5};
  DeterministicRandomSource full_keys{5};
  auto responder = Link::handle_link_request_data(payload(packet), Link::link_id_from_packet(request_bytes),
                                                  packet.destination_hash, accepting, std::nullopt);
  ASSERT_TRUE(responder);
  const Link reference = Link::new_initiator(destination, full_keys);
  EXPECT_EQ(responder->own_x25519_public, reference.own_x25519_public);
  EXPECT_FALSE(responder->own_signing_key);
  // Comparing the next 32 bytes shows that both sources stand at the same position, so the
  // responder used up as many bytes as a link with a signing key.
  EXPECT_EQ(accepting.array<32>(), full_keys.array<32>());
  const auto proof = responder->prove_link_request(service, responder->mtu, 1);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(a.handle_proof(payload(wire(*proof))));
}

TEST_F(LinkPair, HandshakeLayoutsAndStates) {
  request();
  // 86 = 19 header bytes + 64 key bytes + 3 signalling bytes.
  ASSERT_EQ(request_bytes.size(), 86u);
  EXPECT_EQ(request_bytes[0], 0x02);
  // Mode 1 in the top three bits is 1 << 5 = 0x20; the default MTU of 500 fits in the two bytes
  // after it and adds nothing here.
  EXPECT_EQ(ByteView(request_bytes).last(3)[0], 0x20);
  EXPECT_EQ(b->status, LinkStatus::Pending);
  EXPECT_FALSE(b->initiator);
  prove();
  // 118 = 19 header bytes + 99 of proof payload.
  ASSERT_EQ(proof_bytes.size(), 118u);
  EXPECT_EQ(proof_bytes[0], 0x0F);
  EXPECT_EQ(proof_bytes[18], 0xFF);
  EXPECT_EQ(b->status, LinkStatus::Handshake);
  // Deriving the session key uses up the ephemeral secret, on this side as soon as the proof is
  // built and on the initiator once the proof is accepted.
  EXPECT_FALSE(b->own_x25519_secret);

  ASSERT_TRUE(a.handle_proof(payload(wire(proof_bytes))));
  EXPECT_EQ(a.status, LinkStatus::Active);
  EXPECT_FALSE(a.own_x25519_secret);
  EXPECT_EQ(*a.derived_key, *b->derived_key);
  // A repeated proof finds the link already active and is refused on its state, so it cannot
  // restart the handshake.
  EXPECT_EQ(a.handle_proof(payload(wire(proof_bytes))).error().kind(), LinkError::Kind::InvalidState);

  const Bytes rtt = *a.build_rtt_packet(random, 0.25);
  EXPECT_EQ(rtt[0], 0x0C);
  EXPECT_EQ(rtt[18], 0xFE);
  // A token is 48 bytes longer than its padded plaintext: a 16-byte IV and a 32-byte HMAC. The RTT
  // fits in one 16-byte block, which makes 64.
  EXPECT_EQ(rtt.size(), 19u + 64);
  EXPECT_EQ(*b->handle_rtt_packet(payload(wire(rtt))), 0.25);
  EXPECT_EQ(b->status, LinkStatus::Active);
  EXPECT_EQ(b->rtt_us, 250000u);
  EXPECT_EQ(b->rtt_ms(), 250u);
  // 3 × 250 ms is only 750 ms, so the floor of 10000 applies.
  EXPECT_EQ(b->traffic_timeout_ms(), 10000u);
  // The proof was stored by `prove()`; once the RTT packet has arrived the initiator must have
  // received it, and the stored copy is dropped.
  EXPECT_FALSE(b->stored_proof_packet);
}

// A link request payload: the 64 key bytes and then `tail` (none, a little, or signalling bytes),
// accepted at `mtu` under the responder's `cap`, or refused for its mode when `mtu` is absent.
struct RequestPayloadRow {
  const char* name;
  // Bytes after the keys count as signalling only when there are three of them. A lone 0x40 would
  // read as mode 2 but is ignored, while 0x40 0x01 0xF4 is mode 2 with MTU 500 and is refused.
  Bytes tail;
  std::optional<std::uint32_t> cap;
  // The signalled value is raised to 500 and lowered to the cap: 0x20 0x00 0x64 signals 100 and
  // gives 500; 0x20 0x10 0x00 signals 4096 and gives 1064 under a cap of 1064.
  std::optional<std::uint32_t> mtu;
};

// The rows live in a function-local static, built on first use. The suite below reads them twice
// while static objects are being initialised, once for values and once for names.
const std::vector<RequestPayloadRow>& request_payload_rows() {
  static const std::vector<RequestPayloadRow> rows = {
      // No mode check below 67 bytes.
      {"keys only", {}, std::nullopt, 500},
      {"one byte past the keys", {0x40}, std::nullopt, 500},
      {"two bytes past the keys", {0x40, 0x40}, std::nullopt, 500},
      {"signalled mtu below the floor", {0x20, 0x00, 0x64}, std::nullopt, 500},
      {"signalled mtu at the cap", {0x20, 0x10, 0x00}, 1064, 1064},
      {"signalled mtu uncapped", {0x20, 0x10, 0x00}, std::nullopt, 4096},
      {"unsupported mode", {0x40, 0x01, 0xF4}, std::nullopt, std::nullopt},
  };
  return rows;
}

class LinkRequestPayload : public LinkPair, public ::testing::WithParamInterface<RequestPayloadRow> {};

TEST_P(LinkRequestPayload, LengthsAndModes) {
  const RequestPayloadRow& row = GetParam();
  Bytes p(64, 0);
  const auto ed = service.ed25519_public();
  // The Ed25519 key fills bytes 32 to 63 and must decode to a curve point, or the row would fail
  // as InvalidRequest before its tail mattered.
  std::copy(ed.begin(), ed.end(), p.begin() + 32);
  p.insert(p.end(), row.tail.begin(), row.tail.end());
  auto link = Link::handle_link_request_data(p, LinkId{}, destination, random, row.cap);
  if (row.mtu) {
    ASSERT_TRUE(link);
    EXPECT_EQ(link->mtu, *row.mtu);
  } else {
    EXPECT_EQ(link.error().message(), "unsupported link encryption mode");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkRequestPayload, ::testing::ValuesIn(request_payload_rows()),
                         morva::test::row_names(request_payload_rows(), &RequestPayloadRow::name));

TEST_F(LinkPair, RequestPayloadShortOrOffCurve) {
  const Bytes keys(64, 0);
  Bytes valid_keys(64, 0);
  const auto ed = service.ed25519_public();
  std::copy(ed.begin(), ed.end(), valid_keys.begin() + 32);
  // The keys are valid ones cut by one byte, so the length is the only reason for the refusal.
  EXPECT_EQ(Link::handle_link_request_data(ByteView(valid_keys).first(63), LinkId{}, destination, random,
                                           std::nullopt)
                .error()
                .kind(),
            LinkError::Kind::InvalidRequest);
  // An Ed25519 key that is not a curve point.
  Bytes off_curve = keys;
  // Byte 32 is the lowest byte of the Ed25519 key, which is little-endian, so this sets the
  // encoded coordinate to 2.
  off_curve[32] = 0x02;
  EXPECT_EQ(
      Link::handle_link_request_data(off_curve, LinkId{}, destination, random, std::nullopt).error().kind(),
      LinkError::Kind::InvalidRequest);
}

TEST_F(LinkPair, MtuInSignallingBytes) {
  // The signalled 100 is below the floor, so the responder settles on 500, and its signed proof
  // carries that value back to the initiator.
  request(100);
  EXPECT_EQ(b->mtu, 500u);
  prove();
  ASSERT_TRUE(a.handle_proof(payload(wire(proof_bytes))));
  EXPECT_EQ(a.mtu, 500u);
}

// The request is hashed without the parts that may change on the way or between builds: hop count,
// transport id, the header bits that differ between 0x02 and 0x52, and the signalling bytes.
// Otherwise a relayed request would name another link.
TEST_F(LinkPair, LinkIdIgnoresSignallingAndHeaderForm) {
  ASSERT_TRUE(a.set_destination_keys(service.ed25519_public()));
  const LinkId direct = Link::link_id_from_packet(a.build_link_request(std::nullopt, 0, std::nullopt));
  const LinkId other_mtu = Link::link_id_from_packet(a.build_link_request(std::nullopt, 0, 1064));
  Hash16 next_hop{};
  next_hop.fill(0x33);
  const Bytes via_transport = a.build_link_request(next_hop, 3, std::nullopt);
  // 16 bytes longer than the direct form, for the transport id.
  EXPECT_EQ(via_transport.size(), 102u);
  EXPECT_EQ(via_transport[0], 0x52);
  EXPECT_EQ(a.hops, 3);
  EXPECT_EQ(Link::link_id_from_packet(via_transport), direct);
  EXPECT_EQ(other_mtu, direct);
  // The public keys are part of the hashed bytes, so new keys give a new id and a late proof for
  // the old request no longer matches.
  a.refresh_keys(random);
  EXPECT_NE(Link::link_id_from_packet(a.build_link_request(std::nullopt, 0, std::nullopt)), direct);
}

TEST_F(LinkPair, ProofChecks) {
  request();
  prove();
  Packet proof = wire(proof_bytes);
  // Signed over one MTU, carrying another.
  Bytes changed_mtu(payload(proof).begin(), payload(proof).end());
  // Byte 98 is the last of the 99 and the lowest byte of the MTU: 500 (0x1F4) becomes 501 (0x1F5)
  // and the mode stays the same. The signature covers these bytes, so it no longer verifies.
  changed_mtu[98] ^= 1;
  // A copy takes the bad proofs, one after another. Each must fail on its own account, which works
  // only while a failure leaves the link pending with its secret in place.
  Link copy = a;
  EXPECT_EQ(copy.handle_proof(changed_mtu).error().kind(), LinkError::Kind::InvalidProof);
  EXPECT_TRUE(copy.own_x25519_secret);  // a failed signature check takes nothing
  EXPECT_EQ(copy.handle_proof(ByteView(changed_mtu).first(98)).error().kind(), LinkError::Kind::InvalidProof);
  // Proof by a key that is not the destination's: forged proofs never validate the link.
  MeshIdentity impostor = MeshIdentity::generate(random);
  // Built from the genuine request under the right link id, so the signer is the only thing wrong
  // with the proof.
  Link forged =
      *Link::handle_link_request_data(payload(wire(request_bytes)), a.link_id, destination, random, {});
  const Bytes forged_proof = *forged.prove_link_request(impostor, 500, 1);
  EXPECT_EQ(copy.handle_proof(payload(wire(forged_proof))).error().kind(), LinkError::Kind::InvalidProof);
  EXPECT_FALSE(Link::verify_link_proof(a.link_id, payload(wire(forged_proof)),
                                       service.signing_key()->verifying_key()));
  EXPECT_TRUE(Link::verify_link_proof(a.link_id, payload(proof), service.signing_key()->verifying_key()));

  Link no_keys = Link::new_initiator(destination, random);
  // The id is set by hand to match the proof, which leaves the absent destination key as the cause
  // of the error.
  no_keys.link_id = a.link_id;
  EXPECT_EQ(no_keys.handle_proof(payload(proof)).error().kind(), LinkError::Kind::NoDestination);
  Key32 off_curve{};
  off_curve[0] = 2;
  // The same kind of bad key is InvalidRequest when it arrives in a request, but KeyExchangeFailed
  // when it is given as the destination's key.
  EXPECT_EQ(no_keys.set_destination_keys(off_curve).error().kind(), LinkError::Kind::KeyExchangeFailed);

  auto public_only = *MeshIdentity::from_public_key_slice(service.public_key_bytes());
  Link unsigned_responder =
      *Link::handle_link_request_data(payload(wire(request_bytes)), a.link_id, destination, random, {});
  // An identity known only by its public keys cannot sign, so no proof can be built with it.
  EXPECT_EQ(unsigned_responder.prove_link_request(public_only, 500, 1).error().kind(),
            LinkError::Kind::NoIdentity);
}

// The responder signs a proof for whatever mode it is given here, so a proof with a matching
// signature can still name mode 2. The initiator has to check the mode itself.
TEST_F(LinkPair, ModeTwoProofIsRefusedByTheInitiator) {
  request();
  prove(2);
  EXPECT_EQ(a.handle_proof(payload(wire(proof_bytes))).error().kind(), LinkError::Kind::InvalidProof);
}

TEST_F(LinkPair, EncryptedTrafficBothWays) {
  establish();
  const Bytes to_b = *a.build_data_packet(bytes_of("hello responder"), 0x00, random);
  EXPECT_EQ(to_b[0], 0x0C);
  const Packet at_b = wire(to_b);
  // Packets on a link carry the link id in the destination field, which is how the receiver finds
  // the session.
  EXPECT_EQ(LinkId::from_destination(at_b.destination_hash), b->link_id);
  EXPECT_EQ(*b->decrypt(payload(at_b)),
            Bytes(bytes_of("hello responder").begin(), bytes_of("hello responder").end()));
  const Bytes channel_packet = *b->build_data_packet(bytes_of("x"), 0x0E, random);
  // The 0x20 bit does not tell which side sent the packet: the responder's packet proofs start
  // with 0x0F and its resource proofs with 0x2F.
  EXPECT_EQ(channel_packet[0], 0x2C);
  EXPECT_EQ(*a.decrypt(payload(wire(channel_packet))), (Bytes{'x'}));

  Bytes tampered(payload(at_b).begin(), payload(at_b).end());
  // Byte 20 lies past the 16-byte IV, inside the ciphertext, so the HMAC check fails before
  // anything is decrypted.
  tampered[20] ^= 1;
  EXPECT_EQ(b->decrypt(tampered).error().kind(), LinkError::Kind::InvalidProof);
  // The shortest token is 48 bytes plus one 16-byte block, 64 in all. At 63 the length check
  // answers first, with a different kind than a failed HMAC.
  EXPECT_EQ(b->decrypt(ByteView(tampered).first(63)).error().kind(), LinkError::Kind::KeyExchangeFailed);

  Link pending = Link::new_initiator(destination, random);
  EXPECT_EQ(pending.build_data_packet(bytes_of("x"), 0, random).error().kind(),
            LinkError::Kind::InvalidState);
  std::array<std::uint8_t, 64> out{};
  // Without a session key the state is reported and the token's contents do not matter.
  EXPECT_EQ(pending.decrypt(Bytes(64, 0), out).error().kind(), LinkError::Kind::InvalidState);
}

TEST_F(LinkPair, PacketProofs) {
  establish();
  const Bytes data = *a.build_data_packet(bytes_of("prove me"), 0, random);
  const Hash32 hash = Packet::packet_hash(data);
  const Bytes proof = *b->prove_packet(*b->packet_signing_key, hash);
  // 115 = 19 header bytes + 32 of packet hash + 64 of signature.
  ASSERT_EQ(proof.size(), 115u);
  EXPECT_EQ(proof[0], 0x0F);
  EXPECT_EQ(proof[18], 0x00);
  EXPECT_TRUE(a.validate_packet_proof(payload(wire(proof)), hash));
  Hash32 other = hash;
  other[0] ^= 1;
  EXPECT_FALSE(a.validate_packet_proof(payload(wire(proof)), other));
  // The responder checks proofs with the initiator's ephemeral key.
  const Bytes back = *a.prove_packet(*a.own_signing_key, hash);
  EXPECT_TRUE(b->validate_packet_proof(payload(wire(back)), hash));
  // Each side checks with its peer's key, so a responder does not accept a proof it signed itself.
  EXPECT_FALSE(b->validate_packet_proof(payload(wire(proof)), hash));
}

TEST_F(LinkPair, KeepaliveAndClose) {
  establish();
  const Bytes keepalive = a.build_keepalive_packet();
  ASSERT_EQ(keepalive.size(), 20u);
  EXPECT_EQ(keepalive[18], 0xFA);
  // The single payload byte tells the sender's role: 0xFF from the initiator, 0xFE from the
  // responder.
  EXPECT_EQ(keepalive[19], 0xFF);
  EXPECT_EQ(b->build_keepalive_packet()[19], 0xFE);

  const Bytes close = *a.build_close_packet(random);
  // The plaintext is the 16-byte link id. Padding adds a whole block when the length is already a
  // multiple of 16, so 32 + 48 = 80.
  EXPECT_EQ(close.size(), 19u + 80);
  // A close token of other 16 bytes keeps the link open.
  std::array<std::uint8_t, 80> fake{};
  const Bytes other_id(16, 0x01);
  // Encrypted with the real session key, so the token authenticates and only the comparison with
  // the link id can refuse it.
  ASSERT_TRUE(a.encrypt(other_id, fake, random));
  EXPECT_EQ(b->handle_close_packet(fake).error().kind(), LinkError::Kind::InvalidProof);
  EXPECT_EQ(b->status, LinkStatus::Active);
  ASSERT_TRUE(b->handle_close_packet(payload(wire(close))));
  EXPECT_EQ(b->status, LinkStatus::Closed);
  EXPECT_EQ(b->build_close_packet(random).error().kind(), LinkError::Kind::InvalidState);
}

TEST_F(LinkPair, IdentifyProvesAnIdentity) {
  establish();
  MeshIdentity user = MeshIdentity::generate(random);
  const Bytes packet = *a.build_identify_packet(user, random);
  const Packet at_b = wire(packet);
  EXPECT_EQ(at_b.context, PacketContext::LinkIdentify);
  auto proved = b->check_identify(payload(at_b));
  ASSERT_TRUE(proved);
  EXPECT_EQ(proved->identity_hash(), user.identity_hash());
  // Only the responder accepts an identify packet; the initiator refuses by role before looking at
  // the token.
  EXPECT_EQ(a.check_identify(payload(at_b)).error().kind(), LinkError::Kind::InvalidState);
  // A valid token around a signature for another link.
  const auto user_keys = user.public_key_bytes();
  Bytes plaintext(user_keys.begin(), user_keys.end());
  // This signature covers the 64 key bytes alone and so is not bound to the link id. The token
  // decrypts, which is why the error is InvalidRequest and not a token error.
  const auto wrong = *user.sign(plaintext);
  plaintext.insert(plaintext.end(), wrong.begin(), wrong.end());
  // 128 bytes of plaintext pad to 144, and 48 more make 192, the exact size of the buffer.
  std::array<std::uint8_t, 192> token{};
  const std::size_t n = *a.encrypt(plaintext, token, random);
  EXPECT_EQ(b->check_identify(ByteView(token).first(n)).error().kind(), LinkError::Kind::InvalidRequest);
}

TEST(LinkTimers, RttKeepaliveAndEstablishment) {
  Link link;
  EXPECT_EQ(link.rtt_ms(), 500u);
  EXPECT_EQ(link.traffic_timeout_ms(), 10000u);
  link.rtt_us = 5000000;
  EXPECT_EQ(link.traffic_timeout_ms(), 15000u);
  link.rtt_us = 100;
  // 100 µs divides down to 0 ms and is raised to 1, so time-outs scaled from it never become zero.
  EXPECT_EQ(link.rtt_ms(), 1u);

  // The return value is the stale time, twice the keepalive: a short RTT hits the floor of 5 s and
  // gives 10, and 1.75 s gives 360 and 720.
  EXPECT_EQ(link.update_keepalive_from_rtt(0.01), 10u);
  EXPECT_EQ(link.keepalive_s, 5u);
  EXPECT_EQ(link.update_keepalive_from_rtt(1.75), 720u);
  EXPECT_EQ(link.keepalive_s, 360u);
  link.set_keepalive_interval(2);
  EXPECT_EQ(link.keepalive_s, 5u);
  // The stored setting of 2 s, raised to the floor of 5, takes precedence over the RTT, so the
  // stale time is 2 × 5 = 10.
  EXPECT_EQ(link.update_keepalive_from_rtt(1.0), 10u);

  Link responder;
  EXPECT_EQ(responder.establishment_timeout_ms(), 60000u);
  responder.hops = 1;
  // Zero hops and one hop give the same limit; three hops add 12000 ms.
  EXPECT_EQ(responder.establishment_timeout_ms(), 60000u);
  responder.hops = 3;
  EXPECT_EQ(responder.establishment_timeout_ms(), 72000u);
  Link initiator;
  initiator.initiator = true;
  EXPECT_EQ(initiator.establishment_timeout_ms(), 12000u);
}

TEST(LinkErrors, Texts) {
  // A pacing error carries a time, so it is made by its own factory function and not from a bare
  // kind.
  EXPECT_EQ(LinkError::pacing_delay(42).message(), "pacing delay until 42ms");
  EXPECT_EQ(LinkError(LinkError::Kind::DestinationNotRegistered).message(),
            "destination not registered on this node");
  EXPECT_EQ(SendError(SendError::Kind::TooLarge).message(), "data too large for single packet");
  EXPECT_EQ(SendError::pacing_delay(7).message(), "pacing delay until 7ms");
  EXPECT_EQ(LinkRequestError(LinkRequestError::Kind::PayloadExceedsMdu).message(),
            "payload exceeds link MDU");
}

// ---- Two endpoints over a lossy wire -------------------------------------------------------------

// Channel messages over an established link: packets are packed, dropped by a loss pattern,
// proven by the receiver and retransmitted by the sender until every message arrives in order.
TEST_F(LinkPair, ChannelDeliversInOrderDespiteLoss) {
  establish();
  ChannelReceiptTable receipts;
  // `channel_mut` creates the channel from the current RTT, so the link is established first. The
  // reference stays valid as long as the link's channel slot is not replaced.
  Channel& sender = a.channel_mut();
  Channel& receiver = b->channel_mut();
  std::vector<Bytes> delivered;
  std::uint64_t now = 0;
  int transmissions = 0;
  // Data packets and proofs share one count. Data 1 and its proof 2 arrive, data 3 is lost, and
  // the pattern starts again, so every second data packet has to be sent again.
  auto lossy = [&] { return ++transmissions % 3 == 0; };  // every third packet is lost

  auto transmit = [&](std::uint16_t sequence, const Bytes& envelope) {
    const Bytes packet =
        *a.build_data_packet(envelope, static_cast<std::uint8_t>(PacketContext::Channel), random);
    // Registered before the loss is decided, as a sender cannot know the packet's fate. Each
    // retransmission is encrypted afresh, so it has another packet hash and needs its own receipt.
    receipts.register_receipt(packet, a.link_id, sequence, now);
    if (lossy()) return;
    const Packet at_b = wire(packet);
    ASSERT_EQ(at_b.context, PacketContext::Channel);
    auto outcome = *receiver.on_message(*b->decrypt(payload(at_b)));
    if (outcome.kind == ReceiveOutcome::Kind::InOrder) {
      delivered.push_back(outcome.message->data);
      // A message that fills a gap may release later ones that were waiting; draining them right
      // away keeps `delivered` in order.
      for (auto& ready : receiver.drain_ready()) delivered.push_back(ready.data);
    }
    // The receiver proves every channel packet it accepted (duplicates again).
    const Bytes proof = *b->prove_packet(*b->packet_signing_key, Packet::packet_hash(packet));
    if (lossy()) return;
    const Packet at_a = wire(proof);
    const Hash16 truncated = Packet::truncated_hash(packet);
    // The lookup uses the truncated hash, but the proof is checked against the full hash in the
    // receipt, and only then is the sequence reported as delivered.
    auto receipt = receipts.find(truncated);
    ASSERT_TRUE(receipt);
    ASSERT_TRUE(a.validate_packet_proof(payload(at_a), receipt->second));
    sender.on_delivered(*receipts.take(truncated), now + 20, a.rtt_ms());
  };

  constexpr int MESSAGES = 30;
  int queued = 0;
  // The step limit makes a stalled channel fail the size check below instead of looping forever.
  for (int step = 0; step < 5000 && delivered.size() < MESSAGES; ++step) {
    now += 50;
    if (queued < MESSAGES) {
      const Bytes data{static_cast<std::uint8_t>(queued), 0xEE};
      auto sent = sender.send(1, data, now, a.mdu());
      // When the channel refuses to send, `queued` stays as it is and the same message is offered
      // again 50 ms later.
      if (sent) {
        ++queued;
        transmit(sent->first, sent->second);
      }
    }
    for (const RetransmitItem& item : sender.poll_retransmit(now, a.rtt_ms())) {
      // A teardown item would mean the channel has given up on the link, which this loss rate must
      // not cause.
      ASSERT_FALSE(item.is_teardown);
      transmit(item.sequence, item.envelope);
    }
    receipts.expire(now);
  }
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(MESSAGES));
  for (int i = 0; i < MESSAGES; ++i) EXPECT_EQ(delivered[static_cast<std::size_t>(i)][0], i);
  // An empty ring shows that every message was also proven to the sender, not just delivered.
  EXPECT_TRUE(sender.tx_ring().empty());
}

// A resource of 120 parts (two hashmap segments) offered over the link, with parts, requests and
// a hashmap update lost on the way; time-outs recover every loss.
TEST_F(LinkPair, ResourceTransferRecoversFromLoss) {
  establish();
  // 120 × 464 − 200 = 55480 bytes, a little more than 119 full parts, which leaves room in the
  // last part for what encryption adds.
  Bytes data(120 * 464 - 200);
  // Data that compressed well would need fewer parts, perhaps only one hashmap segment, and no
  // hashmap update would take place.
  random.fill(data);  // incompressible
  const std::size_t sdu = resource_sdu(a.mtu);
  auto outgoing = OutgoingResource::create(*a.derived_key, data, {}, sdu, random, 0);
  ASSERT_TRUE(outgoing);
  a.set_outgoing_resource(std::move(*outgoing));
  // Taken from the link's slot after the move, because the local `outgoing` no longer holds the
  // resource.
  OutgoingResource& sender = *a.outgoing_resource;
  ASSERT_GT(sender.total_parts, HASHMAP_SEGMENT_LEN);

  std::uint64_t now = 0;
  int packets = 0;
  // Requests, parts and hashmap updates share this count; the advertisement and the final proof do
  // not pass through it.
  auto lossy = [&] { return ++packets % 11 == 0; };

  // Advertisement: an encrypted link packet.
  const Bytes adv_packet = *a.build_data_packet(
      sender.packed_advertisement, static_cast<std::uint8_t>(PacketContext::ResourceAdv), random);
  const auto adv = ResourceAdvertisement::unpack(*b->decrypt(payload(wire(adv_packet))));
  ASSERT_TRUE(adv);
  auto created =
      IncomingResource::from_advertisement(*adv, b->mdu(), resource_sdu(b->mtu), now, MAX_RESOURCE_SIZE);
  ASSERT_TRUE(created);
  b->set_incoming_resource(std::move(created->first));
  IncomingResource& receiver = *b->incoming_resource;

  // The receiver drives the transfer: creating it from the advertisement already yields the first
  // request.
  std::vector<Bytes> requests{created->second};
  auto answer = [&](const Bytes& request) {
    const Bytes req_packet =
        *b->build_data_packet(request, static_cast<std::uint8_t>(PacketContext::ResourceReq), random);
    if (lossy()) return;
    auto reply = sender.handle_request(*a.decrypt(payload(wire(req_packet))), now);
    ASSERT_TRUE(reply);
    for (std::size_t index : reply->part_indexes) {
      // Parts go out without link encryption because the resource was encrypted as a whole with
      // the session key when it was created; `assemble` takes the same key.
      const Bytes part_packet =
          a.build_packet(sender.parts[index], static_cast<std::uint8_t>(PacketContext::Resource));
      ASSERT_LE(part_packet.size(), MTU);
      if (lossy()) continue;
      auto outcome = receiver.receive_part(payload(wire(part_packet)), now);
      if (outcome.kind == PartOutcome::Kind::Request) requests.push_back(outcome.request);
    }
    if (reply->hashmap_update) {
      const Bytes hmu = *a.build_data_packet(*reply->hashmap_update,
                                             static_cast<std::uint8_t>(PacketContext::ResourceHmu), random);
      ASSERT_LE(hmu.size(), MTU);
      // If the update is lost the receiver has no next request to send, and only its time-out gets
      // the transfer moving again.
      if (lossy()) return;
      auto next = receiver.handle_hmu(*b->decrypt(payload(wire(hmu))));
      ASSERT_TRUE(next);
      requests.push_back(*next);
    }
  };

  int retries = 0;
  for (int step = 0; step < 10000 && receiver.state() == IncomingResourceState::Transferring; ++step) {
    now += 10;
    while (!requests.empty()) {
      // Copied before the erase, since `answer` appends to `requests` and could move its storage.
      const Bytes request = requests.front();
      requests.erase(requests.begin());
      answer(request);
    }
    // Checked only once the queue is empty, so a retry stands for something lost and not for a
    // request still waiting here.
    auto timeout = receiver.check_timeout(now, b->rtt_ms());
    ASSERT_NE(timeout.kind, TimeoutOutcome::Kind::Failed);
    if (timeout.kind == TimeoutOutcome::Kind::Retry) {
      ++retries;
      requests.push_back(timeout.request);
    }
  }
  ASSERT_EQ(receiver.state(), IncomingResourceState::Assembling);
  // Guards the test itself: without a single retry the loss pattern would have exercised no
  // recovery.
  EXPECT_GT(retries, 0);
  auto assembled = receiver.assemble(*b->derived_key);
  ASSERT_TRUE(assembled);
  EXPECT_EQ(assembled->payload, data);

  const auto proof = *receiver.prove();
  const Bytes proof_packet =
      b->build_proof_packet(proof, static_cast<std::uint8_t>(PacketContext::ResourcePrf));
  EXPECT_EQ(proof_packet[0], 0x2F);
  // The sender is complete only after this proof; having sent every part is not enough.
  ASSERT_TRUE(sender.handle_proof(payload(wire(proof_packet))));
  EXPECT_EQ(sender.status, OutgoingStatus::Complete);
  b->cache_resource_proof(receiver.resource_hash(), proof_packet);
  EXPECT_EQ(*b->cached_resource_proof(receiver.resource_hash()), proof_packet);
}

}  // namespace
}  // namespace morva::mesh
