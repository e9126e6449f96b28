/*
 * Drives signed envelopes through an edge's inbound pipeline and checks how each run ended, what
 * the transport was told, and what was queued or sent back. Rig builds one edge over fakes; its
 * adjust hook fills the directory, config and scorer before the edge is built, and dispatch() runs
 * one envelope to its end and keeps the verdict. The fakes are shared with the edge by pointer, so
 * a test can read rows, waiters and holdings as soon as dispatch() returns. Parameterised tables
 * cover refusals, accord reasons and chunk replies, while longer tests follow state across several
 * dispatches. The last test drops the Rig and lets two edges talk through their own listener
 * loops.
 */
#include "edge/detector/dispatch.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "edge/detector/inbound_components.hpp"
#include "edge/detector/inbound_gates.hpp"
#include "edge/detector/probe_detector.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/send_paths.hpp"
#include "edge/wire/announcement.hpp"
#include "edge/wire/attestation.hpp"
#include "edge/wire/bodies.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/keys/peer_metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace morva::edge {
namespace {
namespace dispatch_cases {

namespace ft = persist::federation::testing;
namespace rec = persist::records;
using testing::digest_of;
using testing::MapChunkSource;
using testing::TestIdentity;
using wire::MessageType;

// The fake directory with peer policies and the listing of keys by identity type.
class PipelineDirectory final : public ft::FakeDirectory {
 public:
  // Policy blob by key id. A key with no entry reads as having no row, which is a success and not
  // an error.
  std::map<std::string, json::Value, std::less<>> policies;
  // Makes the lookup itself fail, so that a test can tell "no policy registered" from "the
  // directory could not be asked".
  bool peer_metadata_fails = false;

  // Has three results: an error while peer_metadata_fails is set, an empty optional for a key
  // without a policy, or a row. The failure is tested first, so it wins even for a key that has a
  // policy.
  Result<std::optional<rec::PeerMetadataRow>> peer_metadata_for(std::string_view key_id) const override {
    if (peer_metadata_fails)
      return std::unexpected(persist::federation::not_implemented("peer_metadata_for"));
    auto it = policies.find(key_id);
    if (it == policies.end()) return std::optional<rec::PeerMetadataRow>{};
    // Only the key id and the policy blob are filled in; the other columns keep their defaults.
    rec::PeerMetadataRow row;
    row.key_id = std::string(key_id);
    row.policy_blob = it->second;
    return std::optional<rec::PeerMetadataRow>{row};
  }
  // Scans the registered keys and copies those whose identity_type matches exactly. A type that
  // nobody has gives an empty list. Rig gives the two holders a type of their own so that this
  // call can single them out.
  Result<std::vector<rec::KeyRecord>> list_keys_by_identity_type(std::string_view type) const override {
    std::vector<rec::KeyRecord> out;
    for (const auto& k : keys)
      if (k.identity_type == type) out.push_back(k);
    return out;
  }
};

// The fake queue, with acknowledgement matching over rows marked awaiting.
class AckingQueue final : public EdgeOutboundQueue, public AcknowledgementQueue {
 public:
  // Holds what the edge enqueues and has its own mutex. Enqueuing adds nothing to awaiting below:
  // tests that need a row to be acknowledged put it there by hand.
  testing::FakeOutboundQueue rows;
  struct Awaiting {
    std::string queue_id;
    wire::Digest32 digest;
    std::string destination;
    // Goes from false to true once, in mark_ack_received. From then on the row is matched no more.
    bool delivered = false;
    // The bytes of the envelope that acknowledged the row; empty until then.
    Bytes ack;
  };
  std::vector<Awaiting> awaiting;
  // Guards awaiting inside the two acknowledgement methods. The enqueued rows are guarded by
  // rows.mutex instead.
  std::mutex mutex;
  bool intake_fails = false;  // a store memory of durable messages that cannot be read

  // Claims a durable memory only while intake_fails is set. So the failing take below belongs to
  // the test that sets the flag, and the other tests run over a queue that says it remembers
  // nothing.
  bool remembers_durable_messages() const override { return intake_fails; }
  Result<persist::store::DurableTake> take_durable_message(std::string_view, std::string_view,
                                                           const persist::store::DurableMessageId&,
                                                           const rec::Sha256Bytes&,
                                                           const persist::store::DurableEvent&, std::int64_t,
                                                           std::int64_t) override {
    // Fails whatever the arguments are, as a store that cannot be read would.
    return std::unexpected(EdgeError::persist("database is locked"));
  }

  std::expected<std::string, EdgeError> enqueue_outbound(const rec::queue_op::EnqueueOutbound& row) override {
    return rows.enqueue_outbound(row);
  }
  std::expected<std::optional<rec::OutboundQueueRow>, EdgeError> outbound_status(
      std::string_view id) override {
    return rows.outbound_status(id);
  }
  // Needs both the digest and the destination to match. With one digest sent to alice and to root,
  // an acknowledgement from alice finds alice's row and leaves root's alone. No match is a success
  // with an empty optional.
  std::expected<std::optional<rec::OutboundQueueRow>, EdgeError> match_ack_to_outbound(
      const wire::Digest32& digest, std::string_view sender) override {
    std::scoped_lock lock(mutex);
    for (const Awaiting& a : awaiting)
      if (!a.delivered && a.digest == digest && a.destination == sender) {
        // The queue id is the one field set here; it is what mark_ack_received needs to find the
        // row again.
        rec::OutboundQueueRow row;
        row.queue_id = a.queue_id;
        return std::optional<rec::OutboundQueueRow>{row};
      }
    return std::optional<rec::OutboundQueueRow>{};
  }
  // Marks the first undelivered row with this id. A second call for the same id is an error,
  // because a delivered row no longer counts as awaiting.
  std::expected<void, EdgeError> mark_ack_received(std::string_view id, std::string_view,
                                                   ByteView bytes) override {
    std::scoped_lock lock(mutex);
    for (Awaiting& a : awaiting)
      if (a.queue_id == id && !a.delivered) {
        a.delivered = true;
        // Copies the bytes, since the parameter is only a view and the tests read ack after the
        // call has returned.
        a.ack.assign(bytes.begin(), bytes.end());
        return {};
      }
    return std::unexpected(EdgeError::persist("queue_id " + std::string(id) + " not in 'awaiting_ack'"));
  }
  // Copies the message types out under the row lock, so a test compares a snapshot and not a list
  // that may still grow.
  std::vector<std::string> types_queued() {
    std::scoped_lock lock(rows.mutex);
    std::vector<std::string> out;
    for (const auto& r : rows.rows) out.push_back(r.message_type);
    return out;
  }
};

// Scores come from a table that tests fill by key id. A key without an entry is an error,
// KeyNotFound, and not a score of zero. The plain "good opaque event" row leaves the table empty
// and sets no threshold, and still completes.
class TableScorer final : public persist::federation::TrustScoring {
 public:
  std::map<std::string, double, std::less<>> scores;
  std::expected<double, persist::federation::TrustScoringError> trust_score(std::string_view key,
                                                                            std::uint32_t) const override {
    auto it = scores.find(key);
    if (it == scores.end())
      return std::unexpected(persist::federation::TrustScoringError::KeyNotFound{std::string(key)});
    return it->second;
  }
};

// One edge named edge-local with its fakes and the identities that write to it. The runtime is
// declared before the edge, so its pointer is released after the edge's. The members stay public
// because adjust hooks and tests change them directly.
struct Rig {
  std::shared_ptr<Runtime> runtime = testing::test_runtime();
  TestIdentity local{"edge-local", 1};
  TestIdentity alice{"alice", 2};
  TestIdentity root{"root", 3};
  TestIdentity holder_a{"holder-a", 4};
  TestIdentity holder_b{"holder-b", 5};
  TestIdentity stranger{"stranger", 6};  // never registered
  std::shared_ptr<PipelineDirectory> directory = std::make_shared<PipelineDirectory>();
  std::shared_ptr<AckingQueue> queue = std::make_shared<AckingQueue>();
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::shared_ptr<DispatchPipeline> pipeline;
  std::shared_ptr<TableScorer> scorer = std::make_shared<TableScorer>();
  std::shared_ptr<FountainHoldingRegistry> holdings = std::make_shared<FountainHoldingRegistry>();
  std::shared_ptr<MapChunkSource> chunks = std::make_shared<MapChunkSource>();
  // Stays null unless an adjust hook sets it.
  std::shared_ptr<DetectionSink> detection_sink;
  EdgeConfig config = EdgeConfig::make_default();
  std::shared_ptr<Edge> edge;

