/*
 * Checks replication messages, announce attestations and session key agreement, both as bytes on
 * the wire and in the errors they return. Replication messages are written as JSON and then framed
 * with a magic and a version byte. Attestations are signed by a fixture with a fixed seed, then
 * altered one field at a time to show what the signature covers and in which order the fields are
 * checked. Sessions are run from both ends, and the two keys must be equal.
 */
#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "base/version.hpp"
#include "edge/wire/announce_attestation.hpp"
#include "edge/wire/federation_session.hpp"
#include "edge/wire/replication.hpp"
#include "edge/wire/signing_bytes.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::edge::wire {
namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Replication, MessagesAndFrames) {
  const ReplicationMessage summary = SummaryMessage{EnvelopeKind::Key, {}};
  EXPECT_EQ(text_of(summary.to_writer()), R"({"type":"summary","kind":"key","refs":[]})");
  // A frame is the four bytes `MRPL`, one version byte and the JSON unchanged, hence the size
  // difference of 5. The version depends on the kind: 1 for a key, 2 for a partner record.
  const Bytes frame = summary.to_frame(frame_version(summary.kind()));
  EXPECT_EQ(text_of(Bytes(frame.begin(), frame.begin() + 4)), "MRPL");
  EXPECT_EQ(frame[4], 1);
  EXPECT_EQ(frame.size(), summary.to_writer().size() + 5);

  const ReplicationMessage fetch = FetchMessage{EnvelopeKind::PartnerRecord, {Digest32{}}};
  EXPECT_EQ(text_of(fetch.to_writer()),
            R"({"type":"fetch","kind":"partner_record","want":[[)" +
                std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") + "]]}");
  EXPECT_EQ(fetch.to_frame(frame_version(fetch.kind()))[4], 2);
  const ReplicationMessage diff = DiffMessage{EnvelopeKind::PartnerRecord, {Digest32{}}};
  std::string diff_text = text_of(diff.to_writer());
  // The text starts `{"type":"diff"`, so the four letters of the type sit at offsets 9 to 12. Once
  // they are replaced the two texts must be equal: a diff and a fetch differ only in their type.
  diff_text.replace(9, 4, "fetch");
  EXPECT_EQ(diff_text, text_of(fetch.to_writer()));

  // Envelopes travel as arrays of byte numbers, not as nested JSON: the braces become 123 and 125.
  const ReplicationMessage deliver = DeliverMessage{EnvelopeKind::Family, {Bytes{'{', '}'}}};
  EXPECT_NE(text_of(deliver.to_writer()).find(R"("envelopes":[[123,125]])"), std::string::npos);
  // The largest 64-bit sequence number must be written digit for digit, with no rounding.
  const ReplicationMessage refs =
      SummaryMessage{EnvelopeKind::Revocation, {{Digest32{}, 18446744073709551615ull}}};
  EXPECT_NE(text_of(refs.to_writer()).find(R"("seq":18446744073709551615})"), std::string::npos);

  EXPECT_EQ(trust_kind_from_name("location_proof"), EnvelopeKind::LocationProof);
  EXPECT_EQ(trust_kind_from_name("organization").error().text(),
            "unknown EnvelopeKind: organization (valid: key, attestation, revocation, "
            "identity_occurrence, family, "
            "community, identity_occurrence_revocation, family_membership_revocation, "
            "community_membership_revocation, location_proof)");
  // `partner_record` is a kind that messages can carry, as above, yet this lookup refuses it like
  // an unknown name. 37 is the length of the message up to and including the space after the name.
  EXPECT_EQ(trust_kind_from_name("partner_record").error().text().substr(0, 37),
            "unknown EnvelopeKind: partner_record ");
  // On `const char*` this compares addresses, so each call must return the same pointer; the next
  // check compares the text.
  EXPECT_EQ(morva_edge_version(), morva_edge_version());
  EXPECT_STREQ(morva_edge_version(), morva::BUILD);
}

