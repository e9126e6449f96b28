// Sends between two steady edges joined only through two relays, each relay a process of its own
// (a mesh node forwarding for others, one TCP listener both edges dial), while the relays are
// churned one at a time every 10 to 20 s: killed and started again 3 s later on the same port and
// identity, or frozen (SIGSTOP) for 8 s or for 45 s, whose connections stay up. The baseline is the same two
// edges and relays with no churn. Each send is the mesh transport's own (`MeshTransport::send`, as
// the dispatcher calls it), one at a time, tried again at once until delivered; what is reported
// is the time from its first try to its delivery: p50, p99 and the longest, in seconds, and the
// tries that failed. The edges announce every 300 s, as in the field: a path lost between
// announces is found again only by asking for it.
//
// The mesh rows: six relays in a ring (each dials the next), one edge on relay 0 and the other on
// relay 3, so that two ways of three relays each join them; one relay of either way at a time
// (1, 2, 4, 5 in turn) is frozen for 45 s every 10 to 20 s, mid-path for the edges, which see
// only their own relays answering. The baseline is the same ring left alone.
//
//   taskset -c 8-11 build/release/bench/mesh_relay_churn_bench
//   MORVA_BENCH_SECONDS (default 120): how long each row sends.
#include "bench/edge_pair_support.hpp"
#include "edge/send_paths.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/interfaces/spawners.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace morva::bench {
namespace {

using edge::Awaitable;
using edge::TransportSendOutcome;

// A relay's process: started by this program with "--relay <port> <dir> [<port it dials>...]".
int run_relay(std::uint16_t port, const std::string& dir, const std::vector<std::uint16_t>& dials) {
  mesh::NodeBuilder builder;
  builder.storage_path(dir).enable_transport(true);
  builder.add_tcp_server("127.0.0.1", port);
  for (std::uint16_t dial : dials) builder.add_tcp_client("127.0.0.1", dial);
  auto node = builder.build();
  if (!node) return 2;
  if (!(*node)->start(mesh::standard_interface_spawners())) return 3;
  for (;;) (void)(*node)->events()->recv(std::chrono::seconds(1));  // drained, unread
}

class Relay {
 public:
  Relay(std::uint16_t port, std::filesystem::path dir, std::vector<std::uint16_t> dials = {})
      : port_(port), dir_(std::move(dir)), dials_(std::move(dials)) {
    start();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    if (pid_ > 0) kill_now();
  }