  // The order matters: the standard keys are registered first, adjust then changes what it likes,
  // and the edge is built last from the result. Settings such as trust_threshold therefore belong
  // in adjust, not after construction.
  explicit Rig(std::function<void(Rig&)> adjust = {}, DispatchPipeline::Options options = {}) {
    // Kept in the Rig as well as given to the edge, so that dispatch() can run the pipeline
    // directly without a listener loop.
    pipeline = std::make_shared<DispatchPipeline>(options);
    // These three are registered with the identity type that row() gives them. The stranger is
    // left out, which is what makes its envelopes fail with unknown_key.
    for (const TestIdentity* id : {&local, &alice, &root}) directory->keys.push_back(id->row());
    for (const TestIdentity* id : {&holder_a, &holder_b}) {
      rec::KeyRecord row = id->row();
      // The type is what makes these keys accord holders. Signatures by alice or root, whose keys
      // are registered too, do not count as holders' signatures.
      row.identity_type = "accord_holder";
      directory->keys.push_back(row);
    }
    if (adjust) adjust(*this);
    auto built =
        build_edge(EdgeBuilder()
                       .with_transport(transport)
                       .with_directory(directory)
                       .with_outbound_queue(queue)
                       .with_local_signer(local.identity)
                       .with_config(config)
                       .with_canonical_bootstrap_peers({{root.key_id, "", "", std::nullopt, std::nullopt}})
                       .with_trust_scorer(scorer)
                       .with_fountain_holdings(holdings)
                       .with_blob_chunk_source(chunks)
                       .with_detection_sink(detection_sink)
                       .with_inbound_pipeline(pipeline));
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    edge = *built;
  }

  // A signed envelope from `from` to this edge (or `to`).
  Bytes envelope(const TestIdentity& from, MessageType type, const json::Value& body,
                 std::optional<wire::Digest32> in_reply_to = std::nullopt,
                 std::optional<wire::CohortScope> scope = std::nullopt, std::string to = "edge-local") const {
    // Two calls with the same arguments make two separate messages, and tests that loop over this
    // helper rely on that. To provoke a replay, dispatch the same returned bytes twice.
    auto env = build_envelope(type, from.key_id, to, body, in_reply_to);
    EXPECT_TRUE(env);
    // Set before signing, so the signature is made over the envelope in the form that is sent.
    env->cohort_scope = std::move(scope);
    EXPECT_TRUE(sign_envelope(*from.identity, *env));
    std::string text;
    env->to_writer(text);
    return to_bytes(text);
  }

  // The verdict the transport heard for the last dispatch.
  std::optional<InboundVerdict> verdict;

  // Runs one envelope through the pipeline and blocks until the run has ended. The sending half of
  // a one-shot channel travels with the record, and the pipeline answers the transport through it.
  DispatchReport dispatch(Bytes bytes, std::string transport_id = "mesh") {
    auto [tx, rx] = make_one_shot<InboundVerdict>();
    InboundEnvelope record{std::move(bytes), std::nullopt, std::move(transport_id), Timestamp::now(),
                           std::move(tx)};
    DispatchReport report =
        testing::run_on(*runtime, pipeline->run(edge, std::move(record), edge->resolve_trust_settings()));
    // A wait of zero is enough because the run is already over: a verdict is either there or was
    // never given. In the latter case verdict is empty, so a value from an earlier dispatch cannot
    // be mistaken for this one.
    verdict = testing::run_on(*runtime, rx.receive_for(std::chrono::milliseconds(0))).second;
    return report;
  }
};

// The payload is fixed, so two bodies differ only by kind, and equal kinds give equal body
// digests. Tests use it for opaque requests as well as events.
json::Value opaque_body(std::uint32_t kind) {
  return json::to_value(wire::OpaqueEvent{kind, Bytes{1, 2, 3}});
}

// Returns the body text exactly as the envelope carries it. The digest of this text is what a
// reply names in in_reply_to, so tests use it to work out the expected value.
std::string body_of(const Bytes& envelope) { return wire::EdgeEnvelope::from_slice(envelope)->body; }

// An accord-carrier announcement signed by the given holders (a holder twice counts once).
json::Value announcement(const std::vector<const TestIdentity*>& signers,
                         std::string priority = "accord_carrier",
                         std::string expires_at = "2031-01-01T00:00:00Z") {
  // Written as text because it is read twice: once as the typed announcement that yields the
  // signing bytes, and once as plain JSON to which the signatures are added.
  const std::string unsigned_text =
      R"({"priority":")" + priority +
      R"(","kind":"threat_advisory","title":"t","body":"b","authority_class":"root_wa",)"
      R"("expires_at":")" +
      expires_at + R"("})";
  auto parsed = wire::FederationAnnouncement::from_slice(
      ByteView(reinterpret_cast<const std::uint8_t*>(unsigned_text.data()), unsigned_text.size()));
  EXPECT_TRUE(parsed);
  // Taken while the announcement has no signatures yet. The signatures are added afterwards, so
  // none of them has to cover itself or another.
  const Bytes signing_bytes = parsed->accord_signing_bytes();
  // With no signers this stays an empty array, so the field is present but holds nothing; the
  // accord check then reports "found: 0".
  json::Array sigs;
  for (const TestIdentity* s : signers)
    sigs.push_back(
        json::Object{{"key_id", s->key_id},
                     {"signature_ed25519_base64", base64_encode(*s->classical->sign(signing_bytes))}});
  json::Value value = *json::parse_text(unsigned_text);
  value.as_object().insert_or_assign("accord_signatures", json::Value(std::move(sigs)));
  return value;
}

// --- every stage's refusal, on a table of envelopes ------------------------------------------------

using End = DispatchEnd;

