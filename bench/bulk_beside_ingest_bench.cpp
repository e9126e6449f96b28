// What a bulk write on SQLite costs the writers beside it: an ingest thread stores one trace event
// every 2 ms (insert_trace_batch, the store write of every ingest) while the bulk write runs over N
// rows (MORVA_BENCH_ROWS, default 100,000; 10^6 is the size of the bench/README rows). Each bulk
// write is set beside the same work in one transaction (the raw statements, as the store did it
// before its turns: the erasure's deletes, the retention DELETE, the ended-claim UPDATE, and the
// time-to-live and acknowledgement sweeps' read of every due id followed by an UPDATE per id): the
// erasure of one agent's N events, the retention pass over N events, and the queue's time-to-live,
// ended-claim and acknowledgement sweeps over N due envelopes. Counters:
// the longest and the 99th-percentile ingest call while the bulk write ran (ms), the ingest calls
// made, and the process's growth over the bulk write (peak_MB). The "beside_process" rows run the
// erasure and the retention pass in turns with a second ingest, the same calls at the same pace in
// a process of its own (forked, its own connection to the file), beside the ingest thread of the
// bulk writer's process, its baseline: other_longest_ms / other_p99_ms / other_calls are that
// process's, other_over_thread its longest call over the thread's. The "beside_processes/N" rows
// run them beside N such processes at once (0, 2, 8), and "ingest/back_to_back/N" is the ingest
// thread with no pause between calls beside N processes doing the same, for MORVA_BENCH_SECONDS
// (default 30); log_largest_MiB is the largest the log's file grew to meanwhile (sampled every
// millisecond from the file system), log_at_start_MiB its size as the bulk write began. The
// "ingest/after_reader/N" rows run that ingest beside a reader held until writes are refused, and
// measure the log's file after the reader's end (log_after_MiB beside log_bound_MiB).
#include "bench/bench_support.hpp"
#include "bench/memory_support.hpp"
#include "bench/queue_sweep_support.hpp"
#include "persist/engine/grants/trace_erasure.hpp"
#include "persist/engine/maintenance/retention.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"
#include "persist/store/traces/trace_batch_write.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace engine = morva::persist::engine;
namespace records = morva::persist::records;
namespace store = morva::persist::store;
using morva::Timestamp;

