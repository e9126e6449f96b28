// Federation-key directory: lookup_public_key latency on SQLite tables of 10^3 to 10^6 keys, and
// put_public_key throughput on 10,000, each beside the raw prepared statement on the same table in
// the same run (SQLite: one statement prepared once, bound, stepped and reset, raw sqlite3 for the
// select; Postgres: the same SQL text executed directly on one pooled connection). SQLite lookups
// run over a working set of 1,000 keys spread through the table (a node verifying its active
// peers) and, for the larger tables, over every key (each lookup a key not looked up lately). The
// SQLite databases are WAL files in a scratch directory, opened the way the backend opens one,
// filled by raw inserts of the rows put_public_key writes. Postgres rows need MORVA_TEST_PG_DSN
// (skipped otherwise).
// Organisation pages by assertion time: a walk of every page of list_organizations_since over
// MORVA_BENCH_ROWS rows (default 100,000), all of one instant or each of its own, beside the raw
// indexed statements doing the same walk (SQLite: raw sqlite3, prepared once, each page's columns
// copied out as the listing's are, and beside it a walk taking only their pointers; Postgres: the
// same SQL text on one pooled connection, whose result holds the page), each resuming after the
// last row it read and dropping its page before it asks for the next, as the listing's caller does; and a
// page's compact JSON text beside the copy of its records' texts.
#include "base/encoding.hpp"
#include "bench/bench_support.hpp"
#include "bench/key_rows_support.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_key_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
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

// ---- organisation pages ----

std::int64_t page_rows() { return morva::bench::env_count("MORVA_BENCH_ROWS", 100'000, 10); }

// An envelope of the size an organisation's signed envelope has; the rows' columns beside it.
constexpr std::string_view ORG_ENVELOPE =
    R"({"asserted_at":"2026-01-01T00:00:00Z","attestation_id":"00000000-0000-4000-8000-000000000000",)"
    R"("attesting_key_id":"admin-key","name":"Acme Federation Partner","org_id":"org-1",)"
    R"("org_type":"partner","parent_org_id":"org-0","status":"active"})";
constexpr std::string_view ORG_INSERT_COLUMNS =
    "attestation_id, org_id, name, org_type, parent_org_id, status, asserted_at, attesting_key_id, "
    "signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, persist_row_hash";

// Shape 0: every row at one instant; shape 1: each row a second after the one before. Ids are a
// permutation of the row numbers, so neither order is the order rows went in.
std::string sqlite_org_fill(std::int64_t rows, std::int64_t shape) {
  return fmt::format(
      "WITH RECURSIVE g(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM g WHERE n < {0} - 1) "
      "INSERT INTO federation_organizations ({1}) SELECT printf('%08d-0000-4000-8000-000000000000', "
      "(n * 7919) % {0}), 'org-1', 'Acme', 'partner', 'org-0', 'active', "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + n * {2}, 'unixepoch'), 'admin-key', '{3}', "
      "printf('%.88c', 'A'), printf('%.4412c', 'B'), printf('%.64c', 'c') FROM g",
      rows, ORG_INSERT_COLUMNS, shape, ORG_ENVELOPE);
}

std::string pg_org_fill(std::int64_t rows, std::int64_t shape) {
  return fmt::format(
      "INSERT INTO morvalens.federation_organizations ({1}) SELECT lpad(((n * 7919) % {0})::text, 8, '0') || "
      "'-0000-4000-8000-000000000000', 'org-1', 'Acme', 'partner', 'org-0', 'active', "
      "timestamptz '2026-01-01T00:00:00Z' + n * {2} * interval '1 second', 'admin-key', '{3}', "
      "repeat('A', 88), repeat('B', 4412), repeat('c', 64) FROM generate_series(0, {0} - 1) AS n",
      rows, ORG_INSERT_COLUMNS, shape, ORG_ENVELOPE);
}

struct SqliteOrgPages {
  morva::bench::SqliteBenchStore store;
  explicit SqliteOrgPages(std::int64_t shape)
      : store("directory_keys_bench", fmt::format("morva-org-pages-{}-", shape)) {
    store.run(sqlite_org_fill(page_rows(), shape));
    store.run("ANALYZE");
  }
};

SqliteOrgPages& sqlite_org_pages(std::int64_t shape) {
  static std::map<std::int64_t, std::unique_ptr<SqliteOrgPages>> fixtures;
  auto& slot = fixtures[shape];
  if (!slot) slot = std::make_unique<SqliteOrgPages>(shape);
  return *slot;
}

struct PgOrgPages : morva::bench::PgBenchDatabase {
  explicit PgOrgPages(std::int64_t shape)
      : PgBenchDatabase(morva::bench::per_process(fmt::format("morva_org_pages_{}_", shape))) {
    if (!backend) return;
    auto conn = backend->pool_get();
    if (!conn) {
      error = conn.error().message();
      return;
    }
    for (const std::string& sql : {pg_org_fill(page_rows(), shape), std::string("ANALYZE")})
      if (auto done = (*conn)->execute(sql); !done) error = done.error().message;
  }
  [[nodiscard]] bool ready() const { return backend && error.empty(); }
};

PgOrgPages& pg_org_pages(std::int64_t shape) {
  static std::map<std::int64_t, std::unique_ptr<PgOrgPages>> fixtures;
  auto& slot = fixtures[shape];
  if (!slot) slot = std::make_unique<PgOrgPages>(shape);
  return *slot;
}

// Arguments: shape, page limit.
void page_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t shape : {0, 1})
    for (std::int64_t limit : {100, 1000}) b->Args({shape, limit});
}

