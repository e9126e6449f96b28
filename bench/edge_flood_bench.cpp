// Envelopes between two edges beside an announce flood, as two hosts meet one: two edges in one
// process, each with its own SQLite store, joined by the mesh transport over loopback TCP and
// rooted with each other, the sender dialing the receiver's mesh listener. The flood: announces of
// fresh identities over one connection from each of 128 or 250 loopback addresses to the
// receiver's listener, written as fast as it reads them (one pass, or 30 s), or 120 a second for
// 90 s, the flooders reading what the receiver sends them; the connections closed after. One event
// is a sealed envelope handed to the sender's mesh transport, timed until the receiving edge has
// verified and taken it and the sender holds its proof, one every 250 ms. The baseline is the
// same events on the same pair with no flood, measured first in the same run. Figures: the median
// and slowest event during the flood and in the two minutes after the close, in seconds, the
// events not delivered, and the process's resident set before the flood, at its peak and two
// minutes after the close, and after that once the allocator gave back what it caches, each
// beside what the allocator has handed out (`_live_MB`) and holds freed (`_free_MB`).
#include "bench/bench_support.hpp"
#include "bench/edge_pair_support.hpp"
#include "bench/memory_support.hpp"
#include "bench/mesh_flood_support.hpp"
#include "edge/send_paths.hpp"
#include "edge/wire/announce_attestation.hpp"
#include "persist/store/open/backend_open.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace morva;
using namespace morva::edge;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool QUIET = (spdlog::set_level(spdlog::level::off), true);
constexpr auto EVERY = 250ms;
using mesh::bench::AFTER_CLOSE;
using mesh::bench::Events;
using mesh::bench::FLOOD_LONGEST;
using mesh::bench::PACED_FLOOD;

json::Value body(int i) {
  return json::to_value(wire::OpaqueEvent{1, Bytes(256, static_cast<std::uint8_t>(i))});
}

// Events EVERY apart until `done` says so (at least one).
template <typename Done>
Events measure(bench::Pair& p, Done done) {
  static int sequence = 0;
  std::vector<double> seconds;
  std::size_t failed = 0;
  do {
    const auto started = Clock::now();
    auto sealed = seal_envelope(*p.a.edge, wire::MessageType::OpaqueEvent, "bob", body(++sequence));
    if (!sealed) {
      ++failed;
      continue;
    }
    auto sent =
        asio::co_spawn(p.a.runtime->io_context(), p.a.mesh->send("bob", sealed->bytes), asio::use_future)
            .get();
    if (sent && sent->kind == TransportSendOutcome::Kind::Delivered) {
      seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    } else {
      ++failed;
    }
    std::this_thread::sleep_until(started + EVERY);
  } while (!done());
  Events out;
  out.failed = failed;
  out.count = seconds.size();
  if (!seconds.empty()) {
    std::ranges::sort(seconds);
    out.median = seconds[seconds.size() / 2];
    out.slowest = seconds.back();
  }
  return out;
}

// What the flood's announces carry: nothing, or an attestation as an edge announces one under a
// key id the receiver has no row for, or under the sender's own key id and key (its directory row
// found, the signature not the key's), or under a pinned bootstrap key's id and key (its chain
// walked to the anchor and its registration checked, the signature not the key's).
enum class Carried : std::int64_t { Nothing = 0, UnknownKeys = 1, KnownKey = 2, PinnedKey = 3 };

Bytes attestation_of(const mesh::MeshIdentity& identity, std::size_t i, Carried carried,
                     const bench::EdgeBenchIdentity& known, const persist::records::KeyRecord* pinned) {
  const auto keys = identity.public_key_bytes();
  wire::AnnounceAttestation a;
  a.transport_identity_pubkey = base64_encode(ByteView(keys.data() + 32, 32));
  a.epoch = 1 + i;
  a.signature = base64_encode(Bytes(64, static_cast<std::uint8_t>(i)));
  if (carried == Carried::KnownKey) {
    a.federation_key_id = known.key_id;
    a.federation_pubkey_ed25519_base64 = base64_encode(*known.classical->public_key());
  } else if (carried == Carried::PinnedKey && pinned != nullptr) {
    a.federation_key_id = pinned->key_id;
    a.federation_pubkey_ed25519_base64 = pinned->pubkey_ed25519_base64;
  } else {
    a.federation_key_id = fmt::format("flood-{:08x}", i);
    a.federation_pubkey_ed25519_base64 = base64_encode(Bytes(32, static_cast<std::uint8_t>(i * 7)));
  }
  return a.to_writer().value_or(Bytes{});
}

