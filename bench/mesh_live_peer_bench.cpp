// The live peer beside an announce flood: two mesh nodes (driver, standard TCP interfaces) joined
// over loopback TCP, the server forwarding for others, the client linked to a destination of the
// server. One event is a 64-byte packet on that link, timed from the client's send until the
// server's host holds it; the client announces its ten destinations together once a second, as a
// node does what it serves. The flood: announces of 30,000 fresh identities over 64 connections from
// 8 loopback addresses (or of 20,000 over one connection from each of 128 or 250 addresses, a
// host's flood from many), written as fast as the server reads them (one pass, or 30 s), or 120 or
// 200 a second for 90 s (each address within its own ingress rate, the flooders reading what the
// server sends them, so that the listener keeps the connections and the node the paths they bring;
// at 200 past the total rate, which the live peer's announces then meet spent), the connections
// closed after. The baseline is the same events on the same pair with no flood,
// measured first in the same run. Figures: the median and slowest event during the flood and in
// the two minutes after the close, in seconds, the medians' ratios to the baseline's; the
// process's resident set before the flood, at its peak, two minutes after the close, and after
// that once the allocator gave back what it caches (what is still held). A second row holds the
// listener's places with connections from 128 addresses, 8 each, that send one announce when
// connected and nothing after and connect again whenever closed, beside a stranger from 127.0.0.1
// that frames every 5 s without a link (framing for 10 s before the flood): whether that stranger
// kept its place over the 60 s of the flood (and when it lost it), the flood's connections, and
// the live peer's events meanwhile. A last run of the first row has a starved host: the server's
// host takes one event every 20 ms (a host short of CPU), baseline and flood alike.
#include "bench/memory_support.hpp"
#include "bench/mesh_flood_support.hpp"
#include "bench/mesh_pair_support.hpp"
#include "mesh-std/storage/file_storage.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <malloc.h>
#include <optional>
#include <thread>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FLOOD_COUNT = 30000;
constexpr std::size_t CONNECTIONS = 64;
constexpr std::size_t ADDRESSES = 8;
using bench::AFTER_CLOSE;
using bench::Events;
using bench::FLOOD_LONGEST;
using bench::PACED_FLOOD;

// The live peer's own destinations, announced together once a second as a node announces what
// it serves (well within its own ingress rates, not within a total a flood has spent).
constexpr std::size_t OWN_DESTINATIONS = 10;
constexpr auto OWN_ANNOUNCES_EVERY = 1s;

std::vector<DestinationHash> serve_destinations(MeshNode& node) {
  DeterministicRandomSource random(31);
  const std::vector<std::string> aspects{"own"};
  std::vector<DestinationHash> hashes;
  for (std::size_t i = 0; i < OWN_DESTINATIONS; ++i) {
    auto destination = Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                           DestinationType::Single, "livepeer", aspects);
    hashes.push_back(destination->destination_hash);
    node.register_destination(std::move(*destination));
  }
  return hashes;
}

// The next event the server's host takes: at once, or, for a host short of CPU (`pause` given),
// one after each pause.
std::optional<NodeEvent> next_taken(MeshNode& server, std::chrono::milliseconds pause,
                                    std::chrono::milliseconds wait) {
  if (pause == 0ms) return server.events()->recv(wait);
  std::this_thread::sleep_for(std::min(pause, wait));
  return server.events()->try_recv();
}