namespace {

std::int64_t rows() { return morva::bench::env_count("MORVA_BENCH_ROWS", 100'000, 10); }
std::int64_t rounds() { return morva::bench::env_count("MORVA_BENCH_ROUNDS", 1, 1); }
std::int64_t seconds() { return morva::bench::env_count("MORVA_BENCH_SECONDS", 30, 1); }
const Timestamp NOW = Timestamp::from_unix_seconds(1'900'000'000);
std::string ago(std::int64_t seconds) {
  return store::sqlite_time_text(Timestamp::from_unix_seconds(NOW.unix_seconds() - seconds));
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bulk_beside_ingest_bench: %s\n", what.c_str());
  std::abort();
}

// The scratch store with the raw sides' own statements.
class Store : public morva::bench::SqliteBenchStore {
 public:
  Store() : SqliteBenchStore("bulk_beside_ingest_bench", "morva-beside-bench-") {}

  void fill(const store::testing::BulkSql& sql, const std::vector<std::string>& params) const {
    run(sql.sqlite, params);
  }
  // A script in one transaction (the raw side's single transaction); the rows the last changed.
  std::int64_t in_one_transaction(const std::vector<std::string>& statements,
                                  const std::vector<std::string>& params) const {
    auto conn = backend()->lock();
    if (!conn->execute_script("BEGIN IMMEDIATE")) fail("begin");
    std::int64_t changed = 0;
    for (const std::string& sql : statements) {
      auto stmt = conn->prepare(sql);
      if (!stmt) fail(sql + ": " + stmt.error().message);
      for (int i = 1; i <= stmt->parameter_count(); ++i)
        if (!stmt->bind_text(i, params.at(static_cast<std::size_t>(i - 1)))) fail("bind");
      if (!stmt->step()) fail(sql);
      changed = conn->changes();
    }
    if (!conn->execute_script("COMMIT")) fail("commit");
    return changed;
  }
};

// Never before a retention cutoff.
records::TraceEventRow live_event(int i) { return store::testing::event_beside("live", "kLive", i, NOW); }

// The longest and the 99th percentile of ingest calls (ms).
struct Waits {
  double longest = 0, p99 = 0;
  std::size_t calls = 0;
};
Waits summary(std::vector<double> waits) {
  if (waits.empty()) return {};
  std::sort(waits.begin(), waits.end());
  return {waits.back(), waits[std::min((waits.size() * 99) / 100, waits.size() - 1)], waits.size()};
}

// One ingest call of event `i` on `backend`, its time (ms); a negative time where the write was
// refused for a reader's hold on the log (only where `refusals_taken`).
double ingest_one(const store::SqliteBackend& backend, int i, bool refusals_taken = false) {
  const records::TraceEventRow row = live_event(i);
  const auto start = std::chrono::steady_clock::now();
  if (auto done = store::insert_trace_batch(backend, std::span(&row, 1), {}); !done) {
    if (!refusals_taken || done.error().message().find(store::write_hold::LOG_HELD_MARK) == std::string::npos)
      fail("ingest: " + done.error().message());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The ingest beside one bulk write: each call's time.
class IngestBeside {
 public:
  explicit IngestBeside(const store::SqliteBackend& backend, bool pause = true, bool refusals_taken = false)
      : thread_([this, &backend, pause, refusals_taken] {
          while (!stop_.load()) {
            const double ms = ingest_one(backend, ingested_++, refusals_taken);
            if (ms < 0)
              refused_.fetch_add(1);
            else
              (after_.load() ? waits_after_ : waits_).push_back(ms);
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  // The writes refused for a reader's hold so far.
  [[nodiscard]] int refused() const { return refused_.load(); }
  // From now on its calls' times are counted apart (after_longest_ms).
  void mark() { after_.store(true); }
  // Stops the ingest and reports its calls.
  void report(benchmark::State& state) {
    stop_.store(true);
    thread_.join();
    const Waits w = summary(waits_);
    longest_ = std::max(longest_, w.longest);
    p99_ = std::max(p99_, w.p99);
    state.counters["ingest_longest_ms"] = longest_;
    state.counters["ingest_p99_ms"] = p99_;
    state.counters["ingest_calls"] = static_cast<double>(w.calls);
    if (after_.load()) {
      state.counters["after_longest_ms"] = summary(waits_after_).longest;
      state.counters["after_calls"] = static_cast<double>(waits_after_.size());
    }
  }
  [[nodiscard]] double longest() const { return longest_; }

 private:
  static inline int ingested_ = 0;  // over every round: each event its own thought
  std::atomic<bool> stop_{false};
  std::atomic<bool> after_{false};
  std::atomic<int> refused_{0};
  std::vector<double> waits_, waits_after_;
  double longest_ = 0, p99_ = 0;
  std::thread thread_;
};

// The same ingest in a process of its own, forked from this one before the bulk write, with its
// own backend on the file: a writer of another process. Its calls' times come back through a
// shared mapping.
class ProcessIngest {
 public:
  explicit ProcessIngest(const std::string& path, bool pause = true, bool refusals_taken = false) {
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) fail("mmap");
    shared_ = new (shared) Shared{};
    const int first = 1'000'000'000 + 10'000'000 * rounds_++;  // thoughts of its own
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      auto backend = store::SqliteBackend::open(path);
      if (!backend) ::_exit(2);
      shared_->ready.store(true);
      for (int i = first; !shared_->stop.load(); ++i) {
        const double ms = ingest_one(**backend, i, refusals_taken);
        const std::size_t at = shared_->calls.load();
        if (ms < 0) {
          shared_->refused.fetch_add(1);
        } else if (at < shared_->waits.size()) {
          shared_->waits[at] = ms;
          shared_->calls.store(at + 1);
        }
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      backend->reset();
      ::_exit(0);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shared_->ready.load()) {
      if (std::chrono::steady_clock::now() > until) fail("the other process's backend did not open");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ProcessIngest() { ::munmap(shared_, sizeof(Shared)); }
  ProcessIngest(const ProcessIngest&) = delete;
  ProcessIngest& operator=(const ProcessIngest&) = delete;

  [[nodiscard]] int refused() const { return shared_->refused.load(); }

  Waits stop() {
    shared_->stop.store(true);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("the other process's ingest failed");
    return summary(
        std::vector<double>(shared_->waits.begin(), shared_->waits.begin() + shared_->calls.load()));
  }

 private:
  struct Shared {
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> calls{0};
    std::atomic<int> refused{0};
    std::array<double, 1 << 20> waits{};
  };
  static inline int rounds_ = 0;
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

// The largest size of the log's file while it lives, sampled every millisecond.
class LogWatch {
 public:
  explicit LogWatch(const std::string& path)
      : at_start_(size_of(path + "-wal")), thread_([this, log = path + "-wal"] {
          const auto began = std::chrono::steady_clock::now();
          while (!stop_.load()) {
            std::error_code error;
            const auto size = std::filesystem::file_size(log, error);
            if (!error) largest_ = std::max<std::uintmax_t>(largest_, size);
            if (back_s_ < 0 && (error || size < (16U << 20)))
              back_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~LogWatch() { (void)stop(); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;
  static std::uintmax_t size_of(const std::string& log) {
    std::error_code error;
    const auto size = std::filesystem::file_size(log, error);
    return error ? 0 : size;
  }
  // MiB, as the watch began (a bulk write's fill leaves a long file behind it).
  [[nodiscard]] double at_start() const { return static_cast<double>(at_start_) / (1 << 20); }
  // Seconds from the watch's start until the file was first under 16 MiB (-1: never), once stopped.
  [[nodiscard]] double back_s() const { return back_s_; }
  // MiB.
  double stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    return static_cast<double>(largest_) / (1 << 20);
  }

 private:
  std::atomic<bool> stop_{false};
  std::uintmax_t largest_ = 0;
  std::uintmax_t at_start_ = 0;
  double back_s_ = -1;
  std::thread thread_;
};

// The longest of the other processes' calls, and the largest of their 99th percentiles.
Waits stop_all(std::vector<std::unique_ptr<ProcessIngest>>& processes) {
  Waits out;
  for (auto& process : processes) {
    const Waits w = process->stop();
    out = {std::max(out.longest, w.longest), std::max(out.p99, w.p99), out.calls + w.calls};
  }
  processes.clear();
  return out;
}

struct BulkWrite {
  std::function<void(const Store&)> fill;
  std::function<std::int64_t(const Store&)> turns;  // the store's own call; the rows it changed
  std::function<std::int64_t(const Store&)> raw;    // the same work in one transaction
};

void fill_events(const Store& s) {
  s.fill(store::testing::trace_event_rows(rows()), {"big", "kBig", ago(2 * 86'400)});
  s.fill(store::testing::llm_call_rows(rows()), {"big", ago(2 * 86'400)});
}
void fill_queue(const Store& s, const std::string& status, std::int64_t age) {
  s.run("DELETE FROM edge_outbound_queue");
  s.fill(store::testing::queue_rows(rows()), {"q0", "q1", status, ago(age)});
}
std::shared_ptr<store::OutboundQueue> queue_of(const Store& s) {
  return store::sqlite_outbound_queue(s.backend(), [] { return NOW; });
}

const BulkWrite ERASURE{fill_events,
                        [](const Store& s) {
                          auto r = engine::grants::delete_traces_for_agent_id_hash(s.backend(), "big");
                          return r ? static_cast<std::int64_t>(r->trace_events) : -1;
                        },
                        [](const Store& s) {
                          return s.in_one_transaction(
                              {"DELETE FROM trace_llm_calls WHERE trace_id IN (SELECT DISTINCT trace_id FROM "
                               "trace_events WHERE agent_id_hash = ?1)",
                               "DELETE FROM trace_events WHERE agent_id_hash = ?1"},
                              {"big"});
                        }};

const BulkWrite RETENTION{fill_events,
                          [](const Store& s) {
                            auto r = engine::maintenance::run_retention(s.backend(), NOW);
                            return r && r->size() == 1 ? static_cast<std::int64_t>((*r)[0].rows_deleted) : -1;
                          },
                          [](const Store& s) {
                            return s.run("DELETE FROM trace_events WHERE julianday(ts) < julianday(?1)",
                                         {ago(86'400)});
                          }};

// One of the queue's sweeps over N due envelopes.
BulkWrite sweep_write(const morva::bench::QueueSweep& sweep) {
  return {[&sweep](const Store& s) { fill_queue(s, std::string(sweep.status), sweep.age_seconds); },
          [&sweep](const Store& s) { return (*queue_of(s).*sweep.sweep)().value_or(-1); },
          [&sweep](const Store& s) { return morva::bench::sqlite_sweep_in_one(s, sweep, ago(0)); }};
}
const BulkWrite TTL_SWEEP = sweep_write(morva::bench::TTL_SWEEP);
const BulkWrite CLAIM_SWEEP = sweep_write(morva::bench::CLAIM_SWEEP);
const BulkWrite ACK_SWEEP = sweep_write(morva::bench::ACK_SWEEP);

template <const BulkWrite& WRITE, bool RAW>
void beside_ingest(benchmark::State& state) {
  Store s;
  s.fill(store::testing::key_rows(2), {"q", ""});
  if (&WRITE == &RETENTION &&
      !engine::maintenance::set_retention(s.backend(), "trace_events",
                                          {86'400, "ts", std::nullopt, std::nullopt, 60}))
    fail("set_retention");
  double peak = 0;
  std::unique_ptr<IngestBeside> ingest;
  for (auto _ : state) {
    state.PauseTiming();
    WRITE.fill(s);
    const std::int64_t base = morva::bench::reset_peak();
    ingest = std::make_unique<IngestBeside>(*s.backend());
    state.ResumeTiming();
    const std::int64_t changed = RAW ? WRITE.raw(s) : WRITE.turns(s);
    state.PauseTiming();
    ingest->report(state);
    peak = std::max(peak, static_cast<double>(morva::bench::status_kb("VmHWM:") - base) / 1024.0);
    if (changed != rows()) state.SkipWithError("the bulk write changed another count");
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
  state.counters["rows"] = static_cast<double>(rows());
}

// The bulk write in turns beside the ingest thread and the other process's ingest at once.
template <const BulkWrite& WRITE>
void beside_process(benchmark::State& state) {
  Store s;
  if (&WRITE == &RETENTION &&
      !engine::maintenance::set_retention(s.backend(), "trace_events",
                                          {86'400, "ts", std::nullopt, std::nullopt, 60}))
    fail("set_retention");
  Waits other;
  double thread_longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WRITE.fill(s);
    ProcessIngest process(s.path());
    IngestBeside ingest(*s.backend());
    state.ResumeTiming();
    const std::int64_t changed = WRITE.turns(s);
    state.PauseTiming();
    ingest.report(state);
    thread_longest = std::max(thread_longest, ingest.longest());
    const Waits w = process.stop();
    other = {std::max(other.longest, w.longest), std::max(other.p99, w.p99), w.calls};
    if (changed != rows()) state.SkipWithError("the bulk write changed another count");
    state.ResumeTiming();
  }
  state.counters["other_longest_ms"] = other.longest;
  state.counters["other_p99_ms"] = other.p99;
  state.counters["other_calls"] = static_cast<double>(other.calls);
  state.counters["other_over_thread"] = thread_longest > 0 ? other.longest / thread_longest : 0;
  state.counters["rows"] = static_cast<double>(rows());
}

// The bulk write in turns beside the ingest thread and N other processes' ingests at once.
template <const BulkWrite& WRITE>
void beside_processes(benchmark::State& state) {
  Store s;
  if (&WRITE == &RETENTION &&
      !engine::maintenance::set_retention(s.backend(), "trace_events",
                                          {86'400, "ts", std::nullopt, std::nullopt, 60}))
    fail("set_retention");
  Waits other;
  double thread_longest = 0, log_largest = 0, log_at_start = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WRITE.fill(s);
    std::vector<std::unique_ptr<ProcessIngest>> processes;
    for (std::int64_t i = 0; i < state.range(0); ++i)
      processes.push_back(std::make_unique<ProcessIngest>(s.path()));
    IngestBeside ingest(*s.backend());
    LogWatch log(s.path());
    state.ResumeTiming();
    const std::int64_t changed = WRITE.turns(s);
    state.PauseTiming();
    log_largest = std::max(log_largest, log.stop());
    log_at_start = std::max(log_at_start, log.at_start());
    ingest.report(state);
    thread_longest = std::max(thread_longest, ingest.longest());
    const Waits w = stop_all(processes);
    other = {std::max(other.longest, w.longest), std::max(other.p99, w.p99), w.calls};
    if (changed != rows()) state.SkipWithError("the bulk write changed another count");
    state.ResumeTiming();
  }
  state.counters["other_longest_ms"] = other.longest;
  state.counters["other_p99_ms"] = other.p99;
  state.counters["other_calls"] = static_cast<double>(other.calls);
  state.counters["log_largest_MiB"] = log_largest;
  state.counters["log_at_start_MiB"] = log_at_start;
  state.counters["rows"] = static_cast<double>(rows());
}

// The ingest with no pause between calls, beside N other processes doing the same.
void back_to_back(benchmark::State& state) {
  Store s;
  double log_largest = 0;
  Waits other;
  for (auto _ : state) {
    std::vector<std::unique_ptr<ProcessIngest>> processes;
    for (std::int64_t i = 0; i < state.range(0); ++i)
      processes.push_back(std::make_unique<ProcessIngest>(s.path(), false));
    LogWatch log(s.path());
    IngestBeside ingest(*s.backend(), false);
    std::this_thread::sleep_for(std::chrono::seconds(seconds()));
    ingest.report(state);
    const Waits w = stop_all(processes);
    other = {std::max(other.longest, w.longest), std::max(other.p99, w.p99), w.calls};
    log_largest = std::max(log_largest, log.stop());
  }
  state.counters["other_longest_ms"] = other.longest;
  state.counters["other_calls"] = static_cast<double>(other.calls);
  state.counters["log_largest_MiB"] = log_largest;
}

// The same back-to-back ingest beside N processes, and a reader of another connection that keeps
// one snapshot open until the log reaches its bound (MORVA_BENCH_LOG_LIMIT_MIB, default 256) and
// writes are refused, then ends: log_after_MiB is the largest the log's file grew to after the
// reader's end (for MORVA_BENCH_SECONDS; log_at_end_MiB as it ended), log_back_s how long after it the file
// was first under 16 MiB, after_longest_ms this process's longest call after it, refused the writes refused.
void after_reader(benchmark::State& state) {
  const std::int64_t bound = morva::bench::env_count("MORVA_BENCH_LOG_LIMIT_MIB", 256, 1) << 20;
  ::setenv("MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES", std::to_string(bound).c_str(), 1);
  Store s;
  double log_after = 0, back_s = 0;
  int refused = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<ProcessIngest>> processes;
    for (std::int64_t i = 0; i < state.range(0); ++i)
      processes.push_back(std::make_unique<ProcessIngest>(s.path(), false, true));
    IngestBeside ingest(*s.backend(), false, true);
    auto reader = store::SqliteDb::open(s.path());
    if (!reader || !reader->execute_script("BEGIN; SELECT count(*) FROM trace_events;")) fail("reader");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    const auto any_refused = [&] {
      return ingest.refused() > 0 ||
             std::any_of(processes.begin(), processes.end(), [](const auto& p) { return p->refused() > 0; });
    };
    while (!any_refused()) {
      if (std::chrono::steady_clock::now() > until) fail("no write was refused beside the reader");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["held_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - until).count() + 300;
    LogWatch log(s.path());
    ingest.mark();
    if (!reader->execute_script("COMMIT")) fail("the reader's end");
    std::this_thread::sleep_for(std::chrono::seconds(seconds()));
    log_after = std::max(log_after, log.stop());
    state.counters["log_at_end_MiB"] = log.at_start();
    back_s = std::max(back_s, log.back_s());
    ingest.report(state);
    refused += ingest.refused();
    for (const auto& p : processes) refused += p->refused();
    (void)stop_all(processes);
  }
  state.counters["log_bound_MiB"] = static_cast<double>(bound >> 20);
  state.counters["log_after_MiB"] = log_after;
  state.counters["log_back_s"] = back_s;
  state.counters["refused"] = refused;
}

}  // namespace

BENCHMARK(after_reader)
    ->Name("ingest/after_reader")
    ->Arg(0)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(back_to_back)
    ->Name("ingest/back_to_back")
    ->Arg(0)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(beside_processes<ERASURE>)
    ->Name("erasure/turns_beside_processes")
    ->Arg(0)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_processes<RETENTION>)
    ->Name("retention/turns_beside_processes")
    ->Arg(0)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<ERASURE, false>)
    ->Name("erasure/turns")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<ERASURE, true>)
    ->Name("erasure/raw")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_process<ERASURE>)
    ->Name("erasure/turns_beside_process")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_process<RETENTION>)
    ->Name("retention/turns_beside_process")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<RETENTION, false>)
    ->Name("retention/turns")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<RETENTION, true>)
    ->Name("retention/raw")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<TTL_SWEEP, false>)
    ->Name("ttl_sweep/turns")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<TTL_SWEEP, true>)
    ->Name("ttl_sweep/raw")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<CLAIM_SWEEP, false>)
    ->Name("claim_sweep/turns")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<CLAIM_SWEEP, true>)
    ->Name("claim_sweep/raw")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<ACK_SWEEP, false>)
    ->Name("ack_sweep/turns")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(beside_ingest<ACK_SWEEP, true>)
    ->Name("ack_sweep/raw")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
