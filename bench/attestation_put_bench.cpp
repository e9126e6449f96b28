// put_attestation beside N attestations stored by the same attester (1,000 and MORVA_BENCH_ROWS,
// default 100,000), on SQLite and (with MORVA_TEST_PG_DSN) PostgreSQL: the put's time at the large
// count over its time at 1,000 is its growth with the rows stored, and the SQLite put beside the
// PostgreSQL one at the same count the backends' difference. Each put is of a fresh record signed
// outside the timing, in the two envelope shapes a put reads differently: one that signs its id
// and one that does not (whose content the put looks for under another id first). The stored rows
// are filled by one statement, as such rows are, each of its own signed content.
#include "bench/bench_support.hpp"
#include "persist/store/directory/attestations/signed_scores_test_support.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

namespace {

namespace fed = morva::persist::federation;
namespace records = morva::persist::records;
using morva::persist::store::testing::register_signers;
using morva::persist::store::testing::scores_attester;
using morva::persist::store::testing::scores_subject;
using morva::persist::store::testing::signed_scores_row;

std::int64_t large_rows() { return morva::bench::env_count("MORVA_BENCH_ROWS", 100'000, 1'000); }

const morva::Timestamp T0 = morva::Timestamp::from_unix_seconds(1'767'225'600);

// The SQLite rows' counterpart.
std::string pg_fill(std::int64_t rows) {
  return fmt::format(
      "INSERT INTO morvalens.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash) SELECT id::uuid, 'alice', 'bob', 'scores', "
      "timestamptz '2026-01-01T00:00:00Z', CASE n % 2 WHEN 0 THEN jsonb_build_object('dimension', "
      "'quality:v1', 'score', n) ELSE jsonb_build_object('attestation_id', id, 'dimension', 'quality:v1', "
      "'score', n) END, sha256(n::text::bytea), 'sig', 'alice', timestamptz '2026-01-01T00:00:00Z', 'hash' "
      "FROM (SELECT n, lpad(to_hex(n), 8, '0') || '-0000-4000-8000-' || lpad(n::text, 12, '0') AS id FROM "
      "generate_series(0, {0} - 1) AS n) AS g",
      rows);
}

struct SqliteRows {
  morva::bench::SqliteBenchStore store;
  explicit SqliteRows(std::int64_t rows)
      : store("attestation_put_bench", fmt::format("morva-attestation-put-{}-", rows)) {
    if (auto failed = register_signers(*store.backend(), scores_attester(), scores_subject());
        !failed.empty())
      store.fail(failed);
    store.run(morva::persist::store::testing::sqlite_scores_fill(rows));
    store.run("ANALYZE");
    // The fill's log copied back before the timing, not during its first puts.
    store.run("PRAGMA wal_checkpoint(TRUNCATE)");
  }
};

struct PgRows : morva::bench::PgBenchDatabase {
  explicit PgRows(std::int64_t rows)
      : PgBenchDatabase(morva::bench::per_process(fmt::format("morva_attestation_put_{}_", rows))) {
    if (!backend) return;
    if (error = register_signers(*backend, scores_attester(), scores_subject()); !error.empty()) return;
    auto conn = backend->pool_get();
    if (!conn) {
      error = conn.error().message();
      return;
    }
    for (const std::string& sql : {pg_fill(rows), std::string("ANALYZE")})
      if (auto done = (*conn)->execute(sql); !done) error = done.error().message;
  }
  [[nodiscard]] bool ready() const { return backend && error.empty(); }
};

template <class Fixture>
Fixture& fixture(std::int64_t rows) {
  static std::map<std::int64_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[rows];
  if (!slot) slot = std::make_unique<Fixture>(rows);
  return *slot;
}

// Arguments: rows stored, whether the envelope signs its id.
void put_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t names_id : {0, 1})
    for (std::int64_t rows : {std::int64_t{1'000}, large_rows()}) b->Args({rows, names_id});
}

// Numbers past every filled row, distinct across the runs of one program.
std::int64_t next_number = 100'000'000;

void put_rows(benchmark::State& state, const fed::FederationDirectory& directory) {
  const bool names_id = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    records::SignedAttestation row =
        signed_scores_row(scores_attester(), scores_subject(), next_number++, names_id, T0);
    state.ResumeTiming();
    if (auto put = directory.put_attestation(std::move(row)); !put)
      return state.SkipWithError(put.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqlitePutAttestation(benchmark::State& state) {
  put_rows(state, *fixture<SqliteRows>(state.range(0)).store.backend());
}
BENCHMARK(BM_SqlitePutAttestation)->Apply(put_args)->Unit(benchmark::kMicrosecond)->Iterations(400);

void BM_PgPutAttestation(benchmark::State& state) {
  PgRows& f = fixture<PgRows>(state.range(0));
  if (!f.ready()) return state.SkipWithError(f.error.c_str());
  put_rows(state, *f.backend);
}
BENCHMARK(BM_PgPutAttestation)
    ->Apply(put_args)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400)
    ->UseRealTime();

}  // namespace
