/*
 * Checks identities, destinations, ratchet files and announces by passing real values through both
 * directions: sign then verify, encrypt then decrypt, build then parse. Fixture tests draw keys,
 * ratchets and nonces from one random source constructed with 42, so adding or moving a draw
 * changes the values that follow it in that test. Most refusals start from a valid value and alter
 * one thing, so that the expected error can be traced to that change. Length limits are probed on
 * both sides of the boundary, and several checks compare the exact message text, which makes the
 * wording part of what is tested.
 */
#include "mesh-core/identity.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/msgpack.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and both identities
  // below draw from it.
  DeterministicRandomSource random{42};
  MeshIdentity identity = MeshIdentity::generate(random);
  MeshIdentity other = MeshIdentity::generate(random);
};

TEST_F(IdentityTest, KeysAndHash) {
  const auto keys = identity.public_key_bytes();
  const auto expected_hash = crypto::sha256(keys);
  // The range is that of the identity hash, so just the first 16 of the 32 digest bytes are
  // compared.
  EXPECT_TRUE(
      std::equal(identity.identity_hash().begin(), identity.identity_hash().end(), expected_hash.begin()));

  auto public_only = MeshIdentity::from_public_key_slice(keys);
  ASSERT_TRUE(public_only);
  EXPECT_EQ(public_only->identity_hash(), identity.identity_hash());
  EXPECT_FALSE(public_only->has_private_key());
  EXPECT_EQ(public_only->private_key_bytes().error().kind(), IdentityError::Kind::NoPrivateKey);
  EXPECT_EQ(public_only->sign(to_bytes("x")).error().message(), "No private key available");

  // Equal public keys after the round trip show that both secrets came back in their right halves.
  auto restored = MeshIdentity::from_private_key_bytes(*identity.private_key_bytes());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->public_key_bytes(), keys);

  EXPECT_EQ(MeshIdentity::from_public_key_slice(ByteView(keys).first(63)).error().message(),
            "Invalid key length");
  // These are public key bytes, but that doesn't matter: the length of 63 is refused before any
  // content is read.
  EXPECT_EQ(MeshIdentity::from_private_key_bytes(ByteView(keys).first(63)).error().kind(),
            IdentityError::Kind::InvalidKeyLength);
}

TEST_F(IdentityTest, RejectsEd25519KeyOffTheCurve) {
  // y = 2 has no x on the curve; the point does not decode.
  Key32 bad{};
  // Ed25519 encodes y little-endian, so 2 in the first byte with the rest zero means y = 2.
  bad[0] = 0x02;
  EXPECT_FALSE(is_valid_ed25519_public_key(bad));
  // The X25519 half is a good one, leaving the Ed25519 key as the sole cause of the error.
  EXPECT_EQ(MeshIdentity::from_public_key_bytes(identity.x25519_public(), bad).error().kind(),
            IdentityError::Kind::InvalidKeyLength);
  EXPECT_FALSE(MeshIdentity::from_peer_public_keys(bad));
  EXPECT_TRUE(MeshIdentity::from_peer_public_keys(identity.ed25519_public()));
}

TEST_F(IdentityTest, SignVerifyAndExplicitProofs) {
  const auto signature = *identity.sign(to_bytes("hello"));
  EXPECT_TRUE(identity.verify(to_bytes("hello"), signature));
  // One letter differs in case, which is enough to break the signature.
  EXPECT_FALSE(identity.verify(to_bytes("hellO"), signature));
  EXPECT_FALSE(other.verify(to_bytes("hello"), signature));
  EXPECT_FALSE(identity.verify(to_bytes("hello"), ByteView(signature).first(63)));

  Hash32 packet_hash{};
  packet_hash.fill(0x5C);
  const auto proof = *identity.prove_packet(packet_hash);
  EXPECT_TRUE(identity.validate_proof(proof, packet_hash));
  // The hash prefix matches here, so the refusal comes from the signature check under the wrong
  // key.
  EXPECT_FALSE(other.validate_proof(proof, packet_hash));
  Hash32 other_hash = packet_hash;
  other_hash[0] ^= 1;
  // The proof itself is intact; the prefix comparison turns it down before any signature is
  // checked.
  EXPECT_FALSE(identity.validate_proof(proof, other_hash));
  // The length must be exact: 95 bytes are refused here and 97 below, though the longer one begins
  // with a complete valid proof.
  EXPECT_FALSE(identity.validate_proof(ByteView(proof).first(95), packet_hash));
  Bytes longer(proof.begin(), proof.end());
  longer.push_back(0);
  EXPECT_FALSE(identity.validate_proof(longer, packet_hash));
}

