#include "edge/replication/runtime.hpp"

#include "base/encoding.hpp"
#include "base/test_ports.hpp"
#include "base/test_wait.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/replication/message_codec.hpp"
#include "edge/replication/replication_test_support.hpp"
#include "edge/transport/https_replication_frame.hpp"
#include "edge/transport/mesh_transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace morva::edge::replication {
namespace {

using namespace std::chrono_literals;
using edge::testing::FakeOutboundQueue;
using edge::testing::ScriptedTransport;
using edge::testing::test_runtime;
using edge::testing::TestIdentity;
using testing::WritableDirectory;
using wire::EnvelopeKind;

using morva::test::eventually;

ReplicationSettings quick(std::chrono::milliseconds cadence, std::chrono::milliseconds timeout) {
  ReplicationSettings s;
  s.cadence = cadence;
  s.round_timeout = timeout;
  return s;
}

const PeerKey B_KEY{"b", EnvelopeKind::Key};
const PeerKey B_ATT{"b", EnvelopeKind::Attestation};
const PeerKey C_KEY{"c", EnvelopeKind::Key};

// The registry and the Initiator set through every mutation, and the state after stop.
TEST(ReplicationRuntime, PeerMutationsAndStop) {
  auto runtime = test_runtime();
  auto dir = std::make_shared<WritableDirectory>();
  auto transport = std::make_shared<ScriptedTransport>();
  auto rt = ReplicationRuntime::start(runtime, dir, transport, {B_KEY, B_ATT, B_KEY}, quick(1h, 1h));
  EXPECT_EQ(rt->registered_count(), 2u);  // a duplicate pair is one relationship
  EXPECT_EQ(rt->active_initiators(), (std::set<PeerKey>{B_KEY, B_ATT}));

  const std::vector<std::tuple<std::string, std::function<void()>, std::size_t, std::set<PeerKey>>> steps = {
      {"again", [&] { ASSERT_TRUE(rt->register_initiator_peer(B_KEY)); }, 2, {B_KEY, B_ATT}},
      {"responder", [&] { rt->register_peer(C_KEY); }, 3, {B_KEY, B_ATT}},
      {"responder over initiator", [&] { rt->register_peer(B_KEY); }, 3, {B_KEY, B_ATT}},
      {"responder promoted",
       [&] { ASSERT_TRUE(rt->register_initiator_peer(C_KEY)); },
       3,
       {B_KEY, B_ATT, C_KEY}},
      {"remove unknown",
       [&] { ASSERT_TRUE(rt->remove_peer({"x", EnvelopeKind::Family})); },
       3,
       {B_KEY, B_ATT, C_KEY}},
      {"remove", [&] { ASSERT_TRUE(rt->remove_peer(B_ATT)); }, 2, {B_KEY, C_KEY}},
      {"set", [&] { ASSERT_TRUE(rt->set_peers({C_KEY, B_ATT, B_ATT})); }, 2, {C_KEY, B_ATT}},
      {"responder kept by set",
       [&] {
         rt->register_peer({"r", EnvelopeKind::Revocation});
         ASSERT_TRUE(rt->set_peers({}));
       },
       1,
       {}},
  };
  for (const auto& [label, step, count, initiators] : steps) {
    step();
    EXPECT_EQ(rt->registered_count(), count) << label;
    EXPECT_EQ(rt->active_initiators(), initiators) << label;
  }

  rt->stop();
  rt->stop();
  EXPECT_TRUE(rt->stopped());
  EXPECT_EQ(rt->registered_count(), 0u);
  rt->register_peer(B_KEY);  // nothing, no error
  for (auto failed : {rt->register_initiator_peer(B_KEY), rt->remove_peer(B_KEY), rt->set_peers({B_KEY})}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ReplicationError::Kind::Stopped);
    EXPECT_EQ(failed.error().message(), "replication runtime is stopped");
  }
}

