// A store write outside a transaction block on a session with wait bounds, as the store's pool
// makes them (the write sent as a pipeline of its own, so that its statement and its commit are
// waited on apart), beside the same write on a session without bounds (one extended-query
// exchange): one row each, the same table, interleaved. The row's counters are each way's time a
// write and their ratio. Needs MORVA_TEST_PG_DSN.
#include "persist/store/postgres/pg_conn.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using morva::persist::store::PgConn;
using morva::persist::store::PgParam;
using morva::persist::store::PgSessionBounds;
using Clock = std::chrono::steady_clock;

void BM_AutocommitWriteBoundedBesideUnbounded(benchmark::State& state) {
  const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') return state.SkipWithError("MORVA_TEST_PG_DSN is not set");
  using namespace std::chrono_literals;
  auto bounded = PgConn::connect(dsn, std::nullopt, PgSessionBounds{60s, 10s, 10s});
  auto unbounded = PgConn::connect(dsn);
  if (!bounded || !unbounded) return state.SkipWithError("no connection");
  const std::string table = "bench_commit_bound_" + std::to_string(::getpid());
  if (!unbounded->execute("CREATE TABLE " + table + " (x bigint)")) return state.SkipWithError("no table");
  const std::string insert = "INSERT INTO " + table + " VALUES ($1)";
  std::chrono::nanoseconds with{0}, without{0};
  std::int64_t n = 0;
  for (auto _ : state) {
    const PgParam value[] = {PgParam::text(std::to_string(++n))};
    const auto t0 = Clock::now();
    if (!bounded->execute_prepared("bench_insert", insert, value))
      return state.SkipWithError("bounded write");
    const auto t1 = Clock::now();
    if (!unbounded->execute_prepared("bench_insert", insert, value))
      return state.SkipWithError("plain write");
    const auto t2 = Clock::now();
    with += t1 - t0;
    without += t2 - t1;
  }
  (void)unbounded->execute("DROP TABLE " + table);
  const double count = static_cast<double>(state.iterations());
  state.counters["bounded_us"] = static_cast<double>(with.count()) / 1e3 / count;
  state.counters["unbounded_us"] = static_cast<double>(without.count()) / 1e3 / count;
  state.counters["ratio"] = static_cast<double>(with.count()) / static_cast<double>(without.count());
}
BENCHMARK(BM_AutocommitWriteBoundedBesideUnbounded)->Iterations(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