TEST_F(IdentityTest, DecryptTriesRatchetsThenIdentityKey) {
  const RatchetEntry older = RatchetEntry::generate(random, 1);
  const RatchetEntry newer = RatchetEntry::generate(random, 2);
  // Newest first. The message goes to the older key, so decrypt has to get past a ratchet that
  // doesn't fit.
  const std::vector<RatchetEntry> ratchets{newer, older};
  // Stands for the sender, who holds no secrets of the recipient.
  auto public_only = *MeshIdentity::from_public_key_slice(identity.public_key_bytes());

  const Bytes to_older = *public_only.encrypt(to_bytes("via ratchet"), older.public_key, random);
  auto via_ratchet = identity.decrypt(to_older, ratchets, true);
  ASSERT_TRUE(via_ratchet);
  EXPECT_EQ(via_ratchet->plaintext, to_bytes("via ratchet"));
  EXPECT_EQ(via_ratchet->ratchet_id, ratchet_id(older.public_key));

  const Bytes to_identity = *public_only.encrypt(to_bytes("via identity"), std::nullopt, random);
  auto via_identity = identity.decrypt(to_identity, ratchets, true);
  ASSERT_TRUE(via_identity);
  // An empty ratchet id is how decrypt reports that the identity key was used.
  EXPECT_FALSE(via_identity->ratchet_id);
  // Same ciphertext and ratchets as above; withdrawing permission for the identity key is what
  // makes it fail.
  EXPECT_EQ(identity.decrypt(to_identity, ratchets, false).error().kind(),
            IdentityError::Kind::DecryptionFailed);
  // For the other identity both the X25519 secret and the salting hash are different.
  EXPECT_EQ(other.decrypt(to_identity, {}, true).error().kind(), IdentityError::Kind::DecryptionFailed);

  Bytes tampered = to_identity;
  // Flips one bit in the last byte of the token.
  tampered.back() ^= 1;
  EXPECT_FALSE(identity.decrypt(tampered, {}, true));
  // One byte short of the minimum of 96, which is 32 for the ephemeral key plus 64 for the
  // smallest token.
  EXPECT_EQ(identity.decrypt(Bytes(95, 0), {}, true).error().message(), "Decryption failed");
}

TEST(NameHash, DottedFullName) {
  const auto plain = crypto::sha256(to_bytes("meshtransport"));
  const auto dotted = crypto::sha256(to_bytes("meshtransport.probe"));
  const std::vector<std::string> aspects{"probe"};
  // Without aspects the name is the application name alone, with no trailing dot.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 10, name_hash("meshtransport", {}).begin()));
  EXPECT_TRUE(std::equal(dotted.begin(), dotted.begin() + 10, name_hash("meshtransport", aspects).begin()));
}

TEST_F(IdentityTest, DestinationCreationRules) {
  const std::vector<std::string> aspects{"svc"};
  using Dir = DestinationDirection;
  using Type = DestinationType;
  // A PLAIN destination with an identity is refused in both directions, so inbound and outbound
  // are each tried.
  EXPECT_EQ(Destination::create(identity, Dir::In, Type::Plain, "app", aspects).error().message(),
            "PLAIN destination type cannot hold an identity");
  EXPECT_EQ(Destination::create(identity, Dir::Out, Type::Plain, "app", aspects).error().kind(),
            DestinationError::Kind::PlainCannotHoldIdentity);
  EXPECT_EQ(Destination::create(std::nullopt, Dir::Out, Type::Single, "app", aspects).error().message(),
            "Outbound SINGLE/GROUP destinations require an identity");

  // Inbound destinations may lack an identity; the hash then comes from the name hash alone.
  auto anonymous = Destination::create(std::nullopt, Dir::In, Type::Single, "app", aspects);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->destination_hash,
            DestinationHash::from_name_hash(name_hash("app", aspects), std::nullopt));

  auto named = Destination::create(identity, Dir::In, Type::Single, "app", aspects);
  ASSERT_TRUE(named);
  // With an identity, its hash enters the derivation too, so the same name yields a separate
  // destination per identity.
  EXPECT_EQ(named->destination_hash,
            DestinationHash::from_name_hash(named->name_hash, identity.identity_hash()));
  EXPECT_EQ(named->proof_strategy, 0x21);
  EXPECT_EQ(named->ratchet_interval_ms, 1800000u);
  EXPECT_EQ(named->retained_ratchets, 512u);

  DestinationHash explicit_hash{};
  explicit_hash.bytes.fill(0xEE);
  auto pinned =
      Destination::create_with_explicit_hash(identity, Dir::In, Type::Single, "app", aspects, explicit_hash);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->destination_hash, explicit_hash);
  // The destination is inbound, SINGLE and has an identity, so the explicit hash is the one ground
  // for refusal.
  EXPECT_EQ(pinned->announce(0, {}, random).error().message(),
            "Explicit-hash destinations cannot be announced");
}

