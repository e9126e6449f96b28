// The memory an announce flood leaves once its paths expire. Two mesh nodes (driver, standard TCP
// interfaces) joined over loopback TCP: a hub forwarding for others and a node linked to it. The
// hub is flooded with announces of fresh identities over 128 connections from 128 loopback
// addresses, paced within the ingress rates (each address about one a second, all together about
// 73), the connections kept open after the last announce, so the hub keeps the paths they brought
// and the node behind it keeps those the hub relayed (within the hub's one source's rate). The
// baseline is the same pair with the same 128 connections open, each having sent one frame that
// is no packet. Figures, the process's resident set in MB (and beside it what the allocator has
// handed out, `_live_MB`, and holds freed, `_free_MB`): before the flood (after the allocator gave
// back what it caches), its peak, when the last announce was taken, two minutes after (each
// node's store then flushed, as the driver flushes it every hour), once every path expired (the
// driver's own hand-back included), after that once the allocator gave back what it caches, and
// once the flood's connections closed; the tables of both nodes. The paths
// are let expire by running the transport's periodic job under the node lock at the times they
// come due, a week on (then past the ratchets' own age), one second of them a step; the node
// takes the job's reports at its next call from the driver, as it takes the real job's.
#include "bench/memory_support.hpp"
#include "bench/mesh_flood_support.hpp"
#include "bench/mesh_pair_support.hpp"
#include "mesh-std/storage/file_storage.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <malloc.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::morva::bench::record_memory;

constexpr std::size_t ADDRESSES = 128;
constexpr std::uint64_t PER_SECOND = 120;  // asked; the pacer's whole bytes per step make it 73
constexpr auto AFTER_CLOSE = 120s;
constexpr TimeMs DAY_MS = 86400000;
constexpr TimeMs PAST_RATCHETS_MS = 31 * DAY_MS;

// Takes every event either node has for its host.
void drain(bench::MeshNodePair& pair) {
  while (pair.server().events()->try_recv()) {
  }
  while (pair.client().events()->try_recv()) {
  }
}

// Waits `span`, taking the events meanwhile.
void idle(bench::MeshNodePair& pair, Clock::duration span) {
  for (const auto until = Clock::now() + span; Clock::now() < until;) {
    drain(pair);
    std::this_thread::sleep_for(20ms);
  }
}

// What a node holds of the flood, table by table.
void count_tables(benchmark::State& state, const std::string& prefix, MeshNode& node,
                  const std::vector<DestinationHash>& flooded) {
  node.with_node([&](Node& n) {
    const Storage& storage = n.transport().storage();
    const MemoryStorage* memory = memory_tables(storage);
    std::size_t cached = 0;
    std::size_t states = 0;
    std::size_t ratchets = 0;
    for (const DestinationHash& d : flooded) {
      cached += memory->cached_announce(d) != nullptr ? 1 : 0;
      states += memory->path_state(d).has_value() ? 1 : 0;
      ratchets += memory->known_ratchet(d).has_value() ? 1 : 0;
    }
    state.counters[prefix + "paths"] = static_cast<double>(memory->path_entries().size());
    state.counters[prefix + "announces"] = static_cast<double>(memory->announce_destinations().size());
    state.counters[prefix + "cached"] = static_cast<double>(cached);
    state.counters[prefix + "states"] = static_cast<double>(states);
    state.counters[prefix + "rates"] = static_cast<double>(memory->rate_table_entries().size());
    state.counters[prefix + "ratchets"] = static_cast<double>(ratchets);
    state.counters[prefix + "identities"] = static_cast<double>(memory->known_destinations().size());
    // What the two tables kept whole hold: the identities and the packet hashes of the store.
    state.counters[prefix + "identities_MB"] =
        static_cast<double>(memory->known_destinations().held_bytes()) / 1048576.0;
    if (const auto* stored = dynamic_cast<const FileStorage*>(&storage)) {
      const PacketHashSet& hashes = stored->packet_hashes();
      state.counters[prefix + "hashes"] =
          static_cast<double>(hashes.current().size() + hashes.previous().size());
      state.counters[prefix + "hashes_MB"] =
          static_cast<double>(hashes.current().held_bytes() + hashes.previous().held_bytes()) / 1048576.0;
    }
  });
}

// The store's flush, as the driver runs it at its interval (an hour by default).
void flush(MeshNode& node) {
  node.with_node([](Node& n) {
    if (auto* persistent = dynamic_cast<PersistentStorage*>(&n.transport().storage())) persistent->flush();
  });
}

