/*
 * Drives the edge's send operations and directory reads through in-memory fakes of the directory,
 * the outbound queue and the transport, and checks what each call returns and what it leaves
 * behind. A test scripts the fakes through SendSetup, builds an edge over them, runs the awaitable
 * on the runtime and then reads the sent bytes, queue rows, metrics, reachability and pending
 * tables. Answers to requests are made inside the transport's on_send hook, which delivers them
 * straight into the edge's pending tables, so no second edge is needed. Larger input sets are
 * tables behind functions that feed parameterized suites. The fakes are shared with the edge, so a
 * test can change their behaviour after the edge is built.
 */
#include "edge/send_paths.hpp"

#include "base/test_rows.hpp"
#include "base/text_forms.hpp"
#include "edge/edge_test_support.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace morva::edge {
namespace {

using testing::FakeOutboundQueue;
using testing::run_on;
using testing::ScriptedTransport;
using testing::test_runtime;
using testing::TestIdentity;
namespace ft = persist::federation::testing;
using wire::MessageType;

// The fake directory with peer policies, destinations and encryption keys.
class SendDirectory final : public ft::FakeDirectory {
 public:
  // Key id to policy_blob. The transparent comparator lets find() take the string_view of the
  // lookup without building a string.
  std::map<std::string, json::Value, std::less<>> policies;
  // One switch for the three reads below. It is looked at on each call, so a test can build the
  // edge first and break the directory afterwards.
  bool fails = false;
  std::vector<rec::TransportDestination> destinations;
  // Empty stands for an occurrence without keys, which is a successful read and not an error.
  std::optional<rec::EncryptionPubkeys> encryption_keys;

  // Has three results that callers must keep apart: an error while `fails` is set, a success
  // holding nothing for an unrecorded peer, and a row that carries only the key id and the policy.
  Result<std::optional<rec::PeerMetadataRow>> peer_metadata_for(std::string_view key_id) const override {
    if (fails) return std::unexpected(persist::federation::not_implemented("peer_metadata_for"));
    auto it = policies.find(key_id);
    if (it == policies.end()) return std::optional<rec::PeerMetadataRow>{};
    rec::PeerMetadataRow row;
    row.key_id = std::string(key_id);
    row.policy_blob = it->second;
    return std::optional<rec::PeerMetadataRow>{row};
  }
  // The occurrence asked for is ignored: the same list goes back for any id, so a test shows that
  // results pass through, not that they are filtered.
  Result<std::vector<rec::TransportDestination>> list_transport_destinations_for(
      std::string_view) const override {
    if (fails)
      return std::unexpected(persist::federation::not_implemented("list_transport_destinations_for"));
    return destinations;
  }
  // Like the destinations, the keys do not depend on the id. A test that wants a different result
  // sets `encryption_keys` before the call.
  Result<std::optional<rec::EncryptionPubkeys>> resolve_encryption_keys(std::string_view) const override {
    if (fails) return std::unexpected(persist::federation::not_implemented("resolve_encryption_keys"));
    return encryption_keys;
  }
};

// Dereferences the parse result unchecked, so it is only for literals known to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_text(text); }

// The sender "me", the recipient "peer" and the fakes one test shares. The numbers 1 and 2 keep
// the two identities' key material apart. The fakes are held by shared_ptr because the edges hold
// them too and the test goes on reading them.
struct SendSetup {
  TestIdentity me{"me", 1};
  TestIdentity peer{"peer", 2};
  std::shared_ptr<SendDirectory> directory = std::make_shared<SendDirectory>();
  std::shared_ptr<FakeOutboundQueue> queue = std::make_shared<FakeOutboundQueue>();
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<Runtime> runtime = test_runtime();

