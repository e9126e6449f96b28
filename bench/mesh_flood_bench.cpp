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
// frames (or for 30 s). The flood is bounded: its frames are made beforehand and written at most
// FLOOD_PASSES times, to loopback addresses only, and stop with the measurement. A last row
// fills the server's listener with strangers from 250 addresses that each complete a link and
// come back whenever closed (for at most 240 s), beside a client whose identity the server's host
// knows: that client's deliveries, and how many newcomers from fresh addresses get a link and
// keep their place. Another row runs floods one after another as a hostile peer might: malformed
// frames, link requests, strangers whose resources never finish, then announces over 64
// connections left open and idle after it: the deliveries during the announce flood and through
// the minute after, with the log lines the node wrote.
#include "base/log.hpp"
#include "bench/memory_support.hpp"
#include "bench/mesh_flood_support.hpp"
#include "bench/mesh_pair_support.hpp"
#include "mesh-core/framing.hpp"
#include "mesh-core/resource/outgoing.hpp"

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
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using bench::Flood;
using bench::flood_frames;
using bench::FLOOD_PASSES;
using bench::Flooder;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DELIVERIES = 15;
constexpr std::size_t FLOOD_COUNT = 30000;  // frames made for one pass
constexpr auto FLOOD_MEASURE = 30s;

// Whether the server's host takes the resources of every link that reaches it (set by a row).
bool host_takes_every_resource = false;

// Reads and drops both nodes' events for `duration`, as a host keeps reading them.
void drain(MeshNode& a, MeshNode& b, std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    auto event = a.events()->recv(5ms);
    if (event && host_takes_every_resource) {
      if (const auto* established = std::get_if<node_event::LinkEstablished>(&*event))
        (void)a.set_resource_strategy(established->link_id, ResourceStrategy::AcceptAll);
    }
    while (b.events()->try_recv()) {
    }
  }
}

// Lines of INFO and above the process logs, counted on their way to standard error.
class CountedLog final : public ::morva::log::LogBackend {
 public:
  ::morva::log::Severity threshold(std::string_view target) override {
    return ::morva::log::stderr_backend().threshold(target);
  }
  void write(const ::morva::log::LogRecord& record) override {
    if (record.severity >= ::morva::log::Severity::Info) lines.fetch_add(1, std::memory_order_relaxed);
    ::morva::log::stderr_backend().write(record);
  }
  std::atomic<std::uint64_t> lines{0};
};

CountedLog& counted_log() {
  static CountedLog* backend = [] {
    auto* made = new CountedLog;  // kept for the life of the process's logging
    ::morva::log::install_backend(*made);
    return made;
  }();
  return *backend;
}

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
  [[nodiscard]] const std::array<std::uint8_t, 64>& destination_keys() const {
    return nodes_.destination_keys();
  }
  [[nodiscard]] const LinkId& link() const { return nodes_.link(); }
  MeshNode& server() { return nodes_.server(); }
  MeshNode& client() { return nodes_.client(); }

 private:
  bench::MeshNodePair nodes_{"flood", true};
};

struct Deliveries {
  double median = 0;
  double slowest = 0;
  std::size_t count = 0;
  std::size_t failed = 0;
};

