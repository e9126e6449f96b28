// The live peer beside an announce flood: two mesh nodes (driver, standard TCP interfaces) joined
// over loopback TCP, the server forwarding for others, the client linked to a destination of the
// server. One event is a 64-byte packet on that link, timed from the client's send until the
// server's host holds it. The flood: announces of 30,000 fresh identities over 64 connections from
// 8 loopback addresses, written as fast as the server reads them (one pass, or 30 s), the
// connections closed after. The baseline is the same events on the same pair with no flood,
// measured first in the same run. Figures: the median and slowest event during the flood and in
// the two minutes after the close, in seconds, the medians' ratios to the baseline's; the
// process's resident set before the flood, at its peak, two minutes after the close, and after
// that once the allocator gave back what it caches (what is still held).
#include "bench/memory_support.hpp"
#include "bench/mesh_flood_support.hpp"
#include "bench/mesh_pair_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <optional>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FLOOD_COUNT = 30000;
constexpr std::size_t CONNECTIONS = 64;
constexpr std::size_t ADDRESSES = 8;
constexpr auto FLOOD_LONGEST = 30s;
constexpr auto AFTER_CLOSE = 120s;

struct Events {
  double median = 0;
  double slowest = 0;
  std::size_t count = 0;
};

// Events `every` apart until `done` says so; none when one never arrived.
template <typename Done>
std::optional<Events> measure(bench::MeshNodePair& pair, std::chrono::milliseconds every, Done done) {
  std::vector<double> seconds;
  std::uint32_t sequence = 0;
  while (!done(seconds.size())) {
    Bytes data(64, 0);
    ++sequence;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&sequence), sizeof sequence, data.begin());
    const auto started = Clock::now();
    if (!pair.client().send_link_data(pair.link(), data)) return std::nullopt;
    const auto same = [&](const node_event::LinkDataReceived& e) { return e.data == data; };
    if (!bench::wait_for<node_event::LinkDataReceived>(pair.server(), same, 60000ms)) return std::nullopt;
    seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    const auto next = started + every;
    while (Clock::now() < next) {
      (void)pair.server().events()->recv(5ms);
      while (pair.client().events()->try_recv()) {
      }
    }
  }
  if (seconds.empty()) return std::nullopt;
  std::sort(seconds.begin(), seconds.end());
  return Events{seconds[seconds.size() / 2], seconds.back(), seconds.size()};
}

void BM_LivePeerBesideAnnounceFlood(benchmark::State& state) {
  bench::MeshNodePair pair("livepeer", true);
  if (auto failure = pair.setup()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  const std::vector<Bytes> streams =
      bench::flood_frames(bench::Flood::Announces, FLOOD_COUNT, pair.destination(), CONNECTIONS);
  std::uint64_t pass_bytes = 0;
  for (const Bytes& stream : streams) pass_bytes += stream.size();
  for (auto _ : state) {
    const auto baseline = measure(pair, 50ms, [](std::size_t n) { return n >= 40; });
    if (!baseline) {
      state.SkipWithError("baseline event lost");
      break;
    }
    const std::int64_t idle_kb = ::morva::bench::reset_peak();
    {
      bench::Flooder flooder(pair.port(), streams, ADDRESSES, 2, 1);
      if (!flooder.running()) {
        state.SkipWithError("flooder did not connect");
        break;
      }
      const auto give_up = Clock::now() + FLOOD_LONGEST;
      const auto flooded = measure(pair, 50ms, [&](std::size_t n) {
        return n >= 20 && (flooder.written() >= pass_bytes || Clock::now() >= give_up);
      });
      if (!flooded) {
        state.SkipWithError("event lost under the flood");
        break;
      }
      state.counters["flooded_s"] = flooded->median;
      state.counters["flooded_max_s"] = flooded->slowest;
      state.counters["flooded_ratio"] = flooded->median / baseline->median;
      state.counters["flood_MB"] = static_cast<double>(flooder.written()) / 1e6;
    }
    const auto closed_until = Clock::now() + AFTER_CLOSE;
    const auto after = measure(pair, 250ms, [&](std::size_t) { return Clock::now() >= closed_until; });
    if (!after) {
      state.SkipWithError("event lost after the flood");
      break;
    }
    state.counters["baseline_s"] = baseline->median;
    state.counters["after_s"] = after->median;
    state.counters["after_max_s"] = after->slowest;
    state.counters["after_ratio"] = after->median / baseline->median;
    state.counters["idle_rss_MB"] = static_cast<double>(idle_kb) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmHWM:")) / 1024.0;
    state.counters["after_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmRSS:")) / 1024.0;
    ::malloc_trim(0);
    state.counters["trimmed_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmRSS:")) / 1024.0;
  }
  pair.server().with_node([&](Node& node) {
    state.counters["dropped"] = static_cast<double>(node.transport().stats().announce_ingress);
    state.counters["paths"] = static_cast<double>(node.transport().storage().path_entries().size());
  });
}
BENCHMARK(BM_LivePeerBesideAnnounceFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morva::mesh