  // Each call builds a new edge over the same directory, queue and transport. Metrics,
  // reachability and pending tables belong to the edge, while sent envelopes and queue rows gather
  // in the shared fakes, so a test with two edges must look at the right one.
  std::shared_ptr<Edge> edge(EdgeConfig config = EdgeConfig::make_default(),
                             std::shared_ptr<const EdgeIdentity> link = nullptr) const {
    auto built = build_edge(EdgeBuilder()
                                .with_directory(directory)
                                .with_outbound_queue(queue)
                                .with_local_signer(me.identity)
                                .with_link_signer(std::move(link))
                                .with_transport(transport)
                                .with_config(std::move(config)));
    // A failed build is recorded here, but the next line dereferences the result all the same, so
    // a configuration given to this helper has to be one that builds.
    EXPECT_TRUE(built);
    return *built;
  }
  // Unchecked like parse(): meant for bytes the edge sealed itself, which it has already read back
  // once before sending.
  static wire::EdgeEnvelope read(const Bytes& bytes) { return *wire::EdgeEnvelope::from_slice(bytes); }
};

// An empty optional means no enforcement at all, which is a third setting beside Strict and
// WarnOnly and not a default for either.
EdgeConfig with_enforcement(std::optional<CohortEnforcement> enforcement) {
  EdgeConfig c = EdgeConfig::make_default();
  c.cohort_enforcement = enforcement;
  return c;
}

// The recorded policies the scope rows look up.
void add_scope_policies(SendSetup& s) {
  // Five recorded shapes: two plain kinds, a blob without a "cohort_scope" member ("blobless"), a
  // cohort with an id, and a scope that is a number instead of an object ("seven"). "me", "anyone"
  // and "nobody" are left out on purpose of the lookups that must find no row.
  s.directory->policies.emplace("fam", parse(R"({"cohort_scope":{"kind":"family"}})"));
  s.directory->policies.emplace("pub", parse(R"({"cohort_scope":{"kind":"public"}})"));
  s.directory->policies.emplace("blobless", parse(R"({"other":1})"));
  s.directory->policies.emplace("c1", parse(R"({"cohort_scope":{"kind":"cohort","cohort_id":"c-1"}})"));
  s.directory->policies.emplace("seven", parse(R"({"cohort_scope":7})"));
}

// One question to the check: who sends under which enforcement, to whom, with which scope, and
// whether the envelope may go.
struct RecipientScopeCase {
  const char* name;
  std::optional<CohortEnforcement> enforcement;  // of the sending edge
  std::string recipient;
  std::optional<wire::CohortScope> scope;
  // Under WarnOnly and under no enforcement this is true even for a mismatch; the table does not
  // tell the logged bypass from the silent one.
  bool admitted;
};

// A function with a local static, so the table is built on first use. The suite instantiation
// calls it twice during static initialization, once for the values and once for the names, and
// both calls must see the same rows.
const std::vector<RecipientScopeCase>& recipient_scope_cases() {
  const wire::CohortScope family{wire::cohort_scope::Family{}};
  const wire::CohortScope self{wire::cohort_scope::SelfOnly{}};
  const wire::CohortScope cohort1{wire::cohort_scope::Cohort{"c-1"}};
  const wire::CohortScope cohort2{wire::cohort_scope::Cohort{"c-2"}};
  const auto strict = std::optional<CohortEnforcement>(CohortEnforcement::Strict);
  const auto warn = std::optional<CohortEnforcement>(CohortEnforcement::WarnOnly);
  const std::optional<CohortEnforcement> off;
  // "me" has no recorded policy, so "self to self" can pass only because the recipient is the
  // edge's own key id. The "fam" rows with the self scope show the reverse: a recorded family
  // scope does not match SelfOnly, and only the enforcement decides. The two cohort rows differ in
  // the id alone, so comparing kinds would wrongly admit c-2 to c-1.
  static const std::vector<RecipientScopeCase> cases = {
      {"no scope", strict, "anyone", std::nullopt, true},
      {"public", strict, "anyone", wire::CohortScope{wire::cohort_scope::Public{}}, true},
      {"self to self", strict, "me", self, true},
      {"self to other, strict", strict, "fam", self, false},
      {"self to other, warn only", warn, "fam", self, true},
      {"self to other, no enforcement", off, "fam", self, true},
      {"family to family", strict, "fam", family, true},
      {"family to public peer", strict, "pub", family, false},
      {"family without cohort member", strict, "blobless", family, false},
      {"family to unknown peer", strict, "nobody", family, false},
      {"cohort, same id", strict, "c1", cohort1, true},
      {"cohort, other id", strict, "c1", cohort2, false},
      {"family to cohort peer", strict, "c1", family, false},
      {"malformed recorded scope", strict, "seven", family, false},
  };
  return cases;
}

class RecipientCohortScopeRows : public ::testing::TestWithParam<RecipientScopeCase> {};

// Calls the check directly, without a send, so a refusal can come from nothing but the scope rule.
TEST_P(RecipientCohortScopeRows, Table) {
  const RecipientScopeCase& c = GetParam();
  SendSetup s;
  add_scope_policies(s);
  const auto edge = s.edge(with_enforcement(c.enforcement));
  auto result = check_recipient_cohort_scope(*edge, c.recipient, c.scope);
  EXPECT_EQ(result.has_value(), c.admitted) << c.name;
  if (!result) {
    EXPECT_EQ(result.error().kind(), EdgeError::Kind::CohortScopeRecipientRefused) << c.name;
    // The text must name the recipient, since that is what tells the caller which peer's recorded
    // scope to look at.
    EXPECT_NE(result.error().message().find("recipient " + c.recipient + " is not authorized"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RecipientCohortScopeRows, ::testing::ValuesIn(recipient_scope_cases()),
                         morva::test::row_names(recipient_scope_cases(), &RecipientScopeCase::name));

TEST(RecipientCohortScope, ALookupErrorCountsThePeerAsPublic) {
  SendSetup s;
  add_scope_policies(s);
  const wire::CohortScope family{wire::cohort_scope::Family{}};
  const auto strict = s.edge(with_enforcement(CohortEnforcement::Strict));
  const auto warn = s.edge(with_enforcement(CohortEnforcement::WarnOnly));
  // Set after both edges are built. "fam" has a matching family policy, so with a working lookup
  // Strict would admit it; the refusal below comes from the failed read alone, and WarnOnly admits
  // in spite of it.
  s.directory->fails = true;
  EXPECT_FALSE(check_recipient_cohort_scope(*strict, "fam", family));
  EXPECT_TRUE(check_recipient_cohort_scope(*warn, "fam", family));
}

// One transport result and the traces it must leave in the returned value, the metrics and the
// reachability table.
struct EphemeralOutcomeCase {
  const char* name;
  ScriptedTransport::Result result;
  std::optional<std::string> error;  // none: success
  // Keys are the transport id and a failure class, or the reject code for a rejection: reject 7 on
  // "mesh" counts under "mesh:7". An empty map says that no failure was counted.
  std::map<std::string, std::uint64_t> failures;
  // True for "queued" as well: the transport accepted the envelope, so it counts as sent and as a
  // reachability success, although the caller gets an error.
  bool counted_sent;
  std::uint64_t reach_successes;
  bool reach_sampled = true;  // this node's own store failing says nothing of the peer
};

// The texts are compared whole, so they also fix the prefix of each error kind: a queued hand-off
// is a config error, a rejection an unreachable destination, and a transport's own failure a
// transport error.
const std::vector<EphemeralOutcomeCase>& ephemeral_outcome_cases() {
  static const std::vector<EphemeralOutcomeCase> cases = {
      {"delivered", TransportSendOutcome::delivered(), std::nullopt, {}, true, 1},
      {"queued",
       TransportSendOutcome::queued(),
       "config error: " + std::string(QUEUED_ON_EPHEMERAL_PATH),
       {},
       true,
       1},
      {"unreachable",
       std::unexpected(TransportError::unreachable("peer")),
       "transport error: destination unreachable: peer",
       {{"mesh:unreachable", 1}},
       false,
       0},
      {"rejected",
       TransportSendOutcome::rejected(7, "busy"),
       "destination unreachable: reject 7: busy",
       {{"mesh:7", 1}},
       false,
       0},
      {"this node's own store failing",
       std::unexpected(TransportError::own_store(STORE_AND_FORWARD_FAILED, "backend: disk full")),
       "transport error: transport-level i/o error: store-and-forward queue: backend: disk full",
       {{"mesh:io", 1}},
       false,
       0,
       false},
  };
  return cases;
}

class EphemeralSendOutcomes : public ::testing::TestWithParam<EphemeralOutcomeCase> {};

// Runs one send on a fresh setup for each row, so the counters start empty and can be compared
// with exact values.
TEST_P(EphemeralSendOutcomes, TransportOutcomes) {
  const EphemeralOutcomeCase& c = GetParam();
  SendSetup s;
  s.transport->set_result(c.result);
  auto edge = s.edge();
  auto sent = run_on(*s.runtime, send_ephemeral(edge, "peer", MessageType::ContentFetch,
                                                json::to_value(wire::ContentFetch{{}, std::nullopt})));
  if (c.error) {
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().message(), *c.error) << c.name;
  } else {
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().message();
    EXPECT_EQ(sent->transport_id, "mesh");
    // The receipt's size is that of the whole envelope handed to the transport, not of the body.
    EXPECT_EQ(sent->bytes, s.transport->sent.at(0).second.size());
  }
  const EdgeMetricsSnapshot m = edge->metrics().snapshot();
  EXPECT_EQ(m.send_failures_total, c.failures) << c.name;
  EXPECT_EQ(m.envelopes_sent_total.contains("ContentFetch"), c.counted_sent) << c.name;
  if (c.counted_sent) {
    // Bytes out are counted together with the sent envelope, so a failed send adds to neither.
    EXPECT_EQ(m.transport_bytes_out_total.at("mesh"), s.transport->sent.at(0).second.size()) << c.name;
  }
  const auto reach = edge->reachability().snapshot();
  // Stops the test on a wrong count, because reach[0] below would otherwise read past the end of
  // an empty snapshot.
  ASSERT_EQ(reach.size(), c.reach_sampled ? 1u : 0u) << c.name;
  if (c.reach_sampled) {
    EXPECT_EQ(reach[0].peer_key_id, "peer");
    EXPECT_EQ(reach[0].medium, "mesh");
    EXPECT_EQ(reach[0].attempts, 1u);
    EXPECT_EQ(reach[0].successes, c.reach_successes) << c.name;
  }
  // The envelope went out signed by the edge identity, to the destination.
  const auto envelope = SendSetup::read(s.transport->sent.at(0).second);
  // Holds for the failed rows too: the scripted transport keeps the bytes it was handed whatever
  // result it then gives.
  EXPECT_EQ(envelope.signing_key_id, "me");
  EXPECT_EQ(envelope.destination_key_id, "peer");
}

INSTANTIATE_TEST_SUITE_P(Rows, EphemeralSendOutcomes, ::testing::ValuesIn(ephemeral_outcome_cases()),
                         morva::test::row_names(ephemeral_outcome_cases(), &EphemeralOutcomeCase::name));

TEST(EphemeralSend, SizeLimitIsInclusiveAndCheckedBeforeSending) {
  SendSetup s;
  const json::Value body = json::to_value(wire::ContentFetch{{}, std::nullopt});
  // Sealed sizes vary with the nonce and the time, so the boundary is checked on the rule itself.
  EXPECT_TRUE(check_envelope_size(4096, 4096));
  // One byte over the limit. 4096 against 4096 passes and 4097 against 4096 fails, which fixes the
  // comparison as "greater than".
  auto over = check_envelope_size(4097, 4096);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("envelope 4097 bytes exceeds max_body_bytes 4096"),
            std::string::npos);
  // Seals once under the default limit only to learn a real size for this body; the next limit is
  // derived from it.
  auto measured = seal_envelope(*s.edge(), MessageType::ContentFetch, "peer", body);
  ASSERT_TRUE(measured);
  EdgeConfig roomy = EdgeConfig::make_default();
  // The 64 spare bytes absorb the variation between two seals of one body. With the measured size
  // itself as the limit, the second seal could fail by chance.
  roomy.max_body_bytes = measured->bytes.size() + 64;
  EXPECT_TRUE(seal_envelope(*s.edge(roomy), MessageType::ContentFetch, "peer", body));
  EdgeConfig tiny = EdgeConfig::make_default();
  // Far below what a signed envelope takes, so the refusal does not depend on the exact size.
  tiny.max_body_bytes = 100;
  auto edge = s.edge(tiny);
  auto sent = run_on(*s.runtime, send_ephemeral(edge, "peer", MessageType::ContentFetch, body));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("bytes exceeds max_body_bytes 100"), std::string::npos);
  // The size is checked before the transport is chosen or anything is counted: no bytes went out,
  // nothing was counted as sent, and the peer gets no reachability sample for a failure that was
  // local.
  EXPECT_TRUE(s.transport->sent.empty());
  EXPECT_TRUE(edge->metrics().snapshot().envelopes_sent_total.empty());
  EXPECT_TRUE(edge->reachability().snapshot().empty());
}

TEST(EphemeralSend, SignedByTheEdgeIdentityEvenWithASecondIdentity) {
  SendSetup s;
  // A classical-only second identity under the same key id: envelopes it signed would carry no
  // post-quantum signature and fail a strict receiver.
  auto second = std::make_shared<EdgeIdentity>("me", s.peer.classical);
  auto edge = s.edge(EdgeConfig::make_default(), second);
  auto verifier_dir = std::make_shared<ft::FakeDirectory>();
  // Only the edge identity's row is known to the verifier. The second identity uses the same key
  // id but another classical key, so a signature made with it could not verify against this row.
  verifier_dir->keys.push_back(s.me.row());
  // Stands in the recipient's place: it is set up for "peer", the destination the envelope is
  // addressed to.
  EnvelopeVerifier verifier({"peer"}, std::make_shared<DirectoryVerifier>(verifier_dir));
  (void)run_on(*s.runtime, send_ephemeral(edge, "peer", MessageType::ContentFetch,
                                          json::to_value(wire::ContentFetch{{}, std::nullopt})));
  const auto envelope = SendSetup::read(s.transport->sent.at(0).second);
  // Two separate proofs: the post-quantum signature is present, which the classical-only identity
  // could not have given, and the whole envelope verifies against the edge identity's keys.
  EXPECT_TRUE(envelope.signature_pqc);
  EXPECT_TRUE(verifier.verify(s.transport->sent.at(0).second));
}

// Answers every request as the recipient would: from `responder`, echoing the body hash.
void answer_opaque(Edge& edge, const Bytes& request, std::string_view responder, std::uint16_t status) {
  const auto envelope = SendSetup::read(request);
  // The correlation key is the hash of the body text exactly as the envelope carries it. Hashing a
  // rewritten form of the same JSON could give another digest, and the waiter would never be
  // found.
  const auto digest = crypto::sha256(
      ByteView(reinterpret_cast<const std::uint8_t*>(envelope.body.data()), envelope.body.size()));
  // The responder is passed beside the digest because a waiter is matched on both; naming another
  // responder leaves it waiting.
  edge.pending_opaque_requests().deliver(digest, responder, OpaqueAnswer{status, {9, 9}});
}

TEST(OpaqueRequest, AnswersTimeOutsAndRefusals) {
  SendSetup s;
  auto edge = s.edge();
  // Sends the same kind and payload each time, so the calls share one body digest. That works only
  // because each call leaves no waiter behind, which the size checks below confirm.
  const auto request = [&](std::chrono::milliseconds timeout) {
    return run_on(*s.runtime, send_opaque_request(edge, "peer", 5, Bytes{1, 2, 3}, timeout));
  };

  // Delivers the answer while the send is still running, before the transport has reported its
  // result. It can only arrive if the waiter was registered before the envelope left; registering
  // after the send would lose it and run into the time-out.
  s.transport->on_send = [&](const std::string&, const Bytes& bytes) {
    answer_opaque(*edge, bytes, "peer", 200);
  };
  auto answered = request(std::chrono::seconds(10));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(*answered, (OpaqueAnswer{200, {9, 9}}));
  EXPECT_EQ(edge->metrics().snapshot().envelopes_sent_total.at("OpaqueRequest"), 1u);

  // An answer from anyone but the recipient is not taken: the request was, and its answer is what
  // did not come in time, which is no unreachable destination.
  s.transport->on_send = [&](const std::string&, const Bytes& bytes) {
    answer_opaque(*edge, bytes, "intruder", 200);
  };
  auto spoofed = request(std::chrono::milliseconds(50));
  ASSERT_FALSE(spoofed);
  EXPECT_EQ(spoofed.error().kind(), EdgeError::Kind::Timeout);
  EXPECT_EQ(
      spoofed.error().message(),
      "opaque request timed out awaiting response: the recipient took the request and no answer came "
      "within timeout_ms (50 ms); its handler may still be running, under a time_limit_ms of its own that "
      "may be longer");
  // The wrong answer did not remove the waiter, so the time-out had to. A leftover entry would
  // stay in the table and meet a later identical request.
  EXPECT_EQ(edge->pending_opaque_requests().size(), 0u);

  // Without a hook nothing answers from here on, so the results below come from the transport's
  // outcome alone.
  s.transport->on_send = nullptr;
  s.transport->set_result(TransportSendOutcome::rejected(3, "no"));
  auto rejected = request(std::chrono::seconds(10));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "destination unreachable: reject 3: no");