TEST_F(IdentityTest, DestinationDecryptEnforcesRatchets) {
  auto destination =
      *Destination::create(identity, DestinationDirection::In, DestinationType::Single, "app", {});
  auto sender_view = *MeshIdentity::from_public_key_slice(identity.public_key_bytes());
  // No ratchet is given, so this is sealed to the identity's own X25519 key.
  const Bytes sealed = *sender_view.encrypt(to_bytes("payload"), std::nullopt, random);
  EXPECT_TRUE(destination.decrypt(sealed));
  // The flag is the single change between the two calls: the payload that was just accepted is now
  // refused.
  destination.enforce_ratchets = true;
  EXPECT_EQ(destination.decrypt(sealed).error().message(), "Ratchets are required but no ratchet was used");

  auto without_identity =
      *Destination::create(std::nullopt, DestinationDirection::In, DestinationType::Single, "a", {});
  EXPECT_EQ(without_identity.decrypt(sealed).error().kind(), DestinationError::Kind::IdentityRequired);
}

TEST_F(IdentityTest, RatchetFileRoundTripAndRejections) {
  auto destination =
      *Destination::create(identity, DestinationDirection::In, DestinationType::Single, "app", {});
  // List order is newest first, hence creation times 5 then 4.
  destination.ratchets = {RatchetEntry::generate(random, 5), RatchetEntry::generate(random, 4)};
  const Bytes file = *destination.ratchets_to_msgpack();
  // "signature" first; "ratchets" always bin 16.
  ASSERT_EQ(file[0], 0x82);
  EXPECT_EQ(file[1], 0xA9);
  // Offset of the ratchets value: 1 map header byte, 10 for the string "signature" (1 + 9), 2 + 64
  // for the signature as bin 8, and 9 for the string "ratchets" (1 + 8), which makes 86.
  const std::size_t ratchets_value = 1 + 10 + 2 + 64 + 9;
  EXPECT_EQ(file[ratchets_value], 0xC5);

  auto copy = *Destination::create(identity, DestinationDirection::In, DestinationType::Single, "app", {});
  ASSERT_EQ(copy.load_ratchets(file), 2u);
  EXPECT_TRUE(copy.ratchets_enabled);
  ASSERT_EQ(copy.ratchets.size(), 2u);
  EXPECT_EQ(copy.ratchets[0].public_key, destination.ratchets[0].public_key);
  EXPECT_EQ(copy.ratchets[1].secret, destination.ratchets[1].secret);
  // The creation time isn't restored from the file: the entry made with 5 comes back with 0.
  EXPECT_EQ(copy.ratchets[0].created_ms, 0u);

  // Build variants by hand around a correctly signed array.
  Bytes array;
  msgpack::write_array_header(array, 1);
  msgpack::write_bin(array, destination.ratchets[0].secret.view());
  // The signature covers the encoded inner array and not the surrounding map, so the variants
  // below can rearrange the map without signing again.
  const auto signature = *identity.sign(array);
  auto build = [&](bool ratchets_first, ByteView sig, ByteView ratchets, bool extra) {
    Bytes out;
    // The header has to state the number of pairs: 0x82 is a map of two, 0x83 a map of three.
    out.push_back(extra ? 0x83 : 0x82);
    auto put_ratchets = [&] {
      msgpack::write_str(out, "ratchets");
      msgpack::write_bin16(out, ratchets);
    };
    auto put_signature = [&] {
      msgpack::write_str(out, "signature");
      msgpack::write_bin(out, sig);
    };
    if (ratchets_first) {
      put_ratchets();
      put_signature();
    } else {
      put_signature();
      put_ratchets();
    }
    if (extra) {
      msgpack::write_str(out, "x");
      msgpack::write_bin(out, Bytes{1});
    }
    return out;
  };
  auto load = [&](const Bytes& bytes) {
    // A new destination per call, so no ratchets loaded by an earlier variant can affect the
    // result.
    auto target =
        *Destination::create(identity, DestinationDirection::In, DestinationType::Single, "app", {});
    return target.load_ratchets(bytes);
  };
  // The reader accepts the keys in either order, although the writer puts the signature first.
  EXPECT_EQ(load(build(true, signature, array, false)), 1u);
  // The signature is valid here; the additional third pair is what makes the data invalid.
  EXPECT_EQ(load(build(false, signature, array, true)).error().kind(),
            DestinationError::Kind::InvalidRatchetData);
  // A signature of the wrong length counts as a failed verification, not as malformed data.
  EXPECT_EQ(load(build(false, ByteView(signature).first(63), array, false)).error().kind(),
            DestinationError::Kind::SignatureVerificationFailed);
  // A genuine signature over the same array, but made by another identity.
  const auto foreign = *other.sign(array);
  EXPECT_EQ(load(build(false, foreign, array, false)).error().message(),
            "Ed25519 signature verification failed");
  Bytes short_entry;
  msgpack::write_array_header(short_entry, 1);
  msgpack::write_bin(short_entry, Bytes(31, 7));
  // The array is signed properly, so the check gets past the signature and fails on the 31-byte
  // secret.
  EXPECT_EQ(load(build(false, *identity.sign(short_entry), short_entry, false)).error().kind(),
            DestinationError::Kind::InvalidRatchetData);
}