// Where the receiving edge's directory is: its own SQLite store, or a PostgreSQL database on the
// cluster MORVA_TEST_PG_DSN names (start it on the same cores to starve it too).
enum class Directory : std::int64_t { Sqlite = 0, Postgres = 1 };

void run_flood(benchmark::State& state, Carried carried, Directory where = Directory::Sqlite) {
  const auto per_second = static_cast<std::uint64_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  const auto addresses = static_cast<std::size_t>(state.range(2));
  std::optional<bench::PgBenchDatabase> pg;
  std::shared_ptr<persist::store::PostgresBackend> pg_directory;
  if (where == Directory::Postgres) {
    pg.emplace("edge_flood_bench");
    if (!pg->backend) {
      state.SkipWithError(pg->error.c_str());
      return;
    }
    pg->backend.reset();
    auto opened = persist::store::open_postgres_backend(pg->dsn_of_database());  // seeded as a host's
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    pg_directory = *opened;
  }
  bench::Pair p({.shape = bench::Pair::Shape::Joined,
                 .announce_interval = 300s,
                 .primed = true,
                 .directory_rooting = carried != Carried::Nothing,
                 .receiver_directory = pg_directory});
  const bench::DirRemovedAtExit removed{p.dir};
  if (!p.ready) {
    state.SkipWithError("the two edges did not root each other");
    return;
  }
  auto anchors = persist::store::builtin_genesis_anchors();
  const persist::records::KeyRecord* pinned =
      anchors && !anchors->seed.empty() ? &anchors->seed.front().record : nullptr;
  if (carried == Carried::PinnedKey && pinned == nullptr) {
    state.SkipWithError("no built-in seed key");
    return;
  }
  std::function<Bytes(const mesh::MeshIdentity&, std::size_t)> app_data;
  if (carried != Carried::Nothing)
    app_data = [&](const mesh::MeshIdentity& identity, std::size_t i) {
      return attestation_of(identity, i, carried, p.alice, pinned);
    };
  const std::vector<Bytes> streams = mesh::bench::flood_frames(
      mesh::bench::Flood::Announces, count, p.b.mesh->named_destination(), addresses, nullptr, app_data);
  std::uint64_t pass_bytes = 0;
  for (const Bytes& stream : streams) pass_bytes += stream.size();
  for (auto _ : state) {
    (void)measure(p, [] { return true; });  // the link up
    std::size_t n = 0;
    const Events baseline = measure(p, [&] { return ++n >= 40; });
    ::malloc_trim(0);
    bench::record_memory(state, "idle");
    (void)bench::reset_peak();
    Events flooded;
    {
      mesh::bench::Flooder flooder(p.b.port, streams, addresses, 2, 1, per_second * pass_bytes / count,
                                   per_second != 0, std::nullopt,
                                   std::getenv("MORVA_BENCH_FLOOD_WHOLE") != nullptr);
      if (!flooder.running()) {
        state.SkipWithError("flooder did not connect");
        break;
      }
      const auto give_up = Clock::now() + (per_second == 0 ? FLOOD_LONGEST : PACED_FLOOD);
      n = 0;
      flooded = measure(
          p, [&] { return ++n >= 20 && (flooder.written() >= pass_bytes || Clock::now() >= give_up); });
      state.counters["flood_MB"] = static_cast<double>(flooder.written()) / 1e6;
    }
    const auto closed_until = Clock::now() + AFTER_CLOSE;
    const Events after = measure(p, [&] { return Clock::now() >= closed_until; });
    state.counters["baseline_s"] = baseline.median;
    state.counters["baseline_max_s"] = baseline.slowest;
    state.counters["flooded_s"] = flooded.median;
    state.counters["flooded_max_s"] = flooded.slowest;
    state.counters["flooded_failed"] = static_cast<double>(flooded.failed);
    state.counters["after_s"] = after.median;
    state.counters["after_max_s"] = after.slowest;
    state.counters["after_failed"] = static_cast<double>(after.failed + baseline.failed);
    state.counters["peak_rss_MB"] = static_cast<double>(bench::status_kb("VmHWM:")) / 1024.0;
    bench::record_memory(state, "after");
    ::malloc_trim(0);
    bench::record_memory(state, "trimmed");
  }
  const mesh::TransportStats stats =
      p.b.mesh->node().with_node([](mesh::Node& n) { return n.transport().stats(); });
  state.counters["accepted"] = static_cast<double>(stats.announces_accepted);
  state.counters["dropped"] = static_cast<double>(stats.announce_ingress);
}

