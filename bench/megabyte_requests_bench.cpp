// Concurrent opaque requests of a megabyte each way between two edges over the mesh (loopback
// TCP, each edge with its SQLite store and runtime of two workers): on each edge 8 threads each
// send the other 3 requests of 1 MiB in turn with a 60 s time-out, and the receiver answers each
// with its payload reversed. A thread goes on to its next request once its call has returned, as a host's
// does; the call returns by its time-out (and the bridge's grace) whatever its task does, as the Python
// call's wait does. The loaded rows (`busy` > 0) run the same beside that many busy loops for each core the
// process may run on (run it under taskset to share a few): a host that is busy, not broken. Counters:
// answered (of 48), wall_ms (the first call's start to the last call's return), call_max_ms, late (calls
// whose return came past their time-out and grace), task_past_ms (how long past its time-out the longest
// request's own task ran on), cpu_ms (what the edges' threads used, the busy loops' left out: work that grows
// under load is work that feeds on itself), cpu_share (that over the wall time of the cores the process may
// use), loaded_ratio (wall_ms over that of the quiet row), node_thread_ms (what the two mesh nodes' own
// threads used: every link's packets wait for them), probe_max_ms (the slowest of the small requests
// of 1 KiB a ninth thread on each edge sends in turn meanwhile: what a live peer's exchange waits for
// beside the megabytes), and per failure text the count (on stderr).
// MORVA_BENCH_ROUNDS rounds (default 3) a row.
#include "bench/bench_support.hpp"
#include "bench/edge_pair_support.hpp"
#include "edge/send_paths.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace morva;
using namespace morva::edge;
using namespace std::chrono_literals;
using bench::BusyLoops;
using bench::Pair;
using Clock = std::chrono::steady_clock;

