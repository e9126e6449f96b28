// Two edges over the mesh transport, a's TCP client joined to b's listener through a path the test
// cuts as a network does: both ends' connections stay open and carry nothing. Durable events
// queued both ways during the cut reach both subscribers once the path is back, whichever store
// holds the senders' outbound queues, and no send fails once the path is back: a link request
// that left while the path was gone goes again as the path returns, instead of waiting out the
// send's link time.
#include "base/encoding.hpp"
#include "base/test_cut_path.hpp"
#include "base/test_temp_dir.hpp"
#include "base/test_wait.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "edge/seeded_identity.hpp"
#include "edge/send_paths.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_queue_test_support.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/interfaces/spawners.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morva::edge {
namespace {

using namespace std::chrono_literals;
namespace store = persist::store;

constexpr std::uint32_t KIND = 31;
constexpr int ROWS = 3;  // queued each way during the cut

// The mesh transport as the dispatcher sees it, each send's start and end told in order: which
// sends began after a moment the test marks, and how every send that ended after another ended.
class WatchedSends final : public EdgeTransport {
 public:
  using Result = std::expected<TransportSendOutcome, TransportError>;
  explicit WatchedSends(std::shared_ptr<MeshTransport> mesh) : mesh_(std::move(mesh)) {}

  std::string_view id() const override { return mesh_->id(); }
  bool knows_destination(std::string_view key_id) const override { return mesh_->knows_destination(key_id); }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override {
    return mesh_->listen(std::move(sender));
  }
  void stop_listening() override { mesh_->stop_listening(); }
  std::shared_ptr<void> on_heard_again(std::function<void(const std::string&)> listener) override {
    return mesh_->on_heard_again(std::move(listener));
  }
  Awaitable<Result> send(std::string destination, Bytes envelope) override {
    std::size_t index = 0;
    {
      std::scoped_lock lock(mutex_);
      index = sends_.size();
      sends_.push_back({marks_, std::nullopt, {}});
    }
    Result result = co_await mesh_->send(std::move(destination), std::move(envelope));
    {
      std::scoped_lock lock(mutex_);
      sends_[index].ended_at_mark = marks_;
      sends_[index].outcome = result ? "delivered" : result.error().message();
    }
    co_return result;
  }

  // A moment of the test: the sends that start or end from now on count as after it.
  int mark() {
    std::scoped_lock lock(mutex_);
    return ++marks_;
  }
  // Whether a send that started after `mark` is still under way.
  bool in_flight_since(int mark) {
    std::scoped_lock lock(mutex_);
    for (const Send& s : sends_)
      if (s.started_at_mark >= mark && !s.ended_at_mark) return true;
    return false;
  }
  // How each send that ended after `mark` ended.
  std::vector<std::string> ended_since(int mark) {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> outcomes;
    for (const Send& s : sends_)
      if (s.ended_at_mark && *s.ended_at_mark >= mark) outcomes.push_back(s.outcome);
    return outcomes;
  }

 private:
  struct Send {
    int started_at_mark;
    std::optional<int> ended_at_mark;
    std::string outcome;
  };
  std::shared_ptr<MeshTransport> mesh_;
  std::mutex mutex_;  // guards marks_ and sends_
  int marks_ = 0;
  std::vector<Send> sends_;
};

using morva::test::eventually;

// One edge: its store (either backend), mesh transport, dispatcher and a subscriber of KIND.
struct Side {
  SeededIdentity self;
  std::shared_ptr<const persist::federation::FederationDirectory> directory;
  std::shared_ptr<testing::StoreOutboundQueue> queue;
  std::shared_ptr<Runtime> runtime = testing::test_runtime();
  std::shared_ptr<MeshTransport> mesh;
  std::shared_ptr<WatchedSends> sends;
  std::shared_ptr<Edge> edge;
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  ListenerTasks listeners;
  OutboundWorkers workers;
  std::optional<OpaqueReceiver> received;
  std::multiset<Bytes> had;  // what the subscriber has had

