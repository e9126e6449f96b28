// Federation-key directory: lookup_public_key latency on SQLite tables of 10^3 to 10^6 keys, and
// put_public_key throughput on 10,000, each beside the raw prepared statement on the same table in
// the same run (SQLite: one statement prepared once, bound, stepped and reset, raw sqlite3 for the
// select; Postgres: the same SQL text executed directly on one pooled connection). SQLite lookups
// run over a working set of 1,000 keys spread through the table (a node verifying its active
// peers) and, for the larger tables, over every key (each lookup a key not looked up lately). The
// SQLite databases are WAL files in a scratch directory, opened the way the backend opens one,
// filled by raw inserts of the rows put_public_key writes. Postgres rows need MORVA_TEST_PG_DSN
// (skipped otherwise).
#include "base/encoding.hpp"
#include "bench/bench_support.hpp"
#include "bench/key_rows_support.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_key_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace store = morva::persist::store;
namespace records = morva::persist::records;
using morva::Timestamp;

namespace {

constexpr int DIRECTORY_SIZE = 10'000;

records::KeyRecord bench_key(const std::string& key_id) {
  records::KeyRecord r;
  r.key_id = key_id;
  static const std::string pub = morva::base64_encode(
      *morva::crypto::ed25519_public_from_seed(morva::crypto::FixedView<32>(morva::Bytes(32, 7).data(), 32)));
  r.pubkey_ed25519_base64 = pub;
  r.pubkey_ml_dsa_65_base64 = morva::base64_encode(morva::Bytes(1952, 9));
  r.algorithm = "hybrid";
  r.identity_type = "node";
  r.identity_ref = "ident-" + key_id;
  r.valid_from = Timestamp::from_unix_seconds(1'700'000'000);
  r.scrub_signature_classical = morva::base64_encode(morva::Bytes(64, 3));
  r.scrub_signature_pqc = morva::base64_encode(morva::Bytes(3309, 5));
  r.scrub_key_id = key_id;
  r.scrub_timestamp = r.valid_from;
  r.pqc_completed_at = r.valid_from;
  r.roles = {"node"};
  return morva::bench::granted_key_record(std::move(r));
}

std::string key_name(std::int64_t n) { return "bench-key-" + std::to_string(n); }

// The 18 bind values of a raw insert of `r`, as put_public_key would bind them.
std::vector<store::SqliteValue> sqlite_values(records::KeyRecord r) {
  r.persist_row_hash = *records::compute_row_hash(r);
  return {r.key_id,
          r.pubkey_ed25519_base64,
          *r.pubkey_ml_dsa_65_base64,
          r.algorithm,
          r.identity_type,
          r.identity_ref,
          store::sqlite_time_text(r.valid_from),
          std::monostate{},
          morva::json::write_compact(r.registration_envelope),
          *morva::hex_decode(r.original_content_hash),
          r.scrub_signature_classical,
          *r.scrub_signature_pqc,
          r.scrub_key_id,
          store::sqlite_time_text(r.scrub_timestamp),
          store::sqlite_time_text(*r.pqc_completed_at),
          r.persist_row_hash,
          std::string(R"(["node"])"),
          std::monostate{}};
}

std::vector<store::PgParam> pg_params(records::KeyRecord r) {
  r.persist_row_hash = *records::compute_row_hash(r);
  auto hash = *morva::hex_decode(r.original_content_hash);
  return {store::PgParam::text(r.key_id),
          store::PgParam::text(r.pubkey_ed25519_base64),
          store::PgParam::text(*r.pubkey_ml_dsa_65_base64),
          store::PgParam::text(r.algorithm),
          store::PgParam::text(r.identity_type),
          store::PgParam::text(r.identity_ref),
          store::PgParam::text(store::pg_timestamp_text(r.valid_from)),
          store::PgParam::null(),
          store::PgParam::text(morva::json::write_compact(r.registration_envelope)),
          store::PgParam::bytes(hash),
          store::PgParam::text(r.scrub_signature_classical),
          store::PgParam::text(*r.scrub_signature_pqc),
          store::PgParam::text(r.scrub_key_id),
          store::PgParam::text(store::pg_timestamp_text(r.scrub_timestamp)),
          store::PgParam::text(store::pg_timestamp_text(*r.pqc_completed_at)),
          store::PgParam::text(r.persist_row_hash),
          store::PgParam::text("{node}"),
          store::PgParam::null()};
}

const std::string SQLITE_SELECT_SQL =
    "SELECT " + std::string(store::KEY_RECORD_COLUMNS) + " FROM federation_keys WHERE key_id = ?1";
const std::string SQLITE_INSERT_SQL =
    "INSERT INTO federation_keys (" + std::string(store::KEY_RECORD_COLUMNS) +
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18)";
const std::string PG_SELECT =
    "SELECT " + std::string(store::KEY_RECORD_COLUMNS) + " FROM morvalens.federation_keys WHERE key_id = $1";
const std::string PG_INSERT =
    "INSERT INTO morvalens.federation_keys (" + std::string(store::KEY_RECORD_COLUMNS) +
    ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
    "$18) ON CONFLICT (key_id) DO NOTHING";

// Fresh key ids for the write benchmarks, never colliding across benchmarks of one run.
std::int64_t next_key = DIRECTORY_SIZE;

// Puts the directory's keys; the first failure's text, empty when all went in.
template <class Backend>
std::string fill(Backend& backend) {
  for (int i = 0; i < DIRECTORY_SIZE; ++i)
    if (auto put = backend.put_public_key(bench_key(key_name(i))); !put) return put.error().message();
  return {};
}

// Raw inserts of `count` keys named key_name(0..count-1), in transactions of 10,000.
std::string raw_fill(store::SqliteBackend& backend, std::int64_t count) {
  auto conn = backend.lock();
  auto stmt = conn->prepare(SQLITE_INSERT_SQL);
  if (!stmt) return stmt.error().message;
  for (std::int64_t i = 0; i < count; ++i) {
    if (i % 10'000 == 0) {
      if (auto begun = conn->execute_script(i == 0 ? "BEGIN" : "COMMIT; BEGIN"); !begun)
        return begun.error().message;
    }
    const auto values = sqlite_values(bench_key(key_name(i)));
    if (auto bound = store::bind_values(*stmt, values); !bound) return bound.error().message;
    if (auto done = stmt->step(); !done) return done.error().message;
    stmt->reset();
  }
  if (auto committed = conn->execute_script("COMMIT"); !committed) return committed.error().message;
  return {};
}

struct SqliteFixture {
  std::filesystem::path dir;
  std::shared_ptr<store::SqliteBackend> backend;
  std::string error;
  explicit SqliteFixture(std::int64_t keys) {
    dir = std::filesystem::temp_directory_path() /
          ("morva-keys-bench-" + std::to_string(getpid()) + "-" + std::to_string(keys));
    std::filesystem::create_directories(dir);
    auto b = morva::bench::migrated_sqlite((dir / "keys.db").string());
    if (!b) {
      error = b.error().message();
      return;
    }
    backend = std::move(*b);
    error = raw_fill(*backend, keys);
  }
  [[nodiscard]] bool ready() const { return backend && error.empty(); }
  ~SqliteFixture() {
    backend.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One table per size, made on first use (the 10^6 one holds about 7.5 GB).
SqliteFixture& sqlite(std::int64_t keys = DIRECTORY_SIZE) {
  static std::map<std::int64_t, std::unique_ptr<SqliteFixture>> fixtures;
  auto& slot = fixtures[keys];
  if (!slot) slot = std::make_unique<SqliteFixture>(keys);
  return *slot;
}

struct PgFixture : morva::bench::PgBenchDatabase {
  PgFixture() : PgBenchDatabase(morva::bench::per_process("morva_keys_bench_")) {
    if (backend) error = fill(*backend);
  }
  [[nodiscard]] bool ready() const { return backend && error.empty(); }
};

PgFixture& pg() {
  static PgFixture fixture;
  return fixture;
}

// A spread of existing key ids, so lookups do not hit one page only.
std::string probe(std::int64_t i) { return key_name((i * 7919) % DIRECTORY_SIZE); }

// The i-th lookup of a working set of `working` keys spread evenly through a table of `keys`.
std::string probe_in(std::int64_t i, std::int64_t keys, std::int64_t working) {
  return key_name(((i * 7919) % working) * (keys / working));
}

constexpr std::int64_t WORKING_SET = 1'000;

// Arguments: table size, working set.
void lookup_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t keys : {1'000, 10'000, 100'000, 1'000'000}) {
    b->Args({keys, WORKING_SET});
    if (keys > WORKING_SET) b->Args({keys, keys});
  }
}

void BM_SqliteLookupPublicKey(benchmark::State& state) {
  const std::int64_t keys = state.range(0);
  const std::int64_t working = state.range(1);
  SqliteFixture& f = sqlite(keys);
  if (!f.ready()) return state.SkipWithError(f.error.c_str());
  std::int64_t i = 0;
  for (auto _ : state) {
    auto row = f.backend->lookup_public_key(probe_in(i++, keys, working));
    if (!row || !*row) return state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_SqliteLookupPublicKey)->Apply(lookup_args)->Unit(benchmark::kMicrosecond);

// The raw floor: the same SELECT as one raw sqlite3 statement prepared once, bound, stepped,
// each column's bytes touched and reset per lookup, no record built; the same key sequence.
void BM_SqliteRawPreparedSelect(benchmark::State& state) {
  const std::int64_t keys = state.range(0);
  const std::int64_t working = state.range(1);
  SqliteFixture& f = sqlite(keys);
  if (!f.ready()) return state.SkipWithError(f.error.c_str());
  auto conn = f.backend->lock();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn->handle(), SQLITE_SELECT_SQL.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return state.SkipWithError(sqlite3_errmsg(conn->handle()));
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string id = probe_in(i++, keys, working);
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      sqlite3_finalize(stmt);
      return state.SkipWithError("select failed");
    }
    std::size_t bytes = 0;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_SqliteRawPreparedSelect)->Apply(lookup_args)->Unit(benchmark::kMicrosecond);

void BM_SqlitePutPublicKey(benchmark::State& state) {
  if (!sqlite().ready()) return state.SkipWithError(sqlite().error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto record = bench_key(key_name(next_key++));
    state.ResumeTiming();
    if (auto put = sqlite().backend->put_public_key(std::move(record)); !put)
      return state.SkipWithError(put.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqlitePutPublicKey)->Unit(benchmark::kMicrosecond);

// The raw floor: the plain INSERT prepared once, values built outside the timing (no shape
// checks, no row hash, no conflict read), autocommit as the operation runs.
void BM_SqliteRawPreparedInsert(benchmark::State& state) {
  if (!sqlite().ready()) return state.SkipWithError(sqlite().error.c_str());
  auto conn = sqlite().backend->lock();
  auto stmt = conn->prepare(SQLITE_INSERT_SQL);
  if (!stmt) return state.SkipWithError(stmt.error().message.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto values = sqlite_values(bench_key(key_name(next_key++)));
    state.ResumeTiming();
    (void)store::bind_values(*stmt, values);
    if (auto done = stmt->step(); !done) return state.SkipWithError(done.error().message.c_str());
    stmt->reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteRawPreparedInsert)->Unit(benchmark::kMicrosecond);

void BM_PgLookupPublicKey(benchmark::State& state) {
  if (!pg().ready()) return state.SkipWithError(pg().error.c_str());
  std::int64_t i = 0;
  for (auto _ : state) {
    auto row = pg().backend->lookup_public_key(probe(i++));
    if (!row || !*row) return state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_PgLookupPublicKey)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PgRawSelect(benchmark::State& state) {
  if (!pg().ready()) return state.SkipWithError(pg().error.c_str());
  auto conn = pg().backend->pool_get();
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string id = probe(i++);
    const store::PgParam params[] = {store::PgParam::text(id)};
    auto result = (*conn)->execute(PG_SELECT, params);
    if (!result || result->rows() != 1) return state.SkipWithError("select failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PgRawSelect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PgPutPublicKey(benchmark::State& state) {
  if (!pg().ready()) return state.SkipWithError(pg().error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto record = bench_key(key_name(next_key++));
    state.ResumeTiming();
    if (auto put = pg().backend->put_public_key(std::move(record)); !put)
      return state.SkipWithError(put.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PgPutPublicKey)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PgRawInsert(benchmark::State& state) {
  if (!pg().ready()) return state.SkipWithError(pg().error.c_str());
  auto conn = pg().backend->pool_get();
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto params = pg_params(bench_key(key_name(next_key++)));
    state.ResumeTiming();
    auto done = (*conn)->execute(PG_INSERT, params);
    if (!done) return state.SkipWithError(done.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PgRawInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