// Every page of the listing, each after the last row of the one before; the rows listed, or -1.
std::int64_t walk_listing(const morva::persist::federation::FederationDirectory& directory,
                          std::uint32_t limit) {
  std::optional<morva::persist::federation::ListingCursor> after;
  std::int64_t rows = 0;
  for (;;) {
    auto page = directory.list_organizations_since(after, limit);
    if (!page) return -1;
    if (page->empty()) return rows;
    rows += static_cast<std::int64_t>(page->size());
    after = morva::persist::federation::ListingCursor{page->back().asserted_at, page->back().attestation_id};
  }
}

// Whole walks of the listing, timed.
void walk_pages(benchmark::State& state, const morva::persist::federation::FederationDirectory& directory) {
  const auto limit = static_cast<std::uint32_t>(state.range(1));
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = walk_listing(directory, limit);
    if (rows != page_rows()) return state.SkipWithError("the walk did not list every row once");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SqliteOrgPages(benchmark::State& state) {
  walk_pages(state, *sqlite_org_pages(state.range(0)).store.backend());
}
BENCHMARK(BM_SqliteOrgPages)->Apply(page_args)->Unit(benchmark::kMillisecond);

constexpr std::string_view SQLITE_RAW_FIRST_PAGE =
    "SELECT * FROM federation_organizations INDEXED BY federation_organizations_by_assertion ORDER BY "
    "asserted_at, attestation_id LIMIT ?1";
constexpr std::string_view SQLITE_RAW_NEXT_PAGE =
    "SELECT * FROM federation_organizations INDEXED BY federation_organizations_by_assertion WHERE "
    "(asserted_at, attestation_id) > (?1, ?2) ORDER BY asserted_at, attestation_id LIMIT ?3";

// The raw floor: the same index seeks as two raw sqlite3 statements prepared once, no record
// built; the cursor is the last row's stored texts. Returned, each row's columns are copied out
// as texts (no check, no parse) into the page, dropped as the walk goes on to the next page, as
// the listing's caller drops its page: what any walk handing its rows back pays (SQLite's own
// bytes last only until the next step). Unread, only each column's pointer and length are taken.
void raw_org_pages(benchmark::State& state, bool returned) {
  SqliteOrgPages& f = sqlite_org_pages(state.range(0));
  const int limit = static_cast<int>(state.range(1));
  auto conn = f.store.backend()->lock();
  sqlite3* db = conn->handle();
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* next = nullptr;
  if (sqlite3_prepare_v2(db, SQLITE_RAW_FIRST_PAGE.data(), -1, &first, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, SQLITE_RAW_NEXT_PAGE.data(), -1, &next, nullptr) != SQLITE_OK)
    return state.SkipWithError(sqlite3_errmsg(db));
  const int at_column = 7;  // asserted_at in the table's column order
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    std::string at, id;
    sqlite3_bind_int(first, 1, limit);
    sqlite3_stmt* stmt = first;
    for (;;) {
      std::int64_t read = 0;
      std::size_t bytes = 0;
      std::vector<std::string> page;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++read;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
          benchmark::DoNotOptimize(text);
          bytes += size;
          if (returned) page.emplace_back(text == nullptr ? std::string() : std::string(text, size));
        }
        id.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        at.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, at_column)));
      }
      benchmark::DoNotOptimize(bytes);
      benchmark::DoNotOptimize(page.data());
      sqlite3_reset(stmt);
      if (read == 0) break;
      rows += read;
      stmt = next;
      sqlite3_bind_text(next, 1, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(next, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(next, 3, limit);
    }
    if (rows != page_rows()) break;
  }
  sqlite3_finalize(first);
  sqlite3_finalize(next);
  if (rows != page_rows()) return state.SkipWithError("the raw walk did not read every row once");
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SqliteRawOrgPages(benchmark::State& state) { raw_org_pages(state, true); }
BENCHMARK(BM_SqliteRawOrgPages)->Apply(page_args)->Unit(benchmark::kMillisecond);

