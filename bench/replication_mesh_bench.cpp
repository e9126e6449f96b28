// Replication of a key publish set over the mesh, as two edges run it: edges a and b of one
// process joined over loopback TCP (each with its SQLite store and its own runtimes), a opening a
// round with b every cadence and b answering; a's replicated records in a store of their own on
// SQLite or PostgreSQL (MORVA_TEST_PG_DSN; the row is skipped without it), b fresh on SQLite and
// taking each record through its own admission (a self-signed hybrid registration each, every
// key its own signer). Figures: seconds until b holds all N, beside one round's floor: the bytes
// both sides sent over the mesh link's own rate (16 frames of 1 MiB sent one after the other over
// the same pair, after the runs) and, lower still, written through a loopback TCP connection in
// 1 MiB writes; rounds started, timed out, records sent; the bytes one round sends once b is whole (both
// sides), beside the set's size (its records' JSON text). Arguments: N, the cadence in seconds, the backend
// (0 SQLite, 1 PostgreSQL).
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/runtime.hpp"
#include "bench/bench_support.hpp"
#include "bench/edge_pair_support.hpp"
#include "bench/loopback_floor_support.hpp"
#include "edge/replication/runtime.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/registration_test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace morva;
using namespace std::chrono_literals;
using edge::replication::PeerKey;
using edge::replication::PeerStatus;
using edge::replication::ReplicationBridge;
using edge::replication::ReplicationRuntime;
using edge::wire::EnvelopeKind;
namespace records = persist::records;

// What one side's replication sends, counted on its way to the edge's transport.
class CountingTransport final : public edge::EdgeTransport {
 public:
  explicit CountingTransport(std::shared_ptr<edge::EdgeTransport> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] std::string_view id() const override { return inner_->id(); }
  edge::Awaitable<std::expected<edge::TransportSendOutcome, edge::TransportError>> send(
      std::string to, Bytes frame) override {
    bytes += frame.size();
    co_return co_await inner_->send(std::move(to), std::move(frame));
  }
  [[nodiscard]] bool knows_destination(std::string_view to) const override {
    return inner_->knows_destination(to);
  }
  edge::Awaitable<std::expected<void, edge::TransportError>> listen(edge::InboundSender sender) override {
    return inner_->listen(std::move(sender));
  }
  std::atomic<std::uint64_t> bytes{0};

 private:
  std::shared_ptr<edge::EdgeTransport> inner_;
};

// N self-registered key records, each its own signer (seeded by its index), made once.
const std::vector<records::KeyRecord>& key_records(std::size_t n) {
  static std::vector<records::KeyRecord> made;
  while (made.size() < n) {
    const std::string id = fmt::format("repl-key-{:06}", made.size());
    const auto ed = crypto::sha256(to_bytes("ed:" + id));
    const auto pq = crypto::sha256(to_bytes("pq:" + id));
    const persist::federation::testing::HybridSigner signer(id, ed, ByteView(pq.data(), pq.size()));
    made.push_back(persist::federation::testing::key_row(signer, id, "agent", signer, id));
  }
  return made;
}