  explicit Side(SeededIdentity identity) : self(std::move(identity)) {}
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side() {
    shutdown->set(true);
    if (workers.dispatcher.valid()) workers.dispatcher.wait();
    if (workers.sweeper.valid()) workers.sweeper.wait();
    if (mesh) mesh->stop_listening();
    for (auto& l : listeners.listeners)
      if (l.valid()) l.wait();
    if (listeners.run.valid()) listeners.run.wait();
  }

  void start(MeshTransportConfig config, std::chrono::seconds announce_interval = 1s) {
    config.federation_signer = self.identity;
    config.rooting = std::make_shared<testing::StoreKeyRooting>(directory);
    config.announce_interval = announce_interval;
    // Shorter than the node's own retry of a link request nobody answered (12 s for a peer one hop
    // away): a request lost with the cut then ends its send, where the retry would hide it.
    config.link_timeout = 10s;
    config.resource_timeout = 20s;
    auto transport = MeshTransport::create(std::move(config));
    ASSERT_TRUE(transport) << transport.error().message();
    mesh = *transport;
    sends = std::make_shared<WatchedSends>(mesh);
    EdgeConfig settings = EdgeConfig::make_default();
    settings.node_id = "edge-" + self.key_id;
    settings.outbound_poll_interval = Duration::from_millis(100);
    settings.outbound_retry_base = Duration::from_secs(1);
    settings.outbound_retry_max = Duration::from_secs(4);
    auto built = build_edge(EdgeBuilder()
                                .with_config(settings)
                                .with_directory(directory)
                                .with_outbound_queue(queue)
                                .with_local_signer(self.identity)
                                .with_mesh_transport(mesh, sends)
                                .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
    ASSERT_TRUE(built) << built.error().message();
    edge = *built;
    received = edge->subscribe_opaque(KIND).second;
    listeners = spawn_listeners(edge, *runtime);
    workers = spawn_outbound_workers(edge, *runtime, shutdown);
  }

  void send(const std::string& to, std::uint8_t mark) {
    auto queued = send_opaque_event(*edge, to, KIND, Bytes{mark});
    ASSERT_TRUE(queued) << queued.error().message();
  }
  // Takes what the subscriber holds now; true once it has had each of `wanted` once.
  bool has_had(const std::multiset<Bytes>& wanted) {
    while (auto item = received->recv_for(0ms)) had.insert(item->payload);
    return std::ranges::includes(had, wanted);
  }
};

MeshInterfaceSpec tcp_entry(const char* type, std::uint16_t port) {
  mesh::InterfaceConfig entry;
  entry.type = type;
  if (std::string_view(type) == "TCPServerInterface") {
    entry.listen_ip = "127.0.0.1";
    entry.listen_port = port;
  } else {
    entry.target_host = "127.0.0.1";
    entry.target_port = port;
  }
  return {std::string(type), std::move(entry)};
}

enum class Backend : std::uint8_t { Sqlite, Postgres };

// How a's own connection breaks: dropped at both ends, as a hub restarting does, or cut silently,
// its ends open and nothing acknowledged, until a's client finds it dead and connects again.
enum class Break : std::uint8_t { Dropped, Silent };

// Both edges on stores of the backend under test, a's TCP client joined to b's listener through
// `path`, each rooting the other.
class MeshPathCut : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void send_on_a_broken_connection_goes_on_the_new_one(Break how);