// Repeats one byte 32 times. Seeds made this way give the same keys on each run.
std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}

// A valid attestation together with the key that signed it. Members are initialised in declaration
// order, so `key` and `transport` are ready when the constructor body signs with them.
struct SignedAttestation {
  crypto::Ed25519SigningKey key = std::move(*crypto::Ed25519SigningKey::from_seed(filled(5)));
  std::array<std::uint8_t, 32> transport = filled(9);
  AnnounceAttestation attestation;

  SignedAttestation() {
    const Bytes message = AnnounceAttestation::signing_bytes(transport, "fed-1", 7);
    // The values signed, transport key, "fed-1" and 7, must be repeated here or `verify` would
    // fail. "informative" is not among the signed values.
    attestation = {base64_encode(transport), "fed-1", "informative", 7, base64_encode(*key.sign(message))};
  }
};

Bytes bytes_of_key(const crypto::SessionKey& k) { return Bytes(k.view().begin(), k.view().end()); }

// With an empty id the message has 90 bytes: the 34-byte tag first, zeros at offsets 74 to 81, and
// the epoch in the last eight. An id of two characters adds exactly two bytes, giving 92.
TEST(AnnounceAttestations, SigningBytesLayout) {
  const Bytes empty = AnnounceAttestation::signing_bytes({}, "", 0);
  ASSERT_EQ(empty.size(), 90u);
  EXPECT_EQ(text_of(Bytes(empty.begin(), empty.begin() + 34)), ANNOUNCE_ATTESTATION_TAG);
  EXPECT_EQ(Bytes(empty.begin() + 74, empty.begin() + 82), Bytes(8, 0));
  EXPECT_EQ(Bytes(empty.end() - 8, empty.end()), Bytes(8, 0));
  const Bytes max = AnnounceAttestation::signing_bytes({}, "id", UINT64_MAX);
  EXPECT_EQ(max.size(), 92u);
  EXPECT_EQ(Bytes(max.end() - 8, max.end()), Bytes(8, 0xff));
}

// `verify` checks against the key its caller passes in, not against the one inside the
// attestation. That embedded key is unsigned, so changing it does no harm to the result, while
// changing the signed epoch from 7 to 8 breaks the signature.
TEST(AnnounceAttestations, VerifyAgainstTheConfirmedKey) {
  SignedAttestation s;
  const auto public_key = s.key.public_key();
  EXPECT_TRUE(s.attestation.verify(public_key));
  auto round = AnnounceAttestation::from_slice(*s.attestation.to_writer());
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, s.attestation);
  EXPECT_EQ(text_of(*s.attestation.to_writer()).find("{\"transport_identity_pubkey\":"), 0u);

  AnnounceAttestation informative = s.attestation;
  informative.federation_pubkey_ed25519_base64 = "changed";
  EXPECT_TRUE(informative.verify(public_key));

  AnnounceAttestation epoch = s.attestation;
  epoch.epoch = 8;
  EXPECT_EQ(epoch.verify(public_key).error().message(), "attestation signature verification failed");
  // A well-formed key that did not sign gives `SignatureInvalid`; input that cannot be decoded
  // gives `FieldDecode`. Callers can tell the two cases apart.
  const auto other = *crypto::ed25519_public_from_seed(filled(6));
  EXPECT_EQ(s.attestation.verify(other).error().kind(), AttestationDecodeError::Kind::SignatureInvalid);

  AnnounceAttestation bad_key_length = s.attestation;
  bad_key_length.transport_identity_pubkey = base64_encode(Bytes(31, 1));
  EXPECT_EQ(bad_key_length.transport_key_bytes().error().kind(), AttestationDecodeError::Kind::FieldDecode);
  // A key of the right length can still be no curve point. That counts as a field decode error,
  // not as a failed signature.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no point on the curve
  auto invalid_point = s.attestation.verify(not_a_point);
  ASSERT_FALSE(invalid_point);
  EXPECT_EQ(invalid_point.error().message().rfind("attestation field decode: ed25519 verify: ", 0), 0u)
      << invalid_point.error().message();
}