// Seconds the edge's transport takes to carry `frames` replication frames of 1 MiB, one after
// the other (as a side's replies go): the mesh link's own rate. The receiver refuses them (they
// are no message) once they have arrived. Negative when one is not carried.
double mesh_seconds(Runtime& runtime, edge::EdgeTransport& transport, const std::string& to, int frames) {
  Bytes frame(edge::replication::DEFAULT_REPLICATION_FRAME_BYTES, 'x');
  std::copy_n("MRPL\x01", 5, frame.begin());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    auto sent = asio::co_spawn(runtime.io_context(), transport.send(to, frame), asio::use_future).get();
    if (!sent || sent->kind != edge::TransportSendOutcome::Kind::Delivered) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

PeerStatus status_of(const ReplicationRuntime& rt) {
  auto all = rt.peer_status();
  return all.empty() ? PeerStatus{} : all.front();
}

void BM_KeysOverTheMesh(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto cadence = std::chrono::seconds(state.range(1));
  const bool on_postgres = state.range(2) == 1;
  std::optional<bench::PgBenchDatabase> pg;
  std::optional<bench::SqliteBenchStore> sqlite;
  std::shared_ptr<const persist::federation::FederationDirectory> held;
  if (on_postgres) {
    pg.emplace(bench::per_process("repl_mesh_"));
    if (!pg->backend) {
      state.SkipWithError(("PostgreSQL: " + pg->error).c_str());
      return;
    }
    held = pg->backend;
  } else {
    sqlite.emplace("replication_mesh_bench", "repl-mesh-");
    held = sqlite->backend();
  }
  const std::vector<records::KeyRecord>& keys = key_records(count);
  std::vector<std::string> published;
  std::size_t set_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto put = held->put_public_key(keys[i]); !put) {
      state.SkipWithError(put.error().message().c_str());
      return;
    }
    published.push_back(keys[i].key_id);
    set_bytes += json::write_compact(records::SignedKeyRecord{keys[i]}).size();
  }

  bench::Pair pair({.primed = true});
  if (!pair.ready) {
    state.SkipWithError("the two edges never rooted each other");
    return;
  }
  bench::DirRemovedAtExit removed{pair.dir};
  auto runtime = Runtime::start({.workers = 4, .thread_name = "bench-repl"});
  if (!runtime) {
    state.SkipWithError("no replication runtime");
    return;
  }
  edge::replication::ReplicationSettings settings;
  settings.cadence = cadence;
  auto to_a = std::make_shared<CountingTransport>(pair.a.edge->transports().front());
  auto to_b = std::make_shared<CountingTransport>(pair.b.edge->transports().front());
  double seconds = 0, floor = 0;
  std::uint64_t sent = 0, idle = 0;
  PeerStatus at_a;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto b_rt = ReplicationRuntime::start_with_bridge(
        *runtime,
        std::make_shared<ReplicationBridge>(pair.b.backend, std::vector<std::string>{pair.alice.key_id}),
        to_b, {}, settings);
    b_rt->register_peer(PeerKey{pair.alice.key_id, EnvelopeKind::Key});
    edge::replication::attach_replication(*pair.b.edge, *b_rt);
    auto a_rt = ReplicationRuntime::start_with_bridge(
        *runtime,
        std::make_shared<ReplicationBridge>(held, std::vector<std::string>{pair.bob.key_id}, published), to_a,
        {PeerKey{pair.bob.key_id, EnvelopeKind::Key}}, settings);
    edge::replication::attach_replication(*pair.a.edge, *a_rt);
    const auto deadline = start + 1800s;
    while (status_of(*b_rt).progress.records_received < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError(fmt::format("b holds {} of {} after 30 minutes",
                                        status_of(*b_rt).progress.records_received, count)
                                .c_str());
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sent = to_a->bytes + to_b->bytes;
    // Once whole: the transfer's round ends, then one more round moves what nothing changed.
    state.PauseTiming();
    const auto ended = [&](std::uint64_t rounds) {
      const PeerStatus s = status_of(*a_rt);
      return s.rounds_complete + s.rounds_partial + s.rounds_timed_out >= rounds;
    };
    while (!ended(status_of(*a_rt).rounds_started)) std::this_thread::sleep_for(20ms);
    const std::uint64_t before = to_a->bytes + to_b->bytes;
    const std::uint64_t next = status_of(*a_rt).rounds_started + 1;
    while (!ended(next)) std::this_thread::sleep_for(20ms);
    idle = to_a->bytes + to_b->bytes - before;
    at_a = status_of(*a_rt);
    a_rt->stop();
    b_rt->stop();
    state.ResumeTiming();
  }
  floor = bench::loopback_seconds(sent, 1 << 20);
  constexpr int LINK_FRAMES = 16;
  const double link =
      mesh_seconds(**runtime, *pair.a.edge->transports().front(), pair.bob.key_id, LINK_FRAMES);
  const double mesh_floor =
      link > 0 ? link * static_cast<double>(sent) /
                     (LINK_FRAMES * static_cast<double>(edge::replication::DEFAULT_REPLICATION_FRAME_BYTES))
               : 0;
  state.counters["records"] = static_cast<double>(count);
  state.counters["seconds"] = seconds;
  state.counters["sent_MB"] = static_cast<double>(sent) / 1e6;
  state.counters["floor_s"] = floor;
  state.counters["to_floor"] = floor > 0 ? seconds / floor : 0;
  state.counters["mesh_floor_s"] = mesh_floor;
  state.counters["to_mesh_floor"] = mesh_floor > 0 ? seconds / mesh_floor : 0;
  state.counters["rounds"] = static_cast<double>(at_a.rounds_started);
  state.counters["timed_out"] = static_cast<double>(at_a.rounds_timed_out);
  state.counters["records_sent"] = static_cast<double>(at_a.progress.records_sent);
  state.counters["idle_round_KB"] = static_cast<double>(idle) / 1e3;
  state.counters["set_MB"] = static_cast<double>(set_bytes) / 1e6;
  state.counters["idle_share"] =
      set_bytes > 0 ? static_cast<double>(idle) / static_cast<double>(set_bytes) : 0;
}

}  // namespace

BENCHMARK(BM_KeysOverTheMesh)
    ->ArgNames({"keys", "cadence_s", "postgres"})
    ->ArgsProduct({{3'000, 10'000}, {1, 30}, {0, 1}})
    ->Args({100'000, 1, 0})
    ->Args({100'000, 1, 1})
    ->Args({100'000, 30, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
