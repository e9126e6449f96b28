// Legitimate delivery under a hostile peer: two mesh nodes (driver, standard TCP interfaces)
// joined over loopback TCP, the server forwarding for others, while connections to the server's
// listener flood it with announces of fresh identities or with link requests to the server's
// destination (claiming one hop, or the longest path there is), from one connection or from
// many over 8 or 120 source addresses. One delivery is a 1 KiB resource over an established link,
// timed from the send until the server assembled it and the client holds its proof. The
// baseline is the same delivery on the same pair with no flood, measured first in the same run;
// the figures are the median and the slowest delivery in seconds and the median's ratio to the
// baseline's, and the process's resident set and cores before, during and a minute after.
// Under a flood the deliveries go on until the flooders have written one whole pass of their
// frames. The flood is bounded: its frames are made beforehand and written at most FLOOD_PASSES
// times, to loopback addresses only, and stop with the measurement.
#include "bench/memory_support.hpp"
#include "bench/mesh_pair_support.hpp"
#include "mesh-core/framing.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <expected>
#include <malloc.h>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DELIVERIES = 15;
constexpr int FLOOD_PASSES = 20;
constexpr std::size_t FLOOD_COUNT = 30000;  // frames made for one pass

// Reads and drops both nodes' events for `duration`, as a host keeps reading them.
void drain(MeshNode& a, MeshNode& b, std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    (void)a.events()->recv(5ms);
    while (b.events()->try_recv()) {
    }
  }
}

enum class Flood : std::int64_t { Announces = 1, LinkRequests = 2, FarLinkRequests = 3 };

// The flood's frames, HDLC-framed back to back and dealt round robin to `connections` streams:
// announces of `count` fresh identities, or `count` link requests to `target` under fresh keys.
std::vector<Bytes> flood_frames(Flood kind, std::size_t count, const DestinationHash& target,
                                std::size_t connections) {
  DeterministicRandomSource random(99);
  const std::vector<std::string> aspects{"flood"};
  std::vector<Bytes> streams(connections);
  Bytes framed;
  for (std::size_t i = 0; i < count; ++i) {
    MeshIdentity identity = MeshIdentity::generate(random);
    std::expected<Bytes, PacketError> bytes;
    if (kind == Flood::Announces) {
      auto destination = Destination::create(std::move(identity), DestinationDirection::In,
                                             DestinationType::Single, "flood", aspects);
      auto packet = destination->announce(1000 + i, {}, random);
      if (!packet) continue;
      bytes = packet->pack_to_vec();
    } else {
      const auto keys = identity.public_key_bytes();
      Packet request;
      request.packet_type = PacketType::LinkRequest;
      request.destination_type = DestinationType::Single;
      request.destination_hash = target;
      request.hops = kind == Flood::FarLinkRequests ? 255 : 0;
      request.data = PacketData(Bytes(keys.begin(), keys.end()));
      bytes = request.pack_to_vec();
    }
    if (!bytes) continue;
    hdlc_encode(*bytes, framed);
    Bytes& stream = streams[i % connections];
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  return streams;
}

// Writes each stream to the loopback port over a connection of its own (from 127.0.0.1 alone, or
// spread over `addresses` addresses from 127.0.0.2 on when there are that many connections) up to
// FLOOD_PASSES times, until stopped. The writing is
// done by a child process, so the figures of this process are the nodes' alone; the child only
// makes system calls on what was made before the fork.
class Flooder {
 public:
  Flooder(std::uint16_t port, const std::vector<Bytes>& streams, std::size_t addresses) : streams_(streams) {
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    shared_ = new (shared) Shared{};
    const bool spread = streams.size() >= addresses;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      polls_.push_back(pollfd{fd, POLLOUT, 0});
      sockaddr_in local{};
      local.sin_family = AF_INET;
      const std::string source = spread ? fmt::format("127.0.0.{}", 2 + i % addresses) : "127.0.0.1";
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return;
      }
    }
    at_.assign(streams.size(), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      write_passes();
      ::_exit(0);
    }
  }
  ~Flooder() {
    if (shared_ != nullptr) shared_->stop = true;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    for (const pollfd& p : polls_)
      if (p.fd >= 0) ::close(p.fd);
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] std::uint64_t written() const { return shared_->written; }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> written{0};
  };

  void write_passes() {
    for (int pass = 0; pass < FLOOD_PASSES && !shared_->stop; ++pass) {
      std::fill(at_.begin(), at_.end(), 0);
      bool left = true;
      while (left && !shared_->stop) {
        left = false;
        for (std::size_t i = 0; i < streams_.size(); ++i) {
          const Bytes& stream = streams_[i];
          if (at_[i] >= stream.size()) continue;
          const ssize_t n =
              ::send(polls_[i].fd, stream.data() + at_[i],
                     std::min<std::size_t>(65536, stream.size() - at_[i]), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            at_[i] += static_cast<std::size_t>(n);
            shared_->written += static_cast<std::uint64_t>(n);
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            at_[i] = stream.size();
          }
          left = left || at_[i] < stream.size();
        }
        if (left) (void)::poll(polls_.data(), polls_.size(), 100);
      }
    }
  }

  const std::vector<Bytes>& streams_;
  Shared* shared_ = nullptr;
  std::vector<pollfd> polls_;
  std::vector<std::size_t> at_;
  pid_t pid_ = -1;
};

// The pair under test: a forwarding server, so announces of others are what it handles.
class Pair {
 public:
  std::optional<std::string> setup() { return nodes_.setup(); }