struct FieldCase {
  const char* name;
  std::string transport, signature, message;
};

// Each row changes one field of a valid attestation, except the second. There the signature "!" is
// bad too, and the expected message names the transport key, which fixes the order of the checks.
const std::vector<FieldCase>& field_cases() {
  static const SignedAttestation s;
  static const std::vector<FieldCase> cases = {
      {"short transport key", base64_encode(Bytes(31, 1)), s.attestation.signature,
       "attestation field decode: transport_identity_pubkey: expected 32 bytes, got 31"},
      {"long transport key, checked first", base64_encode(Bytes(33, 1)), "!",
       "attestation field decode: transport_identity_pubkey: expected 32 bytes, got 33"},
      {"short signature", s.attestation.transport_identity_pubkey, base64_encode(Bytes(63, 1)),
       "attestation field decode: signature: expected 64 bytes, got 63"},
      {"signature not base64", s.attestation.transport_identity_pubkey, "AAE",
       "attestation field decode: signature: base64: "},
  };
  return cases;
}

class AnnounceAttestationFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(AnnounceAttestationFields, VerifyAgainstTheConfirmedKey) {
  const FieldCase& c = GetParam();
  SignedAttestation s;
  AnnounceAttestation a = s.attestation;
  a.transport_identity_pubkey = c.transport;
  a.signature = c.signature;
  auto verified = a.verify(s.key.public_key());
  ASSERT_FALSE(verified);
  // Only the start is compared, because the base64 row's message goes on with the decoder's own
  // detail.
  EXPECT_EQ(verified.error().message().rfind(c.message, 0), 0u) << verified.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, AnnounceAttestationFields, ::testing::ValuesIn(field_cases()),
                         morva::test::row_names(field_cases(), &FieldCase::name));

struct UnreadAttestation {
  const char* name;
  const char* text;
};

// These use the array form, in which the epoch is the fourth of five elements. It must be a whole,
// non-negative number, and nothing but whitespace may follow the array.
const std::vector<UnreadAttestation>& unread_attestations() {
  static const std::vector<UnreadAttestation> cases = {
      {"negative epoch", R"(["a","b","c",-1,"d"])"}, {"fractional epoch", R"(["a","b","c",1.5,"d"])"},
      {"epoch as text", R"(["a","b","c","1","d"])"}, {"trailing characters", R"(["a","b","c",1,"d"] x)"},
      {"four elements", R"(["a","b","c",1])"},
  };
  return cases;
}

class AnnounceAttestationUnread : public ::testing::TestWithParam<UnreadAttestation> {};

TEST_P(AnnounceAttestationUnread, ReadingForms) {
  auto r = AnnounceAttestation::from_slice(bytes_of(GetParam().text));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("attestation parse: deserialize: ", 0), 0u) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, AnnounceAttestationUnread, ::testing::ValuesIn(unread_attestations()),
                         morva::test::row_names(unread_attestations(), &UnreadAttestation::name));

// Trailing whitespace is accepted, unlike the trailing `x` in the rows above. The object form
// skips the unknown member, reads an empty key id and takes an epoch of the full 64 bits.
TEST(AnnounceAttestations, ReadingForms) {
  EXPECT_TRUE(AnnounceAttestation::from_slice(bytes_of(R"(["a","b","c",1,"d"] )"
                                                       "\n")));
  EXPECT_TRUE(AnnounceAttestation::from_slice(bytes_of(
      R"({"x":1,"transport_identity_pubkey":"a","federation_key_id":"","federation_pubkey_ed25519_base64":"c","epoch":18446744073709551615,"signature":"d"})")));
}