void BM_EnvelopesBesideAnnounceFlood(benchmark::State& state) { run_flood(state, Carried::Nothing); }
BENCHMARK(BM_EnvelopesBesideAnnounceFlood)
    ->ArgNames({"per_second", "announces", "addresses"})
    ->Args({0, 20000, 128})
    ->Args({0, 20000, 250})
    ->Args({120, 20000, 128})
    ->Args({120, 20000, 250})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same floods, each announce carrying an attestation (`carried` 1: unknown key ids, 2: the
// sender's key id and key, 3: a pinned bootstrap key's), the receiver's directory in its SQLite
// store or (`directory:1`) in PostgreSQL.
void BM_EnvelopesBesideAttestedAnnounceFlood(benchmark::State& state) {
  run_flood(state, static_cast<Carried>(state.range(3)), static_cast<Directory>(state.range(4)));
}
BENCHMARK(BM_EnvelopesBesideAttestedAnnounceFlood)
    ->ArgNames({"per_second", "announces", "addresses", "carried", "directory"})
    ->ArgsProduct({{0}, {20000}, {128, 250}, {1, 2, 3}, {0, 1}})
    ->ArgsProduct({{120}, {20000}, {250}, {1, 2, 3}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The flood alone, to a listener of another process (a host's edge, bench/edge_flood_host.py):
// MORVA_BENCH_FLOOD_PORT names its port (on loopback unless MORVA_BENCH_FLOOD_TO says); each announce carries
// nothing or (`carried` 1) an attestation under a key id no directory holds. One pass as fast as it is read,
// or 120 a second for 90 s, then the connections closed.
void BM_AnnounceFloodToPort(benchmark::State& state) {
  const char* port_text = std::getenv("MORVA_BENCH_FLOOD_PORT");
  if (port_text == nullptr || *port_text == '\0') {
    state.SkipWithError("MORVA_BENCH_FLOOD_PORT is not set (the row bench/edge_flood_host.py runs)");
    return;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(port_text, nullptr, 10));
  // MORVA_BENCH_FLOOD_TO: the listener's IPv4 address in a namespace, the flood's sources then
  // MORVA_BENCH_FLOOD_SOURCES ("10.1.2.") followed by 2, 3, ...
  std::optional<mesh::bench::Flooder::Elsewhere> elsewhere;
  if (const char* to = std::getenv("MORVA_BENCH_FLOOD_TO"); to != nullptr && *to != '\0') {
    const char* sources = std::getenv("MORVA_BENCH_FLOOD_SOURCES");
    elsewhere = mesh::bench::Flooder::Elsewhere{to, sources != nullptr ? sources : ""};
  }
  const auto per_second = static_cast<std::uint64_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  const auto addresses = static_cast<std::size_t>(state.range(2));
  const auto carried = static_cast<Carried>(state.range(3));
  const bench::EdgeBenchIdentity nobody{"nobody", 13};
  std::function<Bytes(const mesh::MeshIdentity&, std::size_t)> app_data;
  if (carried != Carried::Nothing)
    app_data = [&](const mesh::MeshIdentity& identity, std::size_t i) {
      return attestation_of(identity, i, Carried::UnknownKeys, nobody, nullptr);
    };
  const std::vector<Bytes> streams = mesh::bench::flood_frames(
      mesh::bench::Flood::Announces, count, mesh::DestinationHash{}, addresses, nullptr, app_data);
  std::uint64_t pass_bytes = 0;
  for (const Bytes& stream : streams) pass_bytes += stream.size();
  for (auto _ : state) {
    mesh::bench::Flooder flooder(port, streams, addresses, 2, 1, per_second * pass_bytes / count,
                                 per_second != 0, elsewhere,
                                 std::getenv("MORVA_BENCH_FLOOD_WHOLE") != nullptr);
    if (!flooder.running()) {
      state.SkipWithError("flooder did not connect");
      break;
    }
    const auto give_up = Clock::now() + (per_second == 0 ? FLOOD_LONGEST : PACED_FLOOD);
    while (flooder.written() < pass_bytes && Clock::now() < give_up) std::this_thread::sleep_for(100ms);
    state.counters["flood_MB"] = static_cast<double>(flooder.written()) / 1e6;
  }
}
BENCHMARK(BM_AnnounceFloodToPort)
    ->ArgNames({"per_second", "announces", "addresses", "carried"})
    ->ArgsProduct({{0, 120}, {20000}, {128, 250}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