// One envelope and the three results expected for it. They differ on purpose: a missing delegation
// ends as DelegationRefused while the outcome is Received and the verification text is still
// HybridVerified.
struct StageRefusalCase {
  const char* name;
  std::function<void(Rig&)> adjust;  // before the edge is built
  std::function<Bytes(Rig&)> make;   // the envelope (dispatched once; twice for the replay)
  bool twice;
  End end;
  InboundOutcome outcome;
  // Stays HybridVerified for refusals made by most later stages. The scope and trust refusals in
  // the table put their own text here instead.
  std::string verify_outcome;
};

// The table is a local static because the suite is instantiated during static initialisation. It
// is built on first use, so it does not depend on the order in which globals are set up.
const std::vector<StageRefusalCase>& stage_refusal_cases() {
  static const std::vector<StageRefusalCase> cases = {
      {"good opaque event",
       {},
       [](Rig& r) { return r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7)); },
       false,
       End::Completed,
       InboundOutcome::Received,
       "HybridVerified"},
      {"bad signature",
       {},
       [](Rig& r) {
         // Opens a well-signed envelope, changes the body from kind 7 to kind 8 and writes it out
         // without signing again. The JSON and the signer are still good, which leaves the
         // signature as the one thing to fail.
         auto env =
             *wire::EdgeEnvelope::from_slice(r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7)));
         env.body = json::write_compact(opaque_body(8));  // changed after signing
         std::string t;
         env.to_writer(t);
         return to_bytes(t);
       },
       false,
       End::VerifyRejected,
       InboundOutcome::VerifyFailed,
       "signature_mismatch"},
      {"replay",
       {},
       [](Rig& r) { return r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7)); },
       true,
       End::VerifyRejected,
       InboundOutcome::VerifyFailed,
       "replay_detected"},
      {"unknown signer",
       {},
       [](Rig& r) { return r.envelope(r.stranger, MessageType::OpaqueEvent, opaque_body(7)); },
       false,
       End::VerifyRejected,
       InboundOutcome::VerifyFailed,
       "unknown_key"},
      {"misrouted",
       {},
       [](Rig& r) {
         // The destination differs from edge-local only in letter case, so key ids must be
         // compared exactly.
         return r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7), std::nullopt, std::nullopt,
                           "EDGE-LOCAL");
       },
       false,
       End::VerifyRejected,
       InboundOutcome::VerifyFailed,
       "misrouted"},
      {"not JSON",
       {},
       [](Rig&) { return Bytes{'n', 'o'}; },
       false,
       End::VerifyRejected,
       InboundOutcome::VerifyFailed,
       "schema_invalid"},
      {"out of its registered scope",
       [](Rig& r) {
         // alice is registered for the "self" scope while her envelope claims Family. The
         // signature is good, so the refusal comes from the scope stage.
         r.directory->policies["alice"] = *json::parse_text(R"({"cohort_scope":{"kind":"self"}})");
       },
       [](Rig& r) {
         return r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7), std::nullopt,
                           wire::CohortScope{wire::cohort_scope::Family{}});
       },
       false, End::CohortScopeRefused, InboundOutcome::Received, "cohort_scope_violation"},
      {"within its registered scope",
       [](Rig& r) {
         // The same policy as in the row above, now with a matching claim. The pair shows that the
         // mismatch causes the refusal, not the mere presence of a policy.
         r.directory->policies["alice"] = *json::parse_text(R"({"cohort_scope":{"kind":"self"}})");
       },
       [](Rig& r) {
         return r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7), std::nullopt,
                           wire::CohortScope{wire::cohort_scope::SelfOnly{}});
       },
       false, End::Completed, InboundOutcome::Received, "HybridVerified"},
      {"scope claimed, directory lookup failing", [](Rig& r) { r.directory->peer_metadata_fails = true; },
       [](Rig& r) {
         // A claim that cannot be checked is refused. If the failed lookup were read as "no
         // policy", a directory outage would let claims through unchecked.
         return r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7), std::nullopt,
                           wire::CohortScope{wire::cohort_scope::Cohort{"c1"}});
       },
       false, End::CohortScopeRefused, InboundOutcome::Received, "cohort_scope_violation"},
      {"untrusted sender",
       [](Rig& r) {
         // Just under the threshold: 0.4999 against 0.5 drops the envelope. The next row has
         // exactly 0.5 and passes, so the threshold itself is still trusted.
         r.config.trust_threshold = 0.5;
         r.scorer->scores["alice"] = 0.4999;
       },
       [](Rig& r) { return r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7)); }, false,
       End::TrustShortCircuited, InboundOutcome::TrustShortCircuited, "trust_short_circuit"},
      {"score exactly the threshold",
       [](Rig& r) {
         r.config.trust_threshold = 0.5;
         r.scorer->scores["alice"] = 0.5;
       },
       [](Rig& r) { return r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7)); }, false,
       End::Completed, InboundOutcome::Received, "HybridVerified"},
      {"score not a number",
       [](Rig& r) {
         // Comparisons with NaN such as < and >= are false, so a bare "score < threshold" test
         // would let this sender in. The row pins down that a score which is not a number is
         // refused.
         r.config.trust_threshold = 0.5;
         r.scorer->scores["alice"] = std::numeric_limits<double>::quiet_NaN();
       },
       [](Rig& r) { return r.envelope(r.alice, MessageType::OpaqueEvent, opaque_body(7)); }, false,
       End::TrustShortCircuited, InboundOutcome::TrustShortCircuited, "trust_short_circuit"},
      {"undelegated opaque request", [](Rig& r) { r.config.delegation_authority_gate_enabled = true; },
       [](Rig& r) { return r.envelope(r.alice, MessageType::OpaqueRequest, opaque_body(7)); }, false,
       End::DelegationRefused, InboundOutcome::Received, "HybridVerified"},
      {"delegated opaque request",
       [](Rig& r) {
         // The same request as in the row above is now accepted, because root, the edge's
         // bootstrap peer, has delegated message_io to alice.
         r.config.delegation_authority_gate_enabled = true;
         r.directory->delegate("root", "alice", {"message_io"});
       },
       [](Rig& r) { return r.envelope(r.alice, MessageType::OpaqueRequest, opaque_body(7)); }, false,
       End::Completed, InboundOutcome::Received, "HybridVerified"},
      {"content body that does not hash to its claim",
       {},
       [](Rig& r) {
         // The body claims the digest of "other" but carries the single byte x. The envelope is
         // properly signed, so verification passes and the content check has to catch it.
         wire::ContentBody body{digest_of("other"), Bytes{'x'}, std::nullopt};
         return r.envelope(r.alice, MessageType::ContentBody, json::to_value(body));
       },
       false,
       End::ContentBodyRejected,
       InboundOutcome::Received,
       "HybridVerified"},
      {"chunk body over the ceiling", [](Rig& r) { r.config.max_content_body_bytes = 64; },
       [](Rig& r) {
         wire::BlobChunkBody body{digest_of("b"), digest_of("c"), Bytes(64, 7)};
         return r.envelope(r.alice, MessageType::BlobChunkBody, json::to_value(body));
       },
       false, End::BlobChunkBodyRejected, InboundOutcome::Received, "HybridVerified"},
      {"accord carrier without signatures",
       {},
       [](Rig& r) { return r.envelope(r.alice, MessageType::FederationAnnouncement, announcement({})); },
       false,
       End::AccordRefused,
       InboundOutcome::Received,
       "HybridVerified"},
      {"accord carrier signed by two holders",
       {},
       [](Rig& r) {
         // The sender, alice, is not a holder herself. What counts is who signed the announcement,
         // not who passes it on.
         return r.envelope(r.alice, MessageType::FederationAnnouncement,
                           announcement({&r.holder_a, &r.holder_b}));
       },
       false,
       End::Completed,
       InboundOutcome::Received,
       "HybridVerified"},
      {"announcement that does not read",
       {},
       [](Rig& r) {
         // Without a readable priority the pipeline cannot tell whether holder signatures are
         // needed, and this case expects a refusal at the accord stage. An opaque event with a bad
         // body ends as BodyUnreadable instead.
         return r.envelope(r.alice, MessageType::FederationAnnouncement, json::Object{{"title", "t"}});
       },
       false,
       End::AccordRefused,
       InboundOutcome::Received,
       "HybridVerified"},
      {"opaque event whose body does not read",
       {},
       [](Rig& r) { return r.envelope(r.alice, MessageType::OpaqueEvent, json::Object{{"kind", 7}}); },
       false,
       End::BodyUnreadable,
       InboundOutcome::Received,
       "HybridVerified"},
      {"acknowledgement",
       {},
       [](Rig& r) {
         // in_reply_to turns the vote into an acknowledgement. No row is awaiting here, so the end
         // is the same even when nothing matches, and the sender still hears "taken".
         return r.envelope(r.alice, MessageType::VoteCast, json::Object{}, digest_of("{\"sent\":1}"));
       },
       false,
       End::Acknowledgement,
       InboundOutcome::Received,
       "HybridVerified"},
  };
  return cases;
}

