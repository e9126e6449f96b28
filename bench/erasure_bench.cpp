// An agent's whole erasure (`delete_traces_for_agent_id_hash`) of N trace events (MORVA_BENCH_EVENTS,
// default 100,000; ten to a trace, one LLM call each; 10^6 is the size the bench/README row has) beside
// its one-transaction form, the same steps as plain statements in one transaction (the agent's traces
// read, its events deleted, then the detections tombstoned and the calls deleted of the traces left
// with no event), and beside the raw deletes, which skip that guard: they would also take the calls of
// a trace another agent still has events in. All run on a store that also holds 1,000 events of another
// agent; the rows are put back outside the timing. SQLite WAL file in a scratch directory opened the way the
// backend opens one, and (with MORVA_TEST_PG_DSN) a database of its own on the test cluster.
#include "bench/bench_support.hpp"
#include "persist/engine/grants/trace_erasure.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace grants = morva::persist::engine::grants;
namespace store = morva::persist::store;

namespace {

std::int64_t events() { return morva::bench::env_count("MORVA_BENCH_EVENTS", 100'000, 10); }
// Rounds of each (MORVA_BENCH_ROUNDS, default 3): a round at 10^6 events takes minutes to set up.
std::int64_t rounds() { return morva::bench::env_count("MORVA_BENCH_ROUNDS", 3, 1); }

std::string sqlite_fill(std::string_view agent, std::int64_t n) {
  return fmt::format(
      "WITH RECURSIVE g(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM g WHERE n < {1}) INSERT INTO "
      "trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, payload, signature, "
      "signing_key_id, schema_version) SELECT '{0}-' || (n / 10), 'th' || n, 'THOUGHT_START', "
      "'2026-01-02T03:04:05+00:00', '{0}', 'generic', '{{\"p\":\"' || hex(randomblob(300)) || '\"}}', 'sig', "
      "'k{0}', 'v1' FROM g; "
      "WITH RECURSIVE g(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM g WHERE n < {1} / 10) INSERT INTO "
      "trace_llm_calls (trace_id, thought_id, ts, model) SELECT '{0}-' || n, 'th', "
      "'2026-01-02T03:04:05+00:00', 'm' FROM g;",
      agent, n - 1);
}

std::string pg_fill(std::string_view agent, std::int64_t n) {
  return fmt::format(
      "INSERT INTO morvalens.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, "
      "payload, signature, signing_key_id, schema_version) SELECT '{0}-' || (n / 10), 'th' || n, "
      "'THOUGHT_START', '2026-01-02T03:04:05Z', '{0}', 'generic', jsonb_build_object('p', md5(n::text) || "
      "repeat('x', 560)), 'sig', 'k{0}', 'v1' FROM generate_series(0, {1}) AS n; "
      "INSERT INTO morvalens.trace_llm_calls (trace_id, thought_id, ts, model) SELECT '{0}-' || n, 'th', "
      "'2026-01-02T03:04:05Z', 'm' FROM generate_series(0, {1} / 10) AS n;",
      agent, n - 1);
}

class SqliteStore {
 public:
  SqliteStore() {
    dir_ = std::filesystem::temp_directory_path() / morva::bench::per_process("morva-erasure-bench-");
    std::filesystem::create_directories(dir_);
    auto b = morva::bench::migrated_sqlite((dir_ / "store.db").string());
    if (!b) std::abort();
    backend = std::move(*b);
    fill("kept", 1000);
  }
  ~SqliteStore() {
    backend.reset();
    std::filesystem::remove_all(dir_);
  }
  void fill(std::string_view agent, std::int64_t n) const {
    auto conn = backend->lock();
    if (!conn->execute_script("BEGIN; " + sqlite_fill(agent, n) + " COMMIT;")) std::abort();
  }
  std::shared_ptr<store::SqliteBackend> backend;

 private:
  std::filesystem::path dir_;
};

// The timed work of a row on a fresh fill of `n` events of the agent "big"; false when it failed.
template <class Work>
void sqlite_rounds(benchmark::State& state, Work work) {
  SqliteStore s;
  const std::int64_t n = events();
  for (auto _ : state) {
    state.PauseTiming();
    s.fill("big", n);
    state.ResumeTiming();
    if (!work(s.backend, n)) state.SkipWithError("the deletes failed");
  }
  state.counters["events"] = static_cast<double>(n);
}

template <class Work>
void postgres_rounds(benchmark::State& state, Work work) {
  morva::bench::PgBenchDatabase db(morva::bench::per_process("morva_erasure_bench_"));
  if (!db.backend) {
    state.SkipWithError(db.error.c_str());
    return;
  }
  const std::int64_t n = events();
  auto conn = db.backend->pool_get();
  if (!conn || !(*conn)->execute_script(pg_fill("kept", 1000))) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    if (!(*conn)->execute_script(pg_fill("big", n))) std::abort();
    state.ResumeTiming();
    if (!work(db.backend, **conn, n)) state.SkipWithError("the deletes failed");
  }
  state.counters["events"] = static_cast<double>(n);
}

template <class Backend>
bool erased(const Backend& backend, std::int64_t n) {
  auto report = grants::delete_traces_for_agent_id_hash(backend, "big");
  return report && report->trace_events == static_cast<std::uint64_t>(n);
}

void BM_SqliteErasure(benchmark::State& state) {
  sqlite_rounds(state, [](const auto& backend, std::int64_t n) { return erased(backend, n); });
}

void BM_SqliteRawDeletes(benchmark::State& state) {
  sqlite_rounds(state, [](const auto& backend, std::int64_t) {
    return backend->lock()->execute_script(
        "BEGIN; DELETE FROM trace_llm_calls WHERE trace_id IN (SELECT DISTINCT trace_id "
        "FROM trace_events WHERE agent_id_hash = 'big'); DELETE FROM trace_events WHERE "
        "agent_id_hash = 'big'; COMMIT;");
  });
}

// The erasure's steps in one transaction, as the store's guard words them.
constexpr std::string_view SQLITE_ONE_TRANSACTION =
    "BEGIN; CREATE TEMP TABLE erased_traces AS SELECT DISTINCT trace_id FROM trace_events WHERE "
    "agent_id_hash = 'big'; DELETE FROM trace_events WHERE agent_id_hash = 'big'; UPDATE "
    "morvalens_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, "
    "erased_at = '2026-01-02T03:04:05+00:00' WHERE trace_id IN (SELECT trace_id FROM erased_traces) AND "
    "erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM trace_events e WHERE e.trace_id = "
    "morvalens_derived_detection_events.trace_id); DELETE FROM trace_llm_calls WHERE trace_id IN (SELECT "
    "trace_id FROM erased_traces) AND NOT EXISTS (SELECT 1 FROM trace_events e WHERE e.trace_id = "
    "trace_llm_calls.trace_id); DROP TABLE erased_traces; COMMIT;";
constexpr std::string_view POSTGRES_ONE_TRANSACTION =
    "BEGIN; CREATE TEMP TABLE erased_traces ON COMMIT DROP AS SELECT DISTINCT trace_id FROM "
    "morvalens.trace_events WHERE agent_id_hash = 'big'; ANALYZE erased_traces; DELETE FROM "
    "morvalens.trace_events WHERE agent_id_hash = 'big'; UPDATE morvalens_derived.detection_events d SET "
    "trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, erased_at = now() WHERE d.trace_id IN "
    "(SELECT trace_id FROM erased_traces) AND d.erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
    "morvalens.trace_events e WHERE e.trace_id = d.trace_id); DELETE FROM morvalens.trace_llm_calls c WHERE "
    "c.trace_id IN (SELECT trace_id FROM erased_traces) AND NOT EXISTS (SELECT 1 FROM morvalens.trace_events "
    "e WHERE e.trace_id = c.trace_id); COMMIT;";

void BM_SqliteOneTransaction(benchmark::State& state) {
  sqlite_rounds(state, [](const auto& backend, std::int64_t) {
    return backend->lock()->execute_script(std::string(SQLITE_ONE_TRANSACTION));
  });
}

void BM_PostgresErasure(benchmark::State& state) {
  postgres_rounds(state, [](const auto& backend, auto&, std::int64_t n) { return erased(backend, n); });
}

void BM_PostgresRawDeletes(benchmark::State& state) {
  postgres_rounds(state, [](const auto&, auto& conn, std::int64_t) {
    return conn.execute_script(
        "BEGIN; DELETE FROM morvalens.trace_llm_calls WHERE trace_id IN (SELECT DISTINCT "
        "trace_id FROM morvalens.trace_events WHERE agent_id_hash = 'big'); DELETE FROM "
        "morvalens.trace_events WHERE agent_id_hash = 'big'; COMMIT;");
  });
}

void BM_PostgresOneTransaction(benchmark::State& state) {
  postgres_rounds(state, [](const auto&, auto& conn, std::int64_t) {
    return conn.execute_script(std::string(POSTGRES_ONE_TRANSACTION));
  });
}

}  // namespace

BENCHMARK(BM_SqliteErasure)->Unit(benchmark::kMillisecond)->Iterations(rounds());
BENCHMARK(BM_SqliteOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(rounds());
BENCHMARK(BM_SqliteRawDeletes)->Unit(benchmark::kMillisecond)->Iterations(rounds());
BENCHMARK(BM_PostgresErasure)->Unit(benchmark::kMillisecond)->Iterations(rounds());
BENCHMARK(BM_PostgresOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(rounds());
BENCHMARK(BM_PostgresRawDeletes)->Unit(benchmark::kMillisecond)->Iterations(rounds());