void BM_SqliteRawOrgPagesUnread(benchmark::State& state) { raw_org_pages(state, false); }
BENCHMARK(BM_SqliteRawOrgPagesUnread)->Apply(page_args)->Unit(benchmark::kMillisecond);

// A page's compact JSON text, as the host's listing answers (list_org_rows_since_json), beside
// its floor: the same records' texts copied one after another into a text reserved at the page
// text's size, no names, quotes or escapes (the envelopes' texts made outside the timing).
void BM_SqliteOrgPageText(benchmark::State& state) {
  auto page = sqlite_org_pages(1).store.backend()->list_organizations_since(
      std::nullopt, static_cast<std::uint32_t>(state.range(0)));
  if (!page) return state.SkipWithError(page.error().message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(morva::json::write_compact(*page));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqliteOrgPageText)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_OrgPageTextFloor(benchmark::State& state) {
  auto page = sqlite_org_pages(1).store.backend()->list_organizations_since(
      std::nullopt, static_cast<std::uint32_t>(state.range(0)));
  if (!page) return state.SkipWithError(page.error().message().c_str());
  const std::size_t size = morva::json::write_compact(*page).size();
  std::vector<std::string> envelopes;
  for (const auto& o : *page) envelopes.push_back(morva::json::write_compact(o.signed_envelope));
  for (auto _ : state) {
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < page->size(); ++i) {
      const records::Organization& o = (*page)[i];
      for (const std::string* member :
           {&o.attestation_id, &o.org_id, &o.name, &o.org_type, &o.status, &o.attesting_key_id,
            &o.ed25519_signature_base64, &o.persist_row_hash})
        text.append(*member);
      for (const auto* member : {&o.parent_org_id, &o.partner_id, &o.mldsa65_signature_base64})
        if (*member) text.append(**member);
      text.append(envelopes[i]);
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrgPageTextFloor)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_PgOrgPages(benchmark::State& state) {
  PgOrgPages& f = pg_org_pages(state.range(0));
  if (!f.ready()) return state.SkipWithError(f.error.c_str());
  walk_pages(state, *f.backend);
}
BENCHMARK(BM_PgOrgPages)->Apply(page_args)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::string_view PG_RAW_FIRST_PAGE =
    "SELECT * FROM morvalens.federation_organizations ORDER BY asserted_at, attestation_id LIMIT $1::bigint";
constexpr std::string_view PG_RAW_NEXT_PAGE =
    "SELECT * FROM morvalens.federation_organizations WHERE (asserted_at, attestation_id) > "
    "($1::timestamptz, $2::text) ORDER BY asserted_at, attestation_id LIMIT $3::bigint";

// The raw floor: the same SQL texts on one pooled connection, no record built; the cursor is
// the last row's texts as the server sent them. Each page's result holds its rows copied out,
// and is dropped before the next page is asked for, as the listing's caller drops its page.
void BM_PgRawOrgPages(benchmark::State& state) {
  PgOrgPages& f = pg_org_pages(state.range(0));
  if (!f.ready()) return state.SkipWithError(f.error.c_str());
  auto conn = f.backend->pool_get();
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  const store::PgParam limit = store::PgParam::text(std::to_string(state.range(1)));
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    std::optional<std::pair<std::string, std::string>> after;  // asserted_at, attestation_id
    for (;;) {
      const store::PgParam first[] = {limit};
      const auto next = [&] {
        return std::array{store::PgParam::text(after->first), store::PgParam::text(after->second), limit};
      };
      auto page =
          after ? (*conn)->execute(PG_RAW_NEXT_PAGE, next()) : (*conn)->execute(PG_RAW_FIRST_PAGE, first);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      if (page->rows() == 0) break;
      rows += page->rows();
      const int last = page->rows() - 1;
      after.emplace(page->text(last, 7), page->text(last, 0));
    }
    if (rows != page_rows()) return state.SkipWithError("the raw walk did not read every row once");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PgRawOrgPages)->Apply(page_args)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