// Runs the node's transport job at the times its paths come due, one second of them a step and
// ten steps a second, until none is left, then once past the ratchets' age. What the job reports
// (the lost paths) the node takes at its next call from the driver, which hands it on as it does
// the real job's.
void expire_paths(MeshNode& node) {
  const TimeMs start = node.with_node([](Node& n) { return n.now_ms(); });
  TimeMs at = start;
  for (;;) {
    const bool more = node.with_node([&](Node& n) {
      const std::optional<TimeMs> due = n.transport().storage().earliest_path_expiry();
      if (!due) return false;
      at = std::max(at + 1000, *due + 1);
      n.transport().tick(at);
      return true;
    });
    if (!more) break;
    std::this_thread::sleep_for(100ms);
  }
  node.with_node([&](Node& n) { n.transport().tick(std::max(at, start + PAST_RATCHETS_MS)); });
}

void BM_MemoryAfterFloodPathsExpire(benchmark::State& state) {
  bench::MeshNodePair pair("floodexpiry", true);
  if (auto failure = pair.setup()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<DestinationHash> flooded;
  // The baseline's connections each send a frame that is no packet, so that the listener keeps
  // them as it keeps the flood's.
  const std::vector<Bytes> streams =
      count == 0
          ? std::vector<Bytes>(ADDRESSES, Bytes{HDLC_FLAG, 0x00, 0x00, HDLC_FLAG})
          : bench::flood_frames(bench::Flood::Announces, count, pair.destination(), ADDRESSES, &flooded);
  std::uint64_t pass_bytes = 0;
  for (const Bytes& stream : streams) pass_bytes += stream.size();
  for (auto _ : state) {
    idle(pair, 2s);
    ::malloc_trim(0);
    (void)::morva::bench::reset_peak();
    record_memory(state, "before");
    const std::uint64_t bytes_per_second = count == 0 ? 1 : PER_SECOND * pass_bytes / count;
    std::optional<bench::Flooder> flooder;
    flooder.emplace(pair.port(), streams, ADDRESSES, 2, 1, bytes_per_second, true);
    if (!flooder->running()) {
      state.SkipWithError("flooder did not connect");
      break;
    }
    const auto started = Clock::now();
    while (flooder->written() < pass_bytes && Clock::now() < started + 600s) idle(pair, 1s);
    // The hub takes what is still on its sockets.
    for (std::uint64_t accepted = ~0ULL;;) {
      const std::uint64_t now_accepted =
          pair.server().with_node([](Node& n) { return n.transport().stats().announces_accepted; });
      if (now_accepted == accepted) break;
      accepted = now_accepted;
      idle(pair, 2s);
    }
    state.counters["flood_s"] = std::chrono::duration<double>(Clock::now() - started).count();
    record_memory(state, "closed");
    count_tables(state, "hub_closed_", pair.server(), flooded);
    count_tables(state, "node_closed_", pair.client(), flooded);
    idle(pair, AFTER_CLOSE);
    flush(pair.server());
    flush(pair.client());
    record_memory(state, "after");
    state.counters["peak_MB"] = static_cast<double>(::morva::bench::status_kb("VmHWM:")) / 1024.0;
    expire_paths(pair.server());
    expire_paths(pair.client());
    idle(pair, 8s);  // past the driver's quiet time before it hands memory back
    record_memory(state, "expired");
    ::malloc_trim(0);
    record_memory(state, "trimmed");
    state.counters["retained_MB"] = state.counters["trimmed_MB"] - state.counters["before_MB"];
    state.counters["trimmed_ratio"] = state.counters["trimmed_MB"] / state.counters["before_MB"];
    state.counters["retained_live_MB"] = state.counters["trimmed_live_MB"] - state.counters["before_live_MB"];
    count_tables(state, "hub_expired_", pair.server(), flooded);
    count_tables(state, "node_expired_", pair.client(), flooded);
    // The flood's connections closed: what is left of the flood beside the remembered identities.
    flooder.reset();
    idle(pair, 8s);
    record_memory(state, "gone");
    ::malloc_trim(0);
    record_memory(state, "gone_trimmed");
    pair.server().with_node([&](Node& n) {
      state.counters["hub_dropped"] = static_cast<double>(n.transport().stats().announce_ingress);
    });
    pair.client().with_node([&](Node& n) {
      state.counters["node_dropped"] = static_cast<double>(n.transport().stats().announce_ingress);
    });
  }
}
BENCHMARK(BM_MemoryAfterFloodPathsExpire)
    ->ArgNames({"announces"})
    ->Arg(0)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace morva::mesh
