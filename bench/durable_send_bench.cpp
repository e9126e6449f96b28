// Durable sends per second beside direct sends of the same envelopes over the same transport:
// two edges in one process, each with its own SQLite store, joined by the mesh over loopback
// TCP. A direct send hands sealed envelope bytes to the mesh transport and waits for the
// transfer to complete; a durable send writes the row, and the sender's dispatcher claims, sends
// and marks it delivered. Each iteration moves one batch both ways; the counters give both rates
// and their ratio (durable over direct).
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "bench/edge_bench_support.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "edge/send_paths.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_queue_test_support.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

namespace {

using namespace morva;
using namespace morva::edge;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rec = persist::records;

const bool QUIET = (spdlog::set_level(spdlog::level::off), true);
constexpr int BATCH = 8;

using bench::free_port;
using Identity = bench::EdgeBenchIdentity;

struct Side {
  std::shared_ptr<persist::store::SqliteBackend> backend;
  std::shared_ptr<testing::StoreOutboundQueue> queue;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<MeshTransport> mesh;
  std::shared_ptr<Edge> edge;
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  ListenerTasks listeners;
  OutboundWorkers workers;
};

struct Pair {
  fs::path dir = fs::temp_directory_path() / ("durable-send-bench-" + std::to_string(::getpid()));
  Identity alice{"alice", 11};
  Identity bob{"bob", 12};
  Side a;
  Side b;
  bool ready = false;

  Pair() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::uint16_t pa = free_port();
    const std::uint16_t pb = free_port();
    ready = start(a, alice, pa, pb, true) && start(b, bob, pb, pa, false);
    for (int i = 0; ready && i < 600; ++i) {
      if (a.mesh->rooted_peer("bob") && b.mesh->rooted_peer("alice")) return;
      std::this_thread::sleep_for(100ms);
    }
    ready = false;
  }
  ~Pair() {
    // The nodes and runtimes stop with the process; the store files go.
    fs::remove_all(dir);
  }

  bool start(Side& s, const Identity& self, std::uint16_t port, std::uint16_t peer_port, bool dials) {
    auto opened = persist::store::open_sqlite_backend((dir / (self.key_id + ".db")).string(), false);
    if (!opened) return false;
    s.backend = *opened;
    for (const Identity* id : {&alice, &bob}) {
      auto conn = s.backend->lock();
      auto stmt = conn->prepare(
          "INSERT OR IGNORE INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
          "algorithm, "
          "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?1, ?2, ?3, "
          "'hybrid', "
          "'agent', 'ref', '2020-01-01T00:00:00+00:00', '{}', x'00', 'sig', ?1, '2020-01-01T00:00:00+00:00', "
          "'h')");
      if (!stmt) return false;
      (void)stmt->bind_text(1, id->key_id);
      (void)stmt->bind_text(2, base64_encode(*id->classical->public_key()));
      (void)stmt->bind_text(3, base64_encode(*id->pqc->public_key()));
      if (!stmt->step()) return false;
    }
    s.queue = std::make_shared<testing::StoreOutboundQueue>(persist::store::sqlite_outbound_queue(s.backend));
    auto runtime = Runtime::start({.workers = 2, .thread_name = "bench-edge"});
    if (!runtime) return false;
    s.runtime = *runtime;
    MeshTransportConfig mesh =
        MeshTransportConfig::make(dir / self.key_id / "transport_identity", self.key_id);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    mesh.listen_addr = asio::ip::tcp::endpoint(loopback, port);
    if (dials) mesh.bootstrap_peers = {asio::ip::tcp::endpoint(loopback, peer_port)};
    mesh.federation_signer = self.identity;
    mesh.rooting = std::make_shared<testing::StoreKeyRooting>(s.backend);
    mesh.announce_interval = 1s;
    auto transport = MeshTransport::create(std::move(mesh));
    if (!transport) return false;
    s.mesh = *transport;
    EdgeConfig config = EdgeConfig::make_default();
    config.outbound_poll_interval = Duration::from_millis(5);
    auto built = build_edge(EdgeBuilder()
                                .with_config(config)
                                .with_directory(s.backend)
                                .with_outbound_queue(s.queue)
                                .with_local_signer(self.identity)
                                .with_mesh_transport(s.mesh, s.mesh)
                                .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
    if (!built) return false;
    s.edge = *built;
    s.listeners = spawn_listeners(s.edge, *s.runtime);
    s.workers = spawn_outbound_workers(s.edge, *s.runtime, s.shutdown);
    return true;
  }
};

Pair& pair() {
  static Pair* p = new Pair();  // left to the process end: the nodes' threads outlive main
  return *p;
}

json::Value body(int i) {
  return json::to_value(wire::OpaqueEvent{1, Bytes(256, static_cast<std::uint8_t>(i))});
}

void BM_DurableVsDirect(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ready) {
    state.SkipWithError("the two edges did not root each other");
    return;
  }
  double direct_secs = 0;
  double durable_secs = 0;
  int n = 0;
  for (auto _ : state) {
    // The same envelopes both ways: sealed once, sent directly, then queued durably.
    std::vector<SealedEnvelope> sealed;
    for (int i = 0; i < BATCH; ++i)
      sealed.push_back(*seal_envelope(*p.a.edge, wire::MessageType::OpaqueEvent, "bob", body(n + i)));
    const auto t0 = std::chrono::steady_clock::now();
    for (const SealedEnvelope& s : sealed) {
      auto sent =
          asio::co_spawn(p.a.runtime->io_context(), p.a.mesh->send("bob", s.bytes), asio::use_future).get();
      if (!sent) state.SkipWithError(sent.error().message().c_str());
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<std::string> ids;
    for (const SealedEnvelope& s : sealed) {
      rec::queue_op::EnqueueOutbound row;
      row.sender_key_id = "alice";
      row.destination_key_id = "bob";
      row.message_type = "OpaqueEvent";
      row.edge_schema_version = std::string(QUEUE_ROW_SCHEMA_VERSION);
      row.envelope_bytes = s.bytes;
      row.body_sha256 = s.body_sha256;
      row.body_size_bytes = static_cast<std::int32_t>(s.bytes.size());
      row.max_attempts = 10;
      row.ttl_seconds = 86400;
      row.initial_next_attempt_after = Timestamp::now();
      ids.push_back(*p.a.queue->enqueue_outbound(row));
    }
    for (const std::string& id : ids) {
      for (;;) {
        auto row = p.a.queue->outbound_status(id);
        if (row && *row && (*row)->status == rec::OutboundStatus::Delivered) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    direct_secs += std::chrono::duration<double>(t1 - t0).count();
    durable_secs += std::chrono::duration<double>(t2 - t1).count();
    n += BATCH;
  }
  state.counters["direct_per_s"] = n / direct_secs;
  state.counters["durable_per_s"] = n / durable_secs;
  state.counters["durable_over_direct"] = direct_secs / durable_secs;
  state.SetItemsProcessed(2 * n);
}
BENCHMARK(BM_DurableVsDirect)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