  // The transport's own link time ends the send before the call's time: the peer is unreachable
  // now, whatever time the call had left, the transport's time beside it.
  s.transport->set_result(std::unexpected(TransportError::timeout(Duration::from_millis(30000))));
  // Both times are longer than the transport's 30 s, so the call still had time left (15 s and 30
  // s by the figures given). Neither may turn the failure into the call's own time-out.
  for (const auto timeout : {std::chrono::seconds(45), std::chrono::seconds(60)}) {
    auto unlinked = request(timeout);
    ASSERT_FALSE(unlinked);
    EXPECT_EQ(unlinked.error().kind(), EdgeError::Kind::Unreachable);
    // The peer answered earlier sends over this transport: its link is what did not come up.
    EXPECT_TRUE(unlinked.error().message().starts_with(
        "destination unreachable: opaque request not sent: the transport gave up before it reached the "
        "recipient: no link to it came up, although it was reached before over this transport"))
        << unlinked.error().message();
    // The transport's 30 s is named, not the 45 s or 60 s the caller gave, so the reader can see
    // which limit ended the send.
    EXPECT_TRUE(unlinked.error().message().ends_with("(transport timeout after 30s)"))
        << unlinked.error().message();
  }
  // Same transport error, but nothing was ever delivered to "stranger". The text therefore speaks
  // of a missing path, where "peer", which had taken earlier sends, gets the text about a link
  // that did not come up.
  auto stranger =
      run_on(*s.runtime, send_opaque_request(edge, "stranger", 5, Bytes{1}, std::chrono::seconds(45)));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind(), EdgeError::Kind::Unreachable);
  EXPECT_TRUE(stranger.error().message().starts_with(
      "destination unreachable: opaque request not sent: the transport gave up before it reached the "
      "recipient: no path to it was found"))
      << stranger.error().message();

  // An error without a never-taken mark is passed on as a plain transport error, because it leaves
  // open whether the recipient got the request.
  s.transport->set_result(std::unexpected(TransportError::io("reset")));
  auto failed = request(std::chrono::seconds(10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "transport error: transport-level i/o error: reset");
  EXPECT_EQ(edge->pending_opaque_requests().size(), 0u);

  // A link lost before the recipient could hold the request whole: it did not run there, and the
  // failure says so (a retry repeats nothing).
  TransportError lost = TransportError::io("mesh link closed: Stale");
  // The mark is what changes the outcome: an i/o error like the one above becomes Unreachable with
  // the statement that the request did not run, and the original text is kept in brackets.
  s.transport->set_result(std::unexpected(lost.mark_never_taken()));
  auto unsent = request(std::chrono::seconds(10));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().kind(), EdgeError::Kind::Unreachable);
  EXPECT_EQ(
      unsent.error().message(),
      "destination unreachable: opaque request not sent: the link went before the recipient could hold it "
      "whole, so it did not run there (transport-level i/o error: mesh link closed: Stale)");
  EXPECT_EQ(edge->pending_opaque_requests().size(), 0u);

  EdgeConfig tiny = EdgeConfig::make_default();
  tiny.max_body_bytes = 10;
  // A second edge with its own pending table, hence the check on `small` and not on `edge`. The
  // oversized request fails while being sealed, before a waiter is registered.
  auto small = s.edge(tiny);
  auto too_big = run_on(*s.runtime, send_opaque_request(small, "peer", 5, {}, std::chrono::seconds(1)));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().message().find("exceeds max_body_bytes 10"), std::string::npos);
  EXPECT_EQ(small->pending_opaque_requests().size(), 0u);
}