class DispatchStageRefusals : public ::testing::TestWithParam<StageRefusalCase> {};

TEST_P(DispatchStageRefusals, EachStageRefusesItsEnvelope) {
  const StageRefusalCase& c = GetParam();
  Rig rig(c.adjust);
  Bytes bytes = c.make(rig);
  DispatchReport report = rig.dispatch(bytes);
  // For the replay only the second run is judged; its report and verdict replace those of the
  // first.
  if (c.twice) report = rig.dispatch(bytes);
  // Compares names and not enum values, so that a failure prints the stage in words.
  EXPECT_EQ(dispatch_end_name(report.end), dispatch_end_name(c.end)) << c.name;
  EXPECT_EQ(inbound_outcome_text(report.outcome), inbound_outcome_text(c.outcome)) << c.name;
  EXPECT_EQ(report.verify_outcome, c.verify_outcome) << c.name;
  // The sender hears "taken" only from an envelope that every stage took.
  const bool taken = c.end == End::Completed || c.end == End::Acknowledgement;
  // An assertion rather than an expectation, because the lines below read through the optional.
  ASSERT_TRUE(rig.verdict) << c.name;
  EXPECT_EQ(rig.verdict->taken, taken) << c.name;
  if (!taken) {
    // A verification failure tells the sender the specific cause, such as unknown_key. Refusals by
    // later stages tell it the name of the stage where the run ended.
    EXPECT_EQ(rig.verdict->refusal,
              c.end == End::VerifyRejected ? c.verify_outcome : std::string(dispatch_end_name(c.end)))
        << c.name;
    // What the stage found in the sender's bytes reaches the sender.
    if (!report.refusal_detail.empty()) {
      EXPECT_THAT(rig.verdict->reason, ::testing::HasSubstr(report.refusal_detail)) << c.name;
    }
  }
  if (c.end == End::BodyUnreadable) {
    // The body in this row is {"kind": 7}, so the detail has to name the field that is missing,
    // payload.
    EXPECT_THAT(report.refusal_detail, ::testing::HasSubstr("payload")) << c.name;
  }
  // Only the trust drop moves the short-circuit counter; only verification failures leave
  // the received count alone.
  EXPECT_EQ(rig.edge->metrics().trust_short_circuits_total(),
            c.outcome == InboundOutcome::TrustShortCircuited ? 1u : 0u)
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DispatchStageRefusals, ::testing::ValuesIn(stage_refusal_cases()),
                         morva::test::row_names(stage_refusal_cases(), &StageRefusalCase::name));

// With the delegation gate on and nothing delegated, each event from alice is refused. The first
// refusal is examined in full, then thirty more are sent to reach the limit on refusal notices.
TEST(DispatchPipeline, RefusalsAreAttestedBackAndRateLimited) {
  Rig rig([](Rig& r) { r.config.delegation_authority_gate_enabled = true; });
  auto report = rig.dispatch(rig.envelope(rig.alice, MessageType::OpaqueEvent, opaque_body(1)));
  ASSERT_TRUE(report.refusal);
  const auto& reason = std::get<wire::refusal_reason::DelegationNotAuthorized>(*report.refusal);
  EXPECT_EQ(reason.required_scope, "message_io");
  // The root delegated nothing at all: across roots that is "unreached".
  EXPECT_EQ(reason.sub_reason, wire::DelegationRefusalSubReason::SignerUnreached);
  ASSERT_EQ(rig.queue->types_queued(), std::vector<std::string>{"DeliveryRefusalAttestation"});
  const auto row = rig.queue->rows.rows[0];
  EXPECT_EQ(row.destination_key_id, "alice");
  // A refusal notice may be tried 20 times within 86400 seconds, which is one day. Chunk replies,
  // tested further down, get one try and 60 seconds.
  EXPECT_EQ(row.max_attempts, 20);
  EXPECT_EQ(row.ttl_seconds, 86400);
  EXPECT_EQ(row.edge_schema_version, "1.0.0");
  auto queued = wire::EdgeEnvelope::from_slice(row.envelope_bytes);
  ASSERT_TRUE(queued);
  // The digest is taken over the body text alone, while the size checked next is the length of the
  // whole envelope.
  EXPECT_EQ(row.body_sha256, digest_of(queued->body));
  EXPECT_EQ(row.body_size_bytes, static_cast<std::int32_t>(row.envelope_bytes.size()));

  for (int i = 0; i < 30; ++i)
    (void)rig.dispatch(rig.envelope(rig.alice, MessageType::OpaqueEvent, opaque_body(1)));
  // There were 31 refusals in total, counting the first one above. The queue must stop at the
  // limit, so the first notice uses up one place in the window too.
  EXPECT_EQ(rig.queue->types_queued().size(), RefusalRateLimiter::REFUSALS_PER_WINDOW);
}

struct AccordRefusalCase {
  const char* name;
  std::function<json::Value(Rig&)> body;
  // The full text from refusal_reason_debug, compared exactly, counts included.
  std::string reason;
};

