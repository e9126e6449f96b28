// Temporal drift of one agent over a corpus of trace events (MORVA_BENCH_EVENTS, default
// 1,000,000), on SQLite: the store's drift read (four statements built per call, every sample
// fetched and folded in memory, the rows written as JSON) beside a baseline computing the same
// figures with one prepared aggregate statement (count, sum and sum of squares per metric and
// window, in SQL). Half the events fall in the baseline window, half in the comparison window.
// Peak memory is the resident-set high-water mark above the level at the start (MB).
#include "base/json/json.hpp"
#include "bench/bench_support.hpp"
#include "persist/store/analytics/temporal_drift.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace store = morva::persist::store;
namespace records = morva::persist::records;
using morva::Timestamp;

namespace {

std::int64_t event_count() { return morva::bench::env_count("MORVA_BENCH_EVENTS", 1'000'000, 4); }

using morva::bench::reset_peak;
// The call inside must stay qualified: an unqualified one would pick this function again and
// recurse without end.
void report_peak(benchmark::State& state, std::int64_t base_kb) {
  morva::bench::report_peak(state, base_kb);
  state.counters["events"] = static_cast<double>(event_count());
}

// Must equal the literal start second inside FILL; changing one alone shifts the events out of the
// windows that corpus() builds from this constant.
constexpr std::int64_t FIRST_SECOND = 1767225600;

// Alternating score events of one agent, one second apart.
constexpr std::string_view FILL =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
    "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, "
    "payload, cohort_scope) SELECT 'trace-' || i, 'th', CASE i % 2 WHEN 0 THEN 'DMA_RESULTS' ELSE "
    "'IDMA_RESULT' "
    "END, strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + i, 'unixepoch') || '+00:00', 'agent', 'agent-0', "
    "'generic', CASE i % 2 WHEN 0 THEN json_object('csdma_plausibility_score', (i % 100) / 100.0, "
    "'dsdma_domain_alignment', (i % 7) / 7.0) ELSE json_object('idma_k_eff', (i % 13) * 1.0, "
    "'idma_correlation_risk', (i % 17) / 17.0) END, 'federation' FROM n";

// The same figures as one grouped aggregate, the payload member chosen per row.
constexpr std::string_view BASELINE =
    "WITH s AS (SELECT CASE WHEN ts >= ?2 AND ts < ?3 THEN 0 ELSE 1 END AS win, m.metric, "
    "json_extract(payload, m.path) AS v FROM trace_events JOIN (SELECT 0 AS metric, 'DMA_RESULTS' AS et, "
    "'$.csdma_plausibility_score' AS path UNION ALL SELECT 1, 'DMA_RESULTS', '$.dsdma_domain_alignment' "
    "UNION "
    "ALL SELECT 2, 'IDMA_RESULT', '$.idma_k_eff' UNION ALL SELECT 3, 'IDMA_RESULT', "
    "'$.idma_correlation_risk') "
    "m ON event_type = m.et WHERE agent_id_hash = ?1 AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5))) "
    "SELECT metric, win, COUNT(v), SUM(v), SUM(v * v) FROM s WHERE v IS NOT NULL GROUP BY metric, win ORDER "
    "BY metric, win";

// An empty error means the corpus is usable. After a failed migration the backend is still null
// and the windows unset, so callers check error first.
struct Corpus {
  std::string path;
  std::shared_ptr<store::SqliteBackend> backend;
  records::TimeWindow baseline;
  records::TimeWindow comparison;
  std::string error;
};

// Built once, on the first call, and shared by both benchmarks, so they read the same rows. A
// failure is kept in error rather than retried, and each benchmark then skips with that message.
Corpus& corpus() {
  static Corpus c = [] {
    Corpus out;
    out.path = fmt::format("/tmp/morva-drift-bench-{}.db", getpid());
    std::remove(out.path.c_str());
    auto backend = morva::bench::migrated_sqlite(out.path);
    // The comma operator stores the message and then yields out, so the failure path fits one
    // return.
    if (!backend) return out.error = backend.error().message(), out;
    out.backend = std::move(*backend);
    // The windows share their middle bound, which counts for the comparison window because
    // BASELINE treats the upper bound as exclusive. With 5 events half is 2: seconds 0 and 1 are
    // baseline, 2 to 4 comparison.
    const std::int64_t half = event_count() / 2;
    out.baseline = {Timestamp::from_unix_seconds(FIRST_SECOND),
                    Timestamp::from_unix_seconds(FIRST_SECOND + half)};
    out.comparison = {Timestamp::from_unix_seconds(FIRST_SECOND + half),
                      Timestamp::from_unix_seconds(FIRST_SECOND + event_count())};
    auto conn = out.backend->lock();
    auto stmt = conn->prepare(FILL);
    // A single step runs the entire INSERT, as it returns no rows.
    if (!stmt || !stmt->bind_int64(1, event_count()) || !stmt->step()) return out.error = "fill failed", out;
    return out;
  }();
  return c;
}

void BM_DriftEngine(benchmark::State& state) {
  auto& c = corpus();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  // Taken after corpus(), so the memory of filling the database is not charged to the read.
  const std::int64_t base = reset_peak();
  for (auto _ : state) {
    auto rows = store::temporal_drift(*c.backend, "agent-0", c.baseline, c.comparison, nullptr);
    // FILL writes four metrics, two per event type, so another row count means the read did not
    // see the corpus as filled.
    if (!rows || rows->size() != 4) return state.SkipWithError("drift read failed");
    benchmark::DoNotOptimize(morva::json::write_compact(*rows));
  }
  report_peak(state, base);
}

void BM_DriftBaselinePrepared(benchmark::State& state) {
  auto& c = corpus();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  // Taken before the statement is prepared, so its memory counts towards the peak, while the
  // preparation itself stays outside the timed loop.
  const std::int64_t base = reset_peak();
  auto conn = c.backend->lock();
  sqlite3* db = conn->handle();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, BASELINE.data(), static_cast<int>(BASELINE.size()), &stmt, nullptr) != SQLITE_OK)
    return state.SkipWithError(sqlite3_errmsg(db));
  // In the order of ?1 to ?5. The bounds are compared with ts as text, so they must sort
  // consistently with the form FILL writes. The array must outlive the loop, since SQLITE_STATIC
  // makes SQLite keep the pointers without copying.
  const std::string texts[] = {
      "agent-0", store::sqlite_time_text(c.baseline.since), store::sqlite_time_text(c.baseline.until),
      store::sqlite_time_text(c.comparison.since), store::sqlite_time_text(c.comparison.until)};
  for (auto _ : state) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    sqlite3_reset(stmt);
    for (int i = 0; i < 5; ++i) sqlite3_bind_text(stmt, i + 1, texts[i].c_str(), -1, SQLITE_STATIC);
    // Indexed by metric, window, then count, sum and sum of squares. A group without samples
    // returns no row, so its zeros remain and the guards below handle them.
    double figures[4][2][3] = {};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Used as an index unchecked: BASELINE yields only metrics 0 to 3 and windows 0 and 1.
      // Another metric there needs a larger array.
      const int metric = sqlite3_column_int(stmt, 0);
      const int win = sqlite3_column_int(stmt, 1);
      for (int k = 0; k < 3; ++k) figures[metric][win][k] = sqlite3_column_double(stmt, 2 + k);
    }
    double significance = 0.0;
    for (auto& metric : figures) {
      double mean[2], var[2];
      for (int w = 0; w < 2; ++w) {
        const double n = metric[w][0];
        mean[w] = n > 0 ? metric[w][1] / n : 0.0;
        // Sample variance from the sums alone: values 1, 2, 3 give n 3, sum 6, squares 14, mean 2
        // and (14 - 3 * 4) / 2 = 1. Fewer than two samples give 0 instead of a division by zero.
        var[w] = n > 1 ? (metric[w][2] - n * mean[w] * mean[w]) / (n - 1) : 0.0;
      }
      // Squared standard error of the difference of means; the floor of 1 keeps an empty window
      // from dividing by zero. Variances of 1 over 4 samples each give 0.5, so means 2 and 3 add 1
      // / sqrt(0.5), about 1.41.
      const double se2 = var[0] / std::max(metric[0][0], 1.0) + var[1] / std::max(metric[1][0], 1.0);
      significance += se2 > 0 ? (mean[1] - mean[0]) / std::sqrt(se2) : 0.0;
    }
    // The total serves only to keep the compiler from dropping the arithmetic.
    benchmark::DoNotOptimize(significance);
  }
  // Finalized while conn still holds the connection the statement belongs to.
  sqlite3_finalize(stmt);
  report_peak(state, base);
}

BENCHMARK(BM_DriftEngine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DriftBaselinePrepared)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