// A refusal the receiver's state made took nothing: the request goes again while the call's time
// lasts and is answered once the receiver takes it; a refusal of the request itself ends the call
// at once, and one of a state that does not pass ends it within its time, saying why.
TEST(OpaqueRequest, ARefusalThatMayPassLaterIsSentAgainWithinTheTimeOut) {
  // More refusals than a one-second call can meet, so the receiver never comes round to taking the
  // request.
  constexpr int ALWAYS = 1'000'000;
  // A refusal script with the number of sends it may cause. The bounds are equal where the count
  // is exact; they form a range where it depends on how the spaced-out retries fall within the
  // time-out.
  struct Case {
    const char* name;
    // The machine-readable reason of the refusal. It decides whether the request is sent again;
    // the code 403 and the text "refused" are the same in all three cases.
    const char* token;
    int refusals;  // then the receiver takes it and answers
    std::chrono::milliseconds timeout;
    bool answered;
    std::size_t fewest_sends;
    std::size_t most_sends;
  };
  for (const Case& c : {
           Case{"not rooted, then rooted", "sender_not_rooted", 2, std::chrono::seconds(30), true, 3, 3},
           Case{"refused for what it is", "unknown_key", 1, std::chrono::seconds(30), false, 1, 1},
           Case{"never rooted", "sender_not_rooted", ALWAYS, std::chrono::seconds(1), false, 2, 4},
       }) {
    SCOPED_TRACE(c.name);
    SendSetup s;
    auto edge = s.edge();
    s.transport->set_result(TransportSendOutcome::rejected(403, "refused", c.token));
    std::atomic<int> sends{0};
    s.transport->on_send = [&](const std::string&, const Bytes& bytes) {
      const int n = ++sends;
      // Changes the result for the next send, not this one. With refusals = 2, sends 1 and 2 are
      // refused, the second one switches the transport to delivered, and send 3 is taken and
      // answered, which gives the exact count of 3.
      if (n == c.refusals) s.transport->set_result(TransportSendOutcome::delivered());
      // In the "unknown_key" case a second send would be delivered and answered, so a mistaken
      // retry would show up both as a success and as a count above 1.
      if (n > c.refusals) answer_opaque(*edge, bytes, "peer", 200);
    };
    auto answer = run_on(*s.runtime, send_opaque_request(edge, "peer", 5, Bytes{4}, c.timeout));
    // At least two sends in the last case prove that it retried, and at most four within one
    // second prove that the retries are spaced out and not a tight loop.
    EXPECT_GE(static_cast<std::size_t>(sends.load()), c.fewest_sends);
    EXPECT_LE(static_cast<std::size_t>(sends.load()), c.most_sends);
    if (c.answered) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->status, 200u);
    } else {
      ASSERT_FALSE(answer);
      // The call ends with the receiver's refusal token even when the time ran out while retrying,
      // so the caller learns the reason and not just that it took too long.
      EXPECT_EQ(answer.error().refusal(), c.token) << answer.error().message();
    }
    EXPECT_EQ(edge->pending_opaque_requests().size(), 0u);
  }
}