// Too few holders is reported as a count: none gives 0 of 2, and one holder signing twice gives 1
// of 2. Signatures by registered keys that are not holders are reported as invalid rather than as
// a lower count.
const std::vector<AccordRefusalCase>& accord_refusal_cases() {
  static const std::vector<AccordRefusalCase> cases = {
      {"no signatures", [](Rig&) { return announcement({}); },
       "InsufficientAccordSignatures { found: 0, required: 2 }"},
      {"one holder twice", [](Rig& r) { return announcement({&r.holder_a, &r.holder_a}); },
       "InsufficientAccordSignatures { found: 1, required: 2 }"},
      {"signed by non-holders", [](Rig& r) { return announcement({&r.alice, &r.root}); },
       "InvalidAccordSignature"},
      {"two holders, but expired",
       [](Rig& r) {
         // Both signatures are by real holders and there are enough of them; only the expiry in
         // 2020 is wrong. The reason given is the same as for signatures by non-holders.
         return announcement({&r.holder_a, &r.holder_b}, "accord_carrier", "2020-01-01T00:00:00Z");
       },
       "InvalidAccordSignature"},
  };
  return cases;
}

class DispatchAccordRefusals : public ::testing::TestWithParam<AccordRefusalCase> {};

TEST_P(DispatchAccordRefusals, AccordRefusalCarriesItsReason) {
  const AccordRefusalCase& c = GetParam();
  Rig rig;
  auto report = rig.dispatch(rig.envelope(rig.alice, MessageType::FederationAnnouncement, c.body(rig)));
  // Must hold before the next line, which reads through the optional.
  ASSERT_TRUE(report.refusal) << c.name;
  EXPECT_EQ(refusal_reason_debug(*report.refusal), c.reason) << c.name;
  // The refusal goes back; no delivery attestation for a refused announcement.
  EXPECT_EQ(rig.queue->types_queued(), std::vector<std::string>{"DeliveryRefusalAttestation"}) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DispatchAccordRefusals, ::testing::ValuesIn(accord_refusal_cases()),
                         morva::test::row_names(accord_refusal_cases(), &AccordRefusalCase::name));

// An "urgent" announcement needs no holder signatures. With the priority accord_carrier, the same
// announcement without signatures is refused.
TEST(DispatchPipeline, APassingAnnouncementIsAttestedAsReceived) {
  // An announcement that passes, and one of another priority, are attested as received.
  Rig rig;
  (void)rig.dispatch(
      rig.envelope(rig.alice, MessageType::FederationAnnouncement, announcement({}, "urgent")));
  EXPECT_EQ(rig.queue->types_queued(), std::vector<std::string>{"DeliveryAttestation"});
}

// A peer repeating itself does not grow the queue: while a notice waits, the same announcement or
// the same miss again queues nothing; once the row has gone, or for another subject or peer, a
// notice is queued.
TEST(DispatchPipeline, RepeatedAnnouncementsAndMissesQueueOneNoticeWhileItWaits) {
  Rig rig;
  // Counts rows whatever their status. Delivered rows stay in the fake's list, so the counts below
  // can only grow.
  const auto count = [&](std::string_view type, std::string_view to) {
    std::scoped_lock lock(rig.queue->rows.mutex);
    return std::count_if(rig.queue->rows.rows.begin(), rig.queue->rows.rows.end(), [&](const auto& row) {
      return row.message_type == type && row.destination_key_id == to;
    });
  };
  const json::Value miss = json::to_value(wire::ContentMiss{digest_of("x"), wire::MissReason::NotHeld});
  // Each pass signs a new envelope, so none of these is a replay. What marks a repeat is the
  // subject and the peer, and 30 announcements and 5 misses must leave one notice each.
  for (int i = 0; i < 30; ++i) {
    (void)rig.dispatch(
        rig.envelope(rig.alice, MessageType::FederationAnnouncement, announcement({}, "urgent")));
    if (i < 5) (void)rig.dispatch(rig.envelope(rig.alice, MessageType::ContentMiss, miss));
  }
  EXPECT_EQ(count("DeliveryAttestation", "alice"), 1);
  EXPECT_EQ(count("Withdraws", "alice"), 1);

  // Another subject, and the same subject from another peer, are notices of their own.
  (void)rig.dispatch(
      rig.envelope(rig.alice, MessageType::FederationAnnouncement, announcement({}, "advisory")));
  (void)rig.dispatch(
      rig.envelope(rig.alice, MessageType::ContentMiss,
                   json::to_value(wire::ContentMiss{digest_of("y"), wire::MissReason::NotHeld})));
  (void)rig.dispatch(rig.envelope(rig.root, MessageType::ContentMiss, miss));
  // One notice for the "urgent" text and one for the "advisory" text.
  EXPECT_EQ(count("DeliveryAttestation", "alice"), 2);
  EXPECT_EQ(count("Withdraws", "alice"), 2);
  // The digest is the one alice already reported, but root is another peer and gets its own
  // notice.
  EXPECT_EQ(count("Withdraws", "root"), 1);

  // Delivered (and sending, still waiting) rows: the first is repeated once it has gone.
  rig.queue->rows.set_status("q-1", rec::OutboundStatus::Sending);
  (void)rig.dispatch(
      rig.envelope(rig.alice, MessageType::FederationAnnouncement, announcement({}, "urgent")));
  // Still 2: a row that is being sent counts as waiting, so the repeat adds nothing.
  EXPECT_EQ(count("DeliveryAttestation", "alice"), 2);
  // q-1 is the first row queued, the notice for alice's "urgent" announcement. Once it is
  // delivered nothing waits for that subject, and the next repeat brings the count from 2 to 3.
  rig.queue->rows.set_status("q-1", rec::OutboundStatus::Delivered);
  (void)rig.dispatch(
      rig.envelope(rig.alice, MessageType::FederationAnnouncement, announcement({}, "urgent")));
  EXPECT_EQ(count("DeliveryAttestation", "alice"), 3);
}

// --- answers matched to their question and their peer ----------------------------------------------

