// An idle node: an edge with its mesh node, its HTTPS listener, its store and its runtime, with
// nothing to do, beside nothing (the goal of a node with no work is that it sleeps). Alone: the
// edge and no peer. Joined: two such edges in one process joined by a loopback TCP connection,
// each given the other as a peer (primed), neither sending. Each row waits for the start-up to settle, then
// counts over its window how often the process's threads left their cores
// (/proc/self/task/*/status: voluntary and involuntary switches, every thread) and the CPU they
// used. Counters: switches and CPU milliseconds a second of the window, the threads, and the
// switches a second of each kind of thread (by the name it carries). The edges run at the
// defaults (announces every five minutes), unlike the other edge benchmarks' one a second. The
// edges of a row live to the process end: run one row a process (`--benchmark_filter`).
// Holding: the edge alone holding N idle TCP connections it dialled to peers that answer their
// keep-alive probes and send nothing, made at different moments (the peer takes them a few at a
// time), beside the same edge holding none (N = 0).
#include "bench/edge_pair_support.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace morva;
using namespace std::chrono_literals;
using bench::Pair;

const bool QUIET = (spdlog::set_level(spdlog::level::off), true);

// The thread that takes and holds the connections an edge dials, the bench's own.
constexpr const char* HELD_PEERS_THREAD = "held-peers";

struct ThreadCount {
  std::string name;
  std::uint64_t switches = 0;
};

// Every thread of the process by its kernel id: its name and the switches it has made.
std::map<long, ThreadCount> thread_switches() {
  std::map<long, ThreadCount> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (const dirent* entry = ::readdir(tasks)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    ThreadCount count;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) {
        count.name = line.substr(line.find_first_not_of(" \t", 5));
      } else if (line.starts_with("voluntary_ctxt_switches:") ||
                 line.starts_with("nonvoluntary_ctxt_switches:")) {
        count.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    out.emplace(std::stol(entry->d_name), std::move(count));
  }
  ::closedir(tasks);
  return out;
}

double process_cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
}

// The name of a kind of thread: its name without a trailing number.
std::string kind_of(std::string name) {
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-'))
    name.pop_back();
  return name.empty() ? "unnamed" : name;
}

void idle_row(benchmark::State& state, Pair& p) {
  if (!p.ready) {
    state.SkipWithError("the edges did not start (or root each other)");
    return;
  }
  const auto window = std::chrono::seconds(state.range(0));
  std::this_thread::sleep_for(2s);  // the start-up's own work settles
  double switches = 0;
  double cpu = 0;
  double seconds = 0;
  std::size_t threads = 0;
  std::map<std::string, double> by_kind;
  for (auto _ : state) {
    const std::map<long, ThreadCount> before = thread_switches();
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const std::map<long, ThreadCount> after = thread_switches();
    cpu += process_cpu_seconds() - c0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    threads = after.size();
    for (const auto& [tid, count] : after) {
      const auto was = before.find(tid);
      const std::uint64_t made = count.switches - (was == before.end() ? 0 : was->second.switches);
      // The bench's own threads are not the node's: its main thread sleeps through the window,
      // the held peers' listener polls.
      if (tid == ::gettid() || count.name == HELD_PEERS_THREAD) continue;
      switches += static_cast<double>(made);
      by_kind[kind_of(count.name)] += static_cast<double>(made);
    }
  }
  state.counters["switches_per_s"] = switches / seconds;
  state.counters["cpu_ms_per_s"] = 1e3 * cpu / seconds;
  state.counters["threads"] = static_cast<double>(threads);
  for (const auto& [kind, made] : by_kind) state.counters["per_s:" + kind] = made / seconds;
}

void BM_IdleEdgeAlone(benchmark::State& state) {
  static Pair* p = new Pair({.shape = Pair::Shape::Alone, .announce_interval = 300s});
  static const bench::DirRemovedAtExit removed{p->dir};
  idle_row(state, *p);
}
BENCHMARK(BM_IdleEdgeAlone)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A loopback listener whose connections are taken a few at a time (a short backlog, an accept
// every few milliseconds: the rest of the dialers' first tries wait for their SYN to be sent again)
// and then held open, silent, until the process ends.
class HeldPeers {
 public:
  HeldPeers() : port_(bench::free_port()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 16) == 0;
    if (listening_)
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), HELD_PEERS_THREAD);
        for (;;) {
          pollfd p{listener_, POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          const int fd = ::accept(listener_, nullptr, nullptr);
          if (fd >= 0) ++held_;
          std::this_thread::sleep_for(2ms);
        }
      });
  }
  [[nodiscard]] bool listening() const { return listening_; }
  [[nodiscard]] std::size_t held() const { return held_.load(); }
  [[nodiscard]] std::vector<asio::ip::tcp::endpoint> endpoints(std::size_t count) const {
    return std::vector<asio::ip::tcp::endpoint>(
        count, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  }

 private:
  std::uint16_t port_;
  int listener_ = -1;
  bool listening_ = false;
  std::atomic<std::size_t> held_{0};
  std::thread thread_;  // runs to the process end, as the edge does
};

void BM_IdleEdgeHoldingConnections(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(1));
  static HeldPeers* peers = new HeldPeers;
  if (!peers->listening()) {
    state.SkipWithError("no loopback listener for the held connections");
    return;
  }
  static Pair* p =
      new Pair({.shape = Pair::Shape::Alone, .announce_interval = 300s, .dials = peers->endpoints(count)});
  static const bench::DirRemovedAtExit removed{p->dir};
  const auto made_by = std::chrono::steady_clock::now() + 120s;
  while (peers->held() < count && std::chrono::steady_clock::now() < made_by)
    std::this_thread::sleep_for(100ms);
  if (peers->held() < count) {
    state.SkipWithError(
        fmt::format("the edge made {} of its {} connections in 120 s", peers->held(), count).c_str());
    return;
  }
  std::this_thread::sleep_for(5s);  // the last connections' first keep-alive rounds
  idle_row(state, *p);
  state.counters["connections"] = static_cast<double>(count);
}
BENCHMARK(BM_IdleEdgeHoldingConnections)
    ->Args({10, 0})
    ->Args({10, 100})
    ->Args({10, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_IdleEdgesJoined(benchmark::State& state) {
  static Pair* p = new Pair({.shape = Pair::Shape::Joined, .announce_interval = 300s, .primed = true});
  static const bench::DirRemovedAtExit removed{p->dir};
  idle_row(state, *p);
}
BENCHMARK(BM_IdleEdgesJoined)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