  store::testing::DualBackends a_store;
  store::testing::DualBackends b_store;
  Side a{SeededIdentity("alice", 41)};
  Side b{SeededIdentity("bob", 42)};
  std::optional<morva::test::CuttablePath> path;
};

void MeshPathCut::SetUp() {
  const bool postgres = GetParam() == Backend::Postgres;
  if (postgres && a_store.postgres() == nullptr) GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set";
  for (auto [side, backends] : {std::pair{&a, &a_store}, std::pair{&b, &b_store}}) {
    store::PostgresBackend* pg = postgres ? backends->postgres() : nullptr;
    for (const SeededIdentity* id : {&a.self, &b.self}) {
      const auto row = id->row();
      store::testing::insert_hybrid_key(*backends, pg, row.key_id, row.pubkey_ed25519_base64,
                                        *row.pubkey_ml_dsa_65_base64);
    }
    if (pg != nullptr) {
      auto shared = std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), pg);
      side->directory = shared;
      side->queue = std::make_shared<testing::StoreOutboundQueue>(store::postgres_outbound_queue(shared));
    } else {
      auto shared = std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &backends->sqlite());
      side->directory = shared;
      side->queue = std::make_shared<testing::StoreOutboundQueue>(store::sqlite_outbound_queue(shared));
    }
  }
  const auto dir = morva::test::temp_dir_until_exit("mesh-cut");
  const std::uint16_t port = morva::test::free_port();
  MeshTransportConfig bc = MeshTransportConfig::make(dir / "b" / "transport_identity", "bob");
  bc.interfaces = {tcp_entry("TCPServerInterface", port)};
  ASSERT_NO_FATAL_FAILURE(b.start(std::move(bc)));
  path.emplace(port);
  MeshTransportConfig ac = MeshTransportConfig::make(dir / "a" / "transport_identity", "alice");
  ac.interfaces = {tcp_entry("TCPClientInterface", path->port())};
  ASSERT_NO_FATAL_FAILURE(a.start(std::move(ac)));
  ASSERT_TRUE(eventually([&] { return a.mesh->rooted_peer("bob") && b.mesh->rooted_peer("alice"); }));
}