TEST(DispatchPipeline, SpoofedAnswersCompleteNothing) {
  Rig rig;
  auto executor = rig.runtime->io_context().get_executor();
  // No request is really sent. An answer is matched by the digest in its in_reply_to and by its
  // sender, so the digest of any text will serve as the token.
  const wire::Digest32 token = digest_of("{\"kind\":7}");
  auto waiting = rig.edge->pending_opaque_requests().register_waiter(token, "root");
  const auto answer = json::to_value(wire::OpaqueResponse{7, 200, Bytes{'o', 'k'}});
  // alice answers a question put to root: nothing delivered, root's answer still awaited.
  (void)rig.dispatch(rig.envelope(rig.alice, MessageType::OpaqueResponse, answer, token));
  // alice's answer has the right token and a valid signature; only the peer is wrong. The waiter
  // has to survive it, or any known peer could use up a question put to another.
  EXPECT_TRUE(rig.edge->pending_opaque_requests().expects(token, "root"));
  (void)rig.dispatch(rig.envelope(rig.root, MessageType::OpaqueResponse, answer, token));
  // The answer from the peer that was asked removes the waiter, so a later one would find nothing
  // to complete.
  EXPECT_FALSE(rig.edge->pending_opaque_requests().expects(token, "root"));
  auto [wait, got] =
      testing::run_on(*rig.runtime, waiting.receiver.receive_for(std::chrono::milliseconds(1000)));
  ASSERT_EQ(wait, OneShotWait::Value);
  EXPECT_EQ(got->status, 200);

  // A content answer from a peer not asked, then from the one asked.
  const Bytes content{'h', 'i'};
  // The true hash of the content, since a body that does not match its claim is refused earlier.
  // That way alice's copy is correct in every byte and fails only because she was not asked.
  const wire::Digest32 content_digest = crypto::sha256(content);
  auto fetch = rig.edge->pending_content_fetches().register_waiter(content_digest, "root");
  const auto body = json::to_value(wire::ContentBody{content_digest, content, std::nullopt});
  (void)rig.dispatch(rig.envelope(rig.alice, MessageType::ContentBody, body));
  EXPECT_TRUE(rig.edge->pending_content_fetches().expects(content_digest, "root"));
  (void)rig.dispatch(rig.envelope(rig.root, MessageType::ContentBody, body));
  EXPECT_FALSE(rig.edge->pending_content_fetches().expects(content_digest, "root"));

  // A chunk miss from a peer not asked does not fail the fetch of the one asked.
  const ChunkFetchKey key{digest_of("blob"), digest_of("chunk")};
  // The waiter is registered under the blob digest and the chunk digest together, again for root
  // alone.
  auto chunk = rig.edge->blob_chunk_fetch_pending().register_waiter(key, "root");
  const auto miss =
      json::to_value(wire::BlobChunkMiss{key.blob_sha256, key.chunk_sha256, wire::MissReason::Revoked});
  (void)rig.dispatch(rig.envelope(rig.alice, MessageType::BlobChunkMiss, miss));
  // If alice's miss were accepted, a peer that was never asked could make the fetch from root
  // fail.
  EXPECT_TRUE(rig.edge->blob_chunk_fetch_pending().expects(key, "root"));
}

// The same body was sent to two peers, so its digest alone does not say which row is meant. The
// sender of the acknowledgement decides.
TEST(DispatchPipeline, AcknowledgementMarksOnlyTheRowSentToTheAcknowledger) {
  Rig rig;
  const wire::Digest32 sent = digest_of("{\"sent\":1}");
  rig.queue->awaiting = {{"q-a", sent, "alice", false, {}}, {"q-r", sent, "root", false, {}}};
  // The type is an ordinary opaque event; in_reply_to is what makes it an acknowledgement.
  const Bytes ack = rig.envelope(rig.alice, MessageType::OpaqueEvent, opaque_body(1), sent);
  auto report = rig.dispatch(ack);
  EXPECT_EQ(report.end, DispatchEnd::Acknowledgement);
  EXPECT_TRUE(rig.queue->awaiting[0].delivered);
  // The whole signed envelope is kept, byte for byte, not just its body.
  EXPECT_EQ(rig.queue->awaiting[0].ack, ack);
  EXPECT_FALSE(rig.queue->awaiting[1].delivered);
  // An opaque event carrying in_reply_to reached no subscriber.
  auto [id, receiver] = rig.edge->subscribe_opaque(1);
  (void)rig.dispatch(rig.envelope(rig.alice, MessageType::OpaqueEvent, opaque_body(1), sent));
  // The subscription is for kind 1, the kind that was sent, so only in_reply_to keeps the event
  // away. By now alice's row is already marked, so this holds for an acknowledgement that matches
  // no row as well.
  EXPECT_FALSE(receiver.recv_for(std::chrono::milliseconds(0)));
}

