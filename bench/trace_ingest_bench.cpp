// Trace-event ingest rows per second: the Postgres batch write (multi-row INSERT ... ON CONFLICT
// DO NOTHING in one transaction) beside a plain loop of one single-row parameterised INSERT per
// event into the same table in one transaction, and on SQLite the same plain loop into its trace_events
// table. Needs MORVA_TEST_PG_DSN for the Postgres rows (skipped otherwise). Each iteration writes
// a fresh batch of `range(0)` events.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/traces/trace_ingest_pg.hpp"

namespace store = morva::persist::store;
namespace records = morva::persist::records;
using morva::Timestamp;

namespace {

std::int64_t next_ts = 1'714'564'800'000;

std::vector<records::TraceEventRow> batch(std::int64_t n) {
  std::vector<records::TraceEventRow> rows(static_cast<std::size_t>(n));
  for (auto& row : rows) {
    std::int64_t t = next_ts++;
    row.trace_id = "trace-" + std::to_string(t / 16);
    row.thought_id = "thought";
    row.event_type = records::ReasoningEventType::DMA_RESULTS;
    row.ts = Timestamp::from_unix_millis(t);
    row.agent_id_hash = "agent";
    row.trace_level = records::TraceLevel::detailed;
    row.payload = *morva::json::parse_text(R"({"csdma_plausibility_score":0.8,"idma_k_eff":2.5,"conscience_passed":true})");
    row.signature = "c2lnbmF0dXJl";
    row.signing_key_id = "key";
    row.schema_version = "2.7.9";
    row.cohort_scope = "federation";
  }
  return rows;
}

// One database on the test cluster for the whole run.
struct PgFixture {
  std::shared_ptr<store::PostgresBackend> backend;
  std::string error;
  PgFixture() {
    const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
    if (dsn == nullptr || *dsn == '\0') {
      error = "MORVA_TEST_PG_DSN is not set";
      return;
    }
    std::string name = "morva_bench_" + std::to_string(getpid());
    auto admin = store::PgConn::connect(dsn);
    if (!admin) {
      error = admin.error().message;
      return;
    }
    (void)admin->execute("DROP DATABASE IF EXISTS " + name);
    if (auto created = admin->execute("CREATE DATABASE " + name); !created) {
      error = created.error().message;
      return;
    }
    auto b = store::PostgresBackend::connect(std::string(dsn) + " dbname=" + name);
    if (!b) {
      error = b.error().message();
      return;
    }
    if (auto m = (*b)->run_migrations_locked(); !m) {
      error = m.error().message();
      return;
    }
    backend = std::move(*b);
  }
};

PgFixture& pg() {
  static PgFixture fixture;
  return fixture;
}

void BM_PgInsertTraceEvents(benchmark::State& state) {
  if (!pg().backend) return state.SkipWithError(pg().error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = batch(state.range(0));
    state.ResumeTiming();
    auto counts = store::insert_trace_events(*pg().backend, rows);
    if (!counts) return state.SkipWithError(counts.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PgInsertTraceEvents)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain baseline: the same rows and conflict clause, one single-row parameterised statement
// per event (one round trip each) in one transaction.
void BM_PgPlainPreparedInsertLoop(benchmark::State& state) {
  if (!pg().backend) return state.SkipWithError(pg().error.c_str());
  const std::string sql = store::trace_events_insert_sql(1);
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = batch(state.range(0));
    auto conn = pg().backend->pool_get();
    if (!conn) return state.SkipWithError(conn.error().message().c_str());
    state.ResumeTiming();
    (void)(*conn)->execute("BEGIN");
    for (const auto& row : rows) {
      const store::PgParam p[] = {
          store::PgParam::text(row.trace_id), store::PgParam::text(row.thought_id), store::PgParam::null(),
          store::PgParam::null(), store::PgParam::text("DMA_RESULTS"), store::PgParam::text("0"),
          store::PgParam::text(morva::to_rfc3339(row.ts)), store::PgParam::null(), store::PgParam::text(row.agent_id_hash),
          store::PgParam::null(), store::PgParam::text("detailed"), store::PgParam::text(morva::json::write_compact(row.payload)),
          store::PgParam::null(), store::PgParam::null(), store::PgParam::null(), store::PgParam::text(row.signature),
          store::PgParam::text(row.signing_key_id), store::PgParam::text("false"), store::PgParam::text(row.schema_version),
          store::PgParam::text("false"), store::PgParam::null(), store::PgParam::null(), store::PgParam::null(),
          store::PgParam::null(), store::PgParam::null(), store::PgParam::null(), store::PgParam::null(),
          store::PgParam::null(), store::PgParam::null(), store::PgParam::null(), store::PgParam::null(),
          store::PgParam::null(), store::PgParam::null(), store::PgParam::text("persist"),
          store::PgParam::text(row.cohort_scope), store::PgParam::null(), store::PgParam::null(), store::PgParam::null(),
          store::PgParam::null()};
      auto done = (*conn)->execute(sql, p);
      if (!done) return state.SkipWithError(done.error().message.c_str());
    }
    (void)(*conn)->execute("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PgPlainPreparedInsertLoop)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// SQLite: one prepared statement stepped once per event in one transaction (the raw floor of any
// SQLite ingest into the same table).
void BM_SqlitePlainPreparedInsertLoop(benchmark::State& state) {
  static store::SqliteDb db = [] {
    auto d = store::SqliteDb::open(":memory:");
    (void)store::sqlite_migrations_runner().run(*d);
    return std::move(*d);
  }();
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = batch(state.range(0));
    state.ResumeTiming();
    (void)db.execute_script("BEGIN");
    auto stmt = db.prepare(
        "INSERT OR IGNORE INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, "
        "trace_level, payload, signature, signing_key_id, schema_version, cohort_scope) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!stmt) return state.SkipWithError(stmt.error().message.c_str());
    for (const auto& row : rows) {
      const store::SqliteValue v[] = {row.trace_id, row.thought_id, std::string("DMA_RESULTS"), std::int64_t{0},
                                      store::sqlite_time_text(row.ts), row.agent_id_hash, std::string("detailed"),
                                      morva::json::write_compact(row.payload), row.signature, row.signing_key_id,
                                      row.schema_version, row.cohort_scope};
      (void)store::bind_values(*stmt, v);
      if (auto done = stmt->step(); !done) return state.SkipWithError(done.error().message.c_str());
      stmt->reset();
    }
    (void)db.execute_script("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqlitePlainPreparedInsertLoop)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
