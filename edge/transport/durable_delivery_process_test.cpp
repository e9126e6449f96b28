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
// the path cut while requests are under way: each ends soon after bob is back. Rows queued
// during a cut, or while bob is away, and with both dialling a hub process only ("hub", a relay
// started again while bob is up, bob then killed and started again): each goes again as the
// peer is back, none behind.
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

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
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
constexpr const char* HUB_ENV = "MORVA_DURABLE_MESH_HUB";                // the hub's port: both dial it only
constexpr std::uint32_t EVENT_KIND = 7;
constexpr std::uint32_t ACK_KIND = 99;
constexpr std::uint64_t SHORT_WINDOW_SECS = 3;
constexpr std::uint32_t REVERSE_KIND = 5;
constexpr int REQUEST_THREADS = 8;
constexpr int REQUESTS_EACH = 3;
constexpr const char* LOOPBACK_HOSTS = "127.0.0.1,127.0.0.1";
constexpr std::size_t REQUEST_BYTES = 1 << 20;
constexpr std::chrono::seconds EXCHANGE_LINK_WAIT{8};
// What a test waits for after a heal or a return, each step, on a sanitizer's build on two loaded
// cores: far past what the step takes there, and failing by its name.
constexpr std::chrono::seconds LOADED_WAIT{120};
// A row's own timer from before a heal or a return that comes due within this of it is not
// judged: the peer's return takes about as long to be seen.
constexpr std::chrono::seconds TIMER_NEAR{2};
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
  TestIdentity hub("hub", 13);
  const TestIdentity& self = n.name == "alice" ? alice : n.name == "bob" ? bob : hub;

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
  if (const char* hub_port = std::getenv(HUB_ENV)) {
    // A relay on loopback that both dial, and only it.
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                     static_cast<std::uint16_t>(std::stoi(hub_port)));
    if (n.name == "hub") {
      mesh.listen_addr = at;
      mesh.enable_transport = true;
    } else {
      mesh.bootstrap_peers = {at};
    }
  } else if (n.name == "alice") {
    mesh.bootstrap_peers = {asio::ip::tcp::endpoint(asio::ip::make_address(bob_host), bob_port)};
  }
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
  if (n.name == "hub") {
    append_line(n.dir / "hub_up", "");
    while (!fs::exists(n.dir / "stop_hub")) std::this_thread::sleep_for(100ms);
    std::_Exit(0);
  }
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
  std::string hub_port;  // when set, a hub on loopback that alice and bob dial, and only it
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
  static const std::string none;
  const std::string& netns = role == "alice" ? places.alice_netns : role == "bob" ? places.bob_netns : none;
  if (!netns.empty()) env.push_back(std::string(NETNS_ENV) + "=" + netns);
  if (!places.hub_port.empty()) env.push_back(std::string(HUB_ENV) + "=" + places.hub_port);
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
    for (const char* name : {"alice.log", "bob.log", "hub.log", "alice_errors", "bob_errors",
                             "alice_requests", "alice_received", "bob_received"}) {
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
    p.places = {fmt::format("{},{}", ALICE_ADDRESS, BOB_ADDRESS), namespaces->a(), namespaces->b(), {}};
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
  p.places = {fmt::format("{},{}", ALICE_ADDRESS, BOB_ADDRESS), namespaces.a(), namespaces.b(), {}};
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

// Whether `receiver` took every row of the exchange's first `batches`, `rows` each.
bool took_batches(const fs::path& dir, const std::string& receiver, int rows, int batches) {
  std::set<std::string> wanted;
  for (int batch = 0; batch < batches; ++batch)
    for (int row = 0; row < rows; ++row) wanted.insert(fmt::format("{}.{}", batch, row));
  for (const std::string& line : lines_of(dir / (receiver + "_received"))) wanted.erase(line);
  return wanted.empty();
}

// Asks alice for the exchange's batch `batch`; whether she queued it.
bool alice_queues(const fs::path& dir, int batch) {
  append_line(dir / fmt::format("queue_alice_{}", batch), "");
  return wait_until([&] { return fs::exists(dir / fmt::format("queued_alice_{}", batch)); }, LOADED_WAIT);
}

// `name`'s outbound rows, read from outside its process (none while its store cannot be read).
std::vector<persist::records::OutboundQueueRow> rows_of(const fs::path& dir, const std::string& name) {
  auto backend = persist::store::open_sqlite_backend((dir / (name + ".db")).string(), false);
  if (!backend) return {};
  auto rows = persist::store::sqlite_outbound_queue(*backend)->list_outbound({}, 10'000);
  if (!rows) return {};
  return std::move(*rows);
}

// Whether a row of one of `senders` is under way on a claim younger than a second: a send whose
// link's wait runs on well past an instant now.
bool a_send_just_went(const fs::path& dir, const std::vector<std::string>& senders) {
  const std::int64_t now = Timestamp::now().unix_millis();
  for (const std::string& sender : senders)
    for (const auto& row : rows_of(dir, sender))
      if (row.status == persist::records::OutboundStatus::Sending && row.last_attempt_at &&
          now - row.last_attempt_at->unix_millis() < 1000)
        return true;
  return false;
}

// The earliest a back-off set by a send that failed after `since` can come due, with the senders'
// first back-off `base_secs` (a row's or a lane's, however many attempts: 88 % of the first at
// least).
Timestamp first_back_off_after(Timestamp since, int base_secs) {
  return Timestamp::from_unix_millis(since.unix_millis() + std::int64_t{base_secs} * 880);
}

// The senders' rows from the instant their peer may be back (a heal, a return), as their stores
// tell it: each row not delivered then holds a timer from before it (a back-off, its own or its
// lane's, when pending: `back_off` when given, the earliest any can come due, else its own; its
// send's link wait, when under way), and goes again at once as the peer is back, not when that
// timer runs out. `look` notes, for each, the first new attempt its store shows; `late` names
// each row that went again only as its timer ran out or after, among those whose timer falls
// past the instant by more than a loaded machine's step (a timer nearer than that ends as soon
// as the peer's return would).
class ReturnWatch {
 public:
  ReturnWatch(fs::path dir, std::vector<std::string> senders, std::chrono::milliseconds link_wait,
              std::optional<Timestamp> back_off = std::nullopt)
      : dir_(std::move(dir)), senders_(std::move(senders)), at_(Timestamp::now()) {
    for (const std::string& sender : senders_)
      for (const auto& row : rows_of(dir_, sender)) {
        if (row.status != persist::records::OutboundStatus::Pending &&
            row.status != persist::records::OutboundStatus::Sending)
          continue;
        Held held{sender, row.last_attempt_at, back_off.value_or(row.next_attempt_after), {}};
        if (row.status == persist::records::OutboundStatus::Sending && row.last_attempt_at)
          held.timer = std::min(held.timer, Timestamp::from_unix_millis(row.last_attempt_at->unix_millis() +
                                                                        link_wait.count()));
        held_.emplace(row.queue_id, std::move(held));
      }
  }
  void look() {
    for (const std::string& sender : senders_)
      for (const auto& row : rows_of(dir_, sender)) {
        auto it = held_.find(row.queue_id);
        if (it == held_.end() || it->second.went) continue;
        if (row.last_attempt_at != it->second.attempt)
          it->second.went = row.last_attempt_at;
        else if (row.status == persist::records::OutboundStatus::Delivered)
          it->second.went = Timestamp{};  // by the send under way at the instant
      }
  }
  // Rows whose timer falls more than `step` past the instant (the ones the watch judges).
  [[nodiscard]] std::size_t judged(std::chrono::milliseconds step) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(held_, [&](const auto& entry) { return far(entry.second, step); }));
  }
  [[nodiscard]] std::string late(std::chrono::milliseconds step) const {
    std::string out;
    for (const auto& [queue_id, held] : held_) {
      if (!far(held, step) || (held.went && *held.went < held.timer)) continue;
      out += fmt::format("{}'s row {}: its timer from before {} ran out {} ms after it, {}\n", held.sender,
                         queue_id, at_.unix_millis(), held.timer.unix_millis() - at_.unix_millis(),
                         held.went ? fmt::format("it went again {} ms after it",
                                                 held.went->unix_millis() - at_.unix_millis())
                                   : std::string("it never went again"));
    }
    return out;
  }

 private:
  struct Held {
    std::string sender;
    std::optional<Timestamp> attempt;  // its last attempt's claim at the instant
    Timestamp timer;                   // when a timer of its own from before would send it again
    std::optional<Timestamp> went;     // its first attempt after the instant (the epoch: none needed)
  };
  [[nodiscard]] bool far(const Held& held, std::chrono::milliseconds step) const {
    return held.timer.unix_millis() - at_.unix_millis() > step.count();
  }
  fs::path dir_;
  std::vector<std::string> senders_;
  Timestamp at_;
  std::map<std::string, Held> held_;
};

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
// peer, each going again as the path is back: none waits out a link or a back-off that began
// during the cut (the senders' stores tell when each went, and each wait ends by its name).
TEST_P(DurableMeshCut, RowsQueuedDuringACutAreDeliveredSoonAfterTheHeal) {
  if (std::system("ip -V >/dev/null 2>&1") != 0 || std::system("nft --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs ip and nft with CAP_NET_ADMIN to cut a path between two network namespaces";
  const ::morva::test::NamespacePair namespaces("heal-mesh", ALICE_ADDRESS, BOB_ADDRESS);
  if (!namespaces.made()) GTEST_SKIP() << "network namespaces on a bridge cannot be configured here";
  const Cut& cut = GetParam();
  constexpr int ROWS = 4;
  TwoProcesses p;
  p.places = {fmt::format("{},{}", ALICE_ADDRESS, BOB_ADDRESS), namespaces.a(), namespaces.b(), {}};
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
    return std::ranges::all_of(senders, [&](const std::string& sender) {
      return took_batches(p.dir, sender == "alice" ? "bob" : "alice", ROWS, batches);
    });
  };
  // A first batch while the path holds: a link went each sender's way.
  queue_batch(0);
  ASSERT_TRUE(wait_until([&] { return received(1); }, 120s)) << "the batch before the cut was not delivered\n"
                                                             << p.logs();

  const std::string dropped = cut.dropped_by_bob ? ALICE_ADDRESS : BOB_ADDRESS;
  const std::string& in = cut.dropped_by_bob ? namespaces.b() : namespaces.a();
  const Timestamp cut_at = Timestamp::now();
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
  // With the edge's first back-off the rows go again through the cut: the heal comes as one has
  // just gone, its link's wait running on well past the heal.
  if (cut.retry_base_secs == 0) {
    ASSERT_TRUE(wait_until([&] { return a_send_just_went(p.dir, senders); }, LOADED_WAIT))
        << "no row went again during the cut\n"
        << p.logs();
  }
  const auto connected = [&] {
    return std::ranges::count_if(lines_of(p.dir / "alice.log"), [](const std::string& line) {
      return line.find("connected to") != std::string::npos;
    });
  };
  const auto connected_before = connected();
  ASSERT_TRUE(::morva::test::drop_traffic_of(dropped, false, in));
  // A minute's back-off: every one set during the cut comes due well past the heal.
  ReturnWatch watch(p.dir, senders, EXCHANGE_LINK_WAIT,
                    cut.retry_base_secs > 0 ? std::optional(first_back_off_after(cut_at, cut.retry_base_secs))
                                            : std::nullopt);

  ASSERT_TRUE(wait_until([&] { return connected() > connected_before; }, LOADED_WAIT))
      << "alice's client did not connect again after the heal\n"
      << p.logs();
  const bool delivered = wait_until(
      [&] {
        watch.look();
        return received(EXCHANGE_BATCHES);
      },
      LOADED_WAIT);
  watch.look();
  for (const char* name : {"alice", "bob"}) append_line(p.dir / fmt::format("stop_{}", name), "");
  EXPECT_EQ(alice->wait_exit(30s), std::optional<int>(0));
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(delivered) << "rows queued during the cut were not all delivered after the heal\n" << p.logs();
  EXPECT_EQ(watch.late(TIMER_NEAR), "")
      << "rows waited out a back-off or a link's wait from before the heal\n"
      << p.logs();
  // A minute's back-off runs on past the heal whatever the machine's pace (a link's wait does on
  // a quiet one).
  if (cut.retry_base_secs > 0) {
    EXPECT_GT(watch.judged(TIMER_NEAR), 0u) << "no row backed off past the heal: the case shows nothing";
  }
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
// Every row reaches him, each going again as he is back the last time: none waits out a back-off
// or a link from before it (alice's store tells when each went), and none stays behind while he
// takes the others.
TEST_P(DurableMeshReceiverAway, RowsQueuedWhileTheReceiverIsAwayReachItSoonAfterItIsBack) {
  const Away& away = GetParam();
  constexpr int ROWS = 4;
  TwoProcesses p;
  p.exchange = ROWS;
  p.retry_base_secs = away.retry_base_secs;
  auto bob = p.start("bob");
  auto alice = p.start("alice");
  const auto received = [&](int batches) { return took_batches(p.dir, "bob", ROWS, batches); };
  const auto queue_batch = [&](int batch) { return alice_queues(p.dir, batch); };
  ASSERT_TRUE(queue_batch(0));
  ASSERT_TRUE(wait_until([&] { return received(1); }, 120s))
      << "the batch before bob went was not delivered\n"
      << p.logs();
  int batch = 1;
  std::optional<ReturnWatch> watch;  // from his last return
  const Timestamp first_away = Timestamp::now();
  // A minute's back-off: every one set while he was away comes due well past his return.
  std::optional<Timestamp> back_off;
  if (away.retry_base_secs > 0) back_off = first_back_off_after(first_away, away.retry_base_secs);
  for (std::size_t time = 0; time < away.times.size(); ++time) {
    const Gone gone = away.times[time];
    const bool last = time + 1 == away.times.size();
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
      ASSERT_TRUE(wait_until([&] { return fs::exists(p.dir / "bob_exchanging"); }, LOADED_WAIT))
          << "bob did not start again\n"
          << p.logs();
      if (last) watch.emplace(p.dir, std::vector<std::string>{"alice"}, EXCHANGE_LINK_WAIT, back_off);
    } else {
      // With the edge's first back-off the rows go again while he is stopped: he goes on as one
      // has just gone, its link's wait running on well past it.
      if (last && away.retry_base_secs == 0) {
        ASSERT_TRUE(wait_until([&] { return a_send_just_went(p.dir, {"alice"}); }, LOADED_WAIT))
            << "no row went again while bob was stopped\n"
            << p.logs();
      }
      if (last) watch.emplace(p.dir, std::vector<std::string>{"alice"}, EXCHANGE_LINK_WAIT, back_off);
      ASSERT_TRUE(bob->signal(SIGCONT));
    }
  }
  ASSERT_TRUE(queue_batch(batch++));
  const bool delivered = wait_until(
      [&] {
        watch->look();
        return received(batch);
      },
      LOADED_WAIT);
  watch->look();
  for (const char* name : {"alice", "bob"}) append_line(p.dir / fmt::format("stop_{}", name), "");
  EXPECT_EQ(alice->wait_exit(30s), std::optional<int>(0));
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(delivered) << "rows queued while bob was away were not all delivered after his return\n"
                         << p.logs();
  EXPECT_EQ(watch->late(TIMER_NEAR), "")
      << "rows waited out a back-off or a link's wait from before his return\n"
      << p.logs();
  // A minute's back-off runs on past his return whatever the machine's pace.
  if (away.retry_base_secs > 0) {
    EXPECT_GT(watch->judged(TIMER_NEAR), 0u) << "no row backed off past his return: the case shows nothing";
  }
}

// Alice and bob dial a hub only, all three on loopback, with the field's times and a minute's
// first back-off. The hub is started again while bob is up (he connects again and announces late
// in his life), then bob is killed while alice queues a batch (its sends give up, its rows back
// off a minute) and started again: he is heard again across the hub, every row reaches him
// before its back-off comes due, and none stays behind in alice's store.
TEST(DurableMeshHub, RowsToAReceiverStartedAgainBehindAHubStartedAgainAllReachIt) {
  constexpr int ROWS = 4;
  TwoProcesses p;
  p.places.hub_port = std::to_string(free_port());
  p.exchange = ROWS;
  p.retry_base_secs = 60;
  const auto start_hub = [&] {
    fs::remove(p.dir / "hub_up");
    auto hub = p.start("hub");
    EXPECT_TRUE(wait_until([&] { return fs::exists(p.dir / "hub_up"); }, LOADED_WAIT))
        << "the hub did not start\n"
        << p.logs();
    return hub;
  };
  auto hub = start_hub();
  auto bob = p.start("bob");
  auto alice = p.start("alice");
  const auto received = [&](int batches) { return took_batches(p.dir, "bob", ROWS, batches); };
  const auto queue_batch = [&](int batch) { return alice_queues(p.dir, batch); };
  ASSERT_TRUE(wait_until([&] { return fs::exists(p.dir / "bob_exchanging"); }, LOADED_WAIT)) << p.logs();
  const auto bob_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(queue_batch(0));
  ASSERT_TRUE(wait_until([&] { return received(1); }, LOADED_WAIT))
      << "the batch before the hub went was not delivered\n"
      << p.logs();
  // Bob's clock well past his start when the hub goes: what he announces to the new one is later
  // in his life than anything his next life announces for a while.
  std::this_thread::sleep_until(bob_started + 10s);
  hub->kill();
  hub = start_hub();
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(queue_batch(1));
  ASSERT_TRUE(wait_until([&] { return received(2); }, LOADED_WAIT))
      << "the new hub did not carry alice's rows to bob\n"
      << p.logs();

  const Timestamp away_at = Timestamp::now();
  bob->kill();
  ASSERT_TRUE(queue_batch(2));
  // Its sends give up and its rows back off a minute, as alice's store says.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::int64_t soon = Timestamp::now().unix_millis() + 20'000;
        for (const auto& row : rows_of(p.dir, "alice"))
          if (row.status != persist::records::OutboundStatus::Delivered &&
              (row.status != persist::records::OutboundStatus::Pending ||
               row.next_attempt_after.unix_millis() < soon))
            return false;
        return true;
      },
      LOADED_WAIT))
      << "alice's rows to bob did not back off while he was away\n"
      << p.logs();
  ReturnWatch watch(p.dir, {"alice"}, EXCHANGE_LINK_WAIT, first_back_off_after(away_at, p.retry_base_secs));
  fs::remove(p.dir / "bob_exchanging");
  bob = p.start("bob");
  ASSERT_TRUE(wait_until([&] { return fs::exists(p.dir / "bob_exchanging"); }, LOADED_WAIT))
      << "bob did not start again\n"
      << p.logs();
  ASSERT_TRUE(queue_batch(3));
  const bool delivered = wait_until(
      [&] {
        watch.look();
        return received(4);
      },
      LOADED_WAIT);
  watch.look();
  const auto rows = rows_of(p.dir, "alice");
  for (const char* name : {"alice", "bob", "hub"}) append_line(p.dir / fmt::format("stop_{}", name), "");
  EXPECT_EQ(alice->wait_exit(30s), std::optional<int>(0));
  EXPECT_EQ(bob->wait_exit(30s), std::optional<int>(0));
  EXPECT_EQ(hub->wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(delivered) << "rows to bob stayed behind after he was started again\n" << p.logs();
  EXPECT_EQ(watch.late(TIMER_NEAR), "") << "rows to bob waited out their back-off from before his return\n"
                                        << p.logs();
  EXPECT_GT(watch.judged(TIMER_NEAR), 0u) << "no row backed off past his return: the case shows nothing";
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(4 * ROWS));
  for (const auto& row : rows)
    EXPECT_EQ(row.status, persist::records::OutboundStatus::Delivered)
        << row.queue_id << " " << row.last_error_detail.value_or("");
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