// The call's own time ends before the send did (0 ms can never pass): a time-out, said as
// the call's, and never a peer down or cut off, reached before or not.
TEST(OpaqueRequest, ATimeOutTooShortToSendIsToldAsTheCallsOwn) {
  SendSetup s;
  auto edge = s.edge();
  // One answered request first, so that "peer" counts as reached over this transport. The two rows
  // below differ only in that history.
  s.transport->on_send = [&](const std::string&, const Bytes& bytes) {
    answer_opaque(*edge, bytes, "peer", 200);
  };
  ASSERT_TRUE(run_on(*s.runtime, send_opaque_request(edge, "peer", 5, Bytes{1}, std::chrono::seconds(10))));
  struct Case {
    const char* recipient;
    std::chrono::milliseconds timeout;
    std::string_view lead;
  };
  // Both rows use 0 ms, so the deadline has passed as the call begins. "peer" gets the text about
  // a link, with advice on the time-out, and "stranger" the one that also allows for a missing
  // path.
  const std::vector<Case> cases{
      {"peer", std::chrono::milliseconds(0),
       "opaque request timed out before it reached the recipient: no link to it came up within timeout_ms "
       "(0 ms), although it was reached before over this transport (a link takes a round trip or more: give "
       "timeout_ms that time besides the answer's)"},
      {"stranger", std::chrono::milliseconds(0),
       "opaque request timed out before it reached the recipient: no path to it was found (a node between "
       "the "
       "two must relay, enable_transport=True) or no link to it came up within timeout_ms (0 ms)"},
  };
  for (const Case& c : cases) {
    // The send is still under way when the call's time ends: it ends only once the call has.
    s.transport->suspends = true;
    std::promise<void> call_ended;
    std::shared_future<void> ended = call_ended.get_future().share();
    // Holds the send until the call has returned. The future is captured by value, as the send can
    // outlast this loop's scope, and the 30 s bound keeps a call that wrongly waits for its send
    // from hanging the test.
    s.transport->on_send = [ended](const std::string&, const Bytes&) {
      (void)ended.wait_for(std::chrono::seconds(30));
    };
    auto failed = run_on(*s.runtime, send_opaque_request(edge, c.recipient, 5, Bytes{2}, c.timeout));
    // Lets the held send finish. It comes before the assertions, so a failed one does not leave
    // the send blocked any longer than needed.
    call_ended.set_value();
    ASSERT_FALSE(failed) << c.recipient;
    EXPECT_EQ(failed.error().kind(), EdgeError::Kind::Timeout) << c.recipient;
    EXPECT_EQ(failed.error().message(), c.lead) << c.recipient;
    // Running out of one's own time says nothing about the peer's state, so the text must not
    // suggest that it is down.
    EXPECT_EQ(failed.error().message().find("down or cut off"), std::string::npos) << c.recipient;
  }
  EXPECT_EQ(edge->pending_opaque_requests().size(), 0u);
}

// The transport is handed the call's own deadline, and a send it ends there (a time-out) is the
// call's time-out, said by where the send stood: nothing taken, or all of the request gone and
// it may have run there; a fetch's the same, as its own time-out. Never a peer down or cut off.
TEST(OpaqueRequest, ASendTheTransportEndsAtTheCallsDeadlineIsTheCallsTimeOut) {
  SendSetup s;
  auto edge = s.edge();
  // The transport now holds each send until the deadline it was handed and only then gives the
  // scripted result, so the call and the send end at the same moment.
  s.transport->waits_for_deadline = true;
  struct Case {
    const char* name;
    // False marks the error as never taken. It separates "did not reach the recipient" from "may
    // have run there", which a caller must know before repeating a request.
    bool all_left;
    bool fetch;
    std::string_view text;
  };
  const std::vector<Case> cases{
      {"nothing taken", false, false,
       "opaque request timed out before it reached the recipient: no path to it was found (a node between "
       "the two must relay, enable_transport=True) or no link to it came up within timeout_ms (300 ms)"},
      {"all of it left", true, false,
       "opaque request timed out awaiting response: all of the request had left for the recipient and "
       "neither its receipt nor an answer came within timeout_ms (300 ms); it may have run there"},
      {"a fetch", false, true, "config error: fetch_content timeout after 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportError timeout = TransportError::timeout(Duration::from_millis(300));
    if (!c.all_left) timeout.mark_never_taken();
    s.transport->set_result(std::unexpected(timeout));
    // The list of deadlines grows over all cases, so each case compares with the count it started
    // from.
    const std::size_t before = s.transport->deadlines.size();
    const auto timeout_ms = std::chrono::milliseconds(300);
    // Taken by the test and passed in, so the value the transport receives can be compared
    // exactly. fetch_content takes only a time-out and works out its own deadline, hence the exact
    // check for requests alone.
    const SteadyClock::time_point deadline = deadline_after(timeout_ms);
    std::string message;
    if (c.fetch) {
      auto fetched = run_on(*s.runtime, fetch_content(edge, "peer", wire::Digest32{}, timeout_ms));
      ASSERT_FALSE(fetched);
      message = fetched.error().message();
    } else {
      auto failed = run_on(*s.runtime, send_opaque_request(edge, "peer", 5, Bytes{3}, timeout_ms, deadline));
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), EdgeError::Kind::Timeout);
      message = failed.error().message();
    }
    EXPECT_EQ(message, c.text);
    // Exactly one more entry: the time-out was not answered with another send.
    ASSERT_EQ(s.transport->deadlines.size(), before + 1);
    if (!c.fetch) {
      EXPECT_EQ(s.transport->deadlines.back(), deadline);
    }
  }
  EXPECT_EQ(edge->pending_opaque_requests().size(), 0u);
  // The peer was not counted as failing for it.
  for (const PeerReachability& row : edge->reachability().snapshot()) {
    // A failure sample would have left an error text on the row. A send stopped by the caller's
    // own deadline must not make the peer look unreachable.
    EXPECT_FALSE(row.last_error) << *row.last_error;
  }
}