// A peer that never answers: the round task opens a round per cadence, sends its summary as a
// frame to the peer, counts each unanswered round, and survives a failing transport.
TEST(ReplicationRuntime, RoundsWithoutAnswerTimeOutAndSendFailuresAreCounted) {
  auto runtime = test_runtime();
  auto dir = std::make_shared<WritableDirectory>();
  dir->add("att-1", "a", "b");
  auto transport = std::make_shared<ScriptedTransport>();
  auto rt = ReplicationRuntime::start(runtime, dir, transport, {B_ATT}, quick(30ms, 20ms));
  ASSERT_TRUE(eventually([&] { return rt->counters().rounds_timed_out >= 2; }));
  {
    std::scoped_lock lock(transport->mutex);
    ASSERT_FALSE(transport->sent.empty());
    EXPECT_EQ(transport->sent[0].first, "b");
    auto message = decode_replication_frame(transport->sent[0].second);
    ASSERT_TRUE(message) << message.error().message();
    const auto& summary = std::get<wire::SummaryMessage>(*message);
    ASSERT_EQ(summary.refs.size(), 1u);
    EXPECT_EQ(summary.refs[0].envelope_hash, testing::digest_of("att-1"));
  }
  transport->set_result(std::unexpected(TransportError::unreachable("b")));
  ASSERT_TRUE(eventually([&] { return rt->counters().rounds_send_failed >= 1; }));
  rt->stop();
  const auto after = rt->counters().rounds_started;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rt->counters().rounds_started, after);  // nothing runs after stop
}

// The edge's entry: a frame reaches a runtime only with the sender its transport proved.
TEST(ReplicationRuntime, EdgeRoutesFramesOnlyWithAnAuthenticatedSender) {
  auto runtime = test_runtime();
  TestIdentity self("a", 21);
  auto dir = std::make_shared<WritableDirectory>();
  auto transport = std::make_shared<ScriptedTransport>();
  auto built = build_edge(EdgeBuilder()
                              .with_directory(dir)
                              .with_outbound_queue(std::make_shared<FakeOutboundQueue>())
                              .with_local_signer(self.identity)
                              .with_transport(transport));
  ASSERT_TRUE(built) << built.error().message();
  std::shared_ptr<Edge> edge = *built;
  const Bytes frame = encode_replication_frame(wire::SummaryMessage{EnvelopeKind::Attestation, {}});
  const auto dispatch = [&](std::optional<std::string> peer) {
    return edge::testing::run_on(
        *runtime,
        dispatch_inbound_envelope(edge, InboundEnvelope{frame, std::move(peer), "mesh", Timestamp::now()}));
  };
  EXPECT_EQ(dispatch("b"), InboundOutcome::VerifyFailed);  // no runtime yet

  auto rt = ReplicationRuntime::start(runtime, dir, transport, {}, quick(1h, 1h));
  rt->register_peer(B_ATT);
  attach_replication(*edge, *rt);
  EXPECT_EQ(dispatch(std::nullopt), InboundOutcome::VerifyFailed);
  EXPECT_EQ(edge::testing::run_on(*runtime, dispatch_inbound_bytes(edge, frame, "host")),
            InboundOutcome::VerifyFailed);
  EXPECT_EQ(dispatch("mallory"), InboundOutcome::Received);  // handed on, then refused there
  ASSERT_TRUE(eventually([&] { return rt->counters().frames_refused == 1; }));
  EXPECT_EQ(rt->counters().frames_received, 0u);
  EXPECT_EQ(dispatch("b"), InboundOutcome::Received);
  // The Responder answers b's summary with its own and a diff, to b.
  ASSERT_TRUE(eventually([&] {
    std::scoped_lock lock(transport->mutex);
    return transport->sent.size() == 2;
  }));
  // The frame is counted after its step, which may be after the answers went out.
  ASSERT_TRUE(eventually([&] { return rt->counters().frames_received == 1; }));
  std::scoped_lock lock(transport->mutex);
  for (const auto& [to, bytes] : transport->sent) EXPECT_EQ(to, "b");
}

// --- three edges over loopback mesh transports --------------------------------------------------

