// The SQLite queue's time-to-live and acknowledgement sweeps over N due envelopes
// (MORVA_BENCH_ROWS, default 100,000; the bench/README rows are at 10^5 and 10^6), and over as
// many that share one enqueue time and are none of them due, each beside one
// set-based UPDATE of the same rows in the same run: the store's sweep goes in bounded turns, each
// turn's rows in one statement, so that a concurrent write waits under a second; the UPDATE is
// one statement and one transaction over them all. Rows are put back outside the timing. SQLite
// WAL file in a scratch directory opened the way the backend opens one.
#include "bench/bench_support.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace store = morva::persist::store;

namespace {

std::int64_t rows() { return morva::bench::env_count("MORVA_BENCH_ROWS", 100'000, 10); }
std::int64_t rounds() { return morva::bench::env_count("MORVA_BENCH_ROUNDS", 3, 1); }
const morva::Timestamp NOW = morva::Timestamp::from_unix_seconds(1'900'000'000);
std::string ago(std::int64_t seconds) {
  return store::sqlite_time_text(morva::Timestamp::from_unix_seconds(NOW.unix_seconds() - seconds));
}

struct SetSweep {
  std::string_view status;   // of every row filled
  std::int64_t age_seconds;  // how long before now each row was enqueued or delivered
  store::QueueResult<std::int64_t> (store::OutboundQueue::*sweep)();
  std::string_view update;  // ?1 now, and with `retries` ?2 now plus the retry's minute
  bool retries;
  bool due = true;  // every row is due; else none is (the sweep's usual tick over a backlog)
};

// Rows enqueued two hours ago with a time-to-live of one.
constexpr SetSweep TTL{
    "pending", 7200, &store::OutboundQueue::sweep_ttl_expired,
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
    "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE status NOT IN ('delivered', 'abandoned') "
    "AND (julianday(?1) - julianday(enqueued_at)) * 86400 > ttl_seconds",
    false};
// Rows delivered ten minutes ago with a minute to be acknowledged, each retried.
constexpr SetSweep ACK{
    "awaiting_ack", 600, &store::OutboundQueue::sweep_ack_timeouts,
    "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?2, last_error_class = "
    "'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' WHERE status = "
    "'awaiting_ack' AND (julianday(?1) - julianday(transport_delivered_at)) * 86400 > ack_timeout_seconds",
    true};

// Rows that share one enqueue time (older builds' coarse times, a coarse clock) and are not due
// yet: enqueued ten minutes ago, delivered half a minute ago. The sweeps walk them all in turns
// and change none.
constexpr SetSweep TTL_ONE_TIME_NONE_DUE{"pending", 600, TTL.sweep, TTL.update, false, false};
constexpr SetSweep ACK_ONE_TIME_NONE_DUE{"awaiting_ack", 30, ACK.sweep, ACK.update, true, false};

// SET: the one UPDATE; otherwise the store's sweep.
template <bool SET, const SetSweep& SWEEP>
void sqlite_sweep(benchmark::State& state) {
  const morva::bench::SqliteBenchStore s("queue_sweep_set_bench", "morva-sweep-set-bench-");
  const std::int64_t n = rows();
  s.run(store::testing::key_rows(2).sqlite, {"q", ""});
  auto queue = store::sqlite_outbound_queue(s.backend(), [] { return NOW; });
  const std::string now = ago(0);
  const std::string retry_at = ago(-60);
  for (auto _ : state) {
    state.PauseTiming();
    s.run("DELETE FROM edge_outbound_queue");
    s.run(store::testing::queue_rows(n).sqlite,
          {"q0", "q1", std::string(SWEEP.status), ago(SWEEP.age_seconds)});
    state.ResumeTiming();
    const std::int64_t changed =
        SET ? s.run(std::string(SWEEP.update),
                    SWEEP.retries ? std::vector<std::string>{now, retry_at} : std::vector<std::string>{now})
            : ((*queue).*SWEEP.sweep)().value_or(-1);
    if (changed != (SWEEP.due ? n : 0)) {
      state.SkipWithError("the sweep changed another count");
      break;  // an iteration after the error would stop the program
    }
  }
  state.counters["rows"] = static_cast<double>(n);
}

}  // namespace

#define MORVA_SWEEP_ROW(...)                    \
  BENCHMARK_TEMPLATE(sqlite_sweep, __VA_ARGS__) \
      ->Unit(benchmark::kMillisecond)           \
      ->Iterations(rounds())                    \
      ->UseRealTime()
MORVA_SWEEP_ROW(false, TTL);
MORVA_SWEEP_ROW(true, TTL);
MORVA_SWEEP_ROW(false, ACK);
MORVA_SWEEP_ROW(true, ACK);
MORVA_SWEEP_ROW(false, TTL_ONE_TIME_NONE_DUE);
MORVA_SWEEP_ROW(true, TTL_ONE_TIME_NONE_DUE);
MORVA_SWEEP_ROW(false, ACK_ONE_TIME_NONE_DUE);
MORVA_SWEEP_ROW(true, ACK_ONE_TIME_NONE_DUE);