// At least DELIVERIES deliveries 20 ms apart, and under a flood as many as it takes for the
// flooder to write one whole pass of its frames, or for FLOOD_MEASURE when the server leaves
// most of the pass in the flooder's sockets.
std::optional<Deliveries> measure(Pair& pair, ByteView data, const Flooder* flooder = nullptr,
                                  std::uint64_t pass_bytes = 0) {
  std::vector<double> seconds;
  const auto give_up = Clock::now() + FLOOD_MEASURE;
  while (seconds.size() < DELIVERIES || (flooder != nullptr && flooder->written() < pass_bytes &&
                                         seconds.size() < 5000 && Clock::now() < give_up)) {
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

// A connection from `source` that completes a link to a destination as any node can, by hand:
// its request, the server's proof checked against the destination's key, its RTT packet. It
// sends nothing more (the link only holds the connection's place), or with `advertise` the
// advertisement of a 256 KiB resource whose parts it never sends.
class StrangerLink {
 public:
  explicit StrangerLink(std::string source, bool advertise = false)
      : source_(std::move(source)), advertise_(advertise) {}
  StrangerLink(StrangerLink&& other) noexcept
      : source_(std::move(other.source_)),
        advertise_(other.advertise_),
        fd_(std::exchange(other.fd_, -1)),
        link_(std::move(other.link_)),
        established_(other.established_) {}
  StrangerLink(const StrangerLink&) = delete;
  StrangerLink& operator=(const StrangerLink&) = delete;
  StrangerLink& operator=(StrangerLink&&) = delete;
  ~StrangerLink() { close(); }

  // Connects and sends a fresh request; false when the connection failed.
  bool start(std::uint16_t port, const DestinationHash& destination, const Key32& ed25519,
             RandomSource& random) {
    close();
    fd_ = bench::connect_from(source_, port);
    if (fd_ < 0) return false;
    link_ = Link::new_initiator(destination, random);
    if (!link_->set_destination_keys(ed25519)) {
      close();
      return false;
    }
    Bytes framed;
    hdlc_encode(link_->build_link_request(std::nullopt, 0, std::nullopt), framed);
    if (::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(framed.size())) {
      close();
      return false;
    }
    return true;
  }

  // Takes what arrived and answers the proof; false once the server closed the connection.
  bool read(RandomSource& random) {
    std::uint8_t buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (got < 0) return true;
    for (const Bytes& frame : decoder_.feed(ByteView(buffer, static_cast<std::size_t>(got)))) {
      auto packet = Packet::unpack(frame);
      if (!packet || established_ || packet->packet_type != PacketType::Proof ||
          packet->destination_hash != link_->link_id.as_destination())
        continue;
      if (!link_->handle_proof(packet->data.as_slice())) continue;
      auto rtt = link_->build_rtt_packet(random, 0.001);
      if (!rtt) continue;
      Bytes framed;
      hdlc_encode(*rtt, framed);
      (void)::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      established_ = true;
      if (advertise_) advertise(random);
    }
    return true;
  }

  // The advertisement of a resource that never comes.
  void advertise(RandomSource& random) {
    OutgoingResourceOptions options;
    options.compress = false;
    const Bytes data = random.bytes(256 * 1024);
    auto resource = OutgoingResource::create(*link_->derived_key, data, options, link_->mdu(), random, 0);
    if (!resource) return;
    auto packet = link_->build_data_packet(resource->packed_advertisement,
                                           static_cast<std::uint8_t>(PacketContext::ResourceAdv), random);
    if (!packet) return;
    Bytes framed;
    hdlc_encode(*packet, framed);
    (void)::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    established_ = false;
    decoder_.reset();
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool established() const { return established_; }

 private:
  std::string source_;
  bool advertise_ = false;
  int fd_ = -1;
  std::optional<Link> link_;
  HdlcDecoder decoder_;
  bool established_ = false;
};

// Strangers from `addresses` addresses (127.0.`block`.1 on), one connection each, that complete a
// link as soon as they are connected (and with `advertise` advertise a resource they never send)
// and connect again whenever the server closes them, from a child process, until stopped or for
// STRANGERS_LONGEST at most.
class Strangers {
 public:
  static constexpr auto STRANGERS_LONGEST = 240s;

  Strangers(std::uint16_t port, std::size_t addresses, const DestinationHash& destination,
            const Key32& ed25519, std::size_t block = 1, bool advertise = false) {
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    shared_ = new (shared) Shared{};
    pid_ = ::fork();
    if (pid_ != 0) return;
    DeterministicRandomSource random(5);
    std::vector<StrangerLink> links;
    for (std::size_t i = 0; i < addresses; ++i)
      links.emplace_back(fmt::format("127.0.{}.{}", block + i / 250, 1 + i % 250), advertise);
    const auto until = Clock::now() + STRANGERS_LONGEST;
    std::vector<pollfd> polls;
    while (!shared_->stop && Clock::now() < until) {
      polls.clear();
      std::uint64_t established = 0;
      for (StrangerLink& link : links) {
        if (link.fd() < 0 && link.start(port, destination, ed25519, random)) ++shared_->connections;
        polls.push_back(pollfd{link.fd(), POLLIN, 0});
        established += link.established() ? 1 : 0;
      }
      shared_->established = established;
      (void)::poll(polls.data(), polls.size(), 20);
      for (std::size_t i = 0; i < links.size(); ++i)
        if (polls[i].fd >= 0 && polls[i].revents != 0 && !links[i].read(random)) links[i].close();
    }
    ::_exit(0);
  }
  ~Strangers() {
    if (shared_ != nullptr) shared_->stop = true;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
  }
  Strangers(const Strangers&) = delete;
  Strangers& operator=(const Strangers&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }
  // Links the strangers hold now, and connections they opened in all.
  [[nodiscard]] std::uint64_t established() const { return shared_->established; }
  [[nodiscard]] std::uint64_t connections() const { return shared_->connections; }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> established{0};
    std::atomic<std::uint64_t> connections{0};
  };
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

// The listener's places under strangers from 250 addresses that each complete a link and come
// back whenever they are closed, beside the client of the pair, whose link's identity the server's
// host knows (a registered peer): the known peer's deliveries, and five newcomers from fresh
// addresses, each completing a link of its own: how many are served within 5 s and how many
// still hold their place 5 s after the last.
void BM_PlacesUnderLinkedStrangers(benchmark::State& state) {
  const auto addresses = static_cast<std::size_t>(state.range(0));
  Pair pair;
  if (auto failure = pair.setup()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  const MeshIdentity client_identity = pair.client().with_node([](Node& n) { return n.identity(); });
  const Hash16 client_hash = client_identity.identity_hash();
  pair.server().with_node([&](Node& n) {
    n.set_identified_link_strategy([client_hash](const Hash16& hash) -> std::optional<ResourceStrategy> {
      if (hash == client_hash) return ResourceStrategy::AcceptAll;
      return std::nullopt;
    });
  });
  if (!pair.client().identify_link(pair.link(), client_identity)) {
    state.SkipWithError("identify failed");
    return;
  }
  Key32 ed25519{};
  std::copy_n(pair.destination_keys().begin() + 32, 32, ed25519.begin());
  DeterministicRandomSource random(7);
  const Bytes data = random.bytes(1024);
  for (auto _ : state) {
    drain(pair.server(), pair.client(), 500ms);
    const auto baseline = measure(pair, data);
    if (!baseline) {
      state.SkipWithError("baseline delivery failed");
      break;
    }
    state.counters["idle_cores"] = cores_while_draining(pair.server(), pair.client(), 5s);
    const std::int64_t idle_kb = ::morva::bench::reset_peak();
    {
      Strangers strangers(pair.port(), addresses, pair.destination(), ed25519);
      if (!strangers.running()) {
        state.SkipWithError("strangers did not start");
        break;
      }
      const double cpu = ::morva::bench::cpu_seconds();
      const auto started = Clock::now();
      // The places full of the strangers' links, and their turnover under way.
      const auto filled_by = Clock::now() + 30s;
      while (strangers.connections() < addresses && Clock::now() < filled_by)
        drain(pair.server(), pair.client(), 100ms);
      drain(pair.server(), pair.client(), 3s);
      state.counters["strangers_linked"] = static_cast<double>(strangers.established());
      const auto held = measure(pair, data);
      std::size_t served = 0;
      std::vector<StrangerLink> newcomers;
      DeterministicRandomSource newcomer_random(9);
      for (int i = 0; i < 5; ++i) {
        StrangerLink& newcomer = newcomers.emplace_back(fmt::format("127.0.200.{}", 1 + i));
        if (!newcomer.start(pair.port(), pair.destination(), ed25519, newcomer_random)) continue;
        const auto by = Clock::now() + 5s;
        while (!newcomer.established() && newcomer.fd() >= 0 && Clock::now() < by) {
          pollfd p{newcomer.fd(), POLLIN, 0};
          if (::poll(&p, 1, 20) > 0 && !newcomer.read(newcomer_random)) newcomer.close();
          while (pair.server().events()->try_recv() || pair.client().events()->try_recv()) {
          }
        }
        served += newcomer.established() ? 1 : 0;
      }
      drain(pair.server(), pair.client(), 5s);
      std::size_t kept = 0;
      for (StrangerLink& newcomer : newcomers) {
        if (newcomer.fd() < 0) continue;
        pollfd p{newcomer.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && !newcomer.read(newcomer_random)) continue;
        kept += newcomer.established() ? 1 : 0;
      }
      state.counters["flood_cores"] = (::morva::bench::cpu_seconds() - cpu) /
                                      std::chrono::duration<double>(Clock::now() - started).count();
      state.counters["baseline_s"] = baseline->median;
      state.counters["flooded_s"] = held ? held->median : -1;
      state.counters["flooded_max_s"] = held ? held->slowest : -1;
      state.counters["newcomers_served"] = static_cast<double>(served);
      state.counters["newcomers_kept"] = static_cast<double>(kept);
      state.counters["stranger_connections"] = static_cast<double>(strangers.connections());
    }
    state.counters["idle_rss_MB"] = static_cast<double>(idle_kb) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmHWM:")) / 1024.0;
    drain(pair.server(), pair.client(), 50s);
    state.counters["after_cores"] = cores_while_draining(pair.server(), pair.client(), 10s);
    state.counters["after_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmRSS:")) / 1024.0;
  }
}
BENCHMARK(BM_PlacesUnderLinkedStrangers)
    ->ArgNames({"addresses"})
    ->Args({250})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr std::uint64_t ANNOUNCES_PER_SECOND = 120;
constexpr auto ANNOUNCE_FLOOD = 90s;

// Deliveries one a second for `duration`, each timed (a failed one counted beside them).
std::optional<Deliveries> measure_for(Pair& pair, ByteView data, std::chrono::seconds duration) {
  std::vector<double> seconds;
  std::size_t failed = 0;
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    const auto started = Clock::now();
    auto taken = pair.deliver(data);
    if (!taken) {
      ++failed;
      continue;
    }
    seconds.push_back(*taken);
    const auto next = started + 1s;
    if (next > Clock::now())
      drain(pair.server(), pair.client(),
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()));
  }
  if (seconds.empty()) return std::nullopt;
  std::sort(seconds.begin(), seconds.end());
  return Deliveries{seconds[seconds.size() / 2], seconds.back(), seconds.size(), failed};
}

// Writes one pass of `streams` from `addresses` addresses from 127.0.0.`first` on, and waits for
// the server to read it (for 30 s at most); the connections close after.
void flood_once(Pair& pair, const std::vector<Bytes>& streams, std::size_t addresses, std::size_t first) {
  std::uint64_t pass_bytes = 0;
  for (const Bytes& stream : streams) pass_bytes += stream.size();
  Flooder flooder(pair.port(), streams, addresses, first, 1);
  const auto give_up = Clock::now() + FLOOD_MEASURE;
  while (flooder.running() && flooder.written() < pass_bytes && Clock::now() < give_up)
    drain(pair.server(), pair.client(), 100ms);
  drain(pair.server(), pair.client(), 1s);
}

// One flood after another, as a hostile peer tries them: 20,000 malformed frames over 8
// connections from 8 addresses, 30,000 link requests the same way from 8 others, 32 strangers from
// addresses of their own that link and advertise resources they never send (they stay), and then
// announces of fresh identities over 64 connections from 8 addresses more, 120 a second for 90 s
// (within the ingress rates, so that the listener keeps the connections and the node the paths
// they give), whose connections read what the server sends them and stay open and idle once the
// flood has ended. Timed: the deliveries of the pair's
// client during the announce flood and through the minute after it (one a second each); the
// cores, the resident set, the paths and the log lines (INFO and above) of each part.
void BM_DeliveryAfterFloods(benchmark::State& state) {
  CountedLog& log = counted_log();
  Pair pair;
  if (auto failure = pair.setup()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  host_takes_every_resource = true;
  const std::vector<Bytes> malformed = flood_frames(Flood::Malformed, 20000, pair.destination(), 8);
  const std::vector<Bytes> requests = flood_frames(Flood::LinkRequests, FLOOD_COUNT, pair.destination(), 8);
  const std::vector<Bytes> announces = flood_frames(Flood::Announces, FLOOD_COUNT, pair.destination(), 64);
  std::uint64_t announce_bytes = 0;
  for (const Bytes& stream : announces) announce_bytes += stream.size();
  Key32 ed25519{};
  std::copy_n(pair.destination_keys().begin() + 32, 32, ed25519.begin());
  DeterministicRandomSource random(7);
  const Bytes data = random.bytes(1024);
  const auto paths = [&] {
    return pair.server().with_node(
        [](Node& node) { return static_cast<double>(node.transport().storage().path_entries().size()); });
  };
  for (auto _ : state) {
    const auto baseline = measure(pair, data);
    if (!baseline) {
      state.SkipWithError("baseline delivery failed");
      break;
    }
    state.counters["baseline_s"] = baseline->median;
    state.counters["idle_cores"] = cores_while_draining(pair.server(), pair.client(), 5s);
    const std::int64_t idle_kb = ::morva::bench::reset_peak();
    const std::uint64_t lines_before = log.lines.load();
    flood_once(pair, malformed, 8, 30);
    flood_once(pair, requests, 8, 40);
    Strangers strangers(pair.port(), 32, pair.destination(), ed25519, 3, true);
    if (!strangers.running()) {
      state.SkipWithError("strangers did not start");
      break;
    }
    drain(pair.server(), pair.client(), 5s);
    state.counters["strangers_linked"] = static_cast<double>(strangers.established());
    const std::uint64_t lines_at_announces = log.lines.load();
    {
      Flooder flooder(pair.port(), announces, 8, 2, 1, ANNOUNCES_PER_SECOND * announce_bytes / FLOOD_COUNT,
                      true);
      if (!flooder.running()) {
        state.SkipWithError("flooder did not connect");
        break;
      }
      const double cpu = ::morva::bench::cpu_seconds();
      const auto started = Clock::now();
      const auto flooded = measure_for(pair, data, ANNOUNCE_FLOOD);
      if (!flooded) {
        state.SkipWithError("delivery under the announce flood failed");
        break;
      }
      flooder.stop_writing();  // the flood is over; its connections stay, idle
      state.counters["flood_cores"] = (::morva::bench::cpu_seconds() - cpu) /
                                      std::chrono::duration<double>(Clock::now() - started).count();
      state.counters["flooded_s"] = flooded->median;
      state.counters["flooded_max_s"] = flooded->slowest;
      state.counters["flooded_failed"] = static_cast<double>(flooded->failed);
      state.counters["flood_MB"] = static_cast<double>(flooder.written()) / 1e6;
      state.counters["flood_paths"] = paths();
      state.counters["flood_lines"] = static_cast<double>(log.lines.load() - lines_before);
      const std::uint64_t lines_after = log.lines.load();
      const double after_cpu = ::morva::bench::cpu_seconds();
      const auto after_started = Clock::now();
      const auto after = measure_for(pair, data, 60s);
      if (!after) {
        state.SkipWithError("delivery after the announce flood failed");
        break;
      }
      state.counters["after_s"] = after->median;
      state.counters["after_max_s"] = after->slowest;
      state.counters["after_failed"] = static_cast<double>(after->failed);
      state.counters["after_cores"] = (::morva::bench::cpu_seconds() - after_cpu) /
                                      std::chrono::duration<double>(Clock::now() - after_started).count();
      state.counters["after_lines"] = static_cast<double>(log.lines.load() - lines_after);
      state.counters["announce_lines"] = static_cast<double>(lines_after - lines_at_announces);
      state.counters["after_paths"] = paths();
      state.counters["after_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmRSS:")) / 1024.0;
    }
    state.counters["idle_rss_MB"] = static_cast<double>(idle_kb) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(::morva::bench::status_kb("VmHWM:")) / 1024.0;
    // The idle connections gone: what their close costs.
    const std::uint64_t lines_at_close = log.lines.load();
    drain(pair.server(), pair.client(), 10s);
    state.counters["close_lines"] = static_cast<double>(log.lines.load() - lines_at_close);
    state.counters["closed_cores"] = cores_while_draining(pair.server(), pair.client(), 10s);
  }
  host_takes_every_resource = false;
  pair.server().with_node(
      [&](Node& node) { state.counters["links"] = static_cast<double>(node.links().size()); });
}
BENCHMARK(BM_DeliveryAfterFloods)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morva::mesh