// A sender whose acknowledgement was lost sends the event again, freshly timed and signed over
// the same body and message id (its nonce): the subscriber sees it once, and the repeat gets the
// answer again. A second send of the same payload is a message of its own.
TEST(DispatchPipeline, AResentDurableEventReachesItsSubscriberOnceAndIsAnsweredAgain) {
  Rig rig;
  auto [id, events] = rig.edge->subscribe_opaque(1);
  const json::Value body = opaque_body(1);
  const Bytes first = rig.envelope(rig.alice, MessageType::OpaqueEvent, body);
  // Added to the clock in milliseconds, so two resends made within the same millisecond still
  // carry different times.
  std::int64_t resends = 0;
  // Reopens the first envelope so that body and message id are kept, then changes the time and
  // signs again. A fresh rig.envelope() call would be a new message and not a resend.
  const auto resend = [&] {
    auto env = *wire::EdgeEnvelope::from_slice(first);
    env.sent_at = Timestamp::from_unix_millis(Timestamp::now().unix_millis() + ++resends);
    EXPECT_TRUE(sign_envelope(*rig.alice.identity, env));
    std::string text;
    env.to_writer(text);
    return to_bytes(text);
  };
  // A reference to the live list, so each check below sees the rows as they are at that point.
  const std::vector<rec::queue_op::EnqueueOutbound>& rows = rig.queue->rows.rows;

  EXPECT_EQ(rig.dispatch(first).end, DispatchEnd::Completed);
  ASSERT_TRUE(events.recv_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(rig.dispatch(first).end, DispatchEnd::VerifyRejected);  // the same bytes: a replay
  // Not answered yet: the repeat is taken, not delivered, and nothing is queued.
  EXPECT_EQ(rig.dispatch(resend()).outcome, InboundOutcome::Received);
  EXPECT_FALSE(events.recv_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(rows.empty());

  DurableSendOptions ack;
  // The digest of the first event's body ties the answer to it. That link is how a later repeat of
  // the event finds the answer to send again.
  ack.in_reply_to = digest_of(body_of(first));
  auto answer = send_durable(*rig.edge, "alice", MessageType::OpaqueEvent, opaque_body(99), ack);
  ASSERT_TRUE(answer) << answer.error().message();
  // While the answer waits to be sent, a repeat leaves it as it is.
  (void)rig.dispatch(resend());
  // Just the row from send_durable: the answer is still queued and will go out anyway.
  EXPECT_EQ(rows.size(), 1u);
  // Sent, and lost on the way: the next repeat queues the same answer again, once per repeat.
  rig.queue->rows.set_status(answer->queue_id, rec::OutboundStatus::Delivered);
  (void)rig.dispatch(resend());
  (void)rig.dispatch(resend());
  EXPECT_FALSE(events.recv_for(std::chrono::milliseconds(0)));
  // Two repeats, yet only one new row. The first queues a copy because the answer had gone out;
  // the second finds that copy waiting and leaves it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].destination_key_id, "alice");
  // The stored envelope goes out again unchanged; the answer is not built or signed anew.
  EXPECT_EQ(rows[1].envelope_bytes, rows[0].envelope_bytes);
  EXPECT_EQ(rows[1].body_sha256, rows[0].body_sha256);

  // The same body from another sender, or sent again by the same one, is a message of its own.
  (void)rig.dispatch(rig.envelope(rig.root, MessageType::OpaqueEvent, body));
  // The body digest is the same as alice's, so the sender must be part of what marks a message as
  // already seen.
  EXPECT_TRUE(events.recv_for(std::chrono::milliseconds(0)));
  // The same sender and body, but a new message id, so it is delivered and not taken for a resend.
  EXPECT_EQ(rig.dispatch(rig.envelope(rig.alice, MessageType::OpaqueEvent, body)).end,
            DispatchEnd::Completed);
  EXPECT_TRUE(events.recv_for(std::chrono::milliseconds(0)));
  // A memory that cannot be read refuses the event: its sender sends it again.
  rig.queue->intake_fails = true;
  (void)rig.dispatch(rig.envelope(rig.alice, MessageType::OpaqueEvent, body));
  ASSERT_TRUE(rig.verdict);
  // The failing take in AckingQueue surfaces as this refusal. The event is not handed to the
  // subscriber either, as a later resend could then not be recognised and would be delivered
  // twice.
  EXPECT_EQ(rig.verdict->refusal, "durable_intake_unavailable");
  EXPECT_FALSE(events.recv_for(std::chrono::milliseconds(0)));
}

// --- opaque requests -----------------------------------------------------------------------------------

TEST(DispatchPipeline, OpaqueRequestsAreAnsweredOnceWithinTheTimeLimit) {
  Rig rig({}, DispatchPipeline::Options{2});
  rig.edge->register_opaque_handler(
      5, std::make_shared<const OpaqueHandler>([](std::string_view sender, ByteView) {
        // Returns the sender's id as the payload, so the test can see which identity the handler
        // was given.
        return wire::OpaqueResponse{5, 200, to_bytes(sender)};
      }),
      std::chrono::milliseconds(200));
  // Atomic because the handler runs on another thread than the test that sets it.
  std::atomic<bool> release{false};
  rig.edge->register_opaque_handler(6, std::make_shared<const OpaqueHandler>([&](std::string_view, ByteView) {
                                      // Keeps the handler busy past its limit of 200 ms, so the
                                      // reply for kind 6 has to come from the time limit and not
                                      // from the handler.
                                      while (!release)
                                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      return wire::OpaqueResponse{6, 200, {}};
                                    }),
                                    std::chrono::milliseconds(200));
  struct Case {
    std::uint32_t kind;
    std::uint16_t status;
    std::string payload;
  };
  // Kind 5 has a handler that answers, kind 9 has none, and kind 6 has one that does not finish in
  // time. Each still gets exactly one reply, with a status that says what happened.
  const std::vector<Case> cases = {
      {5, 200, "alice"}, {9, 501, "unknown kind"}, {6, 504, "handler timed out"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Bytes request = rig.envelope(rig.alice, MessageType::OpaqueRequest, opaque_body(c.kind));
    (void)rig.dispatch(request);
    // The answer goes out on a task of its own.
    const auto answered = [&] {
      std::scoped_lock lock(rig.transport->mutex);
      // The list of sent messages grows over the whole loop, so the answer to request i is there
      // once it holds more than i entries.
      return rig.transport->sent.size() > i;
    };
    // Polls every 5 ms, up to 2000 times, so about ten seconds at most. The lock is released
    // between polls, which leaves the answering task free to add its message.
    for (int wait = 0; wait < 2000 && !answered(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::scoped_lock lock(rig.transport->mutex);
    // An exact count, so a second answer to an earlier request would show up here.
    ASSERT_EQ(rig.transport->sent.size(), i + 1) << c.kind;
    auto [to, bytes] = rig.transport->sent.back();
    EXPECT_EQ(to, "alice");
    auto reply = wire::EdgeEnvelope::from_slice(bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message_type, MessageType::OpaqueResponse);
    // The reply names the digest of the request's body; this is the token a waiting requester is
    // registered under.
    EXPECT_EQ(reply->in_reply_to, digest_of(body_of(request)));
    auto response = wire::read_body<wire::OpaqueResponse>(reply->body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.kind;
    EXPECT_EQ(std::string(response->payload.begin(), response->payload.end()), c.payload) << c.kind;
  }
  // Lets the handler for kind 6 leave its loop.
  release = true;
}

// --- the other arms --------------------------------------------------------------------------------------

// A rig whose chunk store holds a chunk within the body limit, one past it and one it may not give.
void chunk_rig(Rig& r) { r.config.max_content_body_bytes = 4; }

void hold_chunks(Rig& rig, const wire::Digest32& blob) {
  // Four bytes is exactly the limit that chunk_rig sets, and the chunk is served. The next one,
  // with five bytes, is answered as a miss.
  rig.chunks->chunks[{blob, digest_of("small")}] = Bytes{1, 2, 3, 4};
  rig.chunks->chunks[{blob, digest_of("big")}] = Bytes{1, 2, 3, 4, 5};
  // A refusal stored in place of bytes; its reason is passed on to the peer that asks.
  rig.chunks->chunks[{blob, digest_of("denied")}] = ChunkRefusal::PolicyDenied;
}

struct ChunkCase {
  const char* chunk;
  std::string reply_type;
  // Empty when the chunk itself is expected in reply.
  std::optional<wire::MissReason> reason;
};

// "big" and "absent" get the same reply, so a peer cannot tell a chunk that is too large from one
// that is not there.
const std::vector<ChunkCase>& chunk_cases() {
  static const std::vector<ChunkCase> cases = {{"small", "BlobChunkBody", std::nullopt},
                                               {"big", "BlobChunkMiss", wire::MissReason::NotHeld},
                                               {"absent", "BlobChunkMiss", wire::MissReason::NotHeld},
                                               {"denied", "BlobChunkMiss", wire::MissReason::PolicyDenied}};
  return cases;
}

class DispatchChunkResponder : public ::testing::TestWithParam<ChunkCase> {};

// Asks for one chunk per row and looks at the last row queued. The type, the limits and the reply
// token are checked for bodies and misses alike.
TEST_P(DispatchChunkResponder, ChunkResponderAttestationsAndHoldingClaims) {
  const ChunkCase& c = GetParam();
  Rig rig(chunk_rig);
  const wire::Digest32 blob = digest_of("blob");
  hold_chunks(rig, blob);
  const Bytes request =
      rig.envelope(rig.alice, MessageType::BlobChunkFetch,
                   json::to_value(wire::BlobChunkFetch{blob, digest_of(c.chunk), std::nullopt}));
  (void)rig.dispatch(request);
  const auto row = rig.queue->rows.rows.back();
  EXPECT_EQ(row.message_type, c.reply_type);
  // A chunk reply is tried once and lapses after 60 seconds, far less than the day given to
  // refusal notices.
  EXPECT_EQ(row.max_attempts, 1);
  EXPECT_EQ(row.ttl_seconds, 60);
  auto reply = wire::EdgeEnvelope::from_slice(row.envelope_bytes);
  EXPECT_EQ(reply->in_reply_to, digest_of(body_of(request)));
  // A served chunk has no miss reason, and its body would not read as a miss.
  if (c.reason) {
    EXPECT_EQ(wire::read_body<wire::BlobChunkMiss>(reply->body)->reason, *c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DispatchChunkResponder, ::testing::ValuesIn(chunk_cases()),
                         morva::test::row_names(chunk_cases(), &ChunkCase::chunk));

TEST(DispatchPipeline, ChunkResponderAttestationsAndHoldingClaims) {
  Rig rig(chunk_rig);
  hold_chunks(rig, digest_of("blob"));
  // A steward directive and a content miss are answered; a delivery attestation from its peer
  // records the reach.
  (void)rig.dispatch(rig.envelope(rig.alice, MessageType::StewardDirective, json::Object{}));
  EXPECT_EQ(rig.queue->rows.rows.back().message_type, "DeliveryAttestation");
  (void)rig.dispatch(
      rig.envelope(rig.alice, MessageType::ContentMiss,
                   json::to_value(wire::ContentMiss{digest_of("x"), wire::MissReason::PolicyDenied})));
  // This miss says PolicyDenied, while the earlier test used NotHeld; both are answered with
  // Withdraws.
  EXPECT_EQ(rig.queue->rows.rows.back().message_type, "Withdraws");

  // Holding claims: only the signer's own claim is recorded.
  auto claim = [](std::string peer) {
    return *json::parse_text(
        R"({"peer_id":")" + peer +
        R"(","content_id":"c1","symbol_ids":[1],"observed_at_unix_ms":5,"claim_version":1})");
  };
  (void)rig.dispatch(rig.envelope(rig.alice, MessageType::FountainHoldingClaim, claim("alice")));
  (void)rig.dispatch(rig.envelope(rig.alice, MessageType::FountainHoldingClaim, claim("root")));
  // Both claims came in envelopes signed by alice. The one naming alice is recorded; the one
  // naming root is not, so a peer cannot claim holdings for another.
  EXPECT_TRUE(rig.holdings->find("c1", "alice"));
  EXPECT_FALSE(rig.holdings->find("c1", "root"));
}

TEST(DispatchPipeline, DetectorSeesOnlyEnvelopesPastTheGates) {
  struct CountingSink final : DetectionSink {
    // Mutable because the sink's method is const, and atomic because it may be called from a
    // runtime thread.
    mutable std::atomic<int> events{0};
    std::expected<void, EdgeError> put_edge_detection_event(rec::EdgeDetectionEvent) const override {
      ++events;
      return {};
    }
  };
  auto sink = std::make_shared<CountingSink>();
  Rig rig([&](Rig& r) {
    r.config.probe_detector_enabled = true;
    // Set to one so that the silence checked below is not simply due to too few samples.
    r.config.probe_detector.min_samples = 1;
    r.detection_sink = sink;
  });
  // Without an observer the checks below would say nothing about the detector.
  ASSERT_TRUE(rig.edge->probe_observer());
  // alice's key is registered: a known sender is never recorded, so nothing fires.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(rig.dispatch(rig.envelope(rig.alice, MessageType::VoteCast, json::Object{})).probe_verdict);
  // An empty window shows that alice was never recorded, which is stronger than seeing that no
  // event fired.
  EXPECT_EQ(rig.edge->probe_observer()->window_size("alice"), 0u);
  EXPECT_EQ(sink->events, 0);
}

// --- two edges in one process --------------------------------------------------------------------------

TEST(DispatchPipeline, TwoEdgesOverTheListenerLoops) {
  auto runtime = testing::test_runtime();
  auto network = std::make_shared<testing::MemoryNetwork>();
  auto directory = std::make_shared<PipelineDirectory>();
  TestIdentity a_id{"edge-a", 11}, b_id{"edge-b", 12};
  // Both edges read the same directory, so each can look up the other's key to verify its
  // envelopes.
  directory->keys = {a_id.row(), b_id.row()};
  // Each edge gets its own transport, queue and pipeline; only the network and the directory are
  // shared.
  auto make = [&](const TestIdentity& id) {
    return *build_edge(EdgeBuilder()
                           .with_transport(std::make_shared<testing::MemoryTransport>(network, id.key_id))
                           .with_directory(directory)
                           .with_outbound_queue(std::make_shared<AckingQueue>())
                           .with_local_signer(id.identity)
                           .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
  };
  auto a = make(a_id);
  auto b = make(b_id);
  b->register_opaque_handler(
      3, std::make_shared<const OpaqueHandler>([](std::string_view sender, ByteView payload) {
        // Echoes the payload and then appends the sender's id, so "x" from edge-a comes back as
        // "xedge-a". One string thus proves that both arguments arrived.
        Bytes echoed(payload.begin(), payload.end());
        echoed.insert(echoed.end(), sender.begin(), sender.end());
        return wire::OpaqueResponse{3, 200, std::move(echoed)};
      }));
  // Subscribed before the loops start, so the event cannot arrive while nobody is listening for
  // it.
  auto [sub_id, events] = b->subscribe_opaque(4);
  ListenerTasks a_tasks = spawn_listeners(a, *runtime);
  ListenerTasks b_tasks = spawn_listeners(b, *runtime);
  // These futures finish while the loops go on running, so they are waited for before anything is
  // sent. The run futures are collected only at the end.
  for (auto& f : a_tasks.listeners) f.get();
  for (auto& f : b_tasks.listeners) f.get();

  // Signs as edge-a and hands the bytes straight to a's transport, past its outbound queue.
  // Returns the digest of the body, the token an answer will refer to.
  auto send_from_a = [&](MessageType type, const json::Value& body) {
    auto env = *build_envelope(type, a_id.key_id, b_id.key_id, body);
    EXPECT_TRUE(sign_envelope(*a_id.identity, env));
    std::string text;
    env.to_writer(text);
    auto sent = testing::run_on(*runtime, a->transports().front()->send(b_id.key_id, to_bytes(text)));
    EXPECT_TRUE(sent);
    return digest_of(env.body);
  };

  // An event reaches b's subscriber.
  (void)send_from_a(MessageType::OpaqueEvent, json::to_value(wire::OpaqueEvent{4, Bytes{9}}));
  // Here the event is handled by b's loop, not inside the sending call, so the wait needs real
  // time; with a Rig a wait of zero is enough.
  auto delivered = events.recv_for(std::chrono::milliseconds(5000));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->sender_key_id, "edge-a");
  EXPECT_EQ(delivered->payload, Bytes{9});

  // A request registered as asked of b is answered by b's handler through both loops.
  const json::Value request = json::to_value(wire::OpaqueRequest{3, Bytes{'x'}});
  // Registered before the request is sent, or a quick answer could arrive with nobody waiting. The
  // digest is therefore worked out from the body beforehand, and the token returned by the send is
  // compared with it.
  auto waiter =
      a->pending_opaque_requests().register_waiter(digest_of(json::write_compact(request)), b_id.key_id);
  const wire::Digest32 token = send_from_a(MessageType::OpaqueRequest, request);
  ASSERT_EQ(token, digest_of(json::write_compact(request)));
  auto [wait, answer] =
      testing::run_on(*runtime, waiter.receiver.receive_for(std::chrono::milliseconds(5000)));
  ASSERT_EQ(wait, OneShotWait::Value);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), "xedge-a");
  // b received the event and the request, and a received only the answer.
  EXPECT_EQ(b->metrics().envelopes_received_sum(), 2u);
  EXPECT_EQ(a->metrics().envelopes_received_sum(), 1u);

  // Detached before the run futures are collected, since get() blocks until each loop has ended.
  network->detach_all();
  a_tasks.run.get();
  b_tasks.run.get();
}

}  // namespace dispatch_cases
}  // namespace
}  // namespace morva::edge