TEST(OpaqueRequest, IdenticalRequestToTheSameRecipientDisplacesTheEarlier) {
  SendSetup s;
  auto edge = s.edge();
  // Only the second send is answered; the handler is in place before either runs.
  std::atomic<int> sends{0};
  s.transport->on_send = [&](const std::string&, const Bytes& bytes) {
    // fetch_add returns the count before the addition, so 1 means the second send. The first stays
    // unanswered and its waiter remains in place to be displaced.
    if (sends.fetch_add(1) == 1) answer_opaque(*edge, bytes, "peer", 201);
  };
  // Spawned with a future so that the test thread is free to send the second request. The loop
  // after it waits until the first has both registered and sent; otherwise the two sends could
  // swap places and the wrong one be answered.
  auto first = asio::co_spawn(s.runtime->io_context(),
                              send_opaque_request(edge, "peer", 5, Bytes{1}, std::chrono::seconds(30)),
                              asio::use_future);
  while (edge->pending_opaque_requests().size() == 0 || sends.load() == 0) std::this_thread::yield();
  // Kind 5 and payload {1} again. The envelopes differ, but the body digest is the same, and that
  // is the key under which the first request waits.
  auto second = run_on(*s.runtime, send_opaque_request(edge, "peer", 5, Bytes{1}, std::chrono::seconds(30)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 201);
  // Returns at once because the displacement ended the first wait. Had the first kept waiting, it
  // would have ended with a time-out text after 30 s instead of this one.
  auto displaced = first.get();
  ASSERT_FALSE(displaced);
  EXPECT_EQ(displaced.error().message(), "config error: opaque request correlation channel dropped");
}

TEST(ContentFetch, AnswersAndFailures) {
  SendSetup s;
  auto edge = s.edge();
  const wire::Digest32 digest = crypto::sha256(Bytes{7});
  s.transport->on_send = [&](const std::string& to, const Bytes&) {
    // Content waiters are keyed by the digest asked for, not by a hash of the request body as
    // opaque requests are. `to` is the peer the request went to, so this answer comes from the
    // right one.
    edge->pending_content_fetches().deliver(digest, to, content_answer::Miss{"DiskPressure"});
  };
  auto miss = run_on(*s.runtime, fetch_content(edge, "peer", digest, std::chrono::seconds(10)));
  ASSERT_TRUE(miss);
  EXPECT_EQ(std::get<content_answer::Miss>(*miss).reason, "DiskPressure");
  const auto request = SendSetup::read(s.transport->sent.at(0).second);
  EXPECT_EQ(request.message_type, MessageType::ContentFetch);
  // The answer was delivered by digest without reading the request, so the request is checked
  // separately: it must have asked for that very digest.
  EXPECT_EQ(wire::read_body<wire::ContentFetch>(request.body)->sha256, digest);

  s.transport->on_send = [&](const std::string&, const Bytes&) {
    edge->pending_content_fetches().deliver(digest, "stranger", content_answer::External{"https://x", "ab"});
  };
  // The answer arrives at once but from "stranger", so the full 250 ms pass. The text is that of a
  // time-out and gives no hint that a wrong peer answered.
  auto timed_out = run_on(*s.runtime, fetch_content(edge, "peer", digest, std::chrono::milliseconds(250)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "config error: fetch_content timeout after 250ms");
  EXPECT_EQ(edge->pending_content_fetches().size(), 0u);

  s.transport->on_send = nullptr;
  s.transport->set_result(TransportSendOutcome::queued());
  // A store-and-forward hand-off ends the call at once, well before the 30 s, because the answer
  // could not be waited for. The waiter must go with it.
  auto queued = run_on(*s.runtime, fetch_content(edge, "peer", digest, std::chrono::seconds(30)));
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message(), "config error: " + std::string(QUEUED_ON_EPHEMERAL_PATH));
  EXPECT_EQ(edge->pending_content_fetches().size(), 0u);
}

// A second fetch of one digest displaces the first at once, whichever peer each asks; the first
// answer for the digest, from the peer asked last, completes the second.
TEST(ContentFetch, ASecondFetchOfTheDigestDisplacesTheFirst) {
  // The waiter's place is the digest alone: the second fetch displaces the first both when it asks
  // the same peer and when it asks another.
  for (const char* second_peer : {"peer", "other-peer"}) {
    SCOPED_TRACE(second_peer);
    SendSetup s;
    auto edge = s.edge();
    const wire::Digest32 digest = crypto::sha256(Bytes{9});
    std::atomic<int> sends{0};
    s.transport->on_send = [&](const std::string& to, const Bytes&) {
      // Answers the second send as the peer that send went to. With "other-peer" this shows that
      // the new waiter expects the new peer and not the one asked first.
      if (sends.fetch_add(1) == 1)
        edge->pending_content_fetches().deliver(digest, to, content_answer::Miss{"NotHeld"});
    };
    auto first =
        asio::co_spawn(s.runtime->io_context(), fetch_content(edge, "peer", digest, std::chrono::seconds(30)),
                       asio::use_future);
    while (edge->pending_content_fetches().size() == 0 || sends.load() == 0) std::this_thread::yield();
    auto second = run_on(*s.runtime, fetch_content(edge, second_peer, digest, std::chrono::seconds(30)));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(std::get<content_answer::Miss>(*second).reason, "NotHeld");
    // Ten seconds is well under the first fetch's own 30 s time-out, so being ready here proves
    // that it was displaced and did not simply expire.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the first still waits";
    auto displaced = first.get();
    ASSERT_FALSE(displaced);
    EXPECT_EQ(displaced.error().message(),
              "config error: fetch_content waiter closed before response arrived");
    EXPECT_EQ(edge->pending_content_fetches().size(), 0u);
  }
}

TEST(BlobChunkFetch, AnswerFromTheHolderAskedOnly) {
  SendSetup s;
  auto edge = s.edge();
  const wire::Digest32 blob = crypto::sha256(Bytes{1});
  const wire::Digest32 chunk = crypto::sha256(Bytes{2});
  s.transport->on_send = [&](const std::string& to, const Bytes&) {
    // The wrong holder answers first with {0} and the one asked follows with {2}. If the sender
    // were not checked, the call would return {0}; if a wrong answer used up the waiter, the
    // second would find nobody.
    edge->blob_chunk_fetch_pending().deliver(ChunkFetchKey{blob, chunk}, "other", chunk_answer::Chunk{{0}});
    edge->blob_chunk_fetch_pending().deliver(ChunkFetchKey{blob, chunk}, to, chunk_answer::Chunk{{2}});
  };
  auto got = run_on(*s.runtime, fetch_blob_chunk(edge, "holder", blob, chunk, std::chrono::seconds(5)));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<chunk_answer::Chunk>(*got).bytes, Bytes{2});
  s.transport->on_send = nullptr;
  auto silent =
      run_on(*s.runtime, fetch_blob_chunk(edge, "holder", blob, chunk, std::chrono::milliseconds(1500)));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "config error: fetch_blob_chunk timeout after 1.5s");
  EXPECT_EQ(edge->blob_chunk_fetch_pending().size(), 0u);
}

