// Migrating a fresh database to the latest schema version, on SQLite (in memory) and on
// PostgreSQL (a new database per iteration, when MORVA_TEST_PG_DSN names a cluster). The raw
// baselines run the same scripts without the runner (no list building, checksums, history rows or
// per-migration transactions), so the runner's own cost is the difference.
// And the upgrade that brings attestation ids to one form over a store of N records under ids in
// another spelling (half with a copy in the one form), beside the raw pass doing the same rows'
// work (each id renamed in one UPDATE, the copies deleted): a ratio that stays put as N grows.
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/schema/embedded_migrations.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/schema/migration_test_support.hpp"
#include "persist/store/schema/migration_timing.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace store = morva::persist::store;

namespace {

store::SqliteDb fresh_sqlite() {
  auto db = store::SqliteDb::open(":memory:");
  (void)db->execute_script("PRAGMA foreign_keys = ON;");
  return std::move(*db);
}

void BM_SqliteMigrateFresh(benchmark::State& state) {
  for (auto _ : state) {
    store::SqliteDb db = fresh_sqlite();
    auto timing = store::run_sqlite_migrations("sqlite", db);
    if (!timing) state.SkipWithError(timing.error().message.c_str());
    benchmark::DoNotOptimize(timing);
  }
}
BENCHMARK(BM_SqliteMigrateFresh)->Unit(benchmark::kMillisecond);

void BM_SqliteRawScripts(benchmark::State& state) {
  for (auto _ : state) {
    store::SqliteDb db = fresh_sqlite();
    (void)db.execute_script("BEGIN");
    for (const store::EmbeddedMigration& m : store::sqlite_embedded_migrations()) {
      if (auto r = db.execute_script(m.sql); !r) state.SkipWithError(r.error().message.c_str());
    }
    (void)db.execute_script("COMMIT");
  }
}
BENCHMARK(BM_SqliteRawScripts)->Unit(benchmark::kMillisecond);

void BM_BuildSqliteList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(store::sqlite_migrations_runner());
}
BENCHMARK(BM_BuildSqliteList)->Unit(benchmark::kMicrosecond);

template <bool RAW>
void sqlite_id_forms(benchmark::State& state) {
  const store::MigrationRunner full = store::sqlite_migrations_runner();
  for (auto _ : state) {
    state.PauseTiming();
    store::SqliteDb db = fresh_sqlite();
    if (!store::testing::plant_spelled_records(db, full, static_cast<int>(state.range(0))))
      state.SkipWithError("planting failed");
    state.ResumeTiming();
    if constexpr (RAW) {
      auto r = db.execute_script(
          "BEGIN; UPDATE OR IGNORE federation_attestations SET attestation_id = lower(attestation_id); "
          "DELETE FROM federation_attestations WHERE attestation_id <> lower(attestation_id); "
          "UPDATE federation_attestations SET duplicate_of = NULL WHERE duplicate_of IS NOT NULL; COMMIT");
      if (!r) state.SkipWithError(r.error().message.c_str());
    } else {
      auto applied = full.run(db);  // from 114 on
      if (!applied) state.SkipWithError(applied.error().message.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_SqliteIdFormsUpgrade(benchmark::State& state) { sqlite_id_forms<false>(state); }
void BM_SqliteIdFormsRawPass(benchmark::State& state) { sqlite_id_forms<true>(state); }
BENCHMARK(BM_SqliteIdFormsUpgrade)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteIdFormsRawPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A new database per iteration; creating and dropping it is not timed.
template <bool RAW>
void postgres_fresh(benchmark::State& state) {
  const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    state.SkipWithError("MORVA_TEST_PG_DSN is not set");
    return;
  }
  auto admin = store::PgConn::connect(dsn);
  if (!admin) {
    state.SkipWithError(admin.error().message.c_str());
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The name is made here of [a-z0-9_] only; CREATE DATABASE takes no parameters.
    const std::string name = std::string("morva_bench_") + (RAW ? "raw_" : "run_") + std::to_string(round++);
    (void)admin->execute("DROP DATABASE IF EXISTS " + name);
    (void)admin->execute("CREATE DATABASE " + name);
    auto conn = store::PgConn::connect(dsn, name);
    state.ResumeTiming();
    if (!conn) {
      state.SkipWithError(conn.error().message.c_str());
      break;
    }
    if constexpr (RAW) {
      for (const store::EmbeddedMigration& m : store::postgres_embedded_migrations()) {
        if (auto r = conn->execute_script(m.sql); !r) state.SkipWithError(r.error().message.c_str());
      }
    } else {
      auto timing = store::run_postgres_migrations("postgres", *conn);
      if (!timing) state.SkipWithError(timing.error().message.c_str());
    }
    state.PauseTiming();
    conn = std::unexpected(store::PgError{});  // closes the connection before the drop
    (void)admin->execute("DROP DATABASE IF EXISTS " + name);
    state.ResumeTiming();
  }
}

void BM_PostgresMigrateFresh(benchmark::State& state) { postgres_fresh<false>(state); }
void BM_PostgresRawScripts(benchmark::State& state) { postgres_fresh<true>(state); }
BENCHMARK(BM_PostgresMigrateFresh)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PostgresRawScripts)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