// `initiate` chooses the exchange from the mode and the keys the peer offers; `respond` takes
// either kind of message. Each successful exchange must end with the same session key on both
// sides.
TEST(FederationSessions, ModesAndResponders) {
  const auto x_private = filled(3);
  const auto x_public = *crypto::x25519_public_from_private(x_private);
  const Bytes kem_seed(64, 4);
  const Bytes kem_public = *crypto::mlkem768_public_key(kem_seed);
  PeerKexKeys both{x_public, kem_public};
  PeerKexKeys classical_only{x_public, std::nullopt};
  OwnKexKeys own{x_private, kem_seed, kem_public};

  auto hybrid = FederationSession::initiate(both, KexMode::Hybrid);
  ASSERT_TRUE(hybrid) << hybrid.error().message();
  const auto& h = std::get<crypto::HybridKexInitiation>(*hybrid);
  EXPECT_EQ(h.message.algorithm, "hybrid-x25519-mlkem768-hkdf-sha256-v1");
  EXPECT_EQ(bytes_of_key(*FederationSession::respond(own, h.message)), bytes_of_key(h.session_key));

  // Plain `Hybrid` is a preference: a peer without an ML-KEM key gets the classical exchange
  // instead of an error. The responder then needs nothing but its X25519 private key.
  auto fallback = FederationSession::initiate(classical_only, KexMode::Hybrid);
  ASSERT_TRUE(fallback);
  const auto& c = std::get<crypto::ClassicalKexInitiation>(*fallback);
  EXPECT_EQ(c.message.algorithm, "classical-x25519-hkdf-sha256-v1");
  EXPECT_EQ(bytes_of_key(*FederationSession::respond(OwnKexKeys{own.own_x25519_priv, {}, {}}, c.message)),
            bytes_of_key(c.session_key));
  // Classical mode stays classical even though this peer offers both keys.
  EXPECT_TRUE(std::holds_alternative<crypto::ClassicalKexInitiation>(
      *FederationSession::initiate(both, KexMode::Classical)));

  // `HybridRequired` turns the same fallback into an error.
  EXPECT_EQ(FederationSession::initiate(classical_only, KexMode::HybridRequired).error().message(),
            "HybridRequired mode rejects classical-fallback peer (HNDL discipline)");
  // An all-zero X25519 key beside an ML-KEM key is taken as a peer without X25519, and all three
  // modes refuse it with the same message.
  PeerKexKeys zero{{}, kem_public};
  for (KexMode mode : {KexMode::Hybrid, KexMode::HybridRequired, KexMode::Classical}) {
    EXPECT_EQ(FederationSession::initiate(zero, mode).error().message(),
              "ML-KEM-only mode rejected \u2014 both peers MUST support X25519");
  }
  // An all-zero key without ML-KEM reaches the classical exchange, whose primitive refuses it.
  EXPECT_EQ(FederationSession::initiate(PeerKexKeys{}, KexMode::Classical).error().kind(),
            KexError::Kind::Crypto);

  // The private key is given here and only the public one is left out. The responder needs both,
  // and its message names the private key in this case too.
  EXPECT_EQ(FederationSession::respond(OwnKexKeys{own.own_x25519_priv, own.own_mlkem768_priv, {}}, h.message)
                .error()
                .message(),
            "hybrid responder missing ML-KEM-768 private key");
  // Only the label changes; the key material is still that of a hybrid handshake. The responder
  // must notice the label and not go on to derive a key.
  crypto::HybridHandshakeMsg mislabelled = h.message;
  mislabelled.algorithm = "classical-x25519-hkdf-sha256-v1";
  const std::string mismatch = FederationSession::respond(own, mislabelled).error().message();
  EXPECT_EQ(mismatch.rfind("KEX primitive failed: AlgorithmMismatch { observed: ", 0), 0u) << mismatch;
}

}  // namespace
}  // namespace morva::edge::wire