class KnownKeysRooting final : public RootingDirectory {
 public:
  explicit KnownKeysRooting(std::map<std::string, std::string> keys) : keys_(std::move(keys)) {}
  persist::records::RootingVerdict root_binding(std::string_view key_id, std::string_view) const override {
    auto it = keys_.find(std::string(key_id));
    if (it == keys_.end()) {
      persist::records::RootingRejection unknown;
      unknown.code = persist::records::RootingRejection::Kind::UnknownKeyId;
      unknown.key_id = std::string(key_id);
      return unknown;
    }
    persist::records::ProvenanceLink leaf;
    leaf.key_id = std::string(key_id);
    leaf.pubkey_ed25519_base64 = it->second;
    leaf.pubkey_ml_dsa_65_base64 = "pq";
    leaf.scrub_signature_pqc = "pq-sig";
    return persist::records::ProvenanceChain{std::string(key_id), {leaf}, true};
  }

 private:
  std::map<std::string, std::string> keys_;
};

struct MeshEdge {
  std::string name;
  std::shared_ptr<WritableDirectory> dir = std::make_shared<WritableDirectory>();
  std::shared_ptr<MeshTransport> mesh;
  std::shared_ptr<Edge> edge;
  ListenerTasks listeners;
  std::unique_ptr<ReplicationRuntime> replication;
};

using ::morva::test::free_port;

