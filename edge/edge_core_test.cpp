#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/value.hpp"
#include "base/test_rows.hpp"
#include "edge/edge_error.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/identity.hpp"
#include "edge/transport.hpp"
#include "edge/verify.hpp"
#include "edge/wire/bodies.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morva::edge {
namespace {

namespace ft = persist::federation::testing;
namespace rec = persist::records;

TEST(EdgeErrors, FixedTexts) {
  EXPECT_EQ(TransportError::envelope_too_large(9000000, 8388608).message(),
            "envelope too large: 9000000 bytes > 8388608");
  EXPECT_EQ(EdgeError::config("directory not set").message(), "config error: directory not set");
  EXPECT_EQ(EdgeError::transport(TransportError::unreachable("k")).message(),
            "transport error: destination unreachable: k");
  EXPECT_EQ(EdgeError::delivery_class_mismatch(wire::MessageType::OpaqueEvent, DeliveryClass::Durable,
                                               DeliveryClass::Ephemeral)
                .message(),
            "delivery class mismatch: OpaqueEvent declared durable but called as ephemeral");
  EXPECT_EQ(
      EdgeError::cohort_scope_recipient_refused(wire::CohortScope{wire::cohort_scope::Family{}}, "r")
          .message(),
      R"(cohort_scope {"kind":"family"} refused: recipient r is not authorized for this scope (MORVAEdge#48-A))");
  EXPECT_EQ(EdgeError::trust_short_circuit("s", 0.25, 0.5).message(),
            "trust short-circuit: sender s scored 0.25 below threshold 0.5 (MORVAEdge#48-B)");
  EXPECT_EQ(EdgeError::no_stewards("Urgent").message(),
            "no stewards registered for FederationPriority::Urgent (federation_keys directory has zero "
            "identity_type=\"steward\" rows)");
  EXPECT_EQ(EdgeError::handler({InboundHandlerError::Kind::HandlerPanicked, "x"}).message(),
            "handler error: handler panicked: x");
  EXPECT_EQ(TransportError::peer_blackholed("h", "r", "u").error_class(), "peer_blackholed");
  EXPECT_EQ(InboundVerifyError::body_too_large(8388609, 8388608).message(),
            "body too large: 8388609 > 8388608");
  EXPECT_EQ(InboundVerifyError::of(InboundVerifyError::Kind::PqcPendingStrictReject).kind_token(),
            "pqc_pending_strict_reject");
}

// Every transport error kind: its error class (metrics key on it), its message, and the payload a
// caller may put into a text of its own.
struct TransportErrorCase {
  const char* name;
  TransportError error;
  TransportError::Kind kind;
  std::string_view error_class;
  std::string message;
  std::string text;
};

const std::vector<TransportErrorCase>& transport_error_cases() {
  using K = TransportError::Kind;
  static const std::vector<TransportErrorCase> cases{
      {"unreachable", TransportError::unreachable("k"), K::Unreachable, "unreachable",
       "destination unreachable: k", "k"},
      {"timeout", TransportError::timeout(Duration::from_secs(30)), K::Timeout, "timeout",
       "transport timeout after 30s", "30s"},
      {"config", TransportError::config("no cert"), K::Config, "config",
       "transport configuration error: no cert", "no cert"},
      {"io", TransportError::io("closed"), K::Io, "io", "transport-level i/o error: closed", "closed"},
      {"envelope too large", TransportError::envelope_too_large(9, 8), K::EnvelopeTooLarge, "body_too_large",
       "envelope too large: 9 bytes > 8", "9 bytes > 8"},
      {"peer blackholed", TransportError::peer_blackholed("h", "r", "u"), K::PeerBlackholed,
       "peer_blackholed", "peer blackholed: identity_hash=h reason=r until=u",
       "identity_hash=h reason=r until=u"},
      {"malformed shows its text alone", TransportError::malformed("malformed chunk size"), K::Malformed,
       "malformed", "malformed chunk size", "malformed chunk size"},
      {"refused shows its text alone", TransportError::refused("InvalidAudience"), K::Refused, "refused",
       "InvalidAudience", "InvalidAudience"},
  };
  return cases;
}

class TransportErrorRows : public ::testing::TestWithParam<TransportErrorCase> {};

TEST_P(TransportErrorRows, KindClassMessageAndPayload) {
  const TransportErrorCase& c = GetParam();
  EXPECT_EQ(c.error.kind(), c.kind);
  EXPECT_EQ(c.error.error_class(), c.error_class);
  EXPECT_EQ(c.error.message(), c.message);
  EXPECT_EQ(c.error.text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, TransportErrorRows, ::testing::ValuesIn(transport_error_cases()),
                         morva::test::row_names(transport_error_cases(), &TransportErrorCase::name));

// What a refused sender reads: the token first, then the key and what to do; the receiver's own
// failures stay out of it.
struct RefusalReasonCase {
  const char* name;
  std::string_view token;
  std::string_view key_id;
  std::string_view detail;
  std::string expected;
};

const std::vector<RefusalReasonCase>& refusal_reason_cases() {
  static const std::vector<RefusalReasonCase> cases{
      {"unregistered sender key", "unknown_key", "alice", "alice",
       "unknown_key: sender key not registered at the receiver (key_id=alice); register it there with "
       "Engine.register_federation_key() (its signed key record)"},
      {"misrouted names the destination", "misrouted", "carol", "",
       "misrouted: the envelope is addressed to another edge (destination_key_id=carol); send it to that "
       "edge's own address"},
      {"parse failure shows what was read", "schema_invalid", "", "envelope parse: expected value",
       "schema_invalid: the receiver could not read the envelope: envelope parse: expected value; send a "
       "signed envelope as an edge writes it"},
      {"directory failure text withheld", "verify_unavailable", "alice", "backend: connection refused",
       "verify_unavailable: the receiver could not reach its key directory (key_id=alice); retry later"},
      {"trust gate", "trust_short_circuited", "alice", "",
       "trust_short_circuited: the receiver's trust in the sender key is below its threshold (key_id=alice); "
       "ask the receiver's operator for a trust grant (Engine.federation_grant_trust() there)"},
      {"delegation gate", "delegation_refused", "alice", "",
       "delegation_refused: sender key holds no \"message_io\" delegation rooted at the receiver's bootstrap "
       "peers (key_id=alice); have a key rooted there grant it with Engine.grant_delegation()"},
      {"token without a sentence stays alone", "some_later_token", "alice", "x", "some_later_token"},
      // The sender chose the key id and the bytes the finding quotes: shown escaped, never a line
      // of the answer or of a log that prints it.
      {"a key id with a line break", "unknown_key", "KIDMARK\nINJECTED line level=ERROR", "",
       "unknown_key: sender key not registered at the receiver (key_id=\"KIDMARK\\nINJECTED line "
       "level=ERROR\"); register it there with Engine.register_federation_key() (its signed key record)"},
      {"a destination with a line break", "misrouted", "carol\r\nx", "",
       "misrouted: the envelope is addressed to another edge (destination_key_id=\"carol\\r\\nx\"); send it "
       "to that edge's own address"},
      {"a finding that quotes the sender's bytes", "schema_invalid", "", "unknown member \"a\nb\u2028\"",
       "schema_invalid: the receiver could not read the envelope: \"unknown member \\\"a\\nb\\u{2028}\\\"\"; "
       "send a signed envelope as an edge writes it"},
  };
  return cases;
}

class RefusalReasonRows : public ::testing::TestWithParam<RefusalReasonCase> {};

TEST_P(RefusalReasonRows, SenderIsToldWhyAndWhatToDo) {
  const RefusalReasonCase& c = GetParam();
  EXPECT_EQ(inbound_refusal_reason(c.token, c.key_id, c.detail), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusalReasonRows, ::testing::ValuesIn(refusal_reason_cases()),
                         morva::test::row_names(refusal_reason_cases(), &RefusalReasonCase::name));

// A peer's refusal token reaches a sender's error only as one of the tokens of the table, each of
// which has its sentence; anything else a peer sends is the generic token, and no token is none.
TEST(PeerRefusalTokens, OnlyTheTablesTokensPassAndTheRestIsGeneric) {
  for (std::string_view token : refusal_tokens()) {
    EXPECT_EQ(known_refusal_token(token), token);
    EXPECT_NE(inbound_refusal_reason(token), std::string(token)) << token;
    EXPECT_EQ(TransportSendOutcome::rejected(403, "r", token).refusal, token);
  }
  for (std::string_view odd : {"some_later_token", "unknown_key; rm -rf /", "UNKNOWN_KEY", "unknown_key "}) {
    EXPECT_EQ(known_refusal_token(odd), GENERIC_REFUSAL_TOKEN) << odd;
    EXPECT_EQ(TransportSendOutcome::rejected(403, "r", odd).refusal, GENERIC_REFUSAL_TOKEN) << odd;
  }
  // A refusal of the envelope that names no reason is one all the same: the same bytes meet the same
  // verdict again. A code that says "later" (or no 4xx code) names nothing.
  for (std::uint32_t code : {400u, 403u, 404u, 409u})
    EXPECT_EQ(TransportSendOutcome::rejected(code, "r").refusal, GENERIC_REFUSAL_TOKEN) << code;
  for (std::uint32_t code : {7u, 408u, 429u, 503u})
    EXPECT_EQ(TransportSendOutcome::rejected(code, "r").refusal, "") << code;
  const std::set<std::string_view> later = {"replay_window_full", "verify_unavailable",
                                            "durable_intake_unavailable", "durable_intake_full",
                                            "sender_not_rooted"};
  for (std::string_view token : refusal_tokens())
    EXPECT_EQ(refusal_may_pass_later(token), later.contains(token)) << token;
  EXPECT_FALSE(refusal_may_pass_later(GENERIC_REFUSAL_TOKEN));
  // The send paths' error keeps its text and carries the token as this edge knows it.
  const EdgeError refused = EdgeError::refused_by_peer("reject 403: x", "unknown_key");
  EXPECT_EQ(refused.kind(), EdgeError::Kind::Unreachable);
  EXPECT_EQ(refused.message(), EdgeError::unreachable("reject 403: x").message());
  EXPECT_EQ(refused.refusal(), "unknown_key");
  EXPECT_EQ(EdgeError::refused_by_peer("reject 403: x", "").refusal(), "");
  EXPECT_EQ(EdgeError::refused_by_peer("reject 403: x", "odd").refusal(), GENERIC_REFUSAL_TOKEN);
}

// A signer whose every call fails.
class BrokenPqcSigner final : public keyring::PqcSigner {
 public:
  keyring::PqcAlgorithm algorithm() const override { return keyring::PqcAlgorithm::MlDsa65; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<Bytes> public_key() const override { return std::unexpected(failure()); }
  keyring::KeyringResult<Bytes> sign(ByteView) const override { return std::unexpected(failure()); }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return std::unexpected(failure());
  }
  std::string alias() const override { return "broken"; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }

 private:
  static keyring::KeyringError failure() { return keyring::KeyringError::unsupported("offline"); }
};

struct Peer {
  std::shared_ptr<keyring::Ed25519SoftwareSigner> classical;
  std::shared_ptr<keyring::MlDsa65SoftwareSigner> pqc;
  std::string key_id;

  Peer(std::string id, std::uint8_t seed) : key_id(std::move(id)) {
    classical = std::make_shared<keyring::Ed25519SoftwareSigner>(key_id);
    EXPECT_TRUE(classical->import_key(Bytes(32, seed)));
    pqc = std::shared_ptr<keyring::MlDsa65SoftwareSigner>(
        std::move(*keyring::MlDsa65SoftwareSigner::from_seed(key_id, Bytes(32, seed))));
  }

  rec::KeyRecord row(bool with_pqc = true) const {
    rec::KeyRecord key;
    key.key_id = key_id;
    key.identity_type = "agent";
    key.pubkey_ed25519_base64 = base64_encode(*classical->public_key());
    if (with_pqc) key.pubkey_ml_dsa_65_base64 = base64_encode(*pqc->public_key());
    key.valid_from = Timestamp::from_unix_seconds(1'000'000'000);
    return key;
  }
};

struct Fixture {
  Peer sender{"sender", 1};
  Timestamp now = ft::TEST_NOW;
  std::shared_ptr<ft::FakeDirectory> directory = std::make_shared<ft::FakeDirectory>();
  EnvelopeVerifier verifier;

  explicit Fixture(rec::HybridPolicy policy = rec::policy::Strict{}, std::size_t capacity = 100'000)
      : verifier({"me", policy, 8'388'608, 300, capacity},
                 std::make_shared<DirectoryVerifier>(directory, [this] { return now; }),
                 [this] { return now; }) {
    directory->keys.push_back(sender.row());
  }

  // An opaque event, or a request of the same body.
  wire::EdgeEnvelope signed_envelope(const EdgeIdentity& identity, std::string destination = "me",
                                     wire::MessageType type = wire::MessageType::OpaqueEvent) const {
    auto envelope = build_envelope(type, identity.key_id(), destination, wire::OpaqueEvent{7, {1, 2}});
    EXPECT_TRUE(envelope);
    envelope->sent_at = now;
    EXPECT_TRUE(sign_envelope(identity, *envelope));
    return *envelope;
  }
  static Bytes bytes(const wire::EdgeEnvelope& envelope) {
    std::string text;
    envelope.to_writer(text);
    return to_bytes(text);
  }
};

TEST(EdgeIdentity, PublicKeysAndInstances) {
  Peer p("k", 3);
  const EdgeIdentity classical_only("k", p.classical);
  auto keys = classical_only.public_keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->first.size(), 32u);
  EXPECT_FALSE(keys->second);
  const EdgeIdentity broken("k", p.classical, std::make_shared<BrokenPqcSigner>());
  EXPECT_EQ(broken.public_keys().error().message().rfind("persist error: pqc public_key: ", 0), 0u);
  const EdgeIdentity again("k", p.classical);
  EXPECT_NE(classical_only.instance_id(), again.instance_id());
  EXPECT_EQ(again.instance_id().size(), 36u);
  EXPECT_EQ(again.instance_id()[14], '4');
  const EdgeIdentity other("other", p.classical);
  EXPECT_EQ(&signing_identity(broken, &again), &again);
  EXPECT_EQ(&signing_identity(broken, &other), &broken);
  EXPECT_EQ(&signing_identity(broken, nullptr), &broken);
}

TEST(EnvelopeSigning, BuildAndSign) {
  Fixture f;
  const EdgeIdentity hybrid(f.sender.key_id, f.sender.classical, f.sender.pqc);
  const EdgeIdentity classical(f.sender.key_id, f.sender.classical);
  const wire::EdgeEnvelope a = f.signed_envelope(hybrid);
  const wire::EdgeEnvelope b = f.signed_envelope(hybrid);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_EQ(a.nonce[6] >> 4, 4);
  EXPECT_EQ(a.nonce[8] >> 6, 2);
  EXPECT_EQ(a.body, R"({"kind":7,"payload":[1,2]})");
  ASSERT_TRUE(a.signature_pqc);
  EXPECT_EQ(a.signature.size(), 88u);
  EXPECT_EQ(a.signature_pqc->size(), 4412u);

  // The post-quantum signature covers the signing bytes followed by the raw Ed25519 signature.
  const Bytes canonical = *wire::envelope_signing_bytes(a);
  Bytes pq_message = canonical;
  const Bytes classical_sig = *base64_decode(a.signature);
  pq_message.insert(pq_message.end(), classical_sig.begin(), classical_sig.end());
  const Bytes pq_key = *f.sender.pqc->public_key();
  EXPECT_TRUE(*crypto::mldsa65_verify(pq_key, pq_message, *base64_decode(*a.signature_pqc)));
  EXPECT_FALSE(*crypto::mldsa65_verify(pq_key, canonical, *base64_decode(*a.signature_pqc)));

  const wire::EdgeEnvelope c = f.signed_envelope(classical);
  EXPECT_FALSE(c.signature_pqc);
  std::string written;
  c.to_writer(written);
  EXPECT_EQ(written.find("signature_pqc"), std::string::npos);

  // Old signature values do not influence new ones; present members do.
  wire::EdgeEnvelope d = c;
  d.signature = "junk";
  ASSERT_TRUE(sign_envelope(classical, d));
  EXPECT_EQ(d.signature, c.signature);
  d.cohort_scope = wire::CohortScope{wire::cohort_scope::Family{}};
  ASSERT_TRUE(sign_envelope(classical, d));
  EXPECT_NE(d.signature, c.signature);

  wire::EdgeEnvelope e = c;
  const EdgeIdentity broken(f.sender.key_id, f.sender.classical, std::make_shared<BrokenPqcSigner>());
  auto failed = sign_envelope(broken, e);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("persist error: pqc sign: ", 0), 0u);
  EXPECT_EQ(e.signature, c.signature);
  EXPECT_FALSE(e.signature_pqc);
}

TEST(EnvelopeVerification, AcceptsWhatTheDirectoryKeyVerifies) {
  Fixture f;
  const EdgeIdentity hybrid(f.sender.key_id, f.sender.classical, f.sender.pqc);
  const wire::EdgeEnvelope envelope = f.signed_envelope(hybrid);
  auto verified = f.verifier.verify(Fixture::bytes(envelope));
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_TRUE(std::holds_alternative<rec::outcome::HybridVerified>(verified->outcome));
  EXPECT_EQ(verified->body_sha256, crypto::sha256(to_bytes(envelope.body)));

  // The same bytes again are a replay; the same nonce under another signer is not.
  EXPECT_EQ(f.verifier.verify(Fixture::bytes(envelope)).error().kind(),
            InboundVerifyError::Kind::ReplayDetected);
}

TEST(EnvelopeVerification, Refusals) {
  using K = InboundVerifyError::Kind;
  Fixture f;
  const EdgeIdentity hybrid(f.sender.key_id, f.sender.classical, f.sender.pqc);
  const EdgeIdentity classical(f.sender.key_id, f.sender.classical);
  Peer stranger("stranger", 9);
  const EdgeIdentity unknown(stranger.key_id, stranger.classical, stranger.pqc);

  const auto kind_of = [&](const Bytes& raw) { return f.verifier.verify(raw).error(); };

  EXPECT_EQ(kind_of(Bytes(8'388'609, ' ')).kind(), K::BodyTooLarge);
  auto parse = kind_of(Bytes{'{', '}'});
  EXPECT_EQ(parse.kind(), K::SchemaInvalid);
  EXPECT_EQ(parse.message().rfind("schema invalid: envelope parse: missing field", 0), 0u) << parse.message();

  const wire::EdgeEnvelope misrouted = f.signed_envelope(hybrid, "someone-else");
  EXPECT_EQ(kind_of(Fixture::bytes(misrouted)).kind(), K::Misrouted);
  wire::EdgeEnvelope rerouted = misrouted;
  rerouted.destination_key_id = "me";
  ASSERT_TRUE(sign_envelope(hybrid, rerouted));
  EXPECT_TRUE(f.verifier.verify(Fixture::bytes(rerouted))) << "a misrouted envelope spent its nonce";

  EXPECT_EQ(kind_of(Fixture::bytes(f.signed_envelope(unknown))).message(), "unknown signing key: stranger");

  // A forgery carrying a genuine envelope's nonce fails and spends nothing: the genuine one, sent
  // after it, still verifies, and only then is its nonce spent.
  const wire::EdgeEnvelope genuine = f.signed_envelope(hybrid);
  wire::EdgeEnvelope tampered = genuine;
  tampered.body = R"({"kind":8,"payload":[1,2]})";
  EXPECT_EQ(kind_of(Fixture::bytes(tampered)).kind(), K::SignatureMismatch);
  EXPECT_TRUE(f.verifier.verify(Fixture::bytes(genuine))) << "a forgery spent the genuine nonce";
  EXPECT_EQ(kind_of(Fixture::bytes(genuine)).kind(), K::ReplayDetected);

  // From a sender whose ML-DSA-65 key is registered, an Ed25519-only envelope is a stripped half.
  EXPECT_EQ(kind_of(Fixture::bytes(f.signed_envelope(classical))).kind(), K::SignatureMismatch);

  // A key outside its validity window or revoked verifies nothing, and says so: it is no bad
  // signature, whatever words its id holds.
  f.directory->keys[0].valid_until = f.now.checked_sub(Duration::from_secs(1));
  EXPECT_EQ(kind_of(Fixture::bytes(f.signed_envelope(hybrid))).message(),
            "signing key not in force (outside its validity window or revoked): sender");
  f.directory->keys[0].valid_until.reset();
  Peer strict_named("strict-federation-directory", 3);
  f.directory->keys.push_back(strict_named.row());
  f.directory->keys.back().valid_from = *f.now.checked_add(Duration::from_secs(60));
  const EdgeIdentity not_yet(strict_named.key_id, strict_named.classical, strict_named.pqc);
  EXPECT_EQ(kind_of(Fixture::bytes(f.signed_envelope(not_yet))).kind(), K::KeyNotInForce);

  f.directory->failing.insert("lookup_public_key");
  auto unavailable = kind_of(Fixture::bytes(f.signed_envelope(hybrid)));
  EXPECT_EQ(unavailable.kind(), K::VerifyUnavailable);
  EXPECT_NE(unavailable.detail().find("crypto: federation directory lookup: "), std::string::npos)
      << unavailable.detail();
}

// The directory's verification, counting the signature checks it is asked for.
class CountingDirectory final : public VerifierDirectory {
 public:
  explicit CountingDirectory(std::shared_ptr<const VerifierDirectory> real) : real_(std::move(real)) {}
  std::expected<rec::VerifyOutcome, persist::federation::DirectoryVerifyFailure> verify_hybrid_via_directory(
      ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
      std::optional<std::string_view> ml_dsa_65_sig_b64, const rec::HybridPolicy& policy,
      std::optional<Duration> row_age) const override {
    ++checks;
    return real_->verify_hybrid_via_directory(canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                              policy, row_age);
  }
  std::expected<std::vector<AccordHolderKey>, EdgeError> list_accord_holders() const override {
    return real_->list_accord_holders();
  }
  std::expected<std::optional<std::array<std::uint8_t, 32>>, EdgeError> lookup_ed25519_pubkey(
      std::string_view key_id) const override {
    return real_->lookup_ed25519_pubkey(key_id);
  }
  bool signer_registered(std::string_view key_id) const override { return real_->signer_registered(key_id); }
  mutable int checks = 0;

 private:
  std::shared_ptr<const VerifierDirectory> real_;
};

// A large envelope from a signer the directory does not hold is refused before its signing bytes
// are made (no signature check is asked for); a small one, and any from a registered signer or
// from a directory that cannot answer, go on to the check.
TEST(EnvelopeVerification, ALargeEnvelopeFromAnUnknownSignerIsRefusedBeforeItsSigningBytes) {
  using K = InboundVerifyError::Kind;
  Fixture f;
  auto counting = std::make_shared<CountingDirectory>(std::make_shared<DirectoryVerifier>(f.directory));
  EnvelopeVerifier verifier({"me", rec::policy::Strict{}, 8'388'608, 300, 1000}, counting,
                            [&f] { return f.now; });
  Peer stranger("stranger", 9);
  const EdgeIdentity unknown(stranger.key_id, stranger.classical, stranger.pqc);
  const EdgeIdentity known(f.sender.key_id, f.sender.classical, f.sender.pqc);
  const auto signed_by = [&](const EdgeIdentity& identity, std::size_t payload) {
    auto envelope = build_envelope(wire::MessageType::OpaqueEvent, identity.key_id(), "me",
                                   wire::OpaqueEvent{7, Bytes(payload, 0x41)});
    EXPECT_TRUE(envelope);
    envelope->sent_at = f.now;
    EXPECT_TRUE(sign_envelope(identity, *envelope));
    return Fixture::bytes(*envelope);
  };
  struct Case {
    const EdgeIdentity* signer;
    std::size_t payload;
    bool lookup_fails;
    std::optional<K> refusal;
    int checks;
  };
  const std::vector<Case> cases = {
      {&unknown, 200'000, false, K::UnknownKey, 0},
      {&unknown, 10, false, K::UnknownKey, 1},
      {&known, 200'000, false, std::nullopt, 1},
      {&unknown, 200'000, true, K::VerifyUnavailable, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    counting->checks = 0;
    if (c.lookup_fails) f.directory->failing.insert("lookup_public_key");
    auto verified = verifier.verify(signed_by(*c.signer, c.payload));
    f.directory->failing.clear();
    EXPECT_EQ(counting->checks, c.checks) << "case " << i;
    if (!c.refusal) {
      EXPECT_TRUE(verified) << "case " << i << ": " << verified.error().message();
      continue;
    }
    ASSERT_FALSE(verified) << "case " << i;
    EXPECT_EQ(verified.error().kind(), *c.refusal) << "case " << i;
    if (c.refusal == K::UnknownKey) {
      EXPECT_EQ(verified.error().message(), "unknown signing key: stranger");
    }
  }
}

// What rebuilding the signing bytes holds is charged to the transport's budget before anything
// is rebuilt and given back once the envelope is judged: a body of many small values is charged
// its tree, far past its own size. With no room the envelope is refused for now (and is not
// spent: it is taken once there is room), and no signature is checked.
TEST(EnvelopeVerification, TheSigningBytesRebuildIsChargedToTheTransportsBudget) {
  using K = InboundVerifyError::Kind;
  Fixture f;
  auto counting = std::make_shared<CountingDirectory>(std::make_shared<DirectoryVerifier>(f.directory));
  EnvelopeVerifier verifier({"me", rec::policy::Strict{}, 8'388'608, 300, 1000}, counting,
                            [&f] { return f.now; });
  constexpr std::size_t PAYLOAD = 100'000;  // a JSON number each
  const EdgeIdentity known(f.sender.key_id, f.sender.classical, f.sender.pqc);
  auto envelope = build_envelope(wire::MessageType::OpaqueEvent, known.key_id(), "me",
                                 wire::OpaqueEvent{7, Bytes(PAYLOAD, 0x41)});
  ASSERT_TRUE(envelope);
  envelope->sent_at = f.now;
  ASSERT_TRUE(sign_envelope(known, *envelope));
  const Bytes bytes = Fixture::bytes(*envelope);
  for (const bool room : {false, true}) {
    std::vector<std::size_t> asked;
    bool released = false;
    const auto charge = [&](std::size_t n) -> std::shared_ptr<const void> {
      asked.push_back(n);
      if (!room) return nullptr;
      return {new int(0), [&released](const int* p) {
                released = true;
                delete p;
              }};
    };
    counting->checks = 0;
    auto verified = verifier.verify(bytes, charge);
    ASSERT_EQ(asked.size(), 1u) << room;
    EXPECT_GE(asked[0], PAYLOAD * sizeof(json::Value) + bytes.size()) << room;
    EXPECT_LE(asked[0], 24 * bytes.size()) << room;
    if (room) {
      EXPECT_TRUE(verified) << verified.error().message();
      EXPECT_TRUE(released);
      EXPECT_EQ(counting->checks, 1);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().kind(), K::VerifyUnavailable);
      EXPECT_EQ(counting->checks, 0);
    }
  }
}

// Without `signature_pqc`: a sender with no ML-DSA-65 key on file is judged by the policy; one
// with such a key sent a stripped envelope (a downgrade) and is refused under every policy.
struct Ed25519OnlyCase {
  const char* name;
  rec::HybridPolicy policy;
  bool pqc_key_on_file;
  std::optional<InboundVerifyError::Kind> refusal;  // none: accepted
};

const std::vector<Ed25519OnlyCase>& ed25519_only_cases() {
  using K = InboundVerifyError::Kind;
  static const std::vector<Ed25519OnlyCase> cases = {
      {"strict, classical key", rec::policy::Strict{}, false, K::PqcPendingStrictReject},
      {"soft, classical key", rec::policy::SoftFreshness{Duration::from_secs(3600)}, false,
       K::PqcPendingStrictReject},
      {"fallback, classical key", rec::policy::Ed25519Fallback{}, false, std::nullopt},
      {"strict, hybrid key", rec::policy::Strict{}, true, K::SignatureMismatch},
      {"soft, hybrid key", rec::policy::SoftFreshness{Duration::from_secs(3600)}, true, K::SignatureMismatch},
      {"fallback, hybrid key", rec::policy::Ed25519Fallback{}, true, K::SignatureMismatch},
  };
  return cases;
}

class EnvelopeVerificationEd25519Only : public ::testing::TestWithParam<Ed25519OnlyCase> {};

TEST_P(EnvelopeVerificationEd25519Only, AnEd25519OnlyEnvelopeUnderEachPolicy) {
  const Ed25519OnlyCase& c = GetParam();
  Fixture f(c.policy);
  f.directory->keys[0] = f.sender.row(c.pqc_key_on_file);
  const EdgeIdentity classical(f.sender.key_id, f.sender.classical);
  auto got = f.verifier.verify(Fixture::bytes(f.signed_envelope(classical)));
  if (!c.refusal) {
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_TRUE(std::holds_alternative<rec::outcome::Ed25519VerifiedFallback>(got->outcome)) << c.name;
    return;
  }
  ASSERT_FALSE(got) << c.name;
  EXPECT_EQ(got.error().kind(), *c.refusal) << c.name << ": " << got.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, EnvelopeVerificationEd25519Only, ::testing::ValuesIn(ed25519_only_cases()),
                         morva::test::row_names(ed25519_only_cases(), &Ed25519OnlyCase::name));

struct SentAtCase {
  std::int64_t offset_secs;
  bool accepted;
};

const std::vector<SentAtCase>& sent_at_cases() {
  static const std::vector<SentAtCase> cases = {{0, true},     {-300, true}, {300, true},
                                                {-301, false}, {301, false}, {-86'400, false}};
  return cases;
}

// A row is named by its offset, "minus" before one in the past.
std::string sent_at_name(const SentAtCase& c) {
  return (c.offset_secs < 0 ? "minus " : "") +
         std::to_string(c.offset_secs < 0 ? -c.offset_secs : c.offset_secs);
}

class EnvelopeVerificationSentAt : public ::testing::TestWithParam<SentAtCase> {};

TEST_P(EnvelopeVerificationSentAt, SentAtWithinTheWindowOnBothSides) {
  const SentAtCase& c = GetParam();
  Fixture f;
  f.now = *f.now.checked_add(Duration::from_secs(3600));  // the receiver has run for an hour
  const EdgeIdentity hybrid(f.sender.key_id, f.sender.classical, f.sender.pqc);
  wire::EdgeEnvelope envelope = f.signed_envelope(hybrid);
  envelope.sent_at = c.offset_secs < 0 ? *f.now.checked_sub(Duration::from_secs(-c.offset_secs))
                                       : *f.now.checked_add(Duration::from_secs(c.offset_secs));
  ASSERT_TRUE(sign_envelope(hybrid, envelope));
  auto verified = f.verifier.verify(Fixture::bytes(envelope));
  EXPECT_EQ(verified.has_value(), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(verified.error().kind(), InboundVerifyError::Kind::ReplayDetected);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EnvelopeVerificationSentAt, ::testing::ValuesIn(sent_at_cases()),
                         morva::test::row_names(sent_at_cases(), sent_at_name));

// What was checked ahead is held against the replay memory and the window of its turn: two
// copies both checked before either is admitted are taken once, one whose turn comes past the
// window is refused, and a refusal found ahead is the one its turn reports.
TEST(EnvelopeVerification, WhatWasCheckedAheadIsAdmittedAtItsTurn) {
  using K = InboundVerifyError::Kind;
  Fixture f;
  const EdgeIdentity hybrid(f.sender.key_id, f.sender.classical, f.sender.pqc);
  const Bytes bytes = Fixture::bytes(f.signed_envelope(hybrid));
  auto first = f.verifier.check_ahead(bytes);
  auto second = f.verifier.check_ahead(bytes);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(f.verifier.admit(std::move(*first)));
  EXPECT_EQ(f.verifier.admit(std::move(*second)).error().kind(), K::ReplayDetected);

  auto late = f.verifier.check_ahead(Fixture::bytes(f.signed_envelope(hybrid)));
  ASSERT_TRUE(late) << late.error().message();
  f.now = *f.now.checked_add(Duration::from_secs(301));
  EXPECT_EQ(f.verifier.admit(std::move(*late)).error().kind(), K::ReplayDetected);

  wire::EdgeEnvelope elsewhere = f.signed_envelope(hybrid);
  elsewhere.destination_key_id = "someone-else";
  ASSERT_TRUE(sign_envelope(hybrid, elsewhere));
  const Bytes elsewhere_bytes = Fixture::bytes(elsewhere);
  CheckedAhead refused{f.verifier.check_ahead(elsewhere_bytes)};
  EXPECT_EQ(f.verifier.admit(std::move(refused), elsewhere_bytes).error().kind(), K::Misrouted);
}

// The directory as it stands at a record's turn judges its signer: a record before it may have
// registered the key that was unknown when its signature was checked ahead, or taken away the
// one that verified it then.
TEST(EnvelopeVerification, WhatWasCheckedAheadMeetsTheDirectoryOfItsTurn) {
  using K = InboundVerifyError::Kind;
  Fixture f;
  const EdgeIdentity hybrid(f.sender.key_id, f.sender.classical, f.sender.pqc);
  const Bytes known = Fixture::bytes(f.signed_envelope(hybrid));
  CheckedAhead checked{f.verifier.check_ahead(known)};
  ASSERT_TRUE(checked.result) << checked.result.error().message();
  f.directory->keys.clear();
  EXPECT_EQ(f.verifier.admit(std::move(checked), known).error().kind(), K::UnknownKey);

  const Bytes unknown = Fixture::bytes(f.signed_envelope(hybrid));
  CheckedAhead refused{f.verifier.check_ahead(unknown)};
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().kind(), K::UnknownKey);
  f.directory->keys.push_back(f.sender.row());
  auto taken = f.verifier.admit(std::move(refused), unknown);
  EXPECT_TRUE(taken) << taken.error().message();
}

TEST(ReplayWindow, ExpiryAndKeys) {
  using C = ReplayCache::Check;
  Timestamp now = Timestamp::from_unix_seconds(10'000);
  const Timestamp sent = Timestamp::from_unix_seconds(9'990);
  ReplayCache cache(300, 100, [&] { return now; });
  const wire::Nonce n1{1}, n2{2}, n3{3};
  EXPECT_EQ(cache.check_and_insert("a", n1, sent), C::recorded);
  EXPECT_EQ(cache.check_and_insert("a", n1, sent), C::replay);
  EXPECT_EQ(cache.check_and_insert("b", n1, sent), C::recorded);
  now = Timestamp::from_unix_seconds(10'300);  // the first entries sit exactly at the cut-off
  EXPECT_EQ(cache.check_and_insert("a", n1, sent), C::replay);
  now = Timestamp::from_unix_seconds(10'301);
  EXPECT_EQ(cache.check_and_insert("a", n1, sent), C::recorded);
  EXPECT_EQ(cache.size(), 1u);
  // A message sent again keeps its nonce under a new signed time: no replay.
  EXPECT_EQ(cache.check_and_insert("a", n1, Timestamp::from_unix_millis(9'990'001)), C::recorded);
  EXPECT_EQ(cache.check_and_insert("a", n1, Timestamp::from_unix_millis(9'990'001)), C::replay);

  // Signed ahead of the receiver's clock, a triple is kept for the window from its recording
  // only; once it leaves, what its sender signed up to its sent_at is refused as possibly seen,
  // until that sent_at leaves the window too. Later envelopes of the sender are taken.
  const Timestamp ahead = Timestamp::from_unix_seconds(10'501);
  EXPECT_EQ(cache.check_and_insert("c", n2, ahead), C::recorded);
  now = Timestamp::from_unix_seconds(10'601);
  EXPECT_TRUE(cache.seen("c", n2, ahead));
  now = Timestamp::from_unix_seconds(10'602);
  EXPECT_FALSE(cache.seen("c", n2, ahead)) << "no longer held";
  EXPECT_EQ(cache.check_and_insert("c", n2, ahead), C::share_full) << "but not taken again";
  EXPECT_EQ(cache.check_and_insert("c", n3, Timestamp::from_unix_seconds(10'500)), C::share_full);
  EXPECT_EQ(cache.check_and_insert("c", n3, Timestamp::from_unix_millis(10'501'001)), C::recorded);
  now = Timestamp::from_unix_seconds(10'802);
  EXPECT_EQ(cache.check_and_insert("c", n2, ahead), C::recorded) << "its sent_at has left the window";
  EXPECT_EQ(cache.started(), Timestamp::from_unix_seconds(10'000));
}

// The room is shared max-min: anyone records while there is room; a full cache forgets the
// oldest triple of the sender holding the most, when it holds at least two more, and that sender
// cannot have that triple's envelope, nor any it signed before it, taken again.
TEST(ReplayWindow, AFullCacheMakesRoomFromTheLargestHolder) {
  using C = ReplayCache::Check;
  Timestamp now = Timestamp::from_unix_seconds(10'000);
  const auto nonce = [](std::uint8_t i) { return wire::Nonce{i}; };
  const auto at = [](std::int64_t ms) { return Timestamp::from_unix_millis(10'000'000 + ms); };
  ReplayCache cache(300, 10, [&] { return now; });
  std::string taken;
  for (std::uint8_t i = 0; i < 12; ++i)
    taken += cache.check_and_insert("flood", nonce(i), at(i)) == C::recorded ? 'r' : 'f';
  EXPECT_EQ(taken, "rrrrrrrrrrff") << "alone, a sender fills the cache, then is refused";
  for (std::uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(cache.check_and_insert("s", nonce(i), at(i)), C::recorded) << int(i);
  }
  EXPECT_EQ(cache.check_and_insert("s", nonce(5), at(5)), C::share_full) << "5 beside 5: even";
  EXPECT_EQ(cache.size(), 10u);
  EXPECT_EQ(cache.check_and_insert("flood", nonce(0), at(0)), C::share_full) << "forgotten, not taken again";
  EXPECT_EQ(cache.check_and_insert("flood", nonce(20), at(3)), C::share_full) << "signed before the floor";
  EXPECT_EQ(cache.check_and_insert("flood", nonce(9), at(9)), C::replay) << "still held";
  for (const char* newcomer : {"t", "u"})
    EXPECT_EQ(cache.check_and_insert(newcomer, nonce(0), at(0)), C::recorded);
  EXPECT_EQ(cache.size(), 10u);
  now = Timestamp::from_unix_seconds(10'301);  // all aged out
  EXPECT_EQ(cache.check_and_insert("x", nonce(0), now), C::recorded);
  EXPECT_EQ(cache.size(), 1u);

  for (std::size_t capacity : {0, 1}) {
    ReplayCache tiny(300, capacity, [&] { return now; });
    if (capacity == 0) {
      EXPECT_EQ(tiny.capacity(), 300u * REPLAY_INTAKE_PER_SECOND) << "0: sized by the window";
      continue;
    }
    EXPECT_EQ(tiny.check_and_insert("a", nonce(1), now), C::recorded) << capacity;
    EXPECT_EQ(tiny.check_and_insert("b", nonce(1), now), C::share_full) << capacity;
    EXPECT_EQ(tiny.check_and_insert("a", nonce(1), now), C::replay) << capacity;
  }
  EXPECT_EQ(replay_cache_triples(300, 0), 750'000u);
  EXPECT_EQ(replay_cache_triples(86'400, 0), REPLAY_CACHE_MAX_TRIPLES) << "bounded";
  EXPECT_EQ(replay_cache_triples(300, 123), 123u);
}

// Twenty keys flood a cache with envelopes dated 290 s ahead while a legitimate sender sends at
// its own pace: every one of the sender's envelopes is taken, and a replay of any is refused.
TEST(ReplayWindow, ALegitimateSenderIsServedWhileTwentyKeysFlood) {
  using C = ReplayCache::Check;
  Timestamp now = Timestamp::from_unix_seconds(10'000);
  ReplayCache cache(300, 4'000, [&] { return now; });
  const auto nonce = [](std::uint32_t i) {
    wire::Nonce n{};
    for (std::size_t b = 0; b < 4; ++b) n[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return n;
  };
  std::size_t flood_taken = 0;
  std::string served;
  for (std::uint32_t round = 0; round < 100; ++round) {
    now = Timestamp::from_unix_millis(10'000'000 + round * 500);
    const Timestamp ahead = now.checked_add(Duration::from_secs(290)).value();
    for (int key = 0; key < 20; ++key)
      for (std::uint32_t i = 0; i < 50; ++i)
        if (cache.check_and_insert(fmt::format("flood-{}", key), nonce(round * 50 + i), ahead) == C::recorded)
          ++flood_taken;
    served += cache.check_and_insert("sender", nonce(round), now) == C::recorded ? 'r' : 'f';
  }
  EXPECT_EQ(served, std::string(100, 'r'));
  EXPECT_LE(cache.size(), 4'000u);
  EXPECT_GE(flood_taken, 3'800u) << "the flooders keep the rest";
  for (std::uint32_t round = 0; round < 100; ++round)
    EXPECT_NE(
        cache.check_and_insert("sender", nonce(round), Timestamp::from_unix_millis(10'000'000 + round * 500)),
        C::recorded)
        << round;
}

// The directory's verification, except that one flooding key's envelopes pass unchecked: a
// flood's worth of signatures costs minutes under the sanitizers, and the replay cache sees only
// that each one verified.
class FloodDirectory final : public VerifierDirectory {
 public:
  FloodDirectory(std::shared_ptr<const VerifierDirectory> real, std::string flooder)
      : real_(std::move(real)), flooder_(std::move(flooder)) {}
  std::expected<rec::VerifyOutcome, persist::federation::DirectoryVerifyFailure> verify_hybrid_via_directory(
      ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
      std::optional<std::string_view> ml_dsa_65_sig_b64, const rec::HybridPolicy& policy,
      std::optional<Duration> row_age) const override {
    if (key_id == flooder_) return rec::VerifyOutcome(rec::outcome::Ed25519VerifiedFallback{});
    return real_->verify_hybrid_via_directory(canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                              policy, row_age);
  }
  std::expected<std::vector<AccordHolderKey>, EdgeError> list_accord_holders() const override {
    return real_->list_accord_holders();
  }
  std::expected<std::optional<std::array<std::uint8_t, 32>>, EdgeError> lookup_ed25519_pubkey(
      std::string_view key_id) const override {
    return real_->lookup_ed25519_pubkey(key_id);
  }
  bool signer_registered(std::string_view key_id) const override { return real_->signer_registered(key_id); }

 private:
  std::shared_ptr<const VerifierDirectory> real_;
  std::string flooder_;
};

// A sender's request, then another registered sender's flood of 100,100 distinct signed envelopes
// in 65 s: the request replayed at 66 s is still known, the flooding sender is refused once the
// cache is full, and the first sender is still served (from the flooder's share). A receiver that starts
// again takes no envelope signed before it started.
TEST(ReplayWindow, AFloodByAnotherSenderLeavesTheRequestKnown) {
  using K = InboundVerifyError::Kind;
  Fixture f;
  Peer flooder("flooder", 4);
  f.directory->keys.push_back(flooder.row(false));
  // The flood runs on several threads, as a listener and the host's dispatches do: one clock for all.
  const std::int64_t start = f.now.unix_millis();
  std::atomic<std::int64_t> now_ms = start;
  const auto at = [&](std::int64_t ms) {
    now_ms = start + ms;
    f.now = Timestamp::from_unix_millis(start + ms);
  };
  const Clock clock = [&] { return Timestamp::from_unix_millis(now_ms.load()); };
  const auto verifier = [&] {
    return std::make_unique<EnvelopeVerifier>(
        EnvelopeVerifier::Settings{"me", rec::policy::Strict{}, 8'388'608, 300, 100'000},
        std::make_shared<FloodDirectory>(std::make_shared<DirectoryVerifier>(f.directory, clock),
                                         flooder.key_id),
        clock);
  };
  auto receiver = verifier();
  const EdgeIdentity sender(f.sender.key_id, f.sender.classical, f.sender.pqc);
  const EdgeIdentity flooding(flooder.key_id, flooder.classical);
  const Bytes request = Fixture::bytes(f.signed_envelope(sender, "me", wire::MessageType::OpaqueRequest));
  const Bytes event = Fixture::bytes(f.signed_envelope(sender));
  ASSERT_TRUE(receiver->verify(request));
  ASSERT_TRUE(receiver->verify(event));

  // Each envelope of the flood is its own: the first three bytes of its nonce count it, written in
  // place (every byte is 100..199, three digits) to spare a writer's run per envelope.
  constexpr std::size_t FLOOD = 100'100;
  wire::EdgeEnvelope envelope = f.signed_envelope(flooding);
  envelope.nonce.fill(100);
  const Bytes flood = Fixture::bytes(envelope);
  const std::string_view written(reinterpret_cast<const char*>(flood.data()), flood.size());
  const std::size_t nonce_at = written.find(R"("nonce":[100,100,100,)");
  ASSERT_NE(nonce_at, std::string_view::npos);
  std::atomic<std::size_t> next = 0;
  std::mutex counts_lock;
  std::map<std::string, std::size_t> counts;  // "taken" or the refusal's token
  const auto flood_some = [&] {
    Bytes bytes = flood;
    std::map<std::string, std::size_t> mine;
    for (std::size_t i = next++; i < FLOOD; i = next++) {
      now_ms = start + static_cast<std::int64_t>(i * 65'000 / FLOOD);
      for (std::size_t b = 0, n = i; b < 3; ++b, n /= 100) {
        bytes[nonce_at + 9 + 4 * b + 1] = static_cast<std::uint8_t>('0' + n % 100 / 10);
        bytes[nonce_at + 9 + 4 * b + 2] = static_cast<std::uint8_t>('0' + n % 10);
      }
      auto verified = receiver->verify(bytes);
      ++mine[verified ? std::string("taken") : std::string(verified.error().kind_token())];
    }
    const std::lock_guard lock(counts_lock);
    for (const auto& [what, n] : mine) counts[what] += n;
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(flood_some);
  }
  // What the first sender leaves free (it holds two); the rest is refused by name.
  EXPECT_EQ(counts,
            (std::map<std::string, std::size_t>{{"replay_window_full", FLOOD - 99'998}, {"taken", 99'998}}));

  at(66'000);
  const auto replayed = receiver->verify(request);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().kind(), K::ReplayDetected);
  EXPECT_TRUE(receiver->verify(Fixture::bytes(f.signed_envelope(sender)))) << "the sender is still served";
  const auto full = receiver->verify(Fixture::bytes(f.signed_envelope(flooding)));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "replay window full for this sender");
  EXPECT_EQ(full.error().key_id(), "flooder");

  // The receiver starts again within the window: its cache is new, and the request, signed
  // before it started, is not taken again; what is signed from then on is. An event signed before
  // passes on to the store's memory of the durable messages taken, which knows it.
  at(67'000);
  receiver = verifier();
  const auto after_restart = receiver->verify(request);
  ASSERT_FALSE(after_restart);
  EXPECT_EQ(after_restart.error().kind(), K::ReplayDetected);
  EXPECT_TRUE(
      receiver->verify(Fixture::bytes(f.signed_envelope(sender, "me", wire::MessageType::OpaqueRequest))));
  EXPECT_TRUE(receiver->verify(event));
}

// The in-memory directory with the listing by identity type the accord-holder list reads.
class HolderDirectory : public ft::FakeDirectory {
 public:
  persist::federation::Result<std::vector<rec::KeyRecord>> list_keys_by_identity_type(
      std::string_view identity_type) const override {
    std::vector<rec::KeyRecord> out;
    for (const rec::KeyRecord& k : keys) {
      if (k.identity_type == identity_type) out.push_back(k);
    }
    return out;
  }
};

TEST(DirectoryVerifier, AccordHoldersAndKeyLookups) {
  auto directory = std::make_shared<HolderDirectory>();
  Peer holder("holder", 4);
  rec::KeyRecord row = holder.row();
  row.identity_type = "accord_holder";
  row.identity_ref = "ref";
  directory->keys.push_back(row);
  const DirectoryVerifier verifier(directory);
  auto holders = verifier.list_accord_holders();
  ASSERT_TRUE(holders) << holders.error().text();
  ASSERT_EQ(holders->size(), 1u);
  EXPECT_EQ((*holders)[0].identity_ref, "ref");
  EXPECT_FALSE(*verifier.lookup_ed25519_pubkey("nobody"));
  ASSERT_TRUE(*verifier.lookup_ed25519_pubkey("holder"));

  directory->keys[0].pubkey_ed25519_base64 = base64_encode(Bytes(31, 1));
  EXPECT_EQ(verifier.list_accord_holders().error().kind(), EdgeError::Kind::Persist);
  EXPECT_EQ(verifier.list_accord_holders().error().text(),
            "accord-holder pubkey length != 32 for key_id=holder (got 31)");
  EXPECT_EQ(verifier.lookup_ed25519_pubkey("holder").error().text(),
            "federation_keys.pubkey_ed25519 length != 32 for key_id=holder (got 31)");
  directory->keys[0].pubkey_ed25519_base64 = "!";
  EXPECT_EQ(verifier.list_accord_holders().error().text().rfind(
                "accord-holder pubkey base64 decode for key_id=holder: ", 0),
            0u);
}

}  // namespace
}  // namespace morva::edge