class AnnounceTest : public IdentityTest {
 protected:
  Destination destination =
      *Destination::create(identity, DestinationDirection::In, DestinationType::Single, "app", {});

  ReceivedAnnounce announce(bool with_ratchet, std::string_view app_data) {
    destination.ratchets_enabled = with_ratchet;
    // With the last rotation at 0 and the announce at 3600000 ms, the 1800000 ms interval has
    // passed, so a rotation is due whenever ratchets are enabled.
    destination.last_ratchet_rotation_ms = 0;
    Packet packet = *destination.announce(3600000, to_bytes(app_data), random);
    return *parse_announce(packet);
  }
};

TEST_F(AnnounceTest, BuildParseValidate) {
  // The pass without a ratchet runs first. The single entry found after the loop therefore comes
  // from the second pass.
  for (bool with_ratchet : {false, true}) {
    ReceivedAnnounce parsed = announce(with_ratchet, "hi");
    EXPECT_EQ(parsed.ratchet.has_value(), with_ratchet);
    EXPECT_EQ(parsed.destination_hash, destination.destination_hash);
    EXPECT_EQ(parsed.app_data, (Bytes{'h', 'i'}));
    EXPECT_TRUE(announce_hash_matches(parsed));
    EXPECT_TRUE(validate_announce(parsed));
    // The announce was made at 3600000 ms and the random hash carries whole seconds: 3600000 /
    // 1000 = 3600.
    EXPECT_EQ(latest_announce_timestamp(std::span(&parsed.random_hash, 1)), 3600u);
    EXPECT_EQ(announce_identity(parsed)->identity_hash(), identity.identity_hash());
  }
  EXPECT_TRUE(destination.ratchets_dirty);
  EXPECT_EQ(destination.ratchets.size(), 1u);
}

TEST_F(AnnounceTest, EveryCoveredByteIsChecked) {
  const ReceivedAnnounce good = announce(true, "data");
  auto tamper = [&](auto mutate) {
    // Each change is applied to its own copy, so the cases don't build on one another.
    ReceivedAnnounce copy = good;
    mutate(copy);
    return validate_announce(copy);
  };
  EXPECT_EQ(tamper([](ReceivedAnnounce& a) { a.app_data[0] ^= 1; }).error().kind(),
            AnnounceError::Kind::InvalidSignature);
  // Byte 9 is the lowest byte of the emission time, so this shows that the time is signed as well.
  EXPECT_EQ(tamper([](ReceivedAnnounce& a) { a.random_hash[9] ^= 1; }).error().kind(),
            AnnounceError::Kind::InvalidSignature);
  EXPECT_EQ(tamper([](ReceivedAnnounce& a) { (*a.ratchet)[0] ^= 1; }).error().kind(),
            AnnounceError::Kind::InvalidSignature);
  // The name hash also feeds the destination hash, which is compared before the signature; that is
  // why this case ends in a mismatch.
  EXPECT_EQ(tamper([](ReceivedAnnounce& a) { a.name_hash[0] ^= 1; }).error().message(),
            "Destination hash mismatch");
}

struct PayloadLengthCase {
  std::size_t length;
  bool context_flag;
  bool ok;
};

const std::vector<PayloadLengthCase>& payload_length_cases() {
  // Held in a function so that the table exists by the time the suite is instantiated. The limits
  // add up from the layout: 64 keys + 10 name hash + 10 random hash + 64 signature = 148, and a
  // 32-byte ratchet makes 180.
  static const std::vector<PayloadLengthCase> cases = {
      {147, false, false}, {148, false, true}, {179, true, false}, {180, true, true}};
  return cases;
}

