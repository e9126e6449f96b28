// Resource transfer throughput between two running mesh nodes (driver, standard TCP interfaces)
// joined over loopback TCP, beside a plain loopback TCP socket pair moving the same bytes in the
// same run. One node pair per size: set up (announce, link) untimed, then one resource per
// iteration, timed from the send until the receiver assembled it and the sender holds its proof;
// 64 KiB to 4 MiB, with the cost per byte beside the throughput.
#include "bench/bench_support.hpp"
#include "bench/mesh_floor_support.hpp"
#include "bench/mesh_pair_support.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace morva::mesh {
namespace {

using bench::MeshNodePair;

void BM_ResourceOverLoopbackTcp(benchmark::State& state) {
  MeshNodePair pair("loopback", false);
  if (auto failure = pair.setup()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  DeterministicRandomSource random(7);
  const Bytes data = random.bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!pair.transfer(data, std::chrono::seconds(60))) {
      state.SkipWithError("transfer did not complete");
      break;
    }
  }
  morva::bench::count_bytes(state);
}
BENCHMARK(BM_ResourceOverLoopbackTcp)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();  // the work runs on the nodes' threads

void BM_RawLoopbackTcp(benchmark::State& state) {
  const auto [writer, reader] = bench::loopback_tcp_pair();
  if (writer < 0 || reader < 0) {
    state.SkipWithError("loopback TCP pair failed");
    return;
  }
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes source(n, 0x5A), target(n);
  constexpr std::size_t CHUNK = 16 << 10;  // stays within the receive buffer, so one thread suffices
  for (auto _ : state) {
    for (std::size_t off = 0; off < n; off += CHUNK) {
      const std::size_t len = std::min(CHUNK, n - off);
      if (::write(writer, source.data() + off, len) != static_cast<ssize_t>(len))
        state.SkipWithError("write");
      std::size_t got = 0;
      while (got < len) {
        const ssize_t r = ::read(reader, target.data() + off + got, len - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
    }
  }
  ::close(writer);
  ::close(reader);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawLoopbackTcp)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace morva::mesh