TEST(DurableSend, QueueRowMetricsAndEvent) {
  SendSetup s;
  auto edge = s.edge();
  // Subscribed before the first send, so the event of each enqueued row is caught.
  auto watcher = edge->events().subscribe(EdgeEvents::Category::Resource);
  auto first = send_opaque_event(*edge, "peer", 4, Bytes{1, 2});
  ASSERT_TRUE(first) << first.error().message();
  // The same kind and payload again: unlike an identical waiting request, a durable send displaces
  // nothing, and each call gets its own row.
  auto second = send_opaque_event(*edge, "peer", 4, Bytes{1, 2});
  ASSERT_TRUE(second);
  EXPECT_EQ(first->queue_id, "q-1");
  ASSERT_EQ(s.queue->rows.size(), 2u);
  const auto& row = s.queue->rows[0];
  EXPECT_EQ(row.sender_key_id, "me");
  EXPECT_EQ(row.destination_key_id, "peer");
  EXPECT_EQ(row.message_type, "OpaqueEvent");
  EXPECT_EQ(row.edge_schema_version, "1.0.0");
  // Despite its name, the field holds the size of the whole envelope, not of the body text.
  EXPECT_EQ(row.body_size_bytes, static_cast<std::int32_t>(row.envelope_bytes.size()));
  EXPECT_FALSE(row.requires_ack);
  // No acknowledgement was asked for, so the time-out stays empty instead of holding a zero.
  EXPECT_FALSE(row.ack_timeout_seconds);
  EXPECT_EQ(row.max_attempts, 10);
  EXPECT_EQ(row.ttl_seconds, 86400);
  const auto envelope = SendSetup::read(row.envelope_bytes);
  EXPECT_EQ(row.body_sha256,
            crypto::sha256(
                ByteView(reinterpret_cast<const std::uint8_t*>(envelope.body.data()), envelope.body.size())));
  // The caller's copy of the digest must equal the row's, since an acknowledgement is matched by
  // it.
  EXPECT_EQ(first->body_sha256, row.body_sha256);
  // Same kind and payload: same body digest, different envelopes.
  EXPECT_EQ(s.queue->rows[1].body_sha256, row.body_sha256);
  // Each send is sealed anew, so equal content still gives different envelopes, while the body
  // digest above stays the same.
  EXPECT_NE(s.queue->rows[1].envelope_bytes, row.envelope_bytes);
  EXPECT_EQ(edge->metrics().durable_queue_depth(DeliveryClass::Durable), 2u);
  EXPECT_EQ(edge->metrics().snapshot().envelopes_sent_total.at("OpaqueEvent"), 2u);
  std::vector<double> measured;
  while (auto e = watcher.try_recv()) measured.push_back(*std::get<EdgeEvent>(*e).measurement);
  // One event per row, each carrying the depth after that row was added: 1, then 2.
  EXPECT_EQ(measured, (std::vector<double>{1.0, 2.0}));

  s.queue->fail_with = "disk full";
  auto refused = send_opaque_event(*edge, "peer", 4, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "persist error: enqueue_outbound: disk full");
  // The failed enqueue leaves the gauge at 2. Raising it before the queue has accepted the row
  // would make it drift upwards with every failure.
  EXPECT_EQ(edge->metrics().durable_queue_depth(DeliveryClass::Durable), 2u);
}

TEST(DurableSend, AcknowledgementAsTheSendAsks) {
  SendSetup s;
  auto edge = s.edge();
  wire::Digest32 answered{};
  // Any digest that is not all zeros will do: it only has to be told apart from a field left at
  // its default.
  answered[0] = 7;
  DurableSendOptions options;
  options.requires_ack = true;
  options.ack_timeout_seconds = 120;
  options.in_reply_to = answered;
  auto sent = send_durable(*edge, "peer", wire::MessageType::OpaqueEvent,
                           json::to_value(wire::OpaqueEvent{4, Bytes{1}}), options);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(s.queue->rows.size(), 1u);
  // The options end up in two places: the acknowledgement and its time-out are fields of the queue
  // row, while in_reply_to travels inside the signed envelope, where the recipient can read it.
  EXPECT_TRUE(s.queue->rows[0].requires_ack);
  EXPECT_EQ(s.queue->rows[0].ack_timeout_seconds, std::optional<std::int64_t>(120));
  EXPECT_EQ(SendSetup::read(s.queue->rows[0].envelope_bytes).in_reply_to,
            std::optional<wire::Digest32>(answered));
}

TEST(DurableSend, EachWrittenRowWakesTheDispatcher) {
  SendSetup s;
  auto edge = s.edge();
  // A counter that a waiting dispatcher can compare with the value it last saw. The test checks
  // the steps from here on and not an absolute value.
  const std::uint64_t before = edge->outbound_rows_added()->generation();
  ASSERT_TRUE(send_opaque_event(*edge, "peer", 4, {}));
  // Exactly one step for one written row.
  EXPECT_EQ(edge->outbound_rows_added()->generation(), before + 1);
  s.queue->fail_with = "disk full";
  ASSERT_FALSE(send_opaque_event(*edge, "peer", 4, {}));
  EXPECT_EQ(edge->outbound_rows_added()->generation(), before + 1) << "no row, no wake-up";
  // The dispatcher's settings carry the same signal.
  EXPECT_EQ(outbound_dispatch_settings(*edge).rows_added, edge->outbound_rows_added());
}