// Silent unless MORVA_BENCH_LOG names a level ("debug"): the nodes' own logs, on stderr, to trace a
// loaded row by.
const bool QUIET = [] {
  const char* level = std::getenv("MORVA_BENCH_LOG");
  spdlog::set_level(level != nullptr ? spdlog::level::from_str(level) : spdlog::level::off);
  return true;
}();
constexpr std::uint32_t REVERSE_KIND = 5;
constexpr int THREADS = 8;
constexpr int REQUESTS_EACH = 3;
constexpr std::size_t REQUEST_BYTES = 1 << 20;
constexpr std::chrono::milliseconds TIMEOUT{60'000};
// What the host's bridge waits past a call's time-out for the task's own answer.
constexpr std::chrono::milliseconds GRACE{250};

// MORVA_BENCH_SCATTERED=1: payloads of scattered bytes, which compress to no less than they are, in
// place of a period of 256 bytes (a megabyte sent in a few kilobytes): the transfers a field's
// payloads make.
const bool SCATTERED = bench::env_count("MORVA_BENCH_SCATTERED", 0, 0) != 0;

std::int64_t rounds() { return bench::env_count("MORVA_BENCH_ROUNDS", 3, 1); }

Pair& pair() {
  // Left to the process end: the nodes' threads outlive main.
  static Pair* p = [] {
    auto* made = new Pair({.shape = Pair::Shape::Joined, .announce_interval = 1s});
    if (made->ready)
      for (bench::Side* side : {&made->a, &made->b})
        side->edge->register_opaque_handler(
            REVERSE_KIND, std::make_shared<const OpaqueHandler>([](std::string_view, ByteView payload) {
              return wire::OpaqueResponse{REVERSE_KIND, 200, Bytes(payload.rbegin(), payload.rend())};
            }));
    return made;
  }();
  static const bench::DirRemovedAtExit removed{p->dir};
  return *p;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The CPU seconds the threads named `name` have used so far (from /proc: the nodes' threads are
// the library's own, not the bench's).
double threads_cpu_seconds(std::string_view name) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // The fields after the name's closing parenthesis: utime and stime are the 12th and 13th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
      if (i >= 12) ticks += std::stod(field);
    total += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

struct Round {
  int answered = 0;
  double probe_max_ms = 0;
  int late = 0;
  double wall_ms = 0;
  double call_max_ms = 0;
  double task_past_ms = 0;  // the latest task's end past its call's deadline, 0 when none was
  std::map<std::string, int> failures;
};

Round run_round(Pair& p) {
  // What a request's own task ended with, and when.
  struct Ended {
    std::expected<OpaqueAnswer, EdgeError> answer;
    Clock::time_point at;
  };
  struct Task {
    Clock::time_point deadline;
    Bytes expected;
    std::future<Ended> future;
    bool returned_late = false;
  };
  std::mutex mutex;  // guards round and tasks
  Round round;
  std::vector<Task> tasks;
  const Clock::time_point start = Clock::now();
  // Small requests in turn, from each side, for as long as the megabytes go.
  std::atomic<int> megabyte_threads_left{2 * THREADS};
  std::vector<std::thread> probes;
  for (int side = 0; side < 2; ++side)
    probes.emplace_back([&, side] {
      bench::Side& from = side == 0 ? p.a : p.b;
      const std::string to = side == 0 ? "bob" : "alice";
      Bytes small(1024, static_cast<std::uint8_t>(side));
      while (megabyte_threads_left.load() > 0) {
        const Clock::time_point began = Clock::now();
        auto answered =
            asio::co_spawn(from.runtime->io_context(),
                           send_opaque_request(from.edge, to, REVERSE_KIND, small, TIMEOUT, began + TIMEOUT),
                           asio::use_future)
                .get();
        const double took = ms_between(began, Clock::now());
        std::scoped_lock lock(mutex);
        if (answered) round.probe_max_ms = std::max(round.probe_max_ms, took);
      }
    });
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * THREADS; ++t)
    threads.emplace_back([&, t] {
      // The first THREADS ask bob, the others alice.
      bench::Side& from = t < THREADS ? p.a : p.b;
      const std::string to = t < THREADS ? "bob" : "alice";
      for (int i = 0; i < REQUESTS_EACH; ++i) {
        // Each request its own payload: an identical one to the same recipient would displace it.
        Bytes payload(REQUEST_BYTES);
        const auto salt = static_cast<std::uint32_t>(t * REQUESTS_EACH + i);
        std::uint32_t state = 2463534242u ^ salt;
        for (std::size_t b = 0; b < payload.size(); ++b) {
          if (SCATTERED) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            payload[b] = static_cast<std::uint8_t>(state);
          } else {
            payload[b] = static_cast<std::uint8_t>(b * 7 + salt);
          }
        }
        const Clock::time_point began = Clock::now();
        const Clock::time_point deadline = began + TIMEOUT;
        Bytes expected(payload.rbegin(), payload.rend());
        auto future = asio::co_spawn(
            from.runtime->io_context(),
            [](std::shared_ptr<Edge> edge, std::string to, Bytes payload,
               Clock::time_point deadline) -> Awaitable<Ended> {
              auto answer =
                  co_await send_opaque_request(edge, to, REVERSE_KIND, std::move(payload), TIMEOUT, deadline);
              co_return Ended{std::move(answer), Clock::now()};
            }(from.edge, to, std::move(payload), deadline),
            asio::use_future);
        const bool in_time = future.wait_until(deadline + GRACE) == std::future_status::ready;
        const Clock::time_point returned = Clock::now();
        std::scoped_lock lock(mutex);
        round.call_max_ms = std::max(round.call_max_ms, ms_between(began, returned));
        round.wall_ms = std::max(round.wall_ms, ms_between(start, returned));
        tasks.push_back(Task{deadline, std::move(expected), std::move(future), !in_time});
      }
      megabyte_threads_left.fetch_sub(1);
    });
  for (std::thread& thread : threads) thread.join();
  for (std::thread& probe : probes) probe.join();
  // The tasks left behind by late calls run on: their end, and what they would have said.
  for (Task& task : tasks) {
    auto [answer, ended] = task.future.get();
    round.task_past_ms = std::max(round.task_past_ms, std::max(0.0, ms_between(task.deadline, ended)));
    if (task.returned_late) {
      ++round.late;
      ++round.failures["the call's time-out passed before its task ended"];
    } else if (!answer) {
      ++round.failures[answer.error().message()];
    } else if (answer->status != 200 || answer->payload != task.expected) {
      ++round.failures[fmt::format("a wrong answer, status {}", answer->status)];
    } else {
      ++round.answered;
    }
  }
  return round;
}

// The quiet row's median wall time, once it ran.
std::optional<double>& quiet_wall() {
  static std::optional<double> known;
  return known;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Arg: busy loops for each core the process may run on.
void BM_MegabyteRequests(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ready) {
    state.SkipWithError("the two edges did not root each other");
    return;
  }
  const int per_core = static_cast<int>(state.range(0));
  BusyLoops loops(per_core * bench::usable_cores());
  std::vector<double> wall;
  double answered = 0;
  double late = 0;
  double call_max = 0;
  double task_past = 0;
  std::map<std::string, int> failures;
  double edges_cpu = 0;
  double node_threads_cpu = 0;
  double probe_max = 0;
  for (auto _ : state) {
    const double cpu_before = bench::cpu_seconds() - loops.cpu_seconds();
    const double node_threads_before = threads_cpu_seconds("mesh-node");
    const Round round = run_round(p);
    edges_cpu += bench::cpu_seconds() - loops.cpu_seconds() - cpu_before;
    node_threads_cpu += threads_cpu_seconds("mesh-node") - node_threads_before;
    probe_max = std::max(probe_max, round.probe_max_ms);
    state.SetIterationTime(round.wall_ms / 1000);
    wall.push_back(round.wall_ms);
    answered += round.answered;
    late += round.late;
    call_max = std::max(call_max, round.call_max_ms);
    task_past = std::max(task_past, round.task_past_ms);
    for (const auto& [text, count] : round.failures) failures[text] += count;
  }
  const double n = static_cast<double>(wall.size());
  state.counters["answered"] = answered / n;
  state.counters["late"] = late / n;
  state.counters["wall_ms"] = median(wall);
  state.counters["call_max_ms"] = call_max;
  state.counters["task_past_ms"] = task_past;
  // The edges' work (every thread but the busy loops') and the share of the cores it had.
  state.counters["cpu_ms"] = 1e3 * edges_cpu / n;
  state.counters["node_thread_ms"] = 1e3 * node_threads_cpu / n;
  state.counters["probe_max_ms"] = probe_max;
  state.counters["cpu_share"] = edges_cpu / n / (median(wall) / 1e3 * bench::usable_cores());
  if (per_core == 0) quiet_wall() = median(wall);
  if (per_core > 0 && quiet_wall()) state.counters["loaded_ratio"] = median(wall) / *quiet_wall();
  for (const auto& [text, count] : failures)
    std::fprintf(stderr, "busy %d a core: failed %d of %.0f: %s\n", per_core, count,
                 n * 2 * THREADS * REQUESTS_EACH, text.c_str());
}
// Quiet first: the loaded rows are measured against it.
BENCHMARK(BM_MegabyteRequests)
    ->ArgName("busy_per_core")
    ->Arg(0)
    ->Arg(3)
    ->Arg(7)
    ->Iterations(rounds())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
