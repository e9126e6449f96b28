// Durable delivery between two processes, each an edge with its own SQLite store and a mesh
// transport over loopback TCP. The test binary re-executes itself as "alice" (the sender) or
// "bob" (the receiver, who acknowledges every event with a durable answer); the parent drives
// them through files in a shared directory and reads alice's store afterwards.
//
// Cases: a send delivered, acknowledged and marked; alice killed (SIGKILL) after bob received
// but before the acknowledgement, restarted, the row settled and bob's copy still the only one;
// a send held in store-and-forward until bob comes online; bob offline for longer than his
// replay window, the event then taken once; and alice's concurrent requests, each answered by
// bob over a link of his own, all answered. Run in network namespaces of their own on a bridge,
// the path cut while requests are under way: each ends soon after bob is back.
#include "base/encoding.hpp"
#include "base/test_child.hpp"
#include "base/test_namespaces.hpp"
#include "base/test_ports.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "edge/send_paths.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_queue_test_support.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace morva::edge {
namespace {

using testing::test_runtime;
using testing::TestIdentity;
namespace rec = persist::records;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* ROLE_ENV = "MORVA_DURABLE_MESH_ROLE";
constexpr const char* DIR_ENV = "MORVA_DURABLE_MESH_DIR";
constexpr const char* PORTS_ENV = "MORVA_DURABLE_MESH_PORTS";            // "alice,bob"
constexpr const char* HOLD_ENV = "MORVA_DURABLE_MESH_HOLD";              // alice: hold unroutable sends
constexpr const char* REQUESTS_ENV = "MORVA_DURABLE_MESH_REQUESTS";      // opaque requests each, not events
constexpr const char* HOSTS_ENV = "MORVA_DURABLE_MESH_HOSTS";            // "alice,bob" addresses
constexpr const char* NETNS_ENV = "MORVA_DURABLE_MESH_NETNS";            // the network namespace to enter
constexpr const char* EXCHANGE_ENV = "MORVA_DURABLE_MESH_EXCHANGE";      // both queue rows, the field's times
constexpr const char* RETRY_BASE_ENV = "MORVA_DURABLE_MESH_RETRY_BASE";  // seconds of the first back-off
constexpr std::uint32_t EVENT_KIND = 7;
constexpr std::uint32_t ACK_KIND = 99;
constexpr std::uint64_t SHORT_WINDOW_SECS = 3;
constexpr std::uint32_t REVERSE_KIND = 5;
constexpr int REQUEST_THREADS = 8;
constexpr int REQUESTS_EACH = 3;
constexpr const char* LOOPBACK_HOSTS = "127.0.0.1,127.0.0.1";
constexpr std::size_t REQUEST_BYTES = 1 << 20;
constexpr std::chrono::seconds EXCHANGE_LINK_WAIT{8};
// Each request waits its turn behind the others' megabytes both ways: in a sanitizer build that
// takes about a minute.
constexpr std::chrono::seconds REQUEST_WAIT{240};

// `size` bytes that differ with `seed` and compress about as little as real content: a short
// period is the block sort's slowest input (seconds a megabyte in a sanitizer's build, where each
// try compresses anew).
Bytes scattered_bytes(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  std::uint64_t state = seed;
  for (std::uint8_t& byte : out) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    byte = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
  return out;
}

void append_line(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
  out.flush();
}
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// --- the child: one edge ------------------------------------------------------------------------

struct Node {
  std::string name;
  std::string peer;
  fs::path dir;
  std::shared_ptr<persist::store::SqliteBackend> backend;
  std::shared_ptr<testing::StoreOutboundQueue> queue;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<MeshTransport> mesh;
  std::shared_ptr<Edge> edge;
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  ListenerTasks listeners;
  OutboundWorkers workers;
};

std::pair<std::string, std::string> pair_from_env(const char* name) {
  const std::string text = std::getenv(name);
  const auto comma = text.find(',');
  return {text.substr(0, comma), text.substr(comma + 1)};
}

std::pair<std::uint16_t, std::uint16_t> ports_from_env() {
  const auto [alice, bob] = pair_from_env(PORTS_ENV);
  return {static_cast<std::uint16_t>(std::stoi(alice)), static_cast<std::uint16_t>(std::stoi(bob))};
}

void start_node(Node& n) {
  TestIdentity alice("alice", 11);
  TestIdentity bob("bob", 12);
  const TestIdentity& self = n.name == "alice" ? alice : bob;

  auto opened = persist::store::open_sqlite_backend((n.dir / (n.name + ".db")).string(), false);
  ASSERT_TRUE(opened) << opened.error().message();
  n.backend = *opened;
  for (const TestIdentity* id : {&alice, &bob}) {  // kept on restart
    const rec::KeyRecord row = id->row();
    ASSERT_TRUE(testing::insert_peer_key(*n.backend, row.key_id, row.pubkey_ed25519_base64,
                                         *row.pubkey_ml_dsa_65_base64));
  }
  n.queue = std::make_shared<testing::StoreOutboundQueue>(persist::store::sqlite_outbound_queue(n.backend));
  n.runtime = test_runtime();

  const auto [alice_port, bob_port] = ports_from_env();
  const auto [alice_host, bob_host] = pair_from_env(HOSTS_ENV);
  MeshTransportConfig mesh = MeshTransportConfig::make(n.dir / n.name / "transport_identity", self.key_id);
  mesh.listen_addr = n.name == "alice"
                         ? asio::ip::tcp::endpoint(asio::ip::make_address(alice_host), alice_port)
                         : asio::ip::tcp::endpoint(asio::ip::make_address(bob_host), bob_port);
  if (n.name == "alice")
    mesh.bootstrap_peers = {asio::ip::tcp::endpoint(asio::ip::make_address(bob_host), bob_port)};
  mesh.federation_signer = self.identity;
  mesh.rooting = std::make_shared<testing::StoreKeyRooting>(n.backend);
  // Announces as rare as the field's with the exchange, each peer bound out of band as hosts do:
  // only the connections' own news ends what waited on them.
  const bool field_times = std::getenv(EXCHANGE_ENV) != nullptr;
  if (!field_times) mesh.announce_interval = 2s;
  // The requests wait their turns behind each other's megabytes: the field's times for them; short
  // ones for the single events, so that a failure shows soon.
  if (std::getenv(REQUESTS_ENV) == nullptr && !field_times) {
    mesh.link_timeout = 5s;
    mesh.resource_timeout = 20s;
  }
  // Links that give up within the exchange's cut, as the field's 27 s do in its longer cuts.
  if (field_times) mesh.link_timeout = EXCHANGE_LINK_WAIT;
  if (std::getenv(HOLD_ENV) != nullptr) {
    mesh.store_and_forward = std::make_shared<StoreAndForward>();
    mesh.store_and_forward_enabled = true;
  }
  auto transport = MeshTransport::create(std::move(mesh));
  ASSERT_TRUE(transport) << transport.error().message();
  n.mesh = *transport;

  EdgeConfig config = EdgeConfig::make_default();
  config.node_id = "edge-" + n.name;
  if (!field_times) {
    config.outbound_poll_interval = Duration::from_millis(100);
    config.outbound_retry_base = Duration::from_secs(1);
    config.outbound_retry_max = Duration::from_secs(4);
  }
  // A short replay window, when the parent asks for one, so that a peer can stay offline for
  // longer than it.
  if (const char* base = std::getenv(RETRY_BASE_ENV))
    config.outbound_retry_base = Duration::from_secs(static_cast<std::uint64_t>(std::stoul(base)));
  if (n.name == "bob" && fs::exists(n.dir / "bob_short_window"))
    config.replay_window_secs = SHORT_WINDOW_SECS;
  auto built = build_edge(EdgeBuilder()
                              .with_config(config)
                              .with_directory(n.backend)
                              .with_outbound_queue(n.queue)
                              .with_local_signer(self.identity)
                              .with_mesh_transport(n.mesh, n.mesh)
                              .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
  ASSERT_TRUE(built) << built.error().message();
  n.edge = *built;
  n.listeners = spawn_listeners(n.edge, *n.runtime);
  n.workers = spawn_outbound_workers(n.edge, *n.runtime, n.shutdown);
}

// Bob: every event from alice is written down once and answered with a durable acknowledgement,
// unless the parent holds acknowledgements back.
[[noreturn]] void run_bob(Node& n) {
  auto feed = n.edge->verified_feed_handle()->subscribe(n.edge->verified_feed_handle());
  std::vector<wire::Digest32> unanswered;
  while (!fs::exists(n.dir / "stop_bob")) {
    if (auto item = feed.recv_for(100ms)) {
      if (const auto* fed = std::get_if<VerifiedFeedItem>(&*item)) {
        const wire::EdgeEnvelope& env = fed->envelope;
        if (env.signing_key_id == "alice" && env.message_type == wire::MessageType::OpaqueEvent &&
            !env.in_reply_to) {
          append_line(n.dir / "bob_received", hex_encode(fed->body_sha256));
          unanswered.push_back(fed->body_sha256);
        }
      }
    }
    if (fs::exists(n.dir / "hold_acks")) continue;
    for (const wire::Digest32& digest : unanswered) {
      DurableSendOptions ack;
      ack.in_reply_to = digest;
      auto sent = send_durable(*n.edge, "alice", wire::MessageType::OpaqueEvent,
                               json::to_value(wire::OpaqueEvent{ACK_KIND, Bytes{'o', 'k'}}), ack);
      if (!sent) append_line(n.dir / "bob_errors", sent.error().message());
    }
    unanswered.clear();
  }
  std::_Exit(0);
}

// Alice: one event to bob with an acknowledgement asked for (sent once, kept across restarts),
// then waits until her store records the acknowledgement.
[[noreturn]] void run_alice(Node& n) {
  const fs::path id_file = n.dir / "alice_queue_id";
  if (!fs::exists(id_file)) {
    DurableSendOptions options;
    options.requires_ack = true;
    options.ack_timeout_seconds = 600;
    auto sent = send_durable(*n.edge, "bob", wire::MessageType::OpaqueEvent,
                             json::to_value(wire::OpaqueEvent{EVENT_KIND, Bytes{'h', 'i'}}), options);
    if (!sent) {
      append_line(n.dir / "alice_errors", sent.error().message());
      std::_Exit(2);
    }
    append_line(id_file, sent->queue_id);
  }
  const std::string queue_id = read_text(id_file);
  for (;;) {
    auto row = n.queue->outbound_status(queue_id);
    if (row && *row && (*row)->status == persist::records::OutboundStatus::Delivered &&
        (*row)->ack_envelope_bytes) {
      append_line(n.dir / "alice_done", queue_id);
      std::_Exit(0);
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Bob with the requests: answers each with its payload reversed, until told to stop.
[[noreturn]] void run_bob_answering(Node& n) {
  n.edge->register_opaque_handler(
      REVERSE_KIND, std::make_shared<const OpaqueHandler>([](std::string_view, ByteView payload) {
        return wire::OpaqueResponse{REVERSE_KIND, 200, Bytes(payload.rbegin(), payload.rend())};
      }));
  append_line(n.dir / "bob_answering", "");
  while (!fs::exists(n.dir / "stop_bob")) std::this_thread::sleep_for(100ms);
  std::_Exit(0);
}

// Alice with the requests: once bob is rooted, REQUEST_THREADS threads each send REQUESTS_EACH
// requests of REQUEST_BYTES at once; each outcome is one line ("answered" or what failed), written
// as it comes.
[[noreturn]] void run_alice_requesting(Node& n) {
  while (!n.mesh->rooted_peer("bob") || !fs::exists(n.dir / "bob_answering"))
    std::this_thread::sleep_for(100ms);
  const int each = std::stoi(std::getenv(REQUESTS_ENV));
  append_line(n.dir / "alice_requesting", "");
  std::mutex mutex;  // one outcome written at a time
  std::vector<std::thread> threads;
  for (int t = 0; t < REQUEST_THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // Each request its own payload: an identical one to the same recipient would displace it.
        const int request = t * each + i;
        const Bytes payload = scattered_bytes(REQUEST_BYTES, static_cast<std::uint64_t>(request));
        auto answer = asio::co_spawn(n.runtime->io_context(),
                                     send_opaque_request(n.edge, "bob", REVERSE_KIND, payload, REQUEST_WAIT),
                                     asio::use_future)
                          .get();
        std::string outcome = "answered";
        if (!answer)
          outcome = answer.error().message();
        else if (answer->status != 200 || answer->payload != Bytes(payload.rbegin(), payload.rend()))
          outcome = "a wrong answer, status " + std::to_string(answer->status);
        std::scoped_lock lock(mutex);
        append_line(n.dir / "alice_requests", outcome);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::_Exit(0);
}

// Both sides with the exchange: a batch of rows to the peer each time the parent asks (a file
// "queue_<name>_<batch>"), one of them of EXCHANGE_BIG_BYTES (a resource of many parts, compressed
// off the runtime's workers; no larger, since each try seals and compresses it anew, seconds a try
// at 256 KiB in a sanitizer's build on loaded cores); each row received is written down as
// "<batch>.<row>" (its first bytes).
constexpr std::uint32_t EXCHANGE_KIND = 9;
constexpr int EXCHANGE_BATCHES = 3;
constexpr int EXCHANGE_MOST_BATCHES = 8;  // the batches a side queues at most, as the parent asks
constexpr std::size_t EXCHANGE_BIG_BYTES = 64 * 1024;
[[noreturn]] void run_exchanging(Node& n) {
  auto received = n.edge->subscribe_opaque(EXCHANGE_KIND).second;
  // Each side's binding (its transport Ed25519 key, its destination) given to the other.
  const std::array<std::uint8_t, 64>& keys = n.mesh->transport_identity_pubkeys();
  append_line(n.dir / (n.name + "_binding"),
              hex_encode(ByteView(keys).subspan(32)) + " " + hex_encode(n.mesh->named_destination().bytes));
  const fs::path peer_binding = n.dir / (n.peer + "_binding");
  while (lines_of(peer_binding).empty()) std::this_thread::sleep_for(50ms);
  const std::string binding = lines_of(peer_binding).front();
  const auto key = hex_decode_array<32>(binding.substr(0, 64));
  const auto destination = hex_decode_array<16>(binding.substr(65));
  if (!key || !destination) std::_Exit(4);
  n.mesh->prime_peer(n.peer, *key, mesh::DestinationHash{*destination});
  const int rows = std::stoi(std::getenv(EXCHANGE_ENV));
  append_line(n.dir / (n.name + "_exchanging"), "");
  int queued = 0;
  while (!fs::exists(n.dir / ("stop_" + n.name))) {
    if (queued < EXCHANGE_MOST_BATCHES && fs::exists(n.dir / fmt::format("queue_{}_{}", n.name, queued))) {
      for (int row = 0; row < rows; ++row) {
        const std::string mark = fmt::format("{}.{}", queued, row);
        Bytes payload(mark.begin(), mark.end());
        payload.push_back(' ');
        if (row == 0) {
          const Bytes big =
              scattered_bytes(EXCHANGE_BIG_BYTES - payload.size(), static_cast<std::uint64_t>(queued));
          payload.insert(payload.end(), big.begin(), big.end());
        }
        auto sent = send_opaque_event(*n.edge, n.peer, EXCHANGE_KIND, payload);
        if (!sent) append_line(n.dir / (n.name + "_errors"), sent.error().message());
      }
      append_line(n.dir / fmt::format("queued_{}_{}", n.name, queued), "");
      ++queued;
    }
    if (auto item = received.recv_for(100ms)) {
      const auto space = std::ranges::find(item->payload, ' ');
      append_line(n.dir / (n.name + "_received"), std::string(item->payload.begin(), space));
    }
  }
  std::_Exit(0);
}

MORVA_CHILD_TEST(DurableMeshChild, Role, ROLE_ENV) {
  // Before any thread of the node: threads a thread starts share its network namespace.
  if (const char* netns = std::getenv(NETNS_ENV)) {
    const int fd = ::open(fmt::format("/var/run/netns/{}", netns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << netns;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << netns;
    ::close(fd);
  }
  const char* role = std::getenv(ROLE_ENV);
  Node n;
  n.name = role;
  n.peer = n.name == "alice" ? "bob" : "alice";
  n.dir = std::getenv(DIR_ENV);
  start_node(n);
  if (HasFatalFailure()) std::_Exit(3);
  if (std::getenv(EXCHANGE_ENV) != nullptr) run_exchanging(n);
  if (std::getenv(REQUESTS_ENV) != nullptr) {
    if (n.name == "alice") run_alice_requesting(n);
    run_bob_answering(n);
  }
  if (n.name == "alice") run_alice(n);
  run_bob(n);
}

// --- the parent ---------------------------------------------------------------------------------

using ::morva::test::free_port;

// Where the pair runs: both on loopback, or each in a network namespace of its own.
struct Places {
  std::string hosts = LOOPBACK_HOSTS;
  std::string alice_netns;
  std::string bob_netns;
};

// One role of the pair: this binary again, running DurableMeshChild.Role with the role's settings
// (`requests`: opaque requests each of alice's threads sends, none for events; `exchange`: rows
// of each batch both queue, none for alice's one event).
std::vector<std::string> role_env(const fs::path& dir, const std::string& role, const std::string& ports,
                                  const Places& places, bool hold, int requests, int exchange,
                                  int retry_base_secs) {
  std::vector<std::string> env = {
      std::string(ROLE_ENV) + "=" + role, std::string(DIR_ENV) + "=" + dir.string(),
      std::string(PORTS_ENV) + "=" + ports, std::string(HOSTS_ENV) + "=" + places.hosts};
  const std::string& netns = role == "alice" ? places.alice_netns : places.bob_netns;
  if (!netns.empty()) env.push_back(std::string(NETNS_ENV) + "=" + netns);
  if (hold) env.push_back(std::string(HOLD_ENV) + "=1");
  if (requests > 0) env.push_back(std::string(REQUESTS_ENV) + "=" + std::to_string(requests));
  if (exchange > 0) env.push_back(std::string(EXCHANGE_ENV) + "=" + std::to_string(exchange));
  if (retry_base_secs > 0) env.push_back(std::string(RETRY_BASE_ENV) + "=" + std::to_string(retry_base_secs));
  return env;
}

class Child : public ::morva::test::SelfChild {
 public:
  Child(const fs::path& dir, const std::string& role, const std::string& ports, const Places& places,
        bool hold, int requests, int exchange, int retry_base_secs)
      : SelfChild("DurableMeshChild.Role",
                  role_env(dir, role, ports, places, hold, requests, exchange, retry_base_secs),
                  dir / (role + ".log")) {
    EXPECT_TRUE(started());
  }
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

struct TwoProcesses {
  fs::path dir = fs::temp_directory_path() /
                 ("durable-mesh-" + std::to_string(::getpid()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string ports = std::to_string(free_port()) + "," + std::to_string(free_port());
  Places places;
  int exchange = 0;
  int retry_base_secs = 0;  // the edge's default
  TwoProcesses() { fs::create_directories(dir); }
  ~TwoProcesses() {
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
  std::unique_ptr<Child> start(const std::string& role, bool hold = false, int requests = 0) {
    return std::make_unique<Child>(dir, role, ports, places, hold, requests, exchange, retry_base_secs);
  }
  [[nodiscard]] std::string logs() const {
    std::string all;
    for (const char* name : {"alice.log", "bob.log", "alice_errors", "bob_errors", "alice_requests",
                             "alice_received", "bob_received"}) {
      std::ifstream in(dir / name);
      all += std::string("--- ") + name + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
  }
  // Alice's row as her store holds it, read from outside her process.
  std::optional<persist::records::OutboundQueueRow> alice_row() const {
    auto backend = persist::store::open_sqlite_backend((dir / "alice.db").string(), false);
    if (!backend) return std::nullopt;
    auto row =
        persist::store::sqlite_outbound_queue(*backend)->outbound_status(read_text(dir / "alice_queue_id"));
    if (!row || !*row) return std::nullopt;
    return **row;
  }
};

TEST(DurableMeshTwoProcesses, DeliveredAcknowledgedAndMarkedInTheSendersStore) {
  TwoProcesses p;
  auto bob = p.start("bob");
  auto alice = p.start("alice");
  ASSERT_EQ(alice->wait_exit(120s), std::optional<int>(0)) << p.logs();
  append_line(p.dir / "stop_bob", "");
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  const auto row = p.alice_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, persist::records::OutboundStatus::Delivered);
  EXPECT_TRUE(row->requires_ack);
  EXPECT_TRUE(row->ack_envelope_bytes);
  EXPECT_EQ(row->last_transport, std::optional<std::string>("mesh"));
  EXPECT_EQ(lines_of(p.dir / "bob_received"), std::vector<std::string>{hex_encode(row->body_sha256)});
}

TEST(DurableMeshTwoProcesses, SenderKilledBeforeTheAcknowledgementSettlesOnRestartExactlyOnce) {
  TwoProcesses p;
  append_line(p.dir / "hold_acks", "");
  auto bob = p.start("bob");
  auto alice = p.start("alice");
  ASSERT_TRUE(wait_until([&] { return lines_of(p.dir / "bob_received").size() == 1; }, 120s)) << p.logs();
  // Delivered and awaiting its acknowledgement when alice dies.
  ASSERT_TRUE(wait_until(
      [&] {
        auto row = p.alice_row();
        return row && row->status == persist::records::OutboundStatus::AwaitingAck;
      },
      30s))
      << p.logs();
  alice->kill();
  const std::int32_t attempts_before = p.alice_row()->attempt_count;
  fs::remove(p.dir / "hold_acks");
  auto again = p.start("alice");
  ASSERT_EQ(again->wait_exit(150s), std::optional<int>(0)) << p.logs();
  append_line(p.dir / "stop_bob", "");
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  const auto row = p.alice_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, persist::records::OutboundStatus::Delivered);
  EXPECT_EQ(row->attempt_count, attempts_before);  // not sent again after the restart
  EXPECT_EQ(lines_of(p.dir / "bob_received").size(), 1u) << p.logs();
}

TEST(DurableMeshTwoProcesses, HeldForAPeerThatComesOnlineLater) {
  TwoProcesses p;
  auto alice = p.start("alice", /*hold=*/true);
  // Bob is not there: the transport holds the envelope, the row waits for its acknowledgement.
  ASSERT_TRUE(wait_until(
      [&] {
        if (!fs::exists(p.dir / "alice_queue_id")) return false;
        auto row = p.alice_row();
        return row && row->status == persist::records::OutboundStatus::AwaitingAck;
      },
      60s))
      << p.logs();
  EXPECT_FALSE(fs::exists(p.dir / "bob_received"));
  auto bob = p.start("bob");
  ASSERT_EQ(alice->wait_exit(120s), std::optional<int>(0)) << p.logs();
  append_line(p.dir / "stop_bob", "");
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  EXPECT_EQ(lines_of(p.dir / "bob_received").size(), 1u);
  const auto row = p.alice_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, persist::records::OutboundStatus::Delivered);
}

// Bob comes online only after his replay window has passed since alice queued the event (her row
// waits for him unspent): the send, freshly timed, is taken once.
TEST(DurableMeshTwoProcesses, PeerOfflineLongerThanItsReplayWindowGetsTheEventOnce) {
  TwoProcesses p;
  append_line(p.dir / "bob_short_window", "");
  auto alice = p.start("alice");
  const auto enqueued = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        if (!fs::exists(p.dir / "alice_queue_id")) return false;
        auto row = p.alice_row();
        return row && row->status == persist::records::OutboundStatus::Pending &&
               std::chrono::steady_clock::now() - enqueued > std::chrono::seconds(SHORT_WINDOW_SECS + 1);
      },
      60s))
      << p.logs();
  // Bob was never heard of: the row waited without spending an attempt.
  EXPECT_LE(p.alice_row()->attempt_count, 1);  // 1 only while a claim looks at it
  EXPECT_EQ(p.alice_row()->last_error_class, std::nullopt);
  auto bob = p.start("bob");
  ASSERT_EQ(alice->wait_exit(120s), std::optional<int>(0)) << p.logs();
  append_line(p.dir / "stop_bob", "");
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  const auto row = p.alice_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, persist::records::OutboundStatus::Delivered);
  EXPECT_TRUE(row->ack_envelope_bytes);
  EXPECT_EQ(lines_of(p.dir / "bob_received"), std::vector<std::string>{hex_encode(row->body_sha256)});
}

constexpr const char* ALICE_ADDRESS = "169.254.73.1";
constexpr const char* BOB_ADDRESS = "169.254.73.2";

// Alice's requests go on her client's connection to bob, and bob answers each on a link he opens
// to her over his listener's connection: the links of one requests' answers are no sign that
// the links of the others are gone, and every request is answered, however long its link waits
// its turn behind the others' megabytes. Alice and bob are in network namespaces of their own on
// a bridge where this machine can make them, as the field has them, else on loopback.
TEST(DurableMeshTwoProcesses, ConcurrentRequestsOfAMegabyteAreAllAnswered) {
  std::optional<::morva::test::NamespacePair> namespaces;
  if (std::system("ip -V >/dev/null 2>&1") == 0) namespaces.emplace("req-mesh", ALICE_ADDRESS, BOB_ADDRESS);
  TwoProcesses p;
  if (namespaces && namespaces->made())
    p.places = {fmt::format("{},{}", ALICE_ADDRESS, BOB_ADDRESS), namespaces->a(), namespaces->b()};
  else
    std::cerr << "over loopback: network namespaces on a bridge cannot be made here\n";
  auto bob = p.start("bob", false, REQUESTS_EACH);
  auto alice = p.start("alice", false, REQUESTS_EACH);
  ASSERT_EQ(alice->wait_exit(REQUESTS_EACH * REQUEST_WAIT + 60s), std::optional<int>(0)) << p.logs();
  append_line(p.dir / "stop_bob", "");
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  const std::vector<std::string> outcomes = lines_of(p.dir / "alice_requests");
  EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(REQUEST_THREADS * REQUESTS_EACH));
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "answered");
}

// Alice and bob in network namespaces of their own on a bridge; alice's namespace drops all to
// and from bob (no reset) while her requests are under way, longer than either side takes to find
// the connection dead. Each request under way ends soon after bob is back, long before its own
// wait: answered, or failed saying whether it can have run there.
TEST(DurableMeshTwoProcesses, RequestsUnderWayOverACutConnectionEndSoonAfterThePeerIsBack) {
  if (std::system("ip -V >/dev/null 2>&1") != 0 || std::system("nft --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs ip and nft with CAP_NET_ADMIN to cut a path between two network namespaces";
  const ::morva::test::NamespacePair namespaces("cut-mesh", ALICE_ADDRESS, BOB_ADDRESS);
  if (!namespaces.made()) GTEST_SKIP() << "network namespaces on a bridge cannot be configured here";
  TwoProcesses p;
  p.places = {fmt::format("{},{}", ALICE_ADDRESS, BOB_ADDRESS), namespaces.a(), namespaces.b()};
  auto bob = p.start("bob", false, 1);
  auto alice = p.start("alice", false, 1);
  ASSERT_TRUE(wait_until([&] { return fs::exists(p.dir / "alice_requesting"); }, 120s)) << p.logs();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(::morva::test::drop_traffic_of(BOB_ADDRESS, true, namespaces.a()));
  const std::size_t done_before_the_cut = lines_of(p.dir / "alice_requests").size();
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(::morva::test::drop_traffic_of(BOB_ADDRESS, false, namespaces.a()));
  ASSERT_LT(done_before_the_cut, static_cast<std::size_t>(REQUEST_THREADS))
      << "every request ended before the cut: nothing was under way over it";
  // Well inside a request's own wait: one that waited for it did not end with its connection.
  const auto ended = alice->wait_exit(REQUEST_WAIT / 2);
  if (!ended) alice->kill();
  ASSERT_EQ(ended, std::optional<int>(0)) << p.logs();
  append_line(p.dir / "stop_bob", "");
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  const std::vector<std::string> outcomes = lines_of(p.dir / "alice_requests");
  EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(REQUEST_THREADS)) << p.logs();
  // A link lost says whether the request can have run: not sent (it did not), or its whole
  // envelope had left (it may have), whatever ended the link (the peer back, a time-out).
  for (const std::string& outcome : outcomes) {
    const bool says_whether_it_ran =
        outcome.find("opaque request not sent") != std::string::npos ||
        outcome.find("the peer may have taken the envelope") != std::string::npos;
    EXPECT_TRUE(outcome == "answered" || says_whether_it_ran) << outcome;
    // Its link ended with the connection the client found dead, not by its stale time.
    EXPECT_EQ(outcome.find("Stale"), std::string::npos) << outcome;
  }
}

// Whether `log` has a line holding `text`.
bool logged(const fs::path& log, std::string_view text) {
  for (const std::string& line : lines_of(log))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// How a cut goes: whose namespace drops all to and from the other (no reset), and who queues rows
// during it (an idle side finds the connection dead only by its own watch, or not at all), and
// the senders' first back-off (none: the edge's default).
struct Cut {
  const char* name;
  bool dropped_by_bob;
  bool alice_sends;
  bool bob_sends;
  int retry_base_secs = 0;
};

class DurableMeshCut : public ::testing::TestWithParam<Cut> {};

// Alice and bob in network namespaces of their own on a bridge, with the field's times (announces
// five minutes apart, the retries' back-off; a link's wait shorter than the cut); one namespace
// drops all to and from the other for longer than either side takes to find the connection dead.
// The senders queue a batch of rows as the path goes (their links leave on a connection that
// carries nothing), and another once alice's client (and a sending bob) found it dead; their
// sends give up during the cut and their rows back off. Every row of both batches reaches its
// peer within a link's wait of the path's return: none waits out a link or a back-off that began
// during the cut.
TEST_P(DurableMeshCut, RowsQueuedDuringACutAreDeliveredSoonAfterTheHeal) {
  if (std::system("ip -V >/dev/null 2>&1") != 0 || std::system("nft --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs ip and nft with CAP_NET_ADMIN to cut a path between two network namespaces";
  const ::morva::test::NamespacePair namespaces("heal-mesh", ALICE_ADDRESS, BOB_ADDRESS);
  if (!namespaces.made()) GTEST_SKIP() << "network namespaces on a bridge cannot be configured here";
  const Cut& cut = GetParam();
  constexpr int ROWS = 4;
  TwoProcesses p;
  p.places = {fmt::format("{},{}", ALICE_ADDRESS, BOB_ADDRESS), namespaces.a(), namespaces.b()};
  p.exchange = ROWS;
  p.retry_base_secs = cut.retry_base_secs;
  auto bob = p.start("bob");
  auto alice = p.start("alice");
  std::vector<std::string> senders;
  if (cut.alice_sends) senders.emplace_back("alice");
  if (cut.bob_sends) senders.emplace_back("bob");
  const auto queue_batch = [&](int batch) {
    for (const std::string& name : senders) append_line(p.dir / fmt::format("queue_{}_{}", name, batch), "");
  };
  // Whether each sender's peer received every row of the first `batches`.
  const auto received = [&](int batches) {
    for (const std::string& sender : senders) {
      std::set<std::string> wanted;
      for (int batch = 0; batch < batches; ++batch)
        for (int row = 0; row < ROWS; ++row) wanted.insert(fmt::format("{}.{}", batch, row));
      const std::string peer = sender == "alice" ? "bob" : "alice";
      for (const std::string& line : lines_of(p.dir / (peer + "_received"))) wanted.erase(line);
      if (!wanted.empty()) return false;
    }
    return true;
  };
  // A first batch while the path holds: a link went each sender's way.
  queue_batch(0);
  ASSERT_TRUE(wait_until([&] { return received(1); }, 120s)) << "the batch before the cut was not delivered\n"
                                                             << p.logs();

  const std::string dropped = cut.dropped_by_bob ? ALICE_ADDRESS : BOB_ADDRESS;
  const std::string& in = cut.dropped_by_bob ? namespaces.b() : namespaces.a();
  ASSERT_TRUE(::morva::test::drop_traffic_of(dropped, true, in));
  queue_batch(1);
  ASSERT_TRUE(wait_until([&] { return logged(p.dir / "alice.log", "connection lost, will reconnect"); }, 30s))
      << "alice's client never found its cut connection dead\n"
      << p.logs();
  if (cut.bob_sends) {
    ASSERT_TRUE(wait_until([&] { return logged(p.dir / "bob.log", ") disconnected"); }, 30s))
        << "bob never found alice's cut connection dead\n"
        << p.logs();
  }
  queue_batch(2);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& name : senders)
          if (!fs::exists(p.dir / fmt::format("queued_{}_2", name))) return false;
        return true;
      },
      30s));
  // Long enough that sends of both batches gave up during the cut, their rows backed off.
  std::this_thread::sleep_for(2 * EXCHANGE_LINK_WAIT + 4s);
  ASSERT_TRUE(::morva::test::drop_traffic_of(dropped, false, in));

  const bool delivered = wait_until([&] { return received(EXCHANGE_BATCHES); }, EXCHANGE_LINK_WAIT);
  for (const char* name : {"alice", "bob"}) append_line(p.dir / fmt::format("stop_{}", name), "");
  EXPECT_EQ(alice->wait_exit(30s), std::optional<int>(0));
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(delivered) << "rows queued during the cut were still under way a link's wait after the heal\n"
                         << p.logs();
}

// How the receiver is away, each time in turn: killed and started again, or stopped and continued
// (its kernel still holds its connections); and the sender's first back-off.
enum class Gone : std::uint8_t { restarted, frozen };
struct Away {
  const char* name;
  std::vector<Gone> times;
  int retry_base_secs;
};

class DurableMeshReceiverAway : public ::testing::TestWithParam<Away> {};

// Bob is away for longer than alice's links wait while she queues a batch (its sends give up, the
// rows back off), as many times as the case says; she queues another as he is back the last time.
// Every row reaches him within a link's wait of his last return: none waits out a back-off, a path
// or a link from before it, and none stays behind while he takes the others.
TEST_P(DurableMeshReceiverAway, RowsQueuedWhileTheReceiverIsAwayReachItSoonAfterItIsBack) {
  const Away& away = GetParam();
  constexpr int ROWS = 4;
  TwoProcesses p;
  p.exchange = ROWS;
  p.retry_base_secs = away.retry_base_secs;
  auto bob = p.start("bob");
  auto alice = p.start("alice");
  const auto received = [&](int batches) {
    std::set<std::string> wanted;
    for (int batch = 0; batch < batches; ++batch)
      for (int row = 0; row < ROWS; ++row) wanted.insert(fmt::format("{}.{}", batch, row));
    for (const std::string& line : lines_of(p.dir / "bob_received")) wanted.erase(line);
    return wanted.empty();
  };
  const auto queue_batch = [&](int batch) {
    append_line(p.dir / fmt::format("queue_alice_{}", batch), "");
    return wait_until([&] { return fs::exists(p.dir / fmt::format("queued_alice_{}", batch)); }, 30s);
  };
  ASSERT_TRUE(queue_batch(0));
  ASSERT_TRUE(wait_until([&] { return received(1); }, 120s))
      << "the batch before bob went was not delivered\n"
      << p.logs();
  int batch = 1;
  for (const Gone gone : away.times) {
    if (gone == Gone::restarted)
      bob->kill();
    else
      ASSERT_TRUE(bob->signal(SIGSTOP));
    ASSERT_TRUE(queue_batch(batch++));
    // Long enough that the batch's sends gave up, their rows backed off.
    std::this_thread::sleep_for(2 * EXCHANGE_LINK_WAIT + 4s);
    if (gone == Gone::restarted) {
      fs::remove(p.dir / "bob_exchanging");
      bob = p.start("bob");
      ASSERT_TRUE(wait_until([&] { return fs::exists(p.dir / "bob_exchanging"); }, 60s)) << p.logs();
    } else {
      ASSERT_TRUE(bob->signal(SIGCONT));
    }
  }
  ASSERT_TRUE(queue_batch(batch++));
  const bool delivered = wait_until([&] { return received(batch); }, EXCHANGE_LINK_WAIT);
  for (const char* name : {"alice", "bob"}) append_line(p.dir / fmt::format("stop_{}", name), "");
  EXPECT_EQ(alice->wait_exit(30s), std::optional<int>(0));
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(delivered)
      << "rows queued while bob was away were still under way a link's wait after his return\n"
      << p.logs();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DurableMeshReceiverAway,
    ::testing::Values(Away{"Restarted", {Gone::restarted}, 0}, Away{"Frozen", {Gone::frozen}, 0},
                      Away{"RestartedBackingOffAMinute", {Gone::restarted}, 60},
                      Away{"FrozenBackingOffAMinute", {Gone::frozen}, 60},
                      // Each time its rows back off further.
                      Away{"RestartedTwiceThenFrozen", {Gone::restarted, Gone::restarted, Gone::frozen}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Ways, DurableMeshCut,
                         ::testing::Values(Cut{"BothWaysDroppedByTheClient", false, true, true},
                                           Cut{"ToTheIdleListenerDroppedByIt", true, true, false},
                                           // A back-off of a minute, far past the heal, one side
                                           // sending: each way over the client's connection.
                                           Cut{"ToTheListenerBackingOffAMinute", false, true, false, 60},
                                           Cut{"FromTheListenerBackingOffAMinute", false, false, true, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morva::edge