  void start() {
    const std::string self = "/proc/self/exe";
    const std::string port = std::to_string(port_);
    const std::string dir = dir_.string();
    std::vector<std::string> dials;
    for (std::uint16_t dial : dials_) dials.push_back(std::to_string(dial));
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--relay"),
                            const_cast<char*>(port.c_str()), const_cast<char*>(dir.c_str())};
    for (std::string& dial : dials) argv.push_back(dial.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void freeze() const { ::kill(pid_, SIGSTOP); }
  void thaw() const { ::kill(pid_, SIGCONT); }
  [[nodiscard]] asio::ip::tcp::endpoint endpoint() const {
    return {asio::ip::make_address("127.0.0.1"), port_};
  }

 private:
  std::uint16_t port_;
  std::filesystem::path dir_;
  std::vector<std::uint16_t> dials_;
  pid_t pid_ = -1;
};

// A long freeze outlasts a send's 30 s wait for its link: the send must find another path.
enum class Churn : std::uint8_t {
  None = 0,
  KillRestart = 1,
  Freeze = 2,
  LongFreeze = 3,
  MeshNone = 4,
  MeshLongFreeze = 5
};
constexpr std::size_t MESH_RELAYS = 6;

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> sorted, double q) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void BM_RelayChurn(benchmark::State& state) {
  const auto churn = static_cast<Churn>(state.range(0));
  const char* set = std::getenv("MORVA_BENCH_SECONDS");
  const auto run_for = std::chrono::seconds(set != nullptr ? std::max(10, std::atoi(set)) : 120);
  const std::filesystem::path dir = Pair::fresh_dir();
  std::filesystem::create_directories(dir);
  const bool mesh = churn == Churn::MeshNone || churn == Churn::MeshLongFreeze;
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<std::size_t> churned;  // the relays churned, in turn
  if (mesh) {
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < MESH_RELAYS; ++i) ports.push_back(free_port());
    for (std::size_t i = 0; i < MESH_RELAYS; ++i)
      relays.push_back(std::make_unique<Relay>(ports[i], dir / fmt::format("relay{}", i),
                                               std::vector<std::uint16_t>{ports[(i + 1) % MESH_RELAYS]}));
    churned = {1, 4, 2, 5};
  } else {
    for (int i = 0; i < 2; ++i)
      relays.push_back(std::make_unique<Relay>(free_port(), dir / fmt::format("relay{}", i)));
    churned = {0, 1};
  }
  std::this_thread::sleep_for(mesh ? 3s : 1s);  // their listeners (and the ring) up before the edges dial
  // Left to the process end: the nodes' threads outlive the row.
  Pair::Options options{.shape = Pair::Shape::Joined, .announce_interval = 300s, .primed = true};
  if (mesh) {
    options.via = {relays[0]->endpoint()};
    options.via_b = {relays[3]->endpoint()};
  } else {
    options.via = {relays[0]->endpoint(), relays[1]->endpoint()};
  }
  auto* p = new Pair(std::move(options));
  // Both directories go at exit, after the nodes' last writes.
  static std::list<DirRemovedAtExit> removed;  // made in place: a copy's end would remove them now
  removed.emplace_back(dir);
  removed.emplace_back(p->dir);
  if (!p->ready) {
    state.SkipWithError("the two edges did not start");
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread churner([&] {
      std::mt19937 random(7);
      std::size_t next = 0;
      const auto wait = [&](std::chrono::milliseconds ms) {
        for (auto until = std::chrono::steady_clock::now() + ms;
             !done && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(50ms);
      };
      while (!done && churn != Churn::None && churn != Churn::MeshNone) {
        wait(std::chrono::milliseconds(10000 + random() % 10000));
        if (done) break;
        Relay& r = *relays[churned[next++ % churned.size()]];
        if (churn == Churn::KillRestart) {
          r.kill_now();
          std::this_thread::sleep_for(3s);
          r.start();
        } else {
          r.freeze();
          std::this_thread::sleep_for(churn == Churn::Freeze ? 8s : 45s);
          r.thaw();
        }
      }
    });
    // Open loop: a send every 250 ms whatever the earlier ones are doing, as rows arrive, so that
    // a stall counts once for every send it holds up.
    // Shared with the sends: one still out at the end keeps it.
    struct Tally {
      std::mutex lock;  // guards took and failed_tries
      std::vector<double> took;
      std::uint64_t failed_tries = 0;
      std::atomic<int> out{0};
    };
    auto tally = std::make_shared<Tally>();
    const auto one = [mesh = p->a.mesh](std::shared_ptr<Tally> tally, Bytes bytes) -> Awaitable<void> {
      const auto t0 = std::chrono::steady_clock::now();
      std::uint64_t failed = 0;
      for (;;) {
        auto sent = co_await mesh->send("bob", bytes);
        if (sent && sent->kind == TransportSendOutcome::Kind::Delivered) break;
        ++failed;
      }
      std::scoped_lock guard(tally->lock);
      tally->took.push_back(seconds_of(std::chrono::steady_clock::now() - t0));
      tally->failed_tries += failed;
      --tally->out;
    };
    const auto end = std::chrono::steady_clock::now() + run_for;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      auto sealed = edge::seal_envelope(
          *p->a.edge, edge::wire::MessageType::OpaqueEvent, "bob",
          json::to_value(edge::wire::OpaqueEvent{1, Bytes(256, static_cast<std::uint8_t>(i))}));
      if (!sealed) break;
      ++tally->out;
      asio::co_spawn(p->a.runtime->io_context(), one(tally, std::move(sealed->bytes)), asio::detached);
      std::this_thread::sleep_for(250ms);
    }
    done = true;
    for (auto until = std::chrono::steady_clock::now() + 300s;
         tally->out > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    std::scoped_lock guard(tally->lock);
    const std::vector<double>& took = tally->took;
    const std::uint64_t failed_tries = tally->failed_tries;
    state.counters["unfinished"] = tally->out.load();
    churner.join();
    state.counters["sends"] = static_cast<double>(took.size());
    state.counters["failed_tries"] = static_cast<double>(failed_tries);
    state.counters["p50_s"] = percentile(took, 0.50);
    state.counters["p99_s"] = percentile(took, 0.99);
    state.counters["max_s"] = took.empty() ? 0 : *std::max_element(took.begin(), took.end());
  }
  relays.clear();
}

BENCHMARK(BM_RelayChurn)
    ->ArgName("churn")
    ->Arg(static_cast<int>(Churn::None))
    ->Arg(static_cast<int>(Churn::KillRestart))
    ->Arg(static_cast<int>(Churn::Freeze))
    ->Arg(static_cast<int>(Churn::LongFreeze))
    ->Arg(static_cast<int>(Churn::MeshNone))
    ->Arg(static_cast<int>(Churn::MeshLongFreeze))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace morva::bench

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--relay") {
    std::vector<std::uint16_t> dials;
    for (int i = 4; i < argc; ++i) dials.push_back(static_cast<std::uint16_t>(std::atoi(argv[i])));
    return morva::bench::run_relay(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], dials);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