class AnnouncePayloadLengths : public ::testing::TestWithParam<PayloadLengthCase> {};

TEST_P(AnnouncePayloadLengths, PayloadLengthLimits) {
  const PayloadLengthCase& c = GetParam();
  Packet packet;
  packet.packet_type = PacketType::Announce;
  packet.context_flag = c.context_flag;
  // The filler is no real key or signature. That suffices because parsing splits the payload by
  // length and leaves the checks to validate_announce.
  packet.data = PacketData(Bytes(c.length, 1));
  auto parsed = parse_announce(packet);
  ASSERT_EQ(parsed.has_value(), c.ok);
  if (c.ok) {
    // At exactly the minimum length the fixed fields use up the payload.
    EXPECT_TRUE(parsed->app_data.empty());
  } else {
    EXPECT_EQ(parsed.error().message(), "Announce payload too short");
  }
}

// The context flag marks a ratchet in the payload.
INSTANTIATE_TEST_SUITE_P(Rows, AnnouncePayloadLengths, ::testing::ValuesIn(payload_length_cases()),
                         morva::test::row_names(payload_length_cases(), [](const PayloadLengthCase& c) {
                           return std::to_string(c.length) +
                                  (c.context_flag ? " bytes with a ratchet" : " bytes");
                         }));

TEST_F(AnnounceTest, APacketThatIsNoAnnounceIsRefused) {
  // Left at its defaults, which do not make it an announce.
  Packet data_packet;
  EXPECT_EQ(parse_announce(data_packet).error().kind(), AnnounceError::Kind::NotAnnounce);
}

TEST_F(AnnounceTest, AnnounceRefusals) {
  auto out = *Destination::create(identity, DestinationDirection::Out, DestinationType::Single, "app", {});
  EXPECT_EQ(out.announce(0, {}, random).error().message(), "OUT destinations cannot announce");
  // Inbound and with an identity, so the type is what gets refused.
  auto group = *Destination::create(identity, DestinationDirection::In, DestinationType::Group, "app", {});
  EXPECT_EQ(group.announce(0, {}, random).error().message(), "Only SINGLE destinations can announce");
  auto anonymous =
      *Destination::create(std::nullopt, DestinationDirection::In, DestinationType::Single, "app", {});
  EXPECT_EQ(anonymous.announce(0, {}, random).error().message(), "Destination has no identity");
  // Without a ratchet the fixed fields take 148 bytes. 330 bytes of application data fill the
  // limit of 478 exactly, and one more, 331, is refused.
  EXPECT_TRUE(destination.announce(0, Bytes(478 - 148, 1), random));
  EXPECT_EQ(destination.announce(0, Bytes(478 - 147, 1), random).error().message(),
            "Announce packet too large for MTU");
}

TEST(AnnounceText, DebugShowsNoKeys) {
  ReceivedAnnounce announce;
  // 0x01 and 0x0F check that small bytes are printed as two digits.
  announce.destination_hash.bytes = {0xAB, 0x01, 0x02, 0x0F};
  announce.app_data = {1, 2, 3};
  announce.signature.fill(0x99);
  EXPECT_EQ(announce.debug_text(),
            "ReceivedAnnounce { destination_hash: [\"ab\", \"01\", \"02\", \"0f\"], has_ratchet: false, "
            "app_data_len: 3 }");
}

TEST(AnnounceTimestamp, GreatestEmissionTime) {
  RandomHash a{};
  RandomHash b{};
  // Bytes 5-9 are big-endian, so byte 9 counts 1 and byte 8 counts 256: a gives 5 and b gives 256.
  a[9] = 5;
  b[8] = 1;
  const std::vector<RandomHash> hashes{a, b};
  EXPECT_EQ(latest_announce_timestamp(hashes), 256u);
  EXPECT_EQ(latest_announce_timestamp({}), 0u);
}

TEST(SendErrorText, Wrapping) {
  EXPECT_EQ(DestinationSendError::no_path().message(), "no path to destination");
  EXPECT_EQ(DestinationSendError::pacing_delay(1500).message(), "pacing delay, ready at 1500 ms");
  // The bare kind converts to its error class, which the constructor then wraps; the text is the
  // prefix followed by the inner message.
  EXPECT_EQ(DestinationSendError(PacketError::Kind::TooShort).message(), "packet error: packet too short");
  EXPECT_EQ(DestinationSendError(AnnounceError::Kind::HashMismatch).message(),
            "announce error: Destination hash mismatch");
}

}  // namespace
}  // namespace morva::mesh