// Events `every` apart until `done` says so, the client announcing `own` meanwhile; none when
// one never arrived.
template <typename Done>
std::optional<Events> measure(bench::MeshNodePair& pair, const std::vector<DestinationHash>& own,
                              std::chrono::milliseconds every, std::chrono::milliseconds host_pause,
                              Done done) {
  std::vector<double> seconds;
  std::uint32_t sequence = 0;
  auto next_announces = Clock::now();
  while (!done(seconds.size())) {
    if (Clock::now() >= next_announces) {
      for (const DestinationHash& hash : own) (void)pair.client().announce(hash);
      next_announces += OWN_ANNOUNCES_EVERY;
    }
    Bytes data(64, 0);
    ++sequence;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&sequence), sizeof sequence, data.begin());
    const auto started = Clock::now();
    if (!pair.client().send_link_data(pair.link(), data)) return std::nullopt;
    bool arrived = false;
    for (const auto give_up = started + 60s; !arrived && Clock::now() < give_up;) {
      const std::optional<NodeEvent> event = next_taken(pair.server(), host_pause, 50ms);
      const auto* received = event ? std::get_if<node_event::LinkDataReceived>(&*event) : nullptr;
      arrived = received != nullptr && received->data == data;
    }
    if (!arrived) return std::nullopt;
    seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    const auto next = started + every;
    while (Clock::now() < next) {
      (void)next_taken(pair.server(), host_pause, 5ms);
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
  const std::vector<DestinationHash> own = serve_destinations(pair.client());
  const auto count = static_cast<std::size_t>(state.range(2));
  const auto addresses = static_cast<std::size_t>(state.range(3));
  const std::size_t connections = std::max(CONNECTIONS, addresses);
  const std::vector<Bytes> streams =
      bench::flood_frames(bench::Flood::Announces, count, pair.destination(), connections);
  std::uint64_t pass_bytes = 0;
  for (const Bytes& stream : streams) pass_bytes += stream.size();
  const std::chrono::milliseconds host_pause(state.range(1));
  for (auto _ : state) {
    const auto baseline = measure(pair, own, 50ms, host_pause, [](std::size_t n) { return n >= 40; });
    if (!baseline) {
      state.SkipWithError("baseline event lost");
      break;
    }
    const std::int64_t idle_kb = ::morva::bench::reset_peak();
    {
      const auto per_second = static_cast<std::uint64_t>(state.range(0));
      bench::Flooder flooder(pair.port(), streams, addresses, 2, 1, per_second * pass_bytes / count,
                             per_second != 0);
      if (!flooder.running()) {
        state.SkipWithError("flooder did not connect");
        break;
      }
      const auto give_up = Clock::now() + (per_second == 0 ? FLOOD_LONGEST : PACED_FLOOD);
      const auto flooded = measure(pair, own, 50ms, host_pause, [&](std::size_t n) {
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
      state.counters["flood_paths"] = pair.server().with_node(
          [](Node& node) { return static_cast<double>(node.transport().storage().path_entries().size()); });
      state.counters["flood_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmRSS:")) / 1024.0;
    }
    const auto closed_until = Clock::now() + AFTER_CLOSE;
    const auto after =
        measure(pair, own, 250ms, host_pause, [&](std::size_t) { return Clock::now() >= closed_until; });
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
    // What the node remembers of the flood after it: identities (held once, the store's file
    // made from them) and packet hashes, each bounded.
    if (const auto* stored = dynamic_cast<const FileStorage*>(&node.transport().storage())) {
      state.counters["identities"] = static_cast<double>(stored->memory().known_destinations().size());
    }
  });
}
// The flood over the link's own connection: the client, as a relay would, hands on announces of
// fresh identities over the connection its link's packets use, `burst` at once and then
// `per_second` a second for RELAYED_FLOOD, while it sends its events. Within the source's rates
// (128 at once, 32 a second) none is dropped, each costing the server its signature check; past
// them the server drops what is over: 2,000 at once (what of them the client's queue takes), or
// 200 a second for the whole minute (a relay passing on a flood, or a peer flooding beside a link
// of its own).
void BM_LivePeerBesideAnnouncesOnItsConnection(benchmark::State& state) {
  constexpr auto RELAYED_FLOOD = 60s;
  bench::MeshNodePair pair("livepeerrelay", true);
  if (auto failure = pair.setup()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  const auto burst = static_cast<std::size_t>(state.range(0));
  const auto per_second = static_cast<std::size_t>(state.range(1));
  const std::vector<Bytes> announces =
      bench::announce_packets(burst + per_second * static_cast<std::size_t>(RELAYED_FLOOD / 1s), 77);
  for (auto _ : state) {
    const auto baseline = measure(pair, {}, 50ms, 0ms, [](std::size_t n) { return n >= 40; });
    if (!baseline) {
      state.SkipWithError("baseline event lost");
      break;
    }
    const TransportStats before = pair.server().with_node([](Node& n) { return n.transport().stats(); });
    std::size_t handed = 0;
    const auto hand_on = [&](std::size_t count) {
      pair.client().with_node([&](Node& n) {
        for (; count > 0 && handed < announces.size(); --count) n.transport().broadcast(announces[handed++]);
      });
    };
    hand_on(burst);
    const auto started = Clock::now();
    auto next_second = started + 1s;
    const auto flooded = measure(pair, {}, 50ms, 0ms, [&](std::size_t n) {
      if (Clock::now() >= next_second) {
        hand_on(per_second);
        next_second += 1s;
      }
      return n >= 20 && Clock::now() >= started + RELAYED_FLOOD;
    });
    if (!flooded) {
      state.SkipWithError("event lost under the flood");
      break;
    }
    const TransportStats after = pair.server().with_node([](Node& n) { return n.transport().stats(); });
    state.counters["baseline_s"] = baseline->median;
    state.counters["baseline_max_s"] = baseline->slowest;
    state.counters["flooded_s"] = flooded->median;
    state.counters["flooded_max_s"] = flooded->slowest;
    state.counters["flooded_ratio"] = flooded->median / baseline->median;
    state.counters["handed_on"] = static_cast<double>(handed);
    state.counters["accepted"] = static_cast<double>(after.announces_accepted - before.announces_accepted);
    state.counters["dropped"] = static_cast<double>(after.announce_ingress - before.announce_ingress);
  }
}
BENCHMARK(BM_LivePeerBesideAnnouncesOnItsConnection)
    ->ArgNames({"burst", "per_second"})
    ->Args({128, 30})
    ->Args({2000, 0})
    ->Args({128, 200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_LivePeerBesideAnnounceFlood)
    ->ArgNames({"per_second", "host_pause_ms", "announces", "addresses"})
    ->Args({0, 0, FLOOD_COUNT, ADDRESSES})
    ->Args({120, 0, FLOOD_COUNT, ADDRESSES})
    ->Args({200, 0, FLOOD_COUNT, ADDRESSES})
    ->Args({0, 20, FLOOD_COUNT, ADDRESSES})
    ->Args({0, 0, 20000, 128})
    ->Args({0, 0, 20000, 250})
    ->Args({120, 0, 20000, 250})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whether the server closed `fd` (end of stream or an error), reading what it sent.
bool closed(int fd) {
  std::uint8_t scratch[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0) continue;
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Connections from `addresses` addresses (127.0.3.1 on), `each` an address, each sending its
// frame when connected and nothing after, connected again whenever the server closes it, from a
// child process until destroyed.
class HeldPlaces {
 public:
  HeldPlaces(std::uint16_t port, std::size_t addresses, std::size_t each, const std::vector<Bytes>& frames) {
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    shared_ = new (shared) Shared{};
    pid_ = ::fork();
    if (pid_ != 0) return;
    std::vector<std::pair<std::string, int>> held;
    for (std::size_t a = 0; a < addresses; ++a)
      for (std::size_t c = 0; c < each; ++c) held.emplace_back(fmt::format("127.0.3.{}", 1 + a), -1);
    std::size_t next_frame = 0;
    while (!shared_->stop) {
      for (auto& [source, fd] : held) {
        if (fd >= 0 && !closed(fd)) continue;
        if (fd >= 0) ::close(fd);
        fd = bench::connect_from(source, port);
        if (fd < 0) continue;
        ++shared_->connections;
        const Bytes& frame = frames[next_frame++ % frames.size()];
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(5ms);
    }
    for (auto& [source, fd] : held)
      if (fd >= 0) ::close(fd);
    ::_exit(0);
  }
  ~HeldPlaces() {
    if (shared_ != nullptr) shared_->stop = true;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
  }
  HeldPlaces(const HeldPlaces&) = delete;
  HeldPlaces& operator=(const HeldPlaces&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] std::uint64_t connections() const { return shared_->connections; }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> connections{0};
  };
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

// A stranger from 127.0.0.1 that frames every 5 s without a link, from a thread, until destroyed:
// when the server closed its connection, if it did.
class SteadyFramer {
 public:
  explicit SteadyFramer(std::uint16_t port)
      : fd_(bench::connect_from("127.0.0.1", port)), thread_([this] {
          const Bytes frame{HDLC_FLAG, 0x00, 0x00, HDLC_FLAG};
          auto next = Clock::now();
          while (!stop_ && fd_ >= 0) {
            if (closed(fd_)) {
              closed_at_ = Clock::now().time_since_epoch().count();
              return;
            }
            if (Clock::now() >= next) {
              (void)::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
              next += 5s;
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~SteadyFramer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SteadyFramer(const SteadyFramer&) = delete;
  SteadyFramer& operator=(const SteadyFramer&) = delete;
  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  [[nodiscard]] std::optional<Clock::time_point> closed_at() const {
    const Clock::rep at = closed_at_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> closed_at_{0};
  std::thread thread_;
};

void BM_SteadyStrangerBesideHeldPlaces(benchmark::State& state) {
  bench::MeshNodePair pair("heldplaces", true);
  if (auto failure = pair.setup()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  const std::vector<DestinationHash> own = serve_destinations(pair.client());
  const std::vector<Bytes> frames =
      bench::flood_frames(bench::Flood::Announces, 4096, pair.destination(), 4096);
  for (auto _ : state) {
    const auto baseline = measure(pair, own, 50ms, 0ms, [](std::size_t n) { return n >= 40; });
    if (!baseline) {
      state.SkipWithError("baseline event lost");
      break;
    }
    {
      SteadyFramer framer(pair.port());
      if (!framer.connected()) {
        state.SkipWithError("framer did not connect");
        break;
      }
      std::this_thread::sleep_for(10s);
      const auto flood_started = Clock::now();
      HeldPlaces flood(pair.port(), 128, 8, frames);
      if (!flood.running()) {
        state.SkipWithError("flood did not start");
        break;
      }
      const auto until = flood_started + 60s;
      const auto during = measure(pair, own, 100ms, 0ms, [&](std::size_t) { return Clock::now() >= until; });
      if (!during) {
        state.SkipWithError("event lost beside the flood");
        break;
      }
      state.counters["baseline_s"] = baseline->median;
      state.counters["flooded_s"] = during->median;
      state.counters["flooded_max_s"] = during->slowest;
      state.counters["flood_connections"] = static_cast<double>(flood.connections());
      const std::optional<Clock::time_point> lost = framer.closed_at();
      state.counters["framer_kept"] = lost ? 0 : 1;
      if (lost)
        state.counters["framer_lost_after_s"] = std::chrono::duration<double>(*lost - flood_started).count();
    }
  }
}
BENCHMARK(BM_SteadyStrangerBesideHeldPlaces)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morva::mesh