  // Seconds from the send until both ends concluded; none on failure.
  std::optional<double> deliver(ByteView data) {
    const auto started = Clock::now();
    if (!nodes_.transfer(data, std::chrono::seconds(120))) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  [[nodiscard]] std::uint16_t port() const { return nodes_.port(); }
  [[nodiscard]] const DestinationHash& destination() const { return nodes_.destination(); }
  MeshNode& server() { return nodes_.server(); }
  MeshNode& client() { return nodes_.client(); }

 private:
  bench::MeshNodePair nodes_{"flood", true};
};

struct Deliveries {
  double median = 0;
  double slowest = 0;
  std::size_t count = 0;
};

// At least DELIVERIES deliveries 20 ms apart, and under a flood as many as it takes for the
// flooder to write one whole pass of its frames.
std::optional<Deliveries> measure(Pair& pair, ByteView data, const Flooder* flooder = nullptr,
                                  std::uint64_t pass_bytes = 0) {
  std::vector<double> seconds;
  while (seconds.size() < DELIVERIES ||
         (flooder != nullptr && flooder->written() < pass_bytes && seconds.size() < 5000)) {
    auto taken = pair.deliver(data);
    if (!taken) return std::nullopt;
    seconds.push_back(*taken);
    drain(pair.server(), pair.client(), 20ms);
  }
  std::sort(seconds.begin(), seconds.end());
  return Deliveries{seconds[seconds.size() / 2], seconds.back(), seconds.size()};
}

// The cores the process used while the host read events for `duration`.
double cores_while_draining(MeshNode& a, MeshNode& b, std::chrono::milliseconds duration) {
  const double cpu = ::morva::bench::cpu_seconds();
  const auto started = Clock::now();
  drain(a, b, duration);
  return (::morva::bench::cpu_seconds() - cpu) /
         std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_DeliveryUnderFlood(benchmark::State& state) {
  const auto kind = static_cast<Flood>(state.range(0));
  const auto connections = static_cast<std::size_t>(state.range(1));
  const auto addresses = static_cast<std::size_t>(state.range(2));
  Pair pair;
  if (auto failure = pair.setup()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  const std::size_t count = kind == Flood::FarLinkRequests ? 40000 : FLOOD_COUNT;
  const std::vector<Bytes> streams = flood_frames(kind, count, pair.destination(), connections);
  std::uint64_t pass_bytes = 0;
  for (const Bytes& stream : streams) pass_bytes += stream.size();
  DeterministicRandomSource random(7);
  const Bytes data = random.bytes(1024);
  for (auto _ : state) {
    const auto baseline = measure(pair, data);
    if (!baseline) {
      state.SkipWithError("baseline delivery failed");
      break;
    }
    state.counters["idle_cores"] = cores_while_draining(pair.server(), pair.client(), 5s);
    const std::int64_t idle_kb = ::morva::bench::reset_peak();
    double flood_cores = 0;
    {
      Flooder flooder(pair.port(), streams, addresses);
      if (!flooder.running()) {
        state.SkipWithError("flooder did not connect");
        break;
      }
      const double cpu = ::morva::bench::cpu_seconds();
      const auto started = Clock::now();
      drain(pair.server(), pair.client(), 500ms);  // the flood under way before the first delivery
      const auto flooded = measure(pair, data, &flooder, pass_bytes);
      if (!flooded) {
        state.SkipWithError("delivery under flood failed");
        break;
      }
      flood_cores = (::morva::bench::cpu_seconds() - cpu) /
                    std::chrono::duration<double>(Clock::now() - started).count();
      state.counters["baseline_s"] = baseline->median;
      state.counters["flooded_s"] = flooded->median;
      state.counters["flooded_max_s"] = flooded->slowest;
      state.counters["ratio"] = flooded->median / baseline->median;
      state.counters["flood_MB"] = static_cast<double>(flooder.written()) / 1e6;
      state.counters["deliveries"] = static_cast<double>(flooded->count);
    }
    // The flooders gone: where the process stands a minute later (cores over its last 10 s).
    state.counters["flood_cores"] = flood_cores;
    state.counters["idle_rss_MB"] = static_cast<double>(idle_kb) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmHWM:")) / 1024.0;
    drain(pair.server(), pair.client(), 50s);
    state.counters["after_cores"] = cores_while_draining(pair.server(), pair.client(), 10s);
    state.counters["after_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmRSS:")) / 1024.0;
    // What is still held, not only cached by the allocator.
    ::malloc_trim(0);
    state.counters["trimmed_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmRSS:")) / 1024.0;
  }
  pair.server().with_node([&](Node& node) {
    const TransportStats& stats = node.transport().stats();
    state.counters["dropped"] =
        static_cast<double>(kind == Flood::Announces ? stats.announce_ingress : stats.link_request_ingress);
    state.counters["paths"] = static_cast<double>(node.transport().storage().path_entries().size());
    state.counters["links"] = static_cast<double>(node.links().size());
  });
}
BENCHMARK(BM_DeliveryUnderFlood)
    ->ArgNames({"flood", "connections", "addresses"})
    ->Args({static_cast<std::int64_t>(Flood::Announces), 1, 8})
    ->Args({static_cast<std::int64_t>(Flood::LinkRequests), 1, 8})
    ->Args({static_cast<std::int64_t>(Flood::Announces), 64, 8})
    ->Args({static_cast<std::int64_t>(Flood::FarLinkRequests), 8, 8})
    ->Args({static_cast<std::int64_t>(Flood::Announces), 250, 120})
    ->Args({static_cast<std::int64_t>(Flood::LinkRequests), 250, 120})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace morva::mesh
