// Resource transfer throughput between two mesh node cores joined in memory, beside the raw
// ceilings of the same run: memcpy and a Unix socket pair moving the same number of bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>

#include "mesh-core/node/node.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/transport/memory_storage.hpp"

namespace morva::mesh {
namespace {

// Two node cores, interface 1 of each joined to the other; frames delivered in order.
class Pair {
 public:
  Pair() {
    for (int i = 0; i < 2; ++i) {
      NodeSettings settings;
      settings.identity = MeshIdentity::generate(random_);
      nodes_[i] = std::make_unique<Node>(std::move(settings), std::make_unique<MemoryStorage>(),
                                         [this] { return now_; }, std::make_unique<DeterministicRandomSource>(10 + i));
    }
    const std::vector<std::string> aspects{"bench"};
    auto destination = Destination::create(MeshIdentity::generate(random_), DestinationDirection::In,
                                           DestinationType::Single, "bench", aspects);
    const DestinationHash hash = destination->destination_hash;
    const auto keys = destination->identity->public_key_bytes();
    nodes_[1]->register_destination(std::move(*destination));
    absorb(1, std::move(*nodes_[1]->announce(hash, {})));
    run();
    auto opened = nodes_[0]->open_link(hash, keys);
    link_ = opened.link_id;
    absorb(0, std::move(opened.output));
    run();
    nodes_[1]->link_exact(link_)->link.resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
  }

  // Sends `data` from node 0 to node 1; true once node 1 assembled it.
  bool transfer(ByteView data) {
    ResourceSendOptions options;
    options.compress = false;
    auto started = nodes_[0]->send_resource(link_, data, options);
    if (!started) return false;
    completed_ = false;
    absorb(0, std::move(started->second));
    run();
    return completed_;
  }

 private:
  void absorb(int from, NodeOutput output) {
    for (NodeEvent& e : output.events) {
      if (auto* done = std::get_if<node_event::ResourceCompleted>(&e); done && !done->is_sender) completed_ = true;
    }
    for (Action& a : output.actions) {
      Bytes bytes = std::visit([](auto& k) { return std::move(k.bytes); }, a.kind);
      frames_.push_back({1 - from, std::move(bytes)});
    }
  }
  void run() {
    while (!frames_.empty()) {
      auto [to, bytes] = std::move(frames_.front());
      frames_.pop_front();
      absorb(to, nodes_[to]->handle_packet(1, bytes));
    }
  }

  DeterministicRandomSource random_{99};
  std::unique_ptr<Node> nodes_[2];
  std::deque<std::pair<int, Bytes>> frames_;
  LinkId link_;
  TimeMs now_ = 100000;
  bool completed_ = false;
};

void BM_ResourceTransferTwoNodes(benchmark::State& state) {
  Pair pair;
  DeterministicRandomSource random(7);
  const Bytes data = random.bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!pair.transfer(data)) state.SkipWithError("transfer did not complete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ResourceTransferTwoNodes)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_RawMemcpy(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes source(n, 0x5A), target(n);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), n);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawMemcpy)->Arg(64 << 10)->Arg(1 << 20);

void BM_RawSocketPair(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes source(n, 0x5A), target(n);
  constexpr std::size_t CHUNK = 32 << 10;
  for (auto _ : state) {
    for (std::size_t off = 0; off < n; off += CHUNK) {
      const std::size_t len = std::min(CHUNK, n - off);
      if (::write(fds[0], source.data() + off, len) != static_cast<ssize_t>(len)) state.SkipWithError("write");
      std::size_t got = 0;
      while (got < len) {
        const ssize_t r = ::read(fds[1], target.data() + off + got, len - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawSocketPair)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace morva::mesh