TEST(AwaitAck, PollsTheRowUntilDeliveredOrTimeOut) {
  // await_ack takes the queue itself, so no edge or runtime is needed, and it blocks this thread
  // while it polls.
  FakeOutboundQueue queue;
  // The same default row is enqueued three times; only the returned ids tell the rows apart.
  rec::queue_op::EnqueueOutbound row;
  const std::string delivered = *queue.enqueue_outbound(row);
  const std::string pending = *queue.enqueue_outbound(row);
  const std::string abandoned = *queue.enqueue_outbound(row);
  queue.set_status(delivered, rec::OutboundStatus::Delivered);
  queue.set_status(abandoned, rec::OutboundStatus::Abandoned);
  // The first read comes before any sleep, so a delivered row returns true at once and the 60 s
  // are not spent. Comparing the expected with a bool also fails on an error, since an error
  // equals neither value.
  EXPECT_EQ(await_ack(queue, delivered, 60'000), true);
  // A time-out of 0 still reads the row once; it does not fail without looking.
  EXPECT_EQ(await_ack(queue, pending, 0), false);
  // An abandoned row can no longer be delivered, yet it does not end the wait early: false comes
  // only after the 120 ms. The caller learns no reason here and has to read the row's outcome for
  // one.
  EXPECT_EQ(await_ack(queue, abandoned, 120), false);
  // An unknown id counts as not delivered and is no error.
  EXPECT_EQ(await_ack(queue, "q-none", 0), false);
  // The largest unsigned value does not fit a signed 64-bit count of milliseconds, so it must not
  // wrap into a negative wait or upset the call.
  EXPECT_EQ(await_ack(queue, delivered, std::numeric_limits<std::uint64_t>::max()), true);
  queue.status_fail_with = "gone";
  EXPECT_EQ(await_ack(queue, delivered, 60'000).error().kind(), EdgeError::Kind::Persist);
  // text() gives the message without the kind's prefix, which message() puts in front in the other
  // tests.
  EXPECT_EQ(await_ack(queue, delivered, 60'000).error().text(), "outbound_status: gone");

  rec::OutboundQueueRow r;
  r.status = rec::OutboundStatus::Pending;
  r.attempt_count = -4;
  // A negative stored count is raised to 0. Converted directly to 32 unsigned bits, -4 would read
  // as 4294967292 attempts.
  EXPECT_EQ(std::get<durable_outcome::Pending>(durable_outcome_of(r, Timestamp::now())).attempts, 0u);
}

TEST(DirectoryReads, DestinationsAndKeyExchangeKeys) {
  SendSetup s;
  auto edge = s.edge();
  rec::TransportDestination mesh;
  mesh.occurrence_key_id = "occ";
  mesh.transport_kind = "mesh";
  rec::TransportDestination https = mesh;
  https.transport_kind = "https";
  // Assigned after the edge was built: the edge reads through the shared directory on each call
  // and keeps no list of its own.
  s.directory->destinations = {mesh, https};
  auto listed = list_transport_destinations_for(*edge, "occ");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The directory's order is kept, so the second entry is still the https one.
  EXPECT_EQ((*listed)[1].transport_kind, "https");

  // Two layers: the outer result succeeded, and the inner optional is empty because no keys are
  // recorded. A caller must check both before using the keys.
  auto none = resolve_peer_kex_pubkeys(*edge, "occ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  s.directory->fails = true;
  // rfind with position 0 is a starts-with test. Only the lead is fixed, as the directory's own
  // error text follows it.
  EXPECT_EQ(list_transport_destinations_for(*edge, "occ")
                .error()
                .message()
                .rfind("persist error: list_transport_destinations_for: ", 0),
            0u);
  EXPECT_EQ(resolve_peer_kex_pubkeys(*edge, "occ")
                .error()
                .message()
                .rfind("persist error: resolve_encryption_keys: ", 0),
            0u);
}

// A recorded X25519 key of 32 bytes and an ML-KEM-768 one, base64.
const std::string& kex_x32() {
  // 32 bytes encode to 44 characters with one "=" at the end: ten full groups of three bytes and
  // one group of two.
  static const std::string x32 = base64_encode(Bytes(32, 1));
  return x32;
}

// The two recorded strings and, for a bad pair, the beginning of the error that must come back.
struct KexKeysCase {
  const char* name;
  std::string x25519;
  std::string ml_kem;
  std::optional<std::string> error;
};

const std::vector<KexKeysCase>& kex_keys_cases() {
  const std::string& x32 = kex_x32();
  const std::string kem = base64_encode(Bytes(1000, 2));
  // Cutting the last character of the good key removes its padding and leaves 43, which the
  // decoder must refuse. The 31-byte key decodes well and fails on its length; its ML-KEM text is
  // bad too, so the row also shows that the X25519 key is checked first.
  static const std::vector<KexKeysCase> cases = {
      {"good", x32, kem, std::nullopt},
      {"x25519 without padding", x32.substr(0, x32.size() - 1), kem,
       "resolve_peer_kex_pubkeys(occ): x25519 base64 decode: "},
      {"x25519 of 31 bytes", base64_encode(Bytes(31, 1)), "!!",
       "resolve_peer_kex_pubkeys(occ): x25519 wrong length (31; expected 32)"},
      {"bad ml-kem", x32, "!!", "resolve_peer_kex_pubkeys(occ): ml-kem-768 base64 decode: "},
  };
  return cases;
}

class DirectoryReadKexKeys : public ::testing::TestWithParam<KexKeysCase> {};

TEST_P(DirectoryReadKexKeys, DestinationsAndKeyExchangeKeys) {
  const KexKeysCase& c = GetParam();
  SendSetup s;
  auto edge = s.edge();
  s.directory->encryption_keys = rec::EncryptionPubkeys{c.x25519, c.ml_kem};
  auto keys = resolve_peer_kex_pubkeys(*edge, "occ");
  if (!c.error) {
    // Tests the outer result and then the optional inside it, since an empty optional is also a
    // success and the lines below dereference both.
    ASSERT_TRUE(keys && *keys) << c.name;
    // Encoding the decoded key again must give back the recorded text, which proves the bytes and
    // not only the length.
    EXPECT_EQ(base64_encode((*keys)->x25519), kex_x32());
    EXPECT_EQ((*keys)->ml_kem_768.size(), 1000u);
    return;
  }
  ASSERT_FALSE(keys) << c.name;
  // Compares the beginning only, because the base64 decoder's own message follows the fixed part.
  EXPECT_EQ(keys.error().message().rfind("persist error: " + *c.error, 0), 0u)
      << c.name << ": " << keys.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryReadKexKeys, ::testing::ValuesIn(kex_keys_cases()),
                         morva::test::row_names(kex_keys_cases(), &KexKeysCase::name));

}  // namespace
}  // namespace morva::edge