// b's host held (both workers of its runtime): its node links and takes resources' adverts, and
// nothing it is sent is answered until `release`, called at the latest as the test ends.
class HeldRuntime {
 public:
  explicit HeldRuntime(Runtime& runtime) : released_(release_.get_future().share()) {
    for (int i = 0; i < 2; ++i) {
      asio::post(runtime.io_context(), [this, released = released_] {
        ++held_;
        released.wait();
      });
    }
  }
  HeldRuntime(const HeldRuntime&) = delete;
  HeldRuntime& operator=(const HeldRuntime&) = delete;
  ~HeldRuntime() { release(); }
  bool holds() const { return held_.load() == 2; }
  void release() {
    if (!released_now_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<int> held_{0};
  std::atomic<bool> released_now_{false};
};

// a's own connection breaks while a send is out on a link over it, b slow to answer: the send ends
// as a's client connects again, not at the link's stale time or the resource's time-out, and its
// row goes again at once on the new connection, where it is delivered once b answers, its attempt
// given back.
void MeshPathCut::send_on_a_broken_connection_goes_on_the_new_one(Break how) {
  HeldRuntime b_host(*b.runtime);
  ASSERT_TRUE(eventually([&] { return b_host.holds(); }, 30s)) << "b's runtime was never held";
  const int before = a.sends->mark();
  auto queued = send_opaque_event(*a.edge, "bob", KIND, Bytes{7});
  ASSERT_TRUE(queued) << queued.error().message();
  ASSERT_TRUE(
      eventually([&] { return a.sends->in_flight_since(before) && a.mesh->open_link_count() == 1; }, 30s))
      << "the row's send never had its link";
  ASSERT_TRUE(a.sends->ended_since(before).empty())
      << fmt::format("{}", fmt::join(a.sends->ended_since(before), " | "));
  const int made = path->connections_made();
  if (how == Break::Dropped) {
    path->drop();
  } else {
    path->cut();
  }
  const int broken = a.sends->mark();

  if (how == Break::Silent) {
    // The new connection waits in the path's queue, carried only once the path heals: the client
    // found the old one dead and connected again while it still looked open at both ends.
    ASSERT_TRUE(eventually([&] { return path->connection_waiting(); }, 60s))
        << "a's client never found its silent connection dead";
  }
  ASSERT_TRUE(eventually([&] { return !a.sends->ended_since(broken).empty(); }, 60s))
      << "the send on the old connection's link never ended";
  EXPECT_THAT(a.sends->ended_since(broken).front(),
              ::testing::StartsWith("transport-level i/o error: mesh link superseded: its connection "));
  if (how == Break::Silent) {
    EXPECT_EQ(path->connections_made(), made) << "the cut path carried a connection";
    path->heal();
  }
  ASSERT_TRUE(eventually([&] { return path->connections_made() > made; }, 30s))
      << "the client's new connection was never carried";
  ASSERT_TRUE(eventually([&] { return a.sends->in_flight_since(broken); }, 30s))
      << "the row did not go again on the new connection";
  EXPECT_FALSE(b.has_had({Bytes{7}})) << "b answered while held";

  b_host.release();
  ASSERT_TRUE(eventually([&] { return b.has_had({Bytes{7}}); }, 60s)) << "b never had the event";
  ASSERT_TRUE(eventually(
      [&] {
        auto row = a.queue->outbound_status(queued->queue_id);
        return row && *row && (**row).status == persist::records::OutboundStatus::Delivered;
      },
      60s))
      << fmt::format("the row was not delivered; a's sends since the break: {}",
                     fmt::join(a.sends->ended_since(broken), " | "));
  auto row = a.queue->outbound_status(queued->queue_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).attempt_count, 1) << "the send lost with the old connection spent an attempt";
  EXPECT_EQ(b.had.count(Bytes{7}), 1u);
}

TEST_P(MeshPathCut, ASendOnALinkOverTheSendersConnectionEndsWhenItConnectsAgainAndItsRowGoesOnTheNewOne) {
  send_on_a_broken_connection_goes_on_the_new_one(Break::Dropped);
}

TEST_P(MeshPathCut, ASendOnALinkOverASilentlyCutConnectionEndsWhenTheSenderFindsItDeadAndConnectsAgain) {
  send_on_a_broken_connection_goes_on_the_new_one(Break::Silent);
}

TEST_P(MeshPathCut, RowsQueuedBothWaysDuringACutOnTheClientsSideAreDeliveredBothWaysOnceThePathIsBack) {
  // One event each way while the path holds.
  a.send("bob", 1);
  b.send("alice", 101);
  ASSERT_TRUE(eventually([&] { return b.has_had({Bytes{1}}) && a.has_had({Bytes{101}}); }));

  path->cut();
  std::multiset<Bytes> to_b;
  std::multiset<Bytes> to_a;
  for (std::uint8_t i = 0; i < ROWS; ++i) {
    a.send("bob", static_cast<std::uint8_t>(10 + i));
    b.send("alice", static_cast<std::uint8_t>(110 + i));
    to_b.insert(Bytes{static_cast<std::uint8_t>(10 + i)});
    to_a.insert(Bytes{static_cast<std::uint8_t>(110 + i)});
  }
  // Both sides tried during the cut, the client found its connection dead and tried again, and
  // then each side started a send that is still under way as the path comes back.
  ASSERT_TRUE(eventually([&] { return path->connection_waiting(); })) << "the client never tried again";
  const int a_found = a.sends->mark();
  const int b_found = b.sends->mark();
  ASSERT_TRUE(eventually([&] {
    return a.sends->in_flight_since(a_found) && b.sends->in_flight_since(b_found);
  })) << "a send did not start after the client found the cut";
  path->heal();
  const int a_back = a.sends->mark();
  const int b_back = b.sends->mark();

  ASSERT_TRUE(eventually([&] { return b.has_had(to_b) && a.has_had(to_a); })) << fmt::format(
      "b had {} of {}, a had {} of {}; a's sends since the heal: {}; b's: {}", b.had.size() - 1, ROWS,
      a.had.size() - 1, ROWS, fmt::join(a.sends->ended_since(a_back), " | "),
      fmt::join(b.sends->ended_since(b_back), " | "));
  // Each event once, and not one send failed once the path was back.
  EXPECT_EQ(b.had.size(), to_b.size() + 1);
  EXPECT_EQ(a.had.size(), to_a.size() + 1);
  for (const std::string& outcome : a.sends->ended_since(a_back)) EXPECT_EQ(outcome, "delivered") << "a to b";
  for (const std::string& outcome : b.sends->ended_since(b_back)) EXPECT_EQ(outcome, "delivered") << "b to a";
  // Both sent and received over the mesh, and the counters say so both ways.
  for (Side* side : {&a, &b}) {
    const EdgeMetricsSnapshot m = side->edge->metrics().snapshot();
    EXPECT_GT(m.transport_bytes_out_total.contains("mesh") ? m.transport_bytes_out_total.at("mesh") : 0u, 0u)
        << side->self.key_id;
    EXPECT_GT(m.transport_bytes_in_total.contains("mesh") ? m.transport_bytes_in_total.at("mesh") : 0u, 0u)
        << side->self.key_id;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MeshPathCut, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) {
                           return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

// A relay: a node forwarding for others with one TCP listener, its events drained unread.
class Relay {
 public:
  explicit Relay(const std::filesystem::path& dir) : port_(morva::test::free_port()) {
    mesh::NodeBuilder builder;
    builder.storage_path(dir).enable_transport(true);
    builder.add_tcp_server("127.0.0.1", port_);
    auto built = builder.build();
    EXPECT_TRUE(built) << built.error().message();
    node_ = std::move(*built);
    EXPECT_TRUE(node_->start(mesh::standard_interface_spawners()));
    // Read once: a frozen relay's node is locked until it thaws.
    identity_hash_ = node_->with_node([](mesh::Node& n) { return n.identity().identity_hash(); });
    drain_ = std::thread([this] {
      while (!stop_) (void)node_->events()->recv(50ms);
    });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    thaw();
    stop_ = true;
    drain_.join();
    node_->stop();
  }
  std::uint16_t port() const { return port_; }
  const mesh::Hash16& identity_hash() const { return identity_hash_; }
  // As SIGSTOP does: the node handles nothing while its kernel goes on taking and acknowledging
  // what its connections carry.
  void freeze() {
    std::promise<void> held;
    frozen_ = std::thread([this, &held] {
      node_->with_node([&](mesh::Node&) {
        held.set_value();
        thawed_.get_future().wait();
      });
    });
    held.get_future().wait();
  }
  void thaw() {
    if (!frozen_.joinable()) return;
    thawed_.set_value();
    frozen_.join();
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<mesh::MeshNode> node_;
  mesh::Hash16 identity_hash_{};
  std::atomic<bool> stop_{false};
  std::thread drain_;
  std::thread frozen_;
  std::promise<void> thawed_;
};

// Two edges joined only through two relays (a's clients and b's dial both), announcing every
// 300 s as in the field: a path lost between announces is found again only by asking for it.
// The relay a's path to b goes by freezes or is cut silently at a's side; a row a queues to b
// goes by the other relay within its first attempt, the path it held left in place until the
// other answered, and b has it once, then and after the relay is whole again.
enum class RelayFailure : std::uint8_t { Frozen, CutAtTheSender };

class MeshRelayFails : public ::testing::TestWithParam<RelayFailure> {
 protected:
  void SetUp() override {
    for (auto [side, backends] : {std::pair{&a, &a_store}, std::pair{&b, &b_store}}) {
      for (const SeededIdentity* id : {&a.self, &b.self}) {
        const auto row = id->row();
        store::testing::insert_hybrid_key(*backends, nullptr, row.key_id, row.pubkey_ed25519_base64,
                                          *row.pubkey_ml_dsa_65_base64);
      }
      auto shared = std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &backends->sqlite());
      side->directory = shared;
      side->queue = std::make_shared<testing::StoreOutboundQueue>(store::sqlite_outbound_queue(shared));
    }
    const auto dir = morva::test::temp_dir_until_exit("mesh-relay");
    for (int i = 0; i < 2; ++i) {
      relays.push_back(std::make_unique<Relay>(dir / fmt::format("relay{}", i)));
      paths.push_back(std::make_unique<morva::test::CuttablePath>(relays.back()->port()));
    }
    MeshTransportConfig bc = MeshTransportConfig::make(dir / "b" / "transport_identity", "bob");
    bc.interfaces = {tcp_entry("TCPClientInterface", relays[0]->port()),
                     tcp_entry("TCPClientInterface", relays[1]->port())};
    ASSERT_NO_FATAL_FAILURE(b.start(std::move(bc), 300s));
    MeshTransportConfig ac = MeshTransportConfig::make(dir / "a" / "transport_identity", "alice");
    ac.interfaces = {tcp_entry("TCPClientInterface", paths[0]->port()),
                     tcp_entry("TCPClientInterface", paths[1]->port())};
    ASSERT_NO_FATAL_FAILURE(a.start(std::move(ac), 300s));
    // Each given the other out of band, as a host that has just met a peer: no announce of theirs
    // went through the relays before their clients connected.
    const auto prime = [](Side& to, const Side& peer) {
      std::array<std::uint8_t, 32> key{};
      std::copy_n(peer.mesh->transport_identity_pubkeys().begin() + 32, 32, key.begin());
      to.mesh->prime_peer(peer.self.key_id, key, peer.mesh->named_destination());
    };
    prime(a, b);
    prime(b, a);
    a.send("bob", 1);
    ASSERT_TRUE(eventually([&] { return b.has_had({Bytes{1}}); }, 60s)) << "no path through the relays";
    // Its send ended too (b's proof back at a): what a test watches after is its own sends only.
    ASSERT_TRUE(eventually(
        [&] {
          return !a.sends->in_flight_since(0) &&
                 std::ranges::count(a.sends->ended_since(0), std::string("delivered")) > 0;
        },
        60s))
        << "the first row's proof never came back";
    ASSERT_TRUE(eventually(
        [&] {
          auto path = a.mesh->node().path_to(b.mesh->named_destination());
          return path && path->next_hop;
        },
        60s))
        << "a never held a path to b through a relay";
  }
  // The relay a's path to b goes by.
  std::size_t relay_on_the_path() {
    auto path = a.mesh->node().path_to(b.mesh->named_destination());
    EXPECT_TRUE(path && path->next_hop);
    for (std::size_t i = 0; i < relays.size(); ++i)
      if (path && path->next_hop == relays[i]->identity_hash()) return i;
    ADD_FAILURE() << "the path goes by neither relay";
    return 0;
  }

  store::testing::DualBackends a_store;
  store::testing::DualBackends b_store;
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<std::unique_ptr<morva::test::CuttablePath>> paths;
  Side a{SeededIdentity("alice", 43)};
  Side b{SeededIdentity("bob", 44)};
};

TEST_P(MeshRelayFails, ARowThroughItGoesByTheOtherRelayWithinItsFirstAttempt) {
  const std::size_t failing = relay_on_the_path();
  if (GetParam() == RelayFailure::Frozen) {
    relays[failing]->freeze();
  } else {
    paths[failing]->cut();
  }
  const int before = a.sends->mark();
  a.send("bob", 2);
  const auto delivered = [&] {
    return std::ranges::count(a.sends->ended_since(before), std::string("delivered")) > 0;
  };
  ASSERT_TRUE(eventually([&] { return b.has_had({Bytes{2}}) && delivered(); }, 90s))
      << fmt::format("a's sends: {}", fmt::join(a.sends->ended_since(before), " | "));
  // Delivered before the first attempt's wait for its link ended: no attempt failed first.
  EXPECT_EQ(a.sends->ended_since(before), std::vector<std::string>{"delivered"});
  EXPECT_EQ(relay_on_the_path(), 1 - failing);
  relays[failing]->thaw();
  paths[failing]->heal();
  // What the relay held while it was frozen goes on now; a row after it is delivered, and the
  // first is still had once.
  const int after = a.sends->mark();
  a.send("bob", 3);
  ASSERT_TRUE(eventually(
      [&] {
        return b.has_had({Bytes{3}}) &&
               std::ranges::count(a.sends->ended_since(after), std::string("delivered")) > 0;
      },
      90s));
  EXPECT_EQ(b.had.count(Bytes{2}), 1u);
  EXPECT_EQ(b.had.count(Bytes{3}), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, MeshRelayFails,
                         ::testing::Values(RelayFailure::Frozen, RelayFailure::CutAtTheSender),
                         [](const auto& info) {
                           return info.param == RelayFailure::Frozen ? "Frozen" : "CutAtTheSender";
                         });

}  // namespace
}  // namespace morva::edge