// Edges named in `neighbours`, each with its own directory and a mesh transport over loopback
// TCP; every edge but `hub` dials the hub. Each knows the federation keys of its neighbours.
struct MeshEdges {
  explicit MeshEdges(const std::string& tag)
      : root(std::filesystem::temp_directory_path() /
             ("edge-repl-" + tag + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(root);
  }
  void build(const std::string& hub, const std::map<std::string, std::vector<std::string>>& neighbours) {
    std::uint8_t seed = 31;
    for (const auto& [name, around] : neighbours) ids.emplace(name, TestIdentity(name, seed++));
    const auto key_of = [&](const std::string& n) {
      return base64_encode(*ids.at(n).classical->public_key());
    };
    const std::uint16_t hub_port = free_port();
    std::vector<std::string> order{hub};  // the hub listens before the others dial it
    for (const auto& [name, around] : neighbours)
      if (name != hub) order.push_back(name);
    for (const std::string& name : order) {
      MeshEdge& e = edges[name];
      e.name = name;
      MeshTransportConfig c = MeshTransportConfig::make(root / name / "transport_identity", name);
      c.federation_signer = ids.at(name).identity;
      std::map<std::string, std::string> known;
      for (const std::string& n : neighbours.at(name)) known.emplace(n, key_of(n));
      c.rooting = std::make_shared<KnownKeysRooting>(std::move(known));
      c.announce_interval = 1s;
      c.link_timeout = 5s;
      c.resource_timeout = 10s;
      const auto loopback = asio::ip::make_address("127.0.0.1");
      c.listen_addr = asio::ip::tcp::endpoint(loopback, name == hub ? hub_port : 0);
      if (name != hub) c.bootstrap_peers = {asio::ip::tcp::endpoint(loopback, hub_port)};
      auto mesh = MeshTransport::create(std::move(c));
      ASSERT_TRUE(mesh) << mesh.error().message();
      e.mesh = *mesh;
      auto built = build_edge(EdgeBuilder()
                                  .with_directory(e.dir)
                                  .with_outbound_queue(std::make_shared<FakeOutboundQueue>())
                                  .with_local_signer(ids.at(name).identity)
                                  .with_mesh_transport(e.mesh, e.mesh));
      ASSERT_TRUE(built) << built.error().message();
      e.edge = *built;
      e.listeners = spawn_listeners(e.edge, *edge_runtime);
    }
  }
  MeshEdges(const MeshEdges&) = delete;
  MeshEdges& operator=(const MeshEdges&) = delete;
  ~MeshEdges() {
    for (auto& [n, e] : edges)
      if (e.replication) e.replication->stop();
    for (auto& [n, e] : edges)
      if (e.mesh) e.mesh->stop();
    for (auto& [n, e] : edges)
      for (auto& f : e.listeners.listeners) f.wait();
    std::filesystem::remove_all(root);
  }
  [[nodiscard]] bool rooted(const std::string& from, const std::string& to) const {
    return edges.at(from).mesh->rooted_peer(to).has_value();
  }
  // Edges a and b rooted to each other, a holding `keys` key records: their ids, in order.
  std::vector<std::string> pair_publishing(std::size_t keys) {
    std::vector<std::string> published;
    build("a", {{"a", {"b"}}, {"b", {"a"}}});
    if (::testing::Test::HasFatalFailure()) return published;
    EXPECT_TRUE(eventually([&] { return rooted("a", "b") && rooted("b", "a"); })) << "a and b never rooted";
    for (std::size_t i = 0; i < keys; ++i) {
      published.push_back(fmt::format("k{:03}", i));
      edges.at("a").dir->add_key_record(published.back());
    }
    return published;
  }

  // a answering b's key rounds, `published` its publish set.
  void a_answers_keys(const std::vector<std::string>& published, const ReplicationSettings& settings) {
    MeshEdge& a = edges.at("a");
    a.replication = ReplicationRuntime::start_with_bridge(
        repl_runtime, std::make_shared<ReplicationBridge>(a.dir, std::vector<std::string>{"b"}, published),
        a.edge->transports().front(), {}, settings);
    a.replication->register_peer({"b", EnvelopeKind::Key});
    attach_replication(*a.edge, *a.replication);
  }
  // b opening key rounds with a, over its own store.
  void b_asks_keys(const ReplicationSettings& settings) {
    MeshEdge& b = edges.at("b");
    b.replication = ReplicationRuntime::start_with_bridge(
        repl_runtime, std::make_shared<ReplicationBridge>(b.dir, std::vector<std::string>{"a"}),
        b.edge->transports().front(), {{"a", EnvelopeKind::Key}}, settings);
    attach_replication(*b.edge, *b.replication);
  }

  std::filesystem::path root;
  std::shared_ptr<Runtime> edge_runtime = test_runtime();
  std::shared_ptr<Runtime> repl_runtime = test_runtime();
  std::map<std::string, TestIdentity> ids;
  std::map<std::string, MeshEdge> edges;
};

// Three edges, each with its own directory and a mesh transport over loopback TCP (a and c dial
// b); a initiates with b, b and c both initiate with each other. Writes on each edge reach the
// others through b in counted rounds, every frame crossing the mesh.
TEST(ReplicationOverMesh, ThreeEdgesConvergeAfterWritesOnEach) {
  MeshEdges mesh("mesh");
  ASSERT_NO_FATAL_FAILURE(mesh.build("b", {{"a", {"b"}}, {"b", {"a", "c"}}, {"c", {"b"}}}));
  auto& edges = mesh.edges;
  ASSERT_TRUE(eventually([&] {
    return mesh.rooted("a", "b") && mesh.rooted("c", "b") && mesh.rooted("b", "a") && mesh.rooted("b", "c");
  }));

  // Writes on each edge before replication starts, one more after.
  edges.at("a").dir->add("att-a", "a", "b");
  edges.at("a").dir->add_key_record("a");
  edges.at("b").dir->add("att-b", "b", "c");
  edges.at("c").dir->add("att-c", "c", "b");
  edges.at("c").dir->add_key_record("c");

  const std::vector<std::string> everyone = {"a", "b", "c"};
  const std::map<std::string, std::vector<std::string>> initiates = {
      {"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}};
  for (auto& [name, e] : edges) {
    std::vector<PeerKey> peers;
    for (const std::string& p : initiates.at(name))
      for (EnvelopeKind kind : {EnvelopeKind::Key, EnvelopeKind::Attestation}) peers.push_back({p, kind});
    // Every edge lists the records of all three, so each hop passes on what it learnt.
    auto bridge = std::make_shared<ReplicationBridge>(e.dir, everyone, everyone);
    e.replication = ReplicationRuntime::start_with_bridge(mesh.repl_runtime, bridge,
                                                          e.edge->transports().front(), peers, quick(1s, 5s));
    if (name == "b")
      for (EnvelopeKind kind : {EnvelopeKind::Key, EnvelopeKind::Attestation})
        e.replication->register_peer({"a", kind});
    attach_replication(*e.edge, *e.replication);
  }

  const auto converged = [&](const std::set<std::string>& attestations) {
    for (auto& [n, e] : edges) {
      if (e.dir->attestation_ids() != attestations) return false;
      if (e.dir->key_ids() != std::set<std::string>{"a", "c"}) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return converged({"att-a", "att-b", "att-c"}); }, 120s));
  std::uint64_t rounds = 0;
  for (auto& [n, e] : edges) {
    const RuntimeCounters c = e.replication->counters();
    rounds += c.rounds_started;
    EXPECT_GT(c.frames_received, 0u) << n;  // frames crossed the mesh into this edge
    EXPECT_EQ(c.frames_refused, 0u) << n;
  }
  EXPECT_GT(edges.at("a").replication->counters().rounds_complete, 0u);
  EXPECT_LE(rounds, 80u) << "rounds until equal";

  // A later write on c reaches a, which meets c only through b.
  edges.at("c").dir->add("att-c2", "b", "c");
  ASSERT_TRUE(eventually([&] { return converged({"att-a", "att-b", "att-c", "att-c2"}); }, 120s));
}

// A publish set whose envelopes pass one frame (300 key records, about 10 MB of deliver): a new
// peer receives all of them in its first round, every frame within the mesh's limit; the round
// after it finds nothing more to move, and the cadence starts no other.
TEST(ReplicationOverMesh, APublishSetPastOneFrameArrivesWholeInOneRound) {
  constexpr std::size_t KEYS = 300;
  MeshEdges mesh("frames");
  std::vector<std::string> published;
  ASSERT_NO_FATAL_FAILURE(published = mesh.pair_publishing(KEYS));
  MeshEdge& a = mesh.edges.at("a");
  MeshEdge& b = mesh.edges.at("b");
  ReplicationSettings settings = quick(1h, 20s);  // one round: the first starts at once
  mesh.a_answers_keys(published, settings);
  mesh.b_asks_keys(settings);

  ASSERT_TRUE(eventually([&] { return b.replication->counters().rounds_complete >= 1; }, 300s))
      << b.dir->key_ids().size() << " of " << KEYS
      << " keys arrived; b: " << b.replication->counters().rounds_timed_out
      << " rounds timed out, a: " << a.replication->counters().replies_failed << " replies not sent";
  EXPECT_EQ(b.dir->key_ids(), std::set<std::string>(published.begin(), published.end()));
  // The round that took them is followed at once by one that finds nothing more, and no other.
  ASSERT_TRUE(eventually([&] { return b.replication->counters().rounds_complete == 2; }, 60s))
      << "no round followed the one that took the keys";
  const RuntimeCounters at_b = b.replication->counters();
  EXPECT_EQ(at_b.rounds_started, 2u);
  EXPECT_EQ(at_b.envelopes_accepted, KEYS);
  EXPECT_EQ(a.replication->counters().replies_failed, 0u);
}

// A fresh peer takes a publish set of many frames at the cadence hosts use, whoever opens the
// rounds: the transfer carries on across rounds without starting again or timing out, every
// record travels once, and once the peer is whole a round moves summaries only.
TEST(ReplicationOverMesh, APublishSetOfManyFramesArrivesWholeAtEveryCadence) {
  constexpr std::size_t KEYS = 400;
  struct Case {
    std::string name;
    std::chrono::milliseconds cadence;
    bool sender_opens;
    bool receiver_opens;
  };
  const std::vector<Case> cases = {
      {"the sender opens a round a second", 1s, true, false},
      {"both open a round a second", 1s, true, true},
      {"both open a round in 30 s", 30s, true, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    MeshEdges mesh("cadence");
    std::vector<std::string> published;
    ASSERT_NO_FATAL_FAILURE(published = mesh.pair_publishing(KEYS));
    MeshEdge& a = mesh.edges.at("a");
    MeshEdge& b = mesh.edges.at("b");
    const ReplicationSettings settings = quick(row.cadence, 10s);
    const auto start = [&](MeshEdge& e, const std::string& peer, std::optional<std::vector<std::string>> keys,
                           bool opens) {
      e.replication = ReplicationRuntime::start_with_bridge(
          mesh.repl_runtime, std::make_shared<ReplicationBridge>(e.dir, std::vector<std::string>{peer}, keys),
          e.edge->transports().front(), {}, settings);
      if (opens)
        ASSERT_TRUE(e.replication->register_initiator_peer({peer, EnvelopeKind::Key}));
      else
        e.replication->register_peer({peer, EnvelopeKind::Key});
      attach_replication(*e.edge, *e.replication);
    };
    ASSERT_NO_FATAL_FAILURE(start(a, "b", published, row.sender_opens));
    ASSERT_NO_FATAL_FAILURE(start(b, "a", std::nullopt, row.receiver_opens));

    const auto status = [](MeshEdge& e) { return e.replication->peer_status().at(0); };
    const auto rounds = [&] { return status(a).rounds_complete + status(b).rounds_complete; };
    ASSERT_TRUE(eventually([&] { return b.dir->key_ids().size() == KEYS; }, 300s))
        << "b holds " << b.dir->key_ids().size() << " of " << KEYS << " after " << status(a).rounds_started
        << " rounds of a, " << status(a).rounds_timed_out << " timed out";
    // The rounds that carried the transfer end with it, and none timed out on the way.
    ASSERT_TRUE(eventually([&] { return status(b).progress.still_to_come == 0 && rounds() >= 1; }, 60s))
        << "the rounds that carried the transfer never ended";
    const std::uint64_t whole_rounds = rounds();
    for (MeshEdge* e : {&a, &b}) EXPECT_EQ(status(*e).rounds_timed_out, 0u) << e->name;
    EXPECT_EQ(status(b).progress.records_received, KEYS);
    EXPECT_TRUE(status(b).progress.last_heard.has_value());
    EXPECT_EQ(status(a).progress.records_sent, KEYS) << "records sent again";
    if (row.cadence > 1s) continue;
    // Two more rounds once whole: nothing asked, nothing sent.
    ASSERT_TRUE(eventually([&] { return rounds() >= whole_rounds + 2; }, 60s)) << "no two rounds once whole";
    EXPECT_EQ(status(a).progress.records_sent, KEYS);
    for (MeshEdge* e : {&a, &b}) EXPECT_EQ(status(*e).rounds_timed_out, 0u) << e->name;
  }
}

// A summary past one frame goes in turns; a round that moved records is followed at once by the
// next, so the whole set arrives in one run of rounds (not one turn a cadence), whoever opens
// them, and the run ends once nothing moves.
TEST(ReplicationOverMesh, ASummaryInTurnsArrivesInOneRunOfRounds) {
  constexpr std::size_t KEYS = 60;
  for (const bool sender_opens : {true, false}) {
    SCOPED_TRACE(sender_opens ? "the sender opens" : "the receiver opens");
    MeshEdges mesh("turns");
    std::vector<std::string> published;
    ASSERT_NO_FATAL_FAILURE(published = mesh.pair_publishing(KEYS));
    ReplicationSettings settings = quick(1h, 10s);  // the cadence starts the first round only
    settings.frame_bytes = 4096;                    // the summary of 60 keys: three turns
    MeshEdge& a = mesh.edges.at("a");
    MeshEdge& b = mesh.edges.at("b");
    MeshEdge& opener = sender_opens ? a : b;
    const auto start = [&](MeshEdge& e, const std::string& peer,
                           std::optional<std::vector<std::string>> keys) {
      e.replication = ReplicationRuntime::start_with_bridge(
          mesh.repl_runtime, std::make_shared<ReplicationBridge>(e.dir, std::vector<std::string>{peer}, keys),
          e.edge->transports().front(), {}, settings);
      if (&e == &opener)
        ASSERT_TRUE(e.replication->register_initiator_peer({peer, EnvelopeKind::Key}));
      else
        e.replication->register_peer({peer, EnvelopeKind::Key});
      attach_replication(*e.edge, *e.replication);
    };
    ASSERT_NO_FATAL_FAILURE(start(a, "b", published));
    ASSERT_NO_FATAL_FAILURE(start(b, "a", std::nullopt));
    const auto status = [&] { return opener.replication->peer_status().at(0); };
    ASSERT_TRUE(eventually([&] { return b.dir->key_ids().size() == KEYS; }, 120s))
        << "b holds " << b.dir->key_ids().size() << " of " << KEYS << " after " << status().rounds_started
        << " rounds";
    ASSERT_TRUE(eventually(
        [&] {
          const PeerStatus s = status();
          return s.rounds_complete + s.rounds_partial + s.rounds_timed_out == s.rounds_started;
        },
        60s))
        << "the run of rounds never ended";
    EXPECT_EQ(status().rounds_timed_out, 0u);
    EXPECT_LE(status().rounds_started, 8u) << "rounds went on once nothing moved";
  }
}

// The per-subject kinds a receiver takes through its puts, past one frame: records about a third
// party the sender lists (not one of the receiver's subjects) arrive whole, each sent once, and
// once the receiver is whole its rounds move summaries only.
TEST(ReplicationOverMesh, AttestationsAndRevocationsPastOneFrameArriveWholeAndAreNotSentAgain) {
  constexpr std::size_t RECORDS = 40;
  for (const EnvelopeKind kind : {EnvelopeKind::Attestation, EnvelopeKind::Revocation}) {
    SCOPED_TRACE(std::string(wire::wire_name(kind)));
    MeshEdges mesh("kinds");
    ASSERT_NO_FATAL_FAILURE(mesh.pair_publishing(0));
    MeshEdge& a = mesh.edges.at("a");
    MeshEdge& b = mesh.edges.at("b");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < RECORDS; ++i) {
      ids.insert(fmt::format("rec-{:03}", i));
      if (kind == EnvelopeKind::Attestation)
        a.dir->add(*ids.rbegin(), "h", "h");
      else
        a.dir->add_revocation(*ids.rbegin(), "h");
    }
    const auto held = [&] {
      return kind == EnvelopeKind::Attestation ? b.dir->attestation_ids() : b.dir->revocation_ids();
    };
    ReplicationSettings settings = quick(1s, 10s);
    settings.frame_bytes = 4096;  // a few records a deliver
    a.replication = ReplicationRuntime::start_with_bridge(
        mesh.repl_runtime, std::make_shared<ReplicationBridge>(a.dir, std::vector<std::string>{"b", "h"}),
        a.edge->transports().front(), {{"b", kind}}, settings);
    attach_replication(*a.edge, *a.replication);
    // b answers only: no subject of its own, as a host's Responder.
    b.replication = ReplicationRuntime::start_with_bridge(
        mesh.repl_runtime, std::make_shared<ReplicationBridge>(b.dir, std::vector<std::string>{}),
        b.edge->transports().front(), {}, settings);
    b.replication->register_peer({"a", kind});
    attach_replication(*b.edge, *b.replication);

    const auto status = [](MeshEdge& e) { return e.replication->peer_status().at(0); };
    ASSERT_TRUE(eventually([&] { return held() == ids; }, 120s))
        << "b holds " << held().size() << " of " << RECORDS << " after " << status(a).rounds_started
        << " rounds";
    ASSERT_TRUE(eventually(
        [&] { return status(a).rounds_complete >= 1 && status(b).progress.still_to_come == 0; }, 60s))
        << "the transfer's rounds never ended";
    const std::uint64_t whole = status(a).rounds_complete + status(a).rounds_partial;
    ASSERT_TRUE(
        eventually([&] { return status(a).rounds_complete + status(a).rounds_partial >= whole + 2; }, 60s))
        << "no two rounds once whole";
    EXPECT_EQ(status(a).progress.records_sent, RECORDS) << "records sent again";
    EXPECT_EQ(status(b).progress.records_received, RECORDS);
    EXPECT_EQ(status(a).rounds_timed_out, 0u);
  }
}

// A receiver started again over the store it filled asks for nothing it took before: its next
// rounds move summaries only, and the sender sends no record again.
TEST(ReplicationOverMesh, AReceiverStartedAgainAsksForNothingItTook) {
  constexpr std::size_t KEYS = 120;
  MeshEdges mesh("restart");
  std::vector<std::string> published;
  ASSERT_NO_FATAL_FAILURE(published = mesh.pair_publishing(KEYS));
  MeshEdge& a = mesh.edges.at("a");
  MeshEdge& b = mesh.edges.at("b");
  const ReplicationSettings settings = quick(1s, 10s);
  mesh.a_answers_keys(published, settings);
  mesh.b_asks_keys(settings);
  const auto status = [](MeshEdge& e) { return e.replication->peer_status().at(0); };
  ASSERT_TRUE(eventually([&] { return b.dir->key_ids().size() == KEYS; }, 300s))
      << "b holds " << b.dir->key_ids().size() << " of " << KEYS << " before the restart";
  ASSERT_TRUE(eventually(
      [&] { return status(b).progress.still_to_come == 0 && status(b).rounds_complete >= 1; }, 60s))
      << "the transfer never ended before the restart";
  const std::uint64_t sent = status(a).progress.records_sent;
  EXPECT_EQ(sent, KEYS);

  b.replication->stop();
  mesh.b_asks_keys(settings);
  ASSERT_TRUE(eventually([&] { return status(b).rounds_complete >= 2; }, 60s))
      << "no two rounds after the restart; " << status(b).rounds_timed_out << " timed out";
  EXPECT_EQ(status(b).progress.records_received + status(b).progress.records_refused, 0u)
      << "records asked again";
  EXPECT_EQ(status(a).progress.records_sent, sent);
  EXPECT_EQ(status(b).progress.still_to_come, 0u);
}

// A sender whose runtime stops while the receiver takes its set, and starts again over the same
// store: the receiver's open request goes unanswered, is asked again after the wait, and the rest
// arrives, each record taken once.
TEST(ReplicationOverMesh, ASenderStartedAgainMidTransferIsAskedForTheRest) {
  constexpr std::size_t KEYS = 150;
  MeshEdges mesh("sender-restart");
  std::vector<std::string> published;
  ASSERT_NO_FATAL_FAILURE(published = mesh.pair_publishing(KEYS));
  MeshEdge& a = mesh.edges.at("a");
  MeshEdge& b = mesh.edges.at("b");
  const ReplicationSettings settings = quick(1s, 10s);
  mesh.a_answers_keys(published, settings);
  mesh.b_asks_keys(settings);
  const auto status = [](MeshEdge& e) { return e.replication->peer_status().at(0); };
  ASSERT_TRUE(eventually([&] { return b.dir->key_ids().size() >= 30; }, 300s))
      << "b took no frame: " << b.dir->key_ids().size();
  a.replication->stop();
  const std::size_t at_stop = b.dir->key_ids().size();
  ASSERT_LT(at_stop, KEYS) << "b was whole before the stop";
  mesh.a_answers_keys(published, settings);
  ASSERT_TRUE(eventually([&] { return b.dir->key_ids().size() == KEYS; }, 120s))
      << "b holds " << b.dir->key_ids().size() << " of " << KEYS << " after the sender started again";
  ASSERT_TRUE(eventually([&] { return status(b).progress.still_to_come == 0; }, 60s));
  EXPECT_EQ(status(b).progress.records_received, KEYS) << "records taken twice";
  EXPECT_LE(status(a).progress.records_sent, KEYS - at_stop) << "the new run sent what b held";
}

}  // namespace
}  // namespace morva::edge::replication
